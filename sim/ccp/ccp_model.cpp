// ccp_model.cpp - register window, dispatcher and queue executors of the
// simulated co-processor (behaviour in ccp_model.h, registers in ccp_hw.h).
#include "sim/ccp/ccp_model.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>

namespace qlx::sim::ccp {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr size_t kDescTraceMax = 4096;

void FutexWait(uint32_t *word, uint32_t seen) {
  timespec ts = {0, 20 * 1000 * 1000};
  syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void FutexWakeAll(uint32_t *word) {
  __atomic_add_fetch(word, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

template <typename T>
void Bump(T *counter) {
  __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}

}  // namespace

CcpDevice::CcpDevice(const CcpDeviceConfig &cfg)
    : cfg_(cfg),
      bar2_(cfg.regions[0]),
      ctl_(static_cast<qlx_ccp_ctl_page *>(cfg.ctl_page)),
      lsb_(static_cast<size_t>(LsbSlots(cfg.version)) * kLsbSlotBytes),
      trng_(ctl_, reinterpret_cast<uint32_t *>(cfg.regions[0] + kRegTrng)) {
  InstallDefaultEngines(&engines_);
  InitRegisters();
}

CcpDevice::~CcpDevice() { Stop(); }

void CcpDevice::InitRegisters() {
  std::memset(bar2_, 0, kBar2Size);
  const bool v6 = cfg_.version == 6;
  Store(kRegQueueMask, 0x1F);
  Store(kRegVersion, static_cast<uint32_t>(cfg_.version) | kVersionFeatures | kVersionRevision);
  Store(kRegFeature2, kFeature2Default);
  Store(kRegLsbPrivate0, 0x3FFFFFFF);
  Store(kRegLsbPrivate1, v6 ? 0xFFFFF : 0x3FF);
  if (v6) {
    Store(kRegLsbPrivate6, 0x3FFFFFFF);
    for (uint32_t i = 0; i < 4; ++i) Store(kRegRegionEnable0 + 4 * i, 0xFFFF);
  }
  if (cfg_.guest && cfg_.regions.size() >= 3) {
    std::memset(cfg_.regions[1], 0, kGuestPageSize);
    std::memset(cfg_.regions[2], 0, kGuestPageSize);
    uint64_t pasid = static_cast<uint64_t>(cfg_.index) + 1;
    uint64_t gid = 0x5A5A00;  // the VM's owner id: bits 0-1 clear, same for every device
    __atomic_store_n(reinterpret_cast<uint64_t *>(cfg_.regions[2]), pasid, __ATOMIC_RELEASE);
    __atomic_store_n(reinterpret_cast<uint64_t *>(cfg_.regions[2] + 0x400), gid, __ATOMIC_RELEASE);
  }
  std::memset(static_cast<void *>(ctl_), 0, sizeof(qlx_ccp_ctl_page));
  for (uint32_t i = 0; i < QLX_CCP_TRNG_SLOTS; ++i) ctl_->trng[i].seq = i;
  ctl_->layout = QLX_CCP_CTL_LAYOUT;
  ctl_->device = static_cast<uint32_t>(cfg_.index);
  ctl_->version = static_cast<uint32_t>(cfg_.version);
  trng_.Fill();
  __atomic_store_n(&ctl_->magic, QLX_CCP_CTL_MAGIC, __ATOMIC_RELEASE);  // publishes the page
}

void CcpDevice::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (!stop_) return;
  stop_ = false;
  trace_cursor_ = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  dispatcher_ = std::thread([this] { Dispatcher(); });
  for (int q = 0; q < kQueues; ++q) queues_[q].thread = std::thread([this, q] { Executor(q); });
}

void CcpDevice::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  FutexWakeAll(&ctl_->wake);
  if (dispatcher_.joinable()) dispatcher_.join();
  for (auto &q : queues_)
    if (q.thread.joinable()) q.thread.join();
}

void CcpDevice::ResetQueues() {
  {
    std::lock_guard<std::mutex> g(mu_);
    resetting_.fetch_add(1);
  }
  cv_.notify_all();  // a queue sleeping on a knob gives up its descriptor
  for (int q = 0; q < kQueues; ++q) {
    std::lock_guard<std::mutex> ex(queues_[q].exec);
    const uint32_t b = QueueBase(q);
    for (uint32_t off : {kQControl, kQTail, kQHead, kQIntEnable, kQIntClear, kQStatus, kQIntStat,
                         kQDmaStatus, kQDmaRead, kQDmaWrite})
      Store(b + off, 0);
    for (auto &s : queues_[q].states) s.reset();
  }
  resetting_.fetch_sub(1);
}

void CcpDevice::Kick() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++kick_gen_;
  }
  cv_.notify_all();
}

void CcpDevice::Dispatcher() {
  uint32_t seen = __atomic_load_n(&ctl_->wake, __ATOMIC_ACQUIRE);
  while (!stop_.load()) {
    FutexWait(&ctl_->wake, seen);
    seen = __atomic_load_n(&ctl_->wake, __ATOMIC_ACQUIRE);
    Bump(&ctl_->counters.wakes);
    ProcessTrace();
    trng_.Fill();
    Kick();
  }
}

void CcpDevice::ProcessTrace() {
  const uint64_t n = QLX_CCP_TRACE_SLOTS;
  uint64_t head = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  if (head - trace_cursor_ > n) trace_cursor_ = head - n;  // lapped: older writes are lost
  while (trace_cursor_ < head) {
    const qlx_ccp_trace_entry *e = &ctl_->trace[trace_cursor_ & (n - 1)];
    uint64_t seq = __atomic_load_n(&e->seq, __ATOMIC_ACQUIRE);  // pairs with the writer's release
    if (seq < trace_cursor_ + 1) {
      // Being written. A writer killed mid-entry never finishes: give up
      // on the entry after about a second of polls.
      if (++incomplete_polls_ < 50) return;
    } else if (seq == trace_cursor_ + 1) {
      // Acquire field loads pair with the writer's release stores: a field
      // of a newer write makes the re-read of seq see that write's seq 0.
      uint32_t off = __atomic_load_n(&e->offset, __ATOMIC_ACQUIRE);
      uint32_t value = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
      if (__atomic_load_n(&e->seq, __ATOMIC_RELAXED) == seq) ApplyWrite(off, value);
    }
    incomplete_polls_ = 0;
    ++trace_cursor_;
  }
}

void CcpDevice::ApplyWrite(uint32_t off, uint32_t value) {
  if (off < QueueBase(0) || off >= QueueBase(kQueues)) return;  // also other BARs (top byte)
  const int q = static_cast<int>(off / 0x1000u) - 1;
  const uint32_t b = QueueBase(q);
  switch (off & 0xFFFu) {
    case kQIntClear:
      __atomic_fetch_and(Reg(b + kQIntStat), ~value, __ATOMIC_ACQ_REL);
      Store(b + kQIntClear, 0);
      break;
    default:
      break;
  }
}

void CcpDevice::Executor(int q) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, kPoll, [&] { return stop_ || kick_gen_ != seen; });
    if (stop_) break;
    seen = kick_gen_;
    lk.unlock();
    RunQueue(q);
    lk.lock();
  }
}

bool CcpDevice::SleepFor(uint64_t us) {
  std::unique_lock<std::mutex> lk(mu_);
  auto ended = [&] { return stop_.load() || resetting_.load() > 0; };
  cv_.wait_for(lk, std::chrono::microseconds(us), ended);
  return !ended();
}

void CcpDevice::SetIntStat(int q, uint32_t bits) {
  const uint32_t b = QueueBase(q);
  __atomic_fetch_or(Reg(b + kQIntStat), bits, __ATOMIC_ACQ_REL);
  if ((Load(b + kQIntEnable) & bits) == 0) return;
  Bump(&ctl_->counters.irqs);
  if (cfg_.irq) cfg_.irq(q);
}

void CcpDevice::Halt(int q, uint32_t engine, uint32_t slot, const EngineStatus &st) {
  const uint32_t b = QueueBase(q);
  if (st.error == kErrDmaRead || st.error == kErrDmaWrite) {
    const uint32_t kind = st.error == kErrDmaRead ? 1u : 2u;
    Store(b + kQDmaStatus, (slot & 0x3FFu) | ((st.access & 0x3Fu) << 10) | (kind << 16));
    Store(b + (kind == 1 ? kQDmaRead : kQDmaWrite), static_cast<uint32_t>(st.addr));
    Bump(&ctl_->counters.dma_faults);
  }
  // Pollers wait for the halted state: the run bit and the error bit of
  // the interrupt status are in place before it shows; the interrupt itself
  // follows it.
  __atomic_fetch_and(Reg(b + kQControl), ~kCtlRun, __ATOMIC_ACQ_REL);
  __atomic_fetch_or(Reg(b + kQIntStat), kIntError, __ATOMIC_ACQ_REL);
  Store(b + kQStatus, (st.error & 0x3Fu) | (kStateHalted << 7) | ((engine & 0xFu) << 16));
  Bump(&ctl_->counters.errors[q]);
  SetIntStat(q, kIntError);
}

void CcpDevice::Record(int q, uint32_t pos, const Descriptor &d, uint32_t error) {
  std::lock_guard<std::mutex> g(trace_mu_);
  desc_trace_.push_back({++desc_seq_, q, pos, d, error});
  if (desc_trace_.size() > kDescTraceMax) desc_trace_.pop_front();
}

void CcpDevice::RunQueue(int q) {
  Queue &Q = queues_[q];
  std::lock_guard<std::mutex> ex(Q.exec);
  const uint32_t b = QueueBase(q);
  bool did = false;
  for (;;) {
    uint64_t latency = 0, late = 0;
    bool fault = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_ || Q.stalled || resetting_.load() > 0) return;
    }
    const uint32_t ctl = Load(b + kQControl);
    if (!(ctl & kCtlRun)) return;
    // Run set on a halted queue: the host restarted it, the error is history.
    if (((Load(b + kQStatus) >> 7) & 7u) == kStateHalted) Store(b + kQStatus, 0);
    const uint32_t head = Load(b + kQHead), tail = Load(b + kQTail);
    if (head == tail) {
      if (did) SetIntStat(q, kIntDrained);
      Store(b + kQStatus, Load(b + kQStatus) & ~(7u << 7));
      return;
    }
    Store(b + kQStatus, (Load(b + kQStatus) & ~(7u << 7)) | (kStateRunning << 7));
    const uint32_t code = (ctl >> 3) & 0x1Fu;
    const uint32_t ring_bytes = code <= 15 ? (2u << code) * 32u : 0;
    const uint32_t start = head & ~(ring_bytes - 1u);
    const uint32_t slot = (head - start) / 32u;
    if (ring_bytes == 0 || (head & 31u) || (tail & 31u) || (tail & ~(ring_bytes - 1u)) != start) {
      Halt(q, 0, slot, EngineStatus::Error(kErrRing));
      return;
    }
    uint64_t addr = (static_cast<uint64_t>(ctl >> 16) << 32) | head;
    if (cfg_.guest) addr &= (1ull << 40) - 1;  // PASID bits
    uint32_t words[8];
    if (cfg_.dma == nullptr || !cfg_.dma->Read(addr, words, sizeof words)) {
      Halt(q, 0, slot, {kErrDmaRead, kAccRing, addr});
      return;
    }
    Descriptor d;
    if (!DecodeDescriptor(words, cfg_.version, &d)) {
      Record(q, head, d, kErrReservedBits);
      Halt(q, d.engine, slot, EngineStatus::Error(kErrReservedBits));
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      latency = Q.latency_us;
      late = Q.late_ms;
      Q.late_ms = 0;
      if (Q.fault_in > 0 && --Q.fault_in == 0) fault = true;
    }
    if (latency && !SleepFor(latency)) return;
    if (late && !SleepFor(late * 1000)) return;
    EngineHandler h = engines_.Get(d.engine);
    EngineStatus st = EngineStatus::Error(kErrIllegalEngine);
    if (h) {
      EngineCall call(d, q, cfg_.version, cfg_.dma, &lsb_, &Q.states[d.engine], cfg_.guest, fault);
      st = h(call);
    }
    Record(q, head, d, st.error);
    if (!st.ok()) {
      Halt(q, d.engine, slot, st);
      return;
    }
    Bump(&ctl_->counters.descriptors[q]);
    Bump(&ctl_->counters.engine_runs[d.engine]);
    if (d.notify) SetIntStat(q, kIntComplete);
    uint32_t next = head + 32u;
    if (next - start == ring_bytes) next = start;
    uint32_t expect = head;
    // Release: the engine's results are visible before head moves past them.
    __atomic_compare_exchange_n(Reg(b + kQHead), &expect, next, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    did = true;
  }
}

}  // namespace qlx::sim::ccp
