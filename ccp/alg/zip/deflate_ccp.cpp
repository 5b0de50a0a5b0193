/* deflate_ccp.cpp - deflate on the compress engine (engine 0xD): the
 * streaming and the high-reliability calls of include/qlx_zip.h.
 *
 * During a call the queue's synchronous DMA buffer is split in two halves:
 * input area, then output area. The engine writes a 32-byte result header
 * at the start of the output area (bytes 0-5: returned by the
 * high-reliability mode; bytes 24-31: W in bits 12-14, X = bits produced in
 * bits 15-62, bit 63 error) and one deflate block with BFINAL 1 from bit W
 * of byte 32. The streaming call stitches those blocks into one stream:
 * it carries the last partial byte (pend_byte, its pending bit count in
 * flags bits 1-3) from block to block and clears BFINAL of every block that
 * does not end the stream. */
#include <algorithm>
#include <cstring>

#include "ccp/alg/zip/zip_queue.h"
#include "foundation/log.h"
#include "qlx_zip.h"

namespace {

using qlx::zip::ZipCopy;
using qlx::zip::ZipLe;
using qlx::zip::ZipQueue;

constexpr size_t kHeader = 32;
constexpr size_t kCollectMax = QLX_DEFLATE_BUF_SIZE - 1;
// The engine's worst case for a piece: fixed Huffman codes spend at most 9
// bits on an input byte (a match of n >= 3 bytes costs at most 31 bits,
// never more than 9 n), plus the 3 header bits, the 7-bit end code and the
// up to 7 pending bits the block starts behind.
constexpr uint64_t kWorstBitsPerByte = 9;
constexpr uint64_t kWorstExtraBits = 3 + 7 + 7;

unsigned Pending(const QLX_DEFLATE_CTX *c) { return (c->flags >> 1) & 7u; }
void SetPending(QLX_DEFLATE_CTX *c, unsigned p) {
  c->flags = static_cast<uint8_t>((c->flags & ~0x0Eu) | ((p & 7u) << 1));
}

// Largest piece whose worst-case block fits the output area behind the
// header (and at most the area itself).
size_t MaxPiece(size_t half) {
  if (half <= kHeader + 8) return 0;
  const uint64_t bits = 8 * static_cast<uint64_t>(half - kHeader);
  if (bits <= kWorstExtraBits) return 0;
  return static_cast<size_t>(std::min<uint64_t>((bits - kWorstExtraBits) / kWorstBitsPerByte, half));
}

// The engine's result for one command: data bits (W + X) and the error bit.
struct Block {
  uint64_t bits = 0;  // W + X
  bool error = false;
};

// Sends in[0..len) (already in the input area) as one compress command
// starting at bit |w|; the result. A bit count the output area cannot hold
// counts as an engine error.
int Compress(ZipQueue &zq, unsigned w, bool hr, size_t len, size_t half, Block *blk, const char *who) {
  uint8_t *in = zq.buf(), *res = zq.buf() + half;
  (void)zq.actions()->compress(zq.q(), 1, 1, hr ? 1 : 0, 1, 1, w, in, res, static_cast<uint32_t>(len),
                               static_cast<uint32_t>(half));
  const int rc = zq.Run(who);
  if (rc != 0) return rc;
  const uint64_t word = ZipLe(res + 24, 8);
  const uint64_t x = (word >> 15) & ((1ull << 48) - 1);
  blk->error = (word >> 63) != 0 || x > 8 * static_cast<uint64_t>(half - kHeader) - w;
  blk->bits = w + x;
  return 0;
}

int Fail(size_t *outlen, int rc, const char *msg) {
  *outlen = 0;
  if (msg != nullptr) QLX_LOG(QLX_LOG_ERR, "%s\n", msg);
  return rc;
}

// Appends the empty fixed-Huffman block (BFINAL |final|, BTYPE 01, end
// code: ten bits) behind the pending bits. A closing block writes every
// byte; an open one keeps the last partial byte pending.
int AppendEmptyBlock(QLX_DEFLATE_CTX *c, bool final, uint8_t *out, size_t cap, size_t *written) {
  const unsigned p = Pending(c);
  const uint32_t acc = c->pend_byte | (final ? 3u : 2u) << p;
  const unsigned nbits = p + 10;
  const size_t n = final ? (nbits + 7) / 8 : nbits / 8;
  if (*written + n > cap) return -12;
  for (size_t i = 0; i < n; ++i) out[*written + i] = static_cast<uint8_t>(acc >> (8 * i));
  *written += n;
  SetPending(c, final ? 0 : nbits % 8);
  c->pend_byte = 0;  // the pending bits of an open block are zero
  return 0;
}

// Runs the pieces of collected bytes + src through the engine.
int CompressPieces(QLX_DEFLATE_CTX *c, bool end, const uint8_t *src, size_t len, uint8_t *out,
                   size_t cap, size_t *written, const char *who) {
  ZipQueue zq;
  int rc = zq.Claim(false, who);
  if (rc != 0) return rc;
  const size_t half = zq.buf_size() / 2, max_piece = MaxPiece(half);
  if (max_piece == 0) {
    QLX_LOG(QLX_LOG_ERR, "%s: DMA buffer of %zu bytes too small\n", who, zq.buf_size());
    return -12;
  }
  const size_t collected = c->buf_len, total = collected + len;
  size_t consumed = 0;
  while (consumed < total) {
    const size_t piece = std::min(total - consumed, max_piece);
    // The collected bytes come first, then src.
    const size_t from_buf = consumed < collected ? std::min(collected - consumed, piece) : 0;
    if (from_buf) ZipCopy(zq.buf(), c->buf + consumed, from_buf);
    if (piece > from_buf) ZipCopy(zq.buf() + from_buf, src + (consumed + from_buf - collected), piece - from_buf);
    const unsigned w = Pending(c);
    Block blk;
    if ((rc = Compress(zq, w, (c->flags & 1u) != 0, piece, half, &blk, who)) != 0) return rc;
    c->buf_len = 0;  // the collected input is gone once the first piece was sent
    if (blk.error) return (QLX_LOG(QLX_LOG_ERR, "Input data is too long!\n"), -12);
    const size_t n = static_cast<size_t>(blk.bits / 8);
    if (*written + n > cap) return (QLX_LOG(QLX_LOG_ERR, "Output buffer is too short!\n"), -12);
    uint8_t *data = zq.buf() + half + kHeader;
    const bool last = consumed + piece == total;
    // BFINAL stays only on the block that ends the stream.
    if (!(end && last)) data[0] &= static_cast<uint8_t>(~((2u << w) - 1));
    data[0] |= c->pend_byte;
    ZipCopy(out + *written, data, n);
    *written += n;
    const unsigned r = static_cast<unsigned>(blk.bits % 8);
    c->pend_byte = r ? static_cast<uint8_t>(data[n] & ((1u << r) - 1)) : 0;
    SetPending(c, r);
    consumed += piece;
  }
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_deflate_init(QLX_DEFLATE_CTX *ctx, uint8_t flag) {
  if (ctx == nullptr) return 1;
  ctx->flags = flag & 1u;
  ctx->pend_byte = 0;
  ctx->buf_len = 0;
  return 0;
}

extern "C" int qlx_ccp_deflate_compress_normal(QLX_DEFLATE_CTX *ctx, uint8_t flush, const uint8_t *src,
                                               size_t len, uint8_t *out, size_t *outlen) {
  if (ctx == nullptr || out == nullptr || outlen == nullptr || *outlen == 0) return 1;
  if ((src == nullptr && len != 0) || (len == 0 && flush == QLX_DEFLATE_FLUSH_NONE)) return 1;
  if (flush > QLX_DEFLATE_FLUSH_END || ctx->buf_len > kCollectMax) {
    QLX_LOG(QLX_LOG_ERR, "flush %u or collected length %u not valid\n", flush, ctx->buf_len);
    return 1;
  }
  const size_t total = ctx->buf_len + len;
  if (flush == QLX_DEFLATE_FLUSH_NONE && total <= kCollectMax) {
    std::memcpy(ctx->buf + ctx->buf_len, src, len);
    ctx->buf_len = static_cast<uint16_t>(total);
    *outlen = 0;
    return 0;
  }
  const size_t cap = *outlen;
  const bool end = flush == QLX_DEFLATE_FLUSH_END;
  size_t written = 0;
  if (total != 0) {
    const int rc = CompressPieces(ctx, end, src, len, out, cap, &written, __func__);
    if (rc != 0) return Fail(outlen, rc, nullptr);
  }
  int rc = 0;
  if (flush == QLX_DEFLATE_FLUSH_PARTIAL || (end && total == 0)) {
    rc = AppendEmptyBlock(ctx, end, out, cap, &written);
  } else if (end && Pending(ctx) != 0) {
    if (written + 1 > cap) rc = -12;
    else out[written++] = ctx->pend_byte;
  }
  if (rc != 0) return Fail(outlen, rc, "Output buffer is too short!");
  *outlen = written;
  return 0;
}

extern "C" int qlx_ccp_deflate_compress_high_reliability(QLX_DEFLATE_CTX *ctx, const uint8_t *src,
                                                         size_t len, uint8_t *out, size_t *outlen) {
  (void)ctx;
  if (src == nullptr || out == nullptr || outlen == nullptr || len == 0 || *outlen == 0) return 1;
  ZipQueue zq;
  int rc = zq.Claim(false, __func__);
  if (rc != 0) return Fail(outlen, rc, nullptr);
  const size_t half = zq.buf_size() / 2;
  if (len > half || half <= kHeader) return Fail(outlen, -12, "Input data is too long!");
  ZipCopy(zq.buf(), src, len);
  Block blk;
  if ((rc = Compress(zq, 0, true, len, half, &blk, __func__)) != 0) return Fail(outlen, rc, nullptr);
  if (blk.error) return Fail(outlen, -12, "Input data is too long!");
  const size_t n = static_cast<size_t>((blk.bits + 7) / 8);
  if (n + 6 > *outlen) return Fail(outlen, -12, "Output buffer is too short!");
  const uint8_t *res = zq.buf() + half;
  ZipCopy(out, res, 6);
  ZipCopy(out + 6, res + kHeader, n);
  *outlen = n + 6;
  return 0;
}
