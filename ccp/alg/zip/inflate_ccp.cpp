/* inflate_ccp.cpp - inflate on the decompress engine (engine 0xE): the
 * normal (one command, else pieces and drains) and the high-reliability
 * calls of include/qlx_zip.h.
 *
 * The queue's synchronous DMA buffer is split by the process-wide shift:
 * input area = the first (size >> shift) bytes, output area = the rest. The
 * engine writes a 40-byte result header at the start of the output area and
 * its output behind it. Normal results: bytes 0-1 error code (bits 0-8),
 * 24-27 untaken input bytes (with more output pending) or the input bytes
 * after the stream's last block (without), byte 28 bit 0 more output pending, 32-39
 * output bytes (bits 0-47) and bit 48 "the one-command form did not deliver
 * everything". High-reliability results: bytes 0-5 for the caller, 6-7
 * error code, 24-31 output bytes in bits 15-62 and bit 63 "does not fit".
 * Every count the engine reports is checked against the area it refers to
 * before it is used. */
#include <algorithm>
#include <atomic>

#include "ccp/alg/zip/zip_queue.h"
#include "foundation/log.h"
#include "qlx_zip.h"

namespace {

using qlx::zip::ZipCopy;
using qlx::zip::ZipLe;
using qlx::zip::ZipQueue;

constexpr size_t kHeader = 40;
constexpr int kShiftMin = 1, kShiftMax = 8;
// The flush that stops at the end of the stream's last block and leaves
// what follows it to the caller (zlib's Z_BLOCK); with any other, input
// after the last block is an error, as zlib's Z_DATA_ERROR.
constexpr int kFlushBlock = 5;

// The input-area shift of every inflate call (relaxed: a value set by one
// thread reaches the others' next call).
int g_inflate_src_shift = 2;

// Function fields of the decompress command (c piecewise, d high
// reliability, e = 2).
enum Form { kOneCommand, kPiece, kHighReliability };

struct Areas {
  uint8_t *in, *res;
  size_t in_size, res_size;  // res_size: header + data
};

Areas SplitBuffer(const ZipQueue &zq) {
  const int shift = __atomic_load_n(&g_inflate_src_shift, __ATOMIC_RELAXED);
  const size_t in_size = zq.buf_size() >> shift;
  return {zq.buf(), zq.buf() + in_size, in_size, zq.buf_size() - in_size};
}

int Command(ZipQueue &zq, const Areas &a, Form f, bool init, bool eom, size_t len, const char *who) {
  (void)zq.actions()->decompress(zq.q(), init ? 1 : 0, eom ? 1 : 0, f == kPiece ? 1 : 0,
                                 f == kHighReliability ? 1 : 0, 2, a.in, a.res, static_cast<uint32_t>(len),
                                 static_cast<uint32_t>(a.res_size));
  return zq.Run(who);
}

// One normal-mode result.
struct Result {
  uint32_t error;
  uint32_t untaken;
  bool more;
  bool partial;  // bit 48
  uint64_t count;
};

Result ReadResult(const uint8_t *r) {
  const uint64_t w = ZipLe(r + 32, 8);
  return {static_cast<uint32_t>(ZipLe(r, 2) & 0x1FFu), static_cast<uint32_t>(ZipLe(r + 24, 4)),
          (r[28] & 1u) != 0, ((w >> 48) & 1u) != 0, w & ((1ull << 48) - 1)};
}

int Fail(size_t *outlen, int rc, const char *msg) {
  *outlen = 0;
  if (msg != nullptr) QLX_LOG(QLX_LOG_ERR, "%s\n", msg);
  return rc;
}

// Checks a result's error code and output count, and copies the output to
// out + *written. 0, -22 (bad input, or a count larger than the area), -12.
int TakeOutput(const Areas &a, const Result &r, uint8_t *out, size_t cap, size_t *written) {
  if (r.error != 0) {
    QLX_LOG(QLX_LOG_ERR, "Input data error![%02x]\n", a.res[0]);
    return -22;
  }
  if (r.count > a.res_size - kHeader) {
    QLX_LOG(QLX_LOG_ERR, "engine reported %llu output bytes for an area of %zu\n",
            static_cast<unsigned long long>(r.count), a.res_size - kHeader);
    return -22;
  }
  const size_t n = static_cast<size_t>(r.count);
  if (n > cap - *written) {
    QLX_LOG(QLX_LOG_ERR, "Output buffer is too short!\n");
    return -12;
  }
  ZipCopy(out + *written, a.res + kHeader, n);
  *written += n;
  return 0;
}

// Input after the stream's last block: -22 (logged), or 1 (stop here, the
// output so far is the result) when the caller's flush stops at the block
// end; 0 when there is none.
int Trailing(const Result &r, bool stop_at_block) {
  if (r.error != 0 || r.more || r.untaken == 0) return 0;
  if (stop_at_block) return 1;
  QLX_LOG(QLX_LOG_ERR, "Input data error! %u bytes after the last block\n", r.untaken);
  return -22;
}

int NoProgress(const char *what) {
  QLX_LOG(QLX_LOG_ERR, "engine %s took no input and gave no output with more output pending\n", what);
  return -22;
}

// Pieces of the input area's size, the untaken bytes handed back, then
// drains while the engine has more output.
int Piecewise(ZipQueue &zq, const Areas &a, const uint8_t *src, size_t len, uint8_t *out, size_t cap,
              size_t *written, bool stop_at_block, const char *who) {
  size_t consumed = 0;
  bool first = true, more = false;
  int rc = 0;
  while (consumed < len) {
    const size_t piece = std::min(len - consumed, a.in_size);
    ZipCopy(a.in, src + consumed, piece);
    if ((rc = Command(zq, a, kPiece, first, consumed + piece == len, piece, who)) != 0) return rc;
    first = false;
    const Result r = ReadResult(a.res);
    if ((rc = TakeOutput(a, r, out, cap, written)) != 0) return rc;
    if ((rc = Trailing(r, stop_at_block)) != 0) return rc < 0 ? rc : 0;
    more = r.more;
    consumed += piece;
    if (!more) continue;
    if (r.untaken > piece) {
      QLX_LOG(QLX_LOG_ERR, "engine left %u bytes of a %zu-byte piece\n", r.untaken, piece);
      return -22;
    }
    if (r.count == 0 && r.untaken == piece) return NoProgress("piece");
    consumed -= r.untaken;
  }
  while (more) {
    if ((rc = Command(zq, a, kPiece, false, true, 0, who)) != 0) return rc;
    const Result r = ReadResult(a.res);
    if ((rc = TakeOutput(a, r, out, cap, written)) != 0) return rc;
    if ((rc = Trailing(r, stop_at_block)) != 0) return rc < 0 ? rc : 0;
    more = r.more;
    if (more && r.count == 0) return NoProgress("drain");
  }
  return 0;
}

// The high-reliability result does not say whether input follows the
// stream's last block, so the input (already in the input area) first
// goes through the one-command form, whose result does: bytes after the
// last block are bad input (-22, logged), as in normal mode. Any other
// verdict of this pass (a bad stream, output that does not fit) is left
// to the high-reliability command. 0, -22, or the command's failure.
int AfterLastBlock(ZipQueue &zq, const Areas &a, size_t len, const char *who) {
  if (int rc = Command(zq, a, kOneCommand, true, true, len, who); rc != 0) return rc;
  const Result r = ReadResult(a.res);
  return Trailing(r, false) < 0 ? -22 : 0;
}

}  // namespace

extern "C" void qlx_ccp_inflate_set_src_mem_shift(int shift) {
  if (shift < kShiftMin || shift > kShiftMax) {
    QLX_LOG(QLX_LOG_ERR, "inflate input-area shift %d ignored (1 to 8)\n", shift);
    return;
  }
  __atomic_store_n(&g_inflate_src_shift, shift, __ATOMIC_RELAXED);
}

extern "C" int qlx_ccp_inflate_init(QLX_INFLATE_CTX *ctx, uint8_t value) {
  if (ctx == nullptr) return -22;
  ctx->mode = value;
  return 0;
}

extern "C" int qlx_ccp_inflate_uncompress_normal(QLX_INFLATE_CTX *ctx, int flush, const uint8_t *src,
                                                 size_t len, uint8_t *out, size_t *outlen) {
  const bool stop_at_block = flush == kFlushBlock;
  if (ctx == nullptr || src == nullptr || out == nullptr || outlen == nullptr || len == 0 || *outlen == 0)
    return -22;
  ZipQueue zq;
  int rc = zq.Claim(true, __func__);
  if (rc != 0) return Fail(outlen, rc, nullptr);
  const size_t cap = *outlen;
  *outlen = 0;
  const Areas a = SplitBuffer(zq);
  size_t written = 0;
  if (len <= a.in_size) {
    ZipCopy(a.in, src, len);
    if ((rc = Command(zq, a, kOneCommand, true, true, len, __func__)) != 0) return Fail(outlen, rc, nullptr);
    const Result r = ReadResult(a.res);
    if (r.error != 0 || (!r.partial && r.count != 0)) {
      if ((rc = TakeOutput(a, r, out, cap, &written)) != 0) return Fail(outlen, rc, nullptr);
      if (Trailing(r, stop_at_block) < 0) return Fail(outlen, -22, nullptr);
      *outlen = written;
      return 0;
    }
    // Not everything (or nothing) came in one result: start over in pieces.
  }
  if ((rc = Piecewise(zq, a, src, len, out, cap, &written, stop_at_block, __func__)) != 0)
    return Fail(outlen, rc, nullptr);
  *outlen = written;
  return 0;
}

extern "C" int qlx_ccp_inflate_uncompress_high_reliability(QLX_INFLATE_CTX *ctx, const uint8_t *src,
                                                           size_t len, uint8_t *out, size_t *outlen) {
  if (ctx == nullptr || src == nullptr || out == nullptr || outlen == nullptr || len == 0 || *outlen == 0)
    return -22;
  ZipQueue zq;
  int rc = zq.Claim(true, __func__);
  if (rc != 0) return Fail(outlen, rc, nullptr);
  const Areas a = SplitBuffer(zq);
  if (len > a.in_size) {
    QLX_LOG(QLX_LOG_ERR, "Lack of memory\n");
    return -12;
  }
  const size_t cap = *outlen;
  *outlen = 0;
  ZipCopy(a.in, src, len);
  if ((rc = AfterLastBlock(zq, a, len, __func__)) != 0) return Fail(outlen, rc, nullptr);
  if ((rc = Command(zq, a, kHighReliability, true, true, len, __func__)) != 0) return Fail(outlen, rc, nullptr);
  const uint64_t word = ZipLe(a.res + 24, 8);
  if ((ZipLe(a.res + 6, 2) & 0x1FFu) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Input data error![%02x]\n", a.res[6]);
    return -22;
  }
  if ((word >> 63) != 0) return Fail(outlen, -12, "Lack of memory");
  const uint64_t n = (word >> 15) & ((1ull << 48) - 1);
  if (n > a.res_size - kHeader) {
    QLX_LOG(QLX_LOG_ERR, "engine reported %llu output bytes for an area of %zu\n",
            static_cast<unsigned long long>(n), a.res_size - kHeader);
    return -22;
  }
  if (n + 6 > cap) return Fail(outlen, -12, "Output buffer is too short!");
  ZipCopy(out, a.res, 6);
  ZipCopy(out + 6, a.res + kHeader, static_cast<size_t>(n));
  *outlen = static_cast<size_t>(n) + 6;
  return 0;
}
