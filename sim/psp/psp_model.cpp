// psp_model.cpp - the PSP's BAR, the executor and its mailbox (behaviour in
// psp_model.h).
#include "sim/psp/psp_model.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "sim/psp/psp_hw.h"
#include "sim/shared/ccp_bell.h"

namespace qlx::sim::psp {
namespace {

constexpr uint64_t kNapNs = 100ull * 1000 * 1000;       // executor's back-up poll
constexpr uint64_t kRingPollNs = 20ull * 1000;          // while an overcommit ring waits
constexpr uint64_t kIncompleteGiveUpNs = 1000ull * 1000 * 1000;
// A spinning executor kept off the processor this long means other threads
// want it: it sleeps instead (a wake then comes promptly).
constexpr uint64_t kContendedNs = 20000;

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

PspDevice::PspDevice(PspDeviceConfig cfg)
    : cfg_(std::move(cfg)), bar_(cfg_.bar), ctl_(cfg_.ctl), cert_(cfg_.settings.cert) {
  std::memset(bar_, 0, kBarSize);
  Store(kRegFeature, kFeatureMaster);
  std::memset(static_cast<void *>(ctl_), 0, sizeof(qlx_psp_ctl_page));
  ctl_->layout = QLX_PSP_CTL_LAYOUT;
  __atomic_store_n(&ctl_->magic, QLX_PSP_CTL_MAGIC, __ATOMIC_RELEASE);  // publishes the page
  trace_.resize(4096);
}

PspDevice::~PspDevice() { Stop(); }

void PspDevice::SetKmService(std::unique_ptr<KmService> km) {
  std::lock_guard<std::mutex> g(run_mu_);
  km_ = std::move(km);
}

void PspDevice::Start() {
  std::lock_guard<std::mutex> g(run_mu_);
  if (!stop_.load()) return;
  stop_ = false;
  cursor_ = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  thread_ = std::thread([this] { Executor(); });
}

void PspDevice::Stop() {
  std::lock_guard<std::mutex> g(run_mu_);
  if (stop_.exchange(true)) return;
  qlx_ccp_bell_wake_all(&ctl_->bell);
  if (thread_.joinable()) thread_.join();
}

uint32_t PspDevice::Load(uint32_t off) const {
  return __atomic_load_n(reinterpret_cast<uint32_t *>(bar_ + off), __ATOMIC_ACQUIRE);
}

void PspDevice::Store(uint32_t off, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t *>(bar_ + off), v, __ATOMIC_RELEASE);
}

bool PspDevice::Phys(uint64_t addr, void *buf, size_t len, bool write) {
  addr = Strip(addr);
  if (len == 0) return true;
  if (addr + len < addr) return false;
  return cfg_.phys && cfg_.phys(addr, buf, len, write);
}

void PspDevice::Bump(const std::string &name, uint64_t by) {
  std::lock_guard<std::mutex> g(mu_);
  counters_[name] += by;
}

void PspDevice::Executor() {
  bool worked = false;  // a pass did work since the executor last slept
  while (!stop_.load()) {
    // Read the bell first: a write after this read changes it, so the
    // sleep below does not miss it.
    const uint32_t seen = __atomic_load_n(&ctl_->bell, __ATOMIC_SEQ_CST);
    bool busy = DrainTrace();
    busy |= RunHyperJobs();
    uint64_t next_due = UINT64_MAX;
    busy |= RunPending(NowNs(), &next_due);
    busy |= RingStep();
    worked |= busy;
    if (busy) continue;
    uint64_t nap = ring_ == Ring::kOvercommit ? kRingPollNs : kNapNs;
    const uint64_t now = NowNs();
    if (next_due != UINT64_MAX) nap = next_due > now ? std::min(nap, next_due - now) : 0;
    if (nap == 0) continue;
    // After work the next register write of a synchronous caller follows
    // within microseconds: wait for it awake (bounded) rather than asleep.
    if (worked) {
      worked = false;
      if (SpinForBell(seen, &nap) || nap == 0) continue;
    }
    qlx_ccp_bell_sleep(&ctl_->bell, &ctl_->sleeping, seen, nap);
  }
}

// SpinForBell: true when the bell moved from |seen| (or a stop came) while
// the executor spun, at most the configured spin and at most *nap (which
// is cut by the time spun). It polls the bell with a pause between tests,
// as a device watches its registers (a yield, a system call, would make
// the next command wait for the executor's return from it); it stops early
// when it finds it was kept off the processor for long (other threads
// want it: a sleeping executor is then woken sooner than a spinning one
// gets the processor back).
bool PspDevice::SpinForBell(uint32_t seen, uint64_t *nap) {
  const uint64_t spin = std::min<uint64_t>(static_cast<uint64_t>(cfg_.spin_us) * 1000u, *nap);
  if (spin == 0) return false;
  const uint64_t start = NowNs();
  for (uint64_t before = start;;) {
    for (int i = 0; i < 64; ++i) {
      if (__atomic_load_n(&ctl_->bell, __ATOMIC_ACQUIRE) != seen || stop_.load(std::memory_order_relaxed)) {
        spin_hits_.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      __builtin_ia32_pause();
    }
    const uint64_t now = NowNs();
    if (now - start >= spin || now - before > kContendedNs) {
      *nap -= std::min(*nap, now - start);
      return false;
    }
    before = now;
  }
}

// DrainTrace reads the register writes in order; true when it saw any.
bool PspDevice::DrainTrace() {
  const uint64_t head = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  bool any = false;
  uint64_t incomplete_since = 0;
  while (cursor_ < head && !stop_.load()) {
    qlx_ccp_trace_entry *e = &ctl_->trace[cursor_ & (QLX_PSP_TRACE_SLOTS - 1)];
    uint64_t seq = __atomic_load_n(&e->seq, __ATOMIC_ACQUIRE);
    if (seq != cursor_ + 1) {
      if (seq > cursor_ + 1) {  // lapped: the write is lost
        Bump("reg_trace_lost");
        ++cursor_;
        continue;
      }
      // Claimed but not filled yet (the writer is between its steps).
      const uint64_t now = NowNs();
      if (incomplete_since == 0) incomplete_since = now;
      if (now - incomplete_since < kIncompleteGiveUpNs) {
        sched_yield();
        continue;
      }
      Bump("reg_trace_lost");
      ++cursor_;
      incomplete_since = 0;
      continue;
    }
    const uint32_t off = __atomic_load_n(&e->offset, __ATOMIC_ACQUIRE);
    const uint32_t value = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&e->seq, __ATOMIC_ACQUIRE) != cursor_ + 1) {
      Bump("reg_trace_lost");
      ++cursor_;
      continue;
    }
    ++cursor_;
    incomplete_since = 0;
    any = true;
    if (off == kRegAddrLo) last_lo_ = value;
    else if (off == kRegAddrHi) last_hi_ = value;
    else if (off == kRegCmdResp) OnCommandWord(value);
  }
  return any;
}

void PspDevice::OnCommandWord(uint32_t word) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (dead_) return;
  }
  if (word == kLegacyRingGo) {
    StartLegacy(last_lo_, last_hi_);
    return;
  }
  if ((word & kRespDone) != 0 || (word & ~kCmdIdMask) != 0 || word == 0) {
    Bump("bad_command_words");  // not a command: a client wrote an answer or junk
    return;
  }
  const uint32_t id = (word & kCmdIdMask) >> 16;
  const uint64_t addr = static_cast<uint64_t>(last_lo_) | static_cast<uint64_t>(last_hi_ & 0xFFFFFF) << 32;
  const uint16_t vid = static_cast<uint16_t>(last_hi_ >> 24);
  if (id == kCmdRingStartOc) {
    StartOvercommit(Strip(addr));
    return;
  }
  Bump("mailbox");
  uint16_t status;
  if (id == kCmdStatus && (ring_ == Ring::kLegacy || ring_ == Ring::kLegacyStopped)) {
    status = ExitRing();
  } else if (id == kCmdRingStart) {
    status = ArmLegacy(Strip(addr));
  } else {
    status = RunCommand(Cmd{id, Strip(addr), vid, Path::kMailbox, 0, -1});
  }
  Complete(false, status, [this](uint16_t s) { Store(kRegCmdResp, kRespDone | s); });
}

// Complete applies |fn| (status) now or when the latency knobs say.
void PspDevice::Complete(bool ring, uint16_t status, std::function<void(uint16_t)> fn) {
  uint64_t delay_ns = 0;
  bool hold = false;
  const uint64_t km_delay_us = km_ ? km_->TakeDelayUs() : 0;  // taken outside mu_
  {
    std::lock_guard<std::mutex> g(mu_);
    delay_ns = latency_us_ * 1000 + km_delay_us * 1000;
    if (late_ms_ > 0) {
      delay_ns += late_ms_ * 1000000;
      late_ms_ = 0;
    }
    if (never_ > 0) {
      --never_;
      hold = true;
    }
  }
  if (!hold && delay_ns == 0) {
    fn(status);
    return;
  }
  pending_.push_back(Pending{hold ? UINT64_MAX : NowNs() + delay_ns, ring,
                             [fn = std::move(fn), status] { fn(status); }});
}

bool PspDevice::RunPending(uint64_t now, uint64_t *next_due) {
  const bool release = release_.exchange(false);
  bool any = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due_ns <= now || (release && it->due_ns == UINT64_MAX)) {
      it->fn();
      it = pending_.erase(it);
      any = true;
    } else {
      if (it->due_ns < *next_due) *next_due = it->due_ns;
      ++it;
    }
  }
  return any;
}

bool PspDevice::RingBlocked() {
  for (const Pending &p : pending_)
    if (p.ring) return true;
  return false;
}

int PspDevice::SevCommand(uint32_t cmd, uint32_t *error) {
  *error = 0;
  if (cmd != 101) return -EINVAL;
  std::lock_guard<std::mutex> g(mu_);
  ++counters_["sev_init"];
  // The kernel runs the platform initialisation on the firmware; the
  // executor only reads platform_state_, a byte, between commands.
  __atomic_store_n(&platform_state_, 1, __ATOMIC_RELAXED);
  return 0;
}

int PspDevice::NodeFails(const std::string &op) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = node_fail_.find(op);
  if (it == node_fail_.end() || it->second.first == 0) return 0;
  --it->second.first;
  ++counters_["node_failures"];
  return it->second.second;
}

void PspDevice::RecordPin(uint64_t va) {
  std::lock_guard<std::mutex> g(mu_);
  ++counters_["pins"];
  if (pins_.size() < 4096) pins_.push_back(va);
}

void PspDevice::Trace(const Cmd &c, uint32_t sub, uint32_t size, uint16_t status) {
  std::lock_guard<std::mutex> g(mu_);
  TraceRec &r = trace_[trace_next_++ % trace_.size()];
  r = TraceRec{++trace_seq_, c.id, sub, size, c.map_entries, c.vid, status, c.path, c.prio};
  ++counters_["commands"];
}

}  // namespace qlx::sim::psp
