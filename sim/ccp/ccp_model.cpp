// ccp_model.cpp - register window, dispatcher and queue executors of the
// simulated co-processor (behaviour in ccp_model.h, registers in ccp_hw.h).
#include "sim/ccp/ccp_model.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "sim/shared/ccp_bell.h"

namespace qlx::sim::ccp {
namespace {

constexpr uint64_t kPollNs = 20ull * 1000 * 1000;          // dispatcher poll
constexpr uint64_t kExecutorNapNs = 1000ull * 1000 * 1000;  // executor's own back-up poll
constexpr uint64_t kIncompleteGiveUpNs = 1000ull * 1000 * 1000;
constexpr size_t kDescTraceMax = 4096;

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Executors of this process spinning now, and how many may: a few
// spinners serve a synchronous caller or two without a wake; more would
// only take processors from the clients (which poll) when many run at once.
// The processors counted are those the server may run on (its affinity,
// which `taskset` narrows), not all the machine's.
std::atomic<int> g_spinners{0};
const int kMaxSpinners = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  return n >= 8 ? static_cast<int>(n / 4) : 1;
}();

// A yield that kept the executor off the processor this long means other
// threads want it: spinning would then only wait behind them, while a
// sleeping executor is woken promptly, so the spin ends.
constexpr uint64_t kContendedNs = 20000;

bool TakeSpinner() {
  int n = g_spinners.load(std::memory_order_relaxed);
  while (n < kMaxSpinners)
    if (g_spinners.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

template <typename T>
void Bump(T *counter) {
  __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}

template <typename T>
void Stamp(T *word, uint64_t v) {
  __atomic_store_n(word, v, __ATOMIC_RELAXED);
}

}  // namespace

CcpDevice::CcpDevice(const CcpDeviceConfig &cfg)
    : cfg_(cfg),
      bar2_(cfg.regions[0]),
      ctl_(static_cast<qlx_ccp_ctl_page *>(cfg.ctl_page)),
      lsb_(static_cast<size_t>(LsbSlots(cfg.version)) * kLsbSlotBytes),
      trng_(ctl_, reinterpret_cast<uint32_t *>(cfg.regions[0] + kRegTrng)),
      spin_ns_(static_cast<uint64_t>(cfg.spin_us) * 1000u) {
  InstallDefaultEngines(&engines_);
  engines_.Set(kEngSm2, [this](EngineCall &c) { return sm2_.Run(c); });
  for (Queue &Q : queues_) Q.trace.resize(kDescTraceMax);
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
  const uint64_t head = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  for (Queue &Q : queues_) {
    Q.trace_cursor = head;
    Q.incomplete_since_ns = 0;
  }
  dispatcher_ = std::thread([this] { Dispatcher(); });
  for (int q = 0; q < kQueues; ++q) queues_[q].thread = std::thread([this, q] { Executor(q); });
}

void CcpDevice::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    stop_ = true;
  }
  qlx_ccp_bell_wake_all(&ctl_->wake);
  for (qlx_ccp_bell &b : ctl_->bells) qlx_ccp_bell_wake_all(&b.bell);
  if (dispatcher_.joinable()) dispatcher_.join();
  for (auto &q : queues_)
    if (q.thread.joinable()) q.thread.join();
}

void CcpDevice::ResetQueues() {
  resetting_.fetch_add(1);
  // A queue sleeping on a knob gives up its descriptor.
  for (qlx_ccp_bell &b : ctl_->bells) qlx_ccp_bell_wake_all(&b.bell);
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

void CcpDevice::KickQueue(int q) {
  qlx_ccp_bell *b = &ctl_->bells[q];
  qlx_ccp_bell_ring(&b->bell, &b->sleeping);
}

void CcpDevice::Kick() {
  for (int q = 0; q < kQueues; ++q) KickQueue(q);
}

void CcpDevice::Dispatcher() {
  while (!stop_.load()) {
    const uint32_t seen = __atomic_load_n(&ctl_->wake, __ATOMIC_ACQUIRE);
    qlx_ccp_bell_sleep(&ctl_->wake, &ctl_->sleepers, seen, kPollNs);
    if (stop_.load()) break;
    Bump(&ctl_->counters.wakes);
    trng_.Fill();
    // Back the bells up: a queue with unfinished work is looked at again.
    for (int q = 0; q < kQueues; ++q) {
      const uint32_t b = QueueBase(q);
      if ((Load(b + kQControl) & kCtlRun) && Load(b + kQHead) != Load(b + kQTail)) KickQueue(q);
    }
  }
}

void CcpDevice::ApplyQueueWrites(int q) {
  Queue &Q = queues_[q];
  const uint64_t n = QLX_CCP_TRACE_SLOTS;
  const uint64_t head = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  if (head - Q.trace_cursor > n) Q.trace_cursor = head - n;  // lapped: older writes are lost
  while (Q.trace_cursor < head) {
    const qlx_ccp_trace_entry *e = &ctl_->trace[Q.trace_cursor & (n - 1)];
    uint64_t seq = __atomic_load_n(&e->seq, __ATOMIC_ACQUIRE);  // pairs with the writer's release
    for (int i = 0; i < 64 && seq < Q.trace_cursor + 1; ++i) {  // a writer finishing its entry
      __builtin_ia32_pause();
      seq = __atomic_load_n(&e->seq, __ATOMIC_ACQUIRE);
    }
    if (seq < Q.trace_cursor + 1) {
      // Being written. A writer killed mid-entry never finishes: give up
      // on the entry after about a second.
      const uint64_t now = NowNs();
      if (Q.incomplete_since_ns == 0) Q.incomplete_since_ns = now;
      if (now - Q.incomplete_since_ns < kIncompleteGiveUpNs) return;
    } else if (seq == Q.trace_cursor + 1) {
      // Acquire field loads pair with the writer's release stores: a field
      // of a newer write makes the re-read of seq see that write's seq 0.
      uint32_t off = __atomic_load_n(&e->offset, __ATOMIC_ACQUIRE);
      uint32_t value = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
      if (__atomic_load_n(&e->seq, __ATOMIC_RELAXED) == seq) ApplyWrite(q, off, value);
    }
    Q.incomplete_since_ns = 0;
    ++Q.trace_cursor;
  }
}

void CcpDevice::ApplyWrite(int q, uint32_t off, uint32_t value) {
  // Only writes into queue q's block (other BARs carry their index in the
  // top byte, so they never match).
  const uint32_t b = QueueBase(q);
  if (off < b || off >= b + 0x1000u) return;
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
  qlx_ccp_bell *bell = &ctl_->bells[q];
  uint64_t woken = 0;
  bool worked = false;  // descriptors completed since the executor last waited
  while (!stop_.load()) {
    const uint32_t seen = __atomic_load_n(&bell->bell, __ATOMIC_ACQUIRE);
    Bump(&bell->passes);
    if (woken == 0 && timing_.load(std::memory_order_relaxed)) woken = NowNs();  // first pass
    ApplyQueueWrites(q);
    worked |= RunQueue(q, woken);
    if (stop_.load()) break;
    if (__atomic_load_n(&bell->bell, __ATOMIC_ACQUIRE) != seen) {
      woken = timing_.load(std::memory_order_relaxed) ? NowNs() : 0;
      continue;  // rung during the pass
    }
    // After real work the next doorbell of a synchronous caller follows
    // within microseconds: wait for it awake (bounded) rather than asleep.
    // The spin yields the processor at every turn, so a client that shares
    // it (waiting for its completion, or about to ring) is not held up.
    const uint64_t spin = worked ? spin_ns_.load(std::memory_order_relaxed) : 0;
    worked = false;
    bool rung = false;
    if (spin != 0 && TakeSpinner()) {
      const uint64_t until = NowNs() + spin;
      for (uint64_t before = NowNs();;) {
        sched_yield();
        rung = __atomic_load_n(&bell->bell, __ATOMIC_ACQUIRE) != seen || stop_.load(std::memory_order_relaxed);
        const uint64_t now = NowNs();
        if (rung || now >= until || now - before > kContendedNs) break;
        before = now;
      }
      g_spinners.fetch_sub(1, std::memory_order_relaxed);
      if (rung) Bump(&bell->spin_hits);
    }
    if (!rung) qlx_ccp_bell_sleep(&bell->bell, &bell->sleeping, seen, kExecutorNapNs);
    woken = timing_.load(std::memory_order_relaxed) ? NowNs() : 0;
  }
}

bool CcpDevice::SleepFor(int q, uint64_t us) {
  // Sleeps on the queue's bell, so writes into the queue's block still
  // take effect (interrupt-status clear) while a descriptor is held.
  qlx_ccp_bell *bell = &ctl_->bells[q];
  const uint64_t until = NowNs() + us * 1000u;
  for (;;) {
    if (Interrupted()) return false;
    const uint64_t now = NowNs();
    if (now >= until) return true;
    const uint32_t seen = __atomic_load_n(&bell->bell, __ATOMIC_ACQUIRE);
    ApplyQueueWrites(q);
    if (Interrupted()) return false;
    const uint64_t left = until - now;
    qlx_ccp_bell_sleep(&bell->bell, &bell->sleeping, seen, left < kExecutorNapNs ? left : kExecutorNapNs);
  }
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
  Queue &Q = queues_[q];
  const uint64_t seq = desc_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard<std::mutex> g(Q.trace_mu);
  Q.trace[Q.trace_next] = {seq, q, pos, d, error};
  Q.trace_next = (Q.trace_next + 1) % Q.trace.size();
}

void CcpDevice::WriteStatusWord(int q, const Descriptor &d, uint32_t w) {
  // A side call: an injected fault is meant for the engine's own accesses.
  EngineCall side(d, q, cfg_.version, cfg_.dma, &lsb_, &queues_[q].states[d.engine], cfg_.guest, false);
  (void)side.Write(d.dst, d.dst_mem, &w, sizeof w, kAccDst);
}

EngineStatus CcpDevice::Dispatch(int q, const EngineHandler &h, EngineCall &call, const EngineKnobs::Plan &p,
                                 bool *late, uint32_t *late_word) {
  const Descriptor &d = call.desc;
  if (p.null) {
    // The hash engines have no destination: their dwords 4 and 5 carry the
    // message bit length, which is no address to write a status word to.
    if (d.engine != kEngSm3 && d.engine != kEngSha) WriteStatusWord(q, d, p.status ? p.value : 0u);
    return EngineStatus::Ok();
  }
  EngineCall side(d, q, cfg_.version, cfg_.dma, &lsb_, &queues_[q].states[d.engine], cfg_.guest, false);
  uint32_t before = 0;
  const bool keep = (p.late_us != 0 || p.hold) && side.Read(d.dst, d.dst_mem, &before, sizeof before, kAccDst).ok();
  const EngineStatus st = h(call);
  if (!st.ok()) return st;
  if (p.status) WriteStatusWord(q, d, p.value);
  if (keep && side.Read(d.dst, d.dst_mem, late_word, sizeof *late_word, kAccDst).ok()) {
    WriteStatusWord(q, d, before);
    *late = true;
  }
  return st;
}

bool CcpDevice::RunQueue(int q, uint64_t woken_ns) {
  Queue &Q = queues_[q];
  std::lock_guard<std::mutex> ex(Q.exec);
  const uint32_t b = QueueBase(q);
  qlx_ccp_hops *hops = &ctl_->hops[q];
  bool did = false;
  for (;;) {
    if (Interrupted() || Q.stalled.load()) return did;
    const uint32_t ctl = Load(b + kQControl);
    if (!(ctl & kCtlRun)) return did;
    // Run set on a halted queue: the host restarted it, the error is history.
    if (((Load(b + kQStatus) >> 7) & 7u) == kStateHalted) Store(b + kQStatus, 0);
    const uint32_t head = Load(b + kQHead), tail = Load(b + kQTail);
    if (head == tail) {
      if (did) SetIntStat(q, kIntDrained);
      Store(b + kQStatus, Load(b + kQStatus) & ~(7u << 7));
      return did;
    }
    // Writes into the block that came before this tail (an interrupt-status
    // clear) take effect before the descriptors it rings: the tail was read
    // with acquire, so their trace entries are visible.
    ApplyQueueWrites(q);
    Store(b + kQStatus, (Load(b + kQStatus) & ~(7u << 7)) | (kStateRunning << 7));
    const uint32_t code = (ctl >> 3) & 0x1Fu;
    const uint32_t ring_bytes = code <= 15 ? (2u << code) * 32u : 0;
    const uint32_t start = head & ~(ring_bytes - 1u);
    const uint32_t slot = (head - start) / 32u;
    if (ring_bytes == 0 || (head & 31u) || (tail & 31u) || (tail & ~(ring_bytes - 1u)) != start) {
      Halt(q, 0, slot, EngineStatus::Error(kErrRing));
      return did;
    }
    uint64_t addr = (static_cast<uint64_t>(ctl >> 16) << 32) | head;
    if (cfg_.guest) addr &= (1ull << 40) - 1;  // PASID bits
    uint32_t words[8];
    if (cfg_.dma == nullptr || !cfg_.dma->Read(addr, words, sizeof words)) {
      Halt(q, 0, slot, {kErrDmaRead, kAccRing, addr});
      return did;
    }
    Descriptor d;
    if (!DecodeDescriptor(words, cfg_.version, &d)) {
      Record(q, head, d, kErrReservedBits);
      Halt(q, d.engine, slot, EngineStatus::Error(kErrReservedBits));
      return did;
    }
    const bool timing = timing_.load(std::memory_order_relaxed);
    if (timing && !did) {
      Stamp(&hops->woken, woken_ns);
      Stamp(&hops->fetched, NowNs());
    }
    const uint64_t latency = Q.latency_us.load();
    const uint64_t late = Q.late_ms.exchange(0);
    bool fault = false;
    for (uint64_t f = Q.fault_in.load(); f > 0;) {
      if (Q.fault_in.compare_exchange_weak(f, f - 1)) {
        fault = f == 1;
        break;
      }
    }
    if (latency && !SleepFor(q, latency)) return did;
    if (late && !SleepFor(q, late * 1000)) return did;
    const EngineHandler *h = engines_.Find(d.engine);
    EngineStatus st = EngineStatus::Error(kErrIllegalEngine);
    bool late_status = false;
    uint32_t late_word = 0;
    const EngineKnobs::Plan plan = h != nullptr ? knobs_.Take(d) : EngineKnobs::Plan{};
    if (h != nullptr) {
      EngineCall call(d, q, cfg_.version, cfg_.dma, &lsb_, &Q.states[d.engine], cfg_.guest, fault);
      st = Dispatch(q, *h, call, plan, &late_status, &late_word);
    }
    if (timing) Stamp(&hops->engine, NowNs());
    Record(q, head, d, st.error);
    if (!st.ok()) {
      Halt(q, d.engine, slot, st);
      return did;
    }
    Bump(&ctl_->counters.descriptors[q]);
    Bump(&ctl_->counters.engine_runs[d.engine]);
    if (d.notify) SetIntStat(q, kIntComplete);
    uint32_t next = head + 32u;
    if (next - start == ring_bytes) next = start;
    uint32_t expect = head;
    if (timing) Stamp(&hops->head, NowNs());
    // Release: the engine's results (and the stamps) are visible before
    // head moves past them.
    __atomic_compare_exchange_n(Reg(b + kQHead), &expect, next, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    did = true;
    // "status after": the word follows head (a waiter that saw head move
    // may still read the old word).
    if (late_status && plan.hold) {
      while (!knobs_.Released(plan.ticket) && SleepFor(q, 1000)) {
      }
      if (!Interrupted()) WriteStatusWord(q, d, late_word);
    } else if (late_status && SleepFor(q, plan.late_us)) {
      WriteStatusWord(q, d, late_word);
    }
  }
}

}  // namespace qlx::sim::ccp
