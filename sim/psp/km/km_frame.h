// km_frame.h - one key-management frame as the simulated firmware reads it.
//
// The frame is the command buffer (its "size" bytes, already read by the
// device). Every field, record area and sub-buffer is bounded before use:
//  - a field or record area past the frame's size: status 60;
//  - a location with bit 63 set is an offset into the frame and must lie
//    behind the fixed part and end within the size (else 60);
//  - any other location is a host-physical address; with its length it must
//    stay inside one 2 MiB piece (else 60) and be memory (else 3);
//  - counts above 128 (60) or of zero (13), lengths out of a field's range
//    (13).
// Sub-buffers are copied in and out through the device's physical-memory
// accessor; no client virtual address is ever followed.
#ifndef QLX_SIM_PSP_KM_KM_FRAME_H
#define QLX_SIM_PSP_KM_KM_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/psp/psp_hw.h"
#include "sim/psp/psp_model.h"

namespace qlx::sim::psp::km {

// Result codes of the service (the key-management result table).
enum : uint16_t {
  kOk = 0,
  kAddrMapping = 3,
  kSizeSmall = 5,
  kBeyondMax = 6,
  kKeyFileDamaged = 9,
  kErrSize = 13,
  kErrType = 14,
  kKeyNotExist = 15,
  kSlotNotAlloc = 16,
  kUnsupportedSub = 18,
  kIsk0Unchangeable = 19,
  kIntegrity = 24,
  kDevCertType = 32,
  kKeyExist = 35,
  kAuthType = 36,
  kAuthCode = 37,
  kInvalidFlag = 38,
  kDaProtect = 39,
  kUnsupportedIdx0 = 40,
  kCryptMode = 48,
  kInvalidVid = 51,
  kVzorMode = 52,
  kBeyondBoundary = 60,
  kUkMode = 65,
  kUkRb = 66,
  kUkTokenVerify = 68,
  kSeedNotExist = 69,
};

inline constexpr uint32_t kMaxBatch = 128;
inline constexpr uint64_t kPiece = 0x200000;  // legacy sub-buffers stay inside one 2 MiB piece
inline constexpr uint64_t kOffsetBit = 1ULL << 63;

class Frame {
 public:
  Frame(std::vector<uint8_t> *buf, const PhysFn *phys) : b_(*buf), phys_(phys) {}

  uint32_t size() const { return static_cast<uint32_t>(b_.size()); }
  uint8_t *data() { return b_.data(); }
  // Fits: |len| bytes at |off| lie inside the frame.
  bool Fits(uint64_t off, uint64_t len) const { return off <= b_.size() && len <= b_.size() - off; }
  template <typename T>
  T Get(size_t off) const { return psp::Get<T>(b_.data(), off); }
  template <typename T>
  void Put(size_t off, T v) {
    psp::Put<T>(b_.data(), off, v);
    dirty_ = true;
  }
  void PutBytes(size_t off, const void *p, size_t n);
  bool dirty() const { return dirty_; }
  void Touch() { dirty_ = true; }

  // Need: the fixed part of |n| bytes fits (else 60).
  uint16_t Need(size_t n) const { return Fits(0, n) ? kOk : kBeyondBoundary; }
  // Records: |num| records of |rec| bytes from |at|, num 1..128.
  uint16_t Records(size_t at, uint32_t num, size_t rec) const;

  // Read/Write: |len| bytes at the location |loc|; |fixed| is the end of
  // the fixed part (offset locations lie behind it).
  uint16_t Read(uint64_t loc, uint32_t len, size_t fixed, std::vector<uint8_t> *out) const;
  uint16_t Write(uint64_t loc, const uint8_t *p, uint32_t len, size_t fixed);
  uint16_t Check(uint64_t loc, uint32_t len, size_t fixed) const;
  // BoundByBlock: physical locations must also lie inside one allocated
  // block of the library's DMA heap (see InLiveBlock), else 60.
  void BoundByBlock(bool on) { bound_block_ = on; }

 private:
  bool InLiveBlock(uint64_t pa, uint32_t len) const;

  std::vector<uint8_t> &b_;
  const PhysFn *phys_;
  bool dirty_ = false;
  bool bound_block_ = false;
};

}  // namespace qlx::sim::psp::km

#endif
