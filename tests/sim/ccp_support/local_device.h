// local_device.h - a simulated co-processor in local memory, for model tests
// that run without the qlxsim server.
//
// LocalDma is a DmaSpace over one buffer at a chosen device address (every
// other address is unmapped); LocalDevice maps a register window and a
// control page (anonymous shared memory), creates the model through
// CcpModel::Create, and offers register access through the seam's
// simulation path (qlx_reg_sim_*), so register writes are traced and wake
// the model as in a client process. Descriptors are built here by hand from
// the hardware layout, independently of the model's decoder.
#ifndef QLX_TESTS_SIM_CCP_SUPPORT_LOCAL_DEVICE_H
#define QLX_TESTS_SIM_CCP_SUPPORT_LOCAL_DEVICE_H

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/regs.h"
#include "sim/shared/ccp_ctl_page.h"
#include "sim/shared/sim_device.h"

namespace qlx::test {

class LocalDma : public qlx::sim::DmaSpace {
 public:
  LocalDma(uint64_t base, size_t size) : base_(base), mem_(size, 0) {}
  bool Read(uint64_t addr, void *dst, size_t len) override {
    if (!Inside(addr, len)) return false;
    std::memcpy(dst, &mem_[addr - base_], len);
    return true;
  }
  bool Write(uint64_t addr, const void *src, size_t len) override {
    if (!Inside(addr, len)) return false;
    std::memcpy(&mem_[addr - base_], src, len);
    return true;
  }
  uint8_t *At(uint64_t addr) { return &mem_[addr - base_]; }
  uint64_t base() const { return base_; }

 private:
  bool Inside(uint64_t addr, size_t len) const {
    return addr >= base_ && addr - base_ <= mem_.size() && len <= mem_.size() - (addr - base_);
  }
  uint64_t base_;
  std::vector<uint8_t> mem_;
};

// Hand-built descriptor fields (hardware layout).
struct DescFields {
  uint32_t engine = 5, function = 0, length = 0, lsb_ctx = 0;
  bool init = false, eom = false, notify = false, flag0 = false;
  uint64_t src = 0, dst = 0, key = 0;
  uint32_t src_mem = 0, dst_mem = 0, key_mem = 0;
};

// A pass-through descriptor (engine 5) of |len| bytes between memory types
// |sm| and |dm| (0 system memory, 1 LSB).
inline DescFields PassthruDesc(uint64_t src, uint32_t sm, uint64_t dst, uint32_t dm, uint32_t len) {
  DescFields f;
  f.engine = 5;
  f.src = src;
  f.src_mem = sm;
  f.dst = dst;
  f.dst_mem = dm;
  f.length = len;
  return f;
}

inline void EncodeDesc(const DescFields &f, int version, uint32_t w[8]) {
  std::memset(w, 0, 32);
  w[0] = (f.flag0 ? 1u : 0u) | (f.notify ? 2u : 0u) | (f.init ? 8u : 0u) | (f.eom ? 16u : 0u) |
         ((f.function & 0x7FFFu) << 5) | ((f.engine & 0xFu) << 20);
  w[1] = f.length;
  w[2] = static_cast<uint32_t>(f.src);
  w[3] = static_cast<uint32_t>(f.src >> 32) & 0xFFFFu;
  w[4] = static_cast<uint32_t>(f.dst);
  w[5] = static_cast<uint32_t>(f.dst >> 32) & 0xFFFFu;
  w[6] = static_cast<uint32_t>(f.key);
  w[7] = static_cast<uint32_t>(f.key >> 32) & 0xFFFFu;
  if (version == 6) {
    w[0] |= (f.lsb_ctx & 0xFFu) << 24;
    w[3] |= f.src_mem << 30;
    w[5] |= f.dst_mem << 30;
    w[7] |= f.key_mem << 30;
  } else {
    w[3] |= (f.src_mem << 16) | ((f.lsb_ctx & 0xFFu) << 18);
    w[5] |= f.dst_mem << 16;
    w[7] |= f.key_mem << 16;
  }
}

class LocalDevice {
 public:
  static constexpr size_t kBar = 0x10000;
  LocalDevice(int version, uint64_t dma_base = 0x1200000000ull, size_t dma_size = 4u << 20,
              bool guest = false)
      : dma_(dma_base, dma_size) {
    bar_ = Map(kBar);
    ctl_ = Map(qlx::sim::CcpModel::CtlPageSize());
    cfg_.index = 0;
    cfg_.version = version;
    cfg_.guest = guest;
    cfg_.regions.push_back(bar_);
    if (guest) {
      cfg_.regions.push_back(Map(0x1000));
      cfg_.regions.push_back(Map(0x1000));
    }
    cfg_.ctl_page = ctl_;
    cfg_.dma = &dma_;
    cfg_.irq = [this](int q) { irqs_[q].fetch_add(1); };
    model_ = qlx::sim::CcpModel::Create(cfg_);
    region_ = {bar_, kBar, 0, 2, ctl_, QLX_SIM_REGION_CCP};
  }
  ~LocalDevice() {
    if (model_) model_->Stop();
    model_.reset();
    for (auto &m : maps_) munmap(m.first, m.second);
  }

  qlx::sim::CcpModel &model() { return *model_; }
  LocalDma &dma() { return dma_; }
  qlx_ccp_ctl_page *ctl() { return reinterpret_cast<qlx_ccp_ctl_page *>(ctl_); }
  uint8_t *bar() { return bar_; }
  uint8_t *region(size_t i) { return cfg_.regions[i]; }
  int irqs(int q) const { return irqs_[q].load(); }

  uint32_t Read(uint32_t off) { return qlx_reg_sim_read32(&region_, bar_ + off); }
  void Write(uint32_t off, uint32_t v) { qlx_reg_sim_write32(&region_, bar_ + off, v); }
  uint32_t QRead(int q, uint32_t off) { return Read(0x1000u * (q + 1) + off); }
  void QWrite(int q, uint32_t off, uint32_t v) { Write(0x1000u * (q + 1) + off, v); }

  // Programs queue q: ring at device address |ring| with 2 << |code|
  // descriptors, stopped, head = tail = |start| (a device address inside
  // the ring), then run.
  void Program(int q, uint64_t ring, uint32_t code, uint64_t start) {
    uint32_t ctl = (code << 3) | (static_cast<uint32_t>(ring >> 32) << 16);
    QWrite(q, 0x000, ctl);
    QWrite(q, 0x008, static_cast<uint32_t>(start));
    QWrite(q, 0x004, static_cast<uint32_t>(start));
    QWrite(q, 0x000, ctl | 1u);
  }
  // Writes descriptor |f| into the ring slot at device address |at|.
  void Put(uint64_t at, const DescFields &f) {
    uint32_t w[8];
    EncodeDesc(f, cfg_.version, w);
    std::memcpy(dma_.At(at), w, 32);
  }
  void PutRaw(uint64_t at, const uint32_t w[8]) { std::memcpy(dma_.At(at), w, 32); }

  // Waits (bounded, 10 s) until queue q's head equals |pos| or, with
  // |halt_ends|, the queue halts; returns the head register.
  uint32_t WaitHead(int q, uint32_t pos, bool halt_ends = true) {
    for (int i = 0; i < 10000; ++i) {
      uint32_t h = QRead(q, 0x008);
      if (h == pos || (halt_ends && ((QRead(q, 0x100) >> 7) & 7u) == 2u)) return h;
      Nap();
    }
    return QRead(q, 0x008);
  }
  // Waits until the model's dispatcher has woken |n| more times.
  void WaitWakes(uint64_t n) {
    uint64_t start = __atomic_load_n(&ctl()->counters.wakes, __ATOMIC_RELAXED);
    for (int i = 0; i < 10000 && __atomic_load_n(&ctl()->counters.wakes, __ATOMIC_RELAXED) < start + n; ++i)
      Nap();
  }
  std::string Ctl(const std::string &line, int *rc = nullptr) {
    std::string reply;
    int r = model_->Control(line, &reply);
    if (rc) *rc = r;
    return reply;
  }
  static void Nap() {
    timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }

 private:
  uint8_t *Map(size_t len) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    maps_.push_back({p, len});
    return static_cast<uint8_t *>(p);
  }
  LocalDma dma_;
  uint8_t *bar_ = nullptr;
  uint8_t *ctl_ = nullptr;
  qlx::sim::CcpDeviceConfig cfg_;
  std::unique_ptr<qlx::sim::CcpModel> model_;
  qlx_sim_region region_{};
  std::vector<std::pair<void *, size_t>> maps_;
  std::atomic<int> irqs_[5] = {};
};

}  // namespace qlx::test

#endif
