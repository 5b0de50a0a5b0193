// km_client.h - hand-built key-management frames for the simulated PSP's
// tests, in the three ways a frame reaches the firmware:
//  - offset mode: command 0x128, sub-buffers carved behind the fixed part
//    and addressed by offset | 1 << 63, length field = size;
//  - legacy mode: command 0x120, each sub-buffer a separate area addressed
//    physically, length field = the fixed part;
//  - guest legacy: as legacy, forwarded by hypercall 101 with a map table
//    that lists every location field (guest-physical addresses).
// Nothing here uses the library's key-management code.
#ifndef QLX_TESTS_SIM_PSP_SUPPORT_KM_CLIENT_H
#define QLX_TESTS_SIM_PSP_SUPPORT_KM_CLIENT_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hypercall.h"
#include "tests/sim/psp_support/psp_client.h"

namespace qlx::test::psp {

enum class KmMode { kOffset, kLegacy, kGuest };

inline const char *KmModeName(KmMode m) {
  return m == KmMode::kOffset ? "offset" : m == KmMode::kLegacy ? "legacy" : "guest";
}

// KmMachine: a machine description for |mode| (fw build 2400).
inline std::string KmMachine(KmMode mode) {
  if (mode == KmMode::kGuest)
    return R"({"cpu": {"hypervisor": true}, "guest_phys_offset": "0x10000000000",
      "psp": {"fw_build": 2400, "offset_mode": false}})";
  return R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "chip_id": "00112233445566778899aabbccddeeff"}})";
}

class KmClient {
 public:
  explicit KmClient(KmMode mode) : mode_(mode), pf_("km") {
    if (mode != KmMode::kGuest) bar_ = std::make_unique<PspBar>();
  }
  KmMode mode() const { return mode_; }
  PageFile &pf() { return pf_; }

  // Start: a new frame of |size| bytes with |fixed| bytes of fixed part.
  void Start(uint32_t sub, uint32_t fixed, uint32_t size = 4096) {
    f_.assign(size, 0);
    fixed_ = fixed;
    Put32(0, size);
    Put32(4, mode_ == KmMode::kOffset ? size : fixed);
    Put32(8, sub);
    subs_.clear();
  }
  std::vector<uint8_t> &f() { return f_; }
  void Put32(size_t off, uint32_t v) { std::memcpy(f_.data() + off, &v, 4); }
  void Put16(size_t off, uint16_t v) { std::memcpy(f_.data() + off, &v, 2); }
  void Put64(size_t off, uint64_t v) { std::memcpy(f_.data() + off, &v, 8); }
  uint32_t Get32(size_t off) const { return U32(f_.data() + off); }
  int32_t Status(size_t off) const { return static_cast<int32_t>(Get32(off)); }
  void Bytes(size_t off, const void *p, size_t n) { std::memcpy(f_.data() + off, p, n); }

  // Sub: a sub-buffer whose location goes into the 8-byte field |field| of
  // the frame (parent -1) or of sub-buffer |parent|; its index.
  int Sub(uint32_t field, std::vector<uint8_t> data, int parent = -1) {
    subs_.push_back({parent, field, std::move(data), 0});
    return static_cast<int>(subs_.size()) - 1;
  }
  std::vector<uint8_t> &SubData(int i) { return subs_[static_cast<size_t>(i)].data; }

  // Send: places and sends the frame; the firmware status (-1: no answer).
  // Frame and sub-buffers are read back.
  int Send(uint8_t vid = 0) {
    uint8_t *base = pf_.va();
    uint32_t cur = fixed_;
    std::vector<uint64_t> loc(subs_.size());
    std::vector<uint8_t *> at(subs_.size());
    for (size_t i = 0; i < subs_.size(); ++i) {
      if (mode_ == KmMode::kOffset) {
        cur = (cur + 31) & ~31u;
        loc[i] = cur | (1ULL << 63);
        at[i] = base + cur;
        cur += static_cast<uint32_t>(subs_[i].data.size());
      } else {
        at[i] = base + 0x100000 + 0x8000 * i;
        loc[i] = pf_.Pa(at[i]);
      }
    }
    for (size_t i = 0; i < subs_.size(); ++i) {
      const Subbuf &s = subs_[i];
      uint8_t *parent = s.parent < 0 ? f_.data() : subs_[static_cast<size_t>(s.parent)].data.data();
      std::memcpy(parent + s.field, &loc[i], 8);
    }
    std::memcpy(base, f_.data(), f_.size());
    if (mode_ == KmMode::kOffset && cur > f_.size()) return -2;  // the test's own frame is too small
    for (size_t i = 0; i < subs_.size(); ++i)
      if (mode_ != KmMode::kOffset || !subs_[i].data.empty())
        std::memcpy(at[i], subs_[i].data.data(), subs_[i].data.size());
    int st;
    if (mode_ == KmMode::kGuest) {
      uint8_t *tbl = base + 0x1F0000, *sw = base + 0x1F8000;
      uint32_t n = static_cast<uint32_t>(subs_.size());
      std::memcpy(tbl, &n, 4);
      for (size_t i = 0; i < subs_.size(); ++i) {
        const Subbuf &s = subs_[i];
        uint8_t *e = tbl + 4 + 28 * i;
        std::memset(e, 0, 28);
        const uint64_t parent = s.parent < 0 ? pf_.pa() : loc[static_cast<size_t>(s.parent)];
        const uint32_t psize = static_cast<uint32_t>(s.parent < 0 ? f_.size() : subs_[static_cast<size_t>(s.parent)].data.size());
        const uint32_t size = static_cast<uint32_t>(s.data.size());
        (void)psize;
        std::memcpy(e, &parent, 8);
        std::memcpy(e + 8, &s.field, 4);
        std::memcpy(e + 12, &size, 4);
      }
      st = Forward(0x80000120, pf_.pa(), sw, pf_.Pa(sw), n ? pf_.Pa(tbl) : 0);
    } else {
      st = bar_->Mailbox(mode_ == KmMode::kOffset ? 0x128 : 0x120, pf_.pa(), vid);
    }
    std::memcpy(f_.data(), base, f_.size());
    for (size_t i = 0; i < subs_.size(); ++i) std::memcpy(subs_[i].data.data(), at[i], subs_[i].data.size());
    return st;
  }

  // Raw: sends the frame as it stands at the page's start (no placement).
  int Raw(uint32_t id, uint8_t vid = 0) {
    std::memcpy(pf_.va(), f_.data(), f_.size());
    int st;
    if (mode_ == KmMode::kGuest) {
      uint8_t *sw = pf_.va() + 0x1F8000;
      st = Forward(0x80000000 | id, pf_.pa(), sw, pf_.Pa(sw), 0);
    } else {
      st = bar_->Mailbox(id, pf_.pa(), vid);
    }
    std::memcpy(f_.data(), pf_.va(), f_.size());
    return st;
  }

 private:
  struct Subbuf {
    int parent;
    uint32_t field;
    std::vector<uint8_t> data;
    uint64_t pa;
  };
  // Forward: hypercall 101 until the status word says done.
  static int Forward(uint32_t word, uint64_t cmd, uint8_t *sw, uint64_t sw_gpa, uint64_t map) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(sw), 0, __ATOMIC_SEQ_CST);
    if (qlx_plat_hypercall(101, word, cmd, sw_gpa, map) != 0) return -3;
    const uint64_t end = NowMs() + 60000;
    for (;;) {
      const uint32_t w = __atomic_load_n(reinterpret_cast<uint32_t *>(sw), __ATOMIC_ACQUIRE);
      if ((w >> 30) == 2) return static_cast<int>(w & 0xFFFF);
      if ((w >> 30) == 0) return -1;
      if ((w >> 30) == 1 && qlx_plat_hypercall(101, word, cmd, sw_gpa, map) != 0) return -3;
      if (NowMs() > end) return -2;
      sched_yield();
    }
  }
  KmMode mode_;
  PageFile pf_;
  std::unique_ptr<PspBar> bar_;
  std::vector<uint8_t> f_;
  uint32_t fixed_ = 12;
  std::vector<Subbuf> subs_;
};

// Auth: a 36-byte authorisation of |type| with |code|.
inline std::vector<uint8_t> Auth(uint32_t type, uint32_t code) {
  std::vector<uint8_t> a(36, 0);
  std::memcpy(a.data(), &type, 4);
  std::memcpy(a.data() + 4, &code, 4);
  return a;
}

}  // namespace qlx::test::psp

#endif
