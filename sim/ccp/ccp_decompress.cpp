// ccp_decompress.cpp - the decompress engine, 0xE: zlib raw inflate with
// the stream kept per queue across pieces and drains (see ccp_zip.h).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/ccp/ccp_hw.h"
#include "sim/ccp/ccp_zip.h"
#include "sim/ccp/ccp_zip_internal.h"

namespace qlx::sim::ccp {
namespace {

// Input bytes the engine holds back inside itself, beyond what the
// decoder has used, when its output area fills up: a piece's untaken count
// is what does not fit here, and a stream whose remaining input all fits
// is finished by drains.
constexpr size_t kInputFifo = 4096;

// The queue's inflate stream.
class InflateState final : public EngineState {
 public:
  InflateState() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~InflateState() override {
    if (ok_) inflateEnd(&z_);
  }
  // Starts a fresh stream; false when zlib failed.
  bool Reset() {
    open_ = ok_ && inflateReset(&z_) == Z_OK;
    ended_ = false;
    held_.clear();
    return open_;
  }
  z_stream z_{};
  bool ok_ = false;
  bool open_ = false;   // a stream is in progress (or ended but not replaced)
  bool ended_ = false;  // the stream's last block is done
  std::vector<uint8_t> held_;  // input held in the FIFO (piecewise form)
};

struct Outcome {
  uint32_t error = 0;
  uint64_t produced = 0;
  uint32_t untaken = 0;  // with |more|: input not taken; without: input after the last block
  bool more = false;  // the output area filled up before the stream ended
  size_t left = 0;    // input bytes the decoder did not use
};

// Feeds |in| to the stream with |cap| bytes of output room at |out|.
// |eom|: the input ends here, so a stream that still wants input is
// truncated.
Outcome Run(InflateState *st, const uint8_t *in, size_t len, uint8_t *out, size_t cap, bool eom) {
  Outcome o;
  if (st->ended_) {  // input after the last block: reported, never decoded
    o.untaken = static_cast<uint32_t>(len);
    return o;
  }
  z_stream &z = st->z_;
  z.next_in = const_cast<Bytef *>(in);
  z.avail_in = static_cast<uInt>(len);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(cap);
  const int rc = inflate(&z, Z_NO_FLUSH);
  o.produced = cap - z.avail_out;
  if (rc == Z_STREAM_END) {
    st->ended_ = true;
    o.untaken = z.avail_in;  // what follows the last block
    return o;
  }
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) o.error = kZipErrData;
  else if (rc != Z_OK && rc != Z_BUF_ERROR) o.error = kZipErrInternal;
  else if (z.avail_out == 0) o.more = true, o.left = z.avail_in;
  else if (eom) o.error = kZipErrTruncated;
  if (o.error != 0) st->open_ = false;
  return o;
}

// A piece or drain: the held input and the piece go to the decoder; of
// what it leaves, the FIFO keeps what fits and the rest is untaken.
Outcome RunPiece(InflateState *st, const std::vector<uint8_t> &piece, uint8_t *out, size_t cap, bool eom) {
  thread_local std::vector<uint8_t> in;
  in.assign(st->held_.begin(), st->held_.end());
  in.insert(in.end(), piece.begin(), piece.end());
  st->held_.clear();
  Outcome o = Run(st, in.data(), in.size(), out, cap, eom);
  if (o.more) {
    const size_t keep = std::min(o.left, kInputFifo), from = in.size() - o.left;
    st->held_.assign(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(from + keep));
    o.untaken = static_cast<uint32_t>(o.left - keep);
  }
  return o;
}

InflateState *StateOf(EngineCall &call) {
  std::unique_ptr<EngineState> &slot = call.state();
  if (!slot) slot = std::make_unique<InflateState>();
  return static_cast<InflateState *>(slot.get());
}

}  // namespace

EngineStatus DecompressEngine(EngineCall &call, ZipKnobs &knobs) {
  const Descriptor &d = call.desc;
  const uint32_t fn = d.function;
  if ((fn & 3u) != 2u || (fn >> 4) != 0) return EngineStatus::Error(kErrIllegalFunction);
  const bool hr = (fn & 4u) != 0, piecewise = (fn & 8u) != 0;
  if (hr && piecewise) return EngineStatus::Error(kErrIllegalFunction);
  const uint32_t dst_size = d.raw[6];
  if (dst_size < kDecompressHeader || dst_size > kZipMaxLength || d.length > kZipMaxLength)
    return EngineStatus::Error(kErrLength);
  thread_local std::vector<uint8_t> in, out;
  in.resize(d.length);
  out.resize(dst_size);
  std::memset(out.data(), 0, kDecompressHeader);
  EngineStatus s = call.Read(d.src, d.src_mem, in.data(), in.size(), kAccSrc);
  if (!s.ok()) return s;
  InflateState *st = StateOf(call);
  const ZipKnob knob = knobs.Take(true);
  uint8_t *data = out.data() + kDecompressHeader;
  const size_t cap = dst_size - kDecompressHeader;
  Outcome o;
  if (knob.kind == ZipKnobKind::kIdle) {
    o.more = true;
    o.untaken = d.length;
  } else if ((!piecewise || d.init) && !st->Reset()) {
    o.error = kZipErrInternal;
  } else if (!piecewise) {
    o = Run(st, in.data(), in.size(), data, cap, true);
  } else if (!st->open_) {
    o.error = kZipErrNoStream;
  } else {
    o = RunPiece(st, in, data, cap, d.eom);
  }
  if (!piecewise) st->open_ = false;  // one-command forms leave no stream behind
  if (knob.kind == ZipKnobKind::kError) o.error = static_cast<uint32_t>(knob.value);
  if (knob.kind == ZipKnobKind::kCount) o.produced = knob.value;
  if (knob.kind == ZipKnobKind::kUntaken) o.more = true, o.untaken = static_cast<uint32_t>(knob.value);
  uint8_t *h = out.data();
  const uint64_t count = o.produced & ((1ull << 48) - 1);
  if (hr) {
    const size_t real = static_cast<size_t>(std::min<uint64_t>(o.produced, cap));
    PutLe(h, crc32(0L, data, static_cast<uInt>(real)), 4);
    PutLe(h + 4, o.produced & 0xFFFFu, 2);
    PutLe(h + 6, o.error & 0x1FFu, 2);
    PutLe(h + 24, count << 15 | (o.more ? 1ull << 63 : 0), 8);
  } else {
    PutLe(h, o.error & 0x1FFu, 2);
    PutLe(h + 24, o.untaken, 4);
    h[28] = o.more ? 1 : 0;
    PutLe(h + 32, count | (!piecewise && o.more ? 1ull << 48 : 0), 8);
  }
  const size_t written = static_cast<size_t>(std::min<uint64_t>(o.produced, cap));
  return call.Write(d.dst, d.dst_mem, out.data(), kDecompressHeader + written, kAccDst);
}

}  // namespace qlx::sim::ccp
