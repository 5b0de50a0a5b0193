// km_frame.cpp - bounded access to a key-management frame and its
// sub-buffers.
#include "sim/psp/km/km_frame.h"

#include <cstring>

namespace qlx::sim::psp::km {

void Frame::PutBytes(size_t off, const void *p, size_t n) {
  if (n != 0) std::memcpy(b_.data() + off, p, n);
  dirty_ = true;
}

uint16_t Frame::Records(size_t at, uint32_t num, size_t rec) const {
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  return Fits(at, static_cast<uint64_t>(num) * rec) ? kOk : kBeyondBoundary;
}

uint16_t Frame::Check(uint64_t loc, uint32_t len, size_t fixed) const {
  if (loc & kOffsetBit) {
    const uint64_t off = loc & ~kOffsetBit;
    return off >= fixed && Fits(off, len) ? kOk : kBeyondBoundary;
  }
  const uint64_t pa = loc & ~kSmeBit;
  if (pa > kAddrMask || (pa % kPiece) + len > kPiece) return kBeyondBoundary;
  uint8_t probe;
  if (len != 0 && (!(*phys_)(pa, &probe, 1, false) || !(*phys_)(pa + len - 1, &probe, 1, false))) return kAddrMapping;
  if (bound_block_ && len != 0 && !InLiveBlock(pa, len)) return kBeyondBoundary;
  return kOk;
}

// InLiveBlock: the library's heap lays each 2 MiB piece out as a chain of
// elements, each a 72-byte header (state u32 at 56, 1 = allocated; size
// u64 at 64, the element's bytes with the header) and its block. The walk
// starts at the piece's first byte; a header that does not make sense ends
// it (not a heap piece: refused).
bool Frame::InLiveBlock(uint64_t pa, uint32_t len) const {
  constexpr uint64_t kHeader = 72;
  const uint64_t piece = pa & ~(kPiece - 1);
  for (uint64_t at = piece; at < piece + kPiece;) {
    uint8_t h[kHeader];
    if (!(*phys_)(at, h, sizeof h, false)) return false;
    const uint32_t state = psp::Get<uint32_t>(h, 56);
    const uint64_t size = psp::Get<uint64_t>(h, 64);
    if (size < kHeader || size > piece + kPiece - at) return false;
    if (pa < at + size) return state == 1 && pa >= at + kHeader && len <= at + size - pa;
    at += size;
  }
  return false;
}

uint16_t Frame::Read(uint64_t loc, uint32_t len, size_t fixed, std::vector<uint8_t> *out) const {
  if (uint16_t st = Check(loc, len, fixed)) return st;
  out->resize(len);
  if (len == 0) return kOk;
  if (loc & kOffsetBit) {
    std::memcpy(out->data(), b_.data() + (loc & ~kOffsetBit), len);
    return kOk;
  }
  return (*phys_)(loc & ~kSmeBit, out->data(), len, false) ? kOk : kAddrMapping;
}

uint16_t Frame::Write(uint64_t loc, const uint8_t *p, uint32_t len, size_t fixed) {
  if (uint16_t st = Check(loc, len, fixed)) return st;
  if (len == 0) return kOk;
  if (loc & kOffsetBit) {
    PutBytes(loc & ~kOffsetBit, p, len);
    return kOk;
  }
  return (*phys_)(loc & ~kSmeBit, const_cast<uint8_t *>(p), len, true) ? kOk : kAddrMapping;
}

}  // namespace qlx::sim::psp::km
