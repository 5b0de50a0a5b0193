// ccp_control.cpp - the test-control lines of a simulated co-processor
// ("qlxsim ctl ccp <dev> <line>"). Lines and replies:
//   latency <q> <us>         every descriptor of queue q takes at least us
//   stall <q> | unstall <q>  queue q starts no further descriptor / resumes
//   late <q> [<ms>]          the next descriptor of q completes ms late (6000)
//   fault <q> [<n>]          the n-th next descriptor of q (1) gets a DMA fault
//                            on its first system-memory access
//   trng zero <n> | trng stuck <mask> <value> | trng clear | trng seed <n>
//   trng bias <p>            each TRNG bit is 1 with probability p (0 to 1)
//                            until "trng clear"
//   trace desc [<n>]         the last n executed descriptors (100)
//   trace regs [<n>]         the last n traced register writes (100)
//   trace clear              forgets the descriptor trace
//   counters                 "name value" lines
//   spin <us>                executors spin up to us for the next doorbell
//                            after completing work, before sleeping (0: never)
//   timing on|off            hop stamps of each pass in the control page
//   queue <q>                the queue's registers
//   reg <off> [<value>]      read (or set) a register of the window
//   lsb <slot>               one LSB slot as 64 hex digits
//   reset                    clears the queue registers
//   sm2 k ...                the SM2/ECC engine's k list (ccp_sm2.h)
//   null on|off, status ...  the dispatch knobs (sim/ccp/ccp_knobs.h)
//   notify fail <n>          the next n notification requests (writes at
//                            offset 85 of the device node) fail with EIO
//                            (0 clears); requests are "notify" lines of
//                            trace regs and the "notifies" counter
//   zip ...                  compress/decompress knobs (ccp_zip.h)
// Numbers take C prefixes (0x...). Unknown commands answer -EOPNOTSUPP,
// bad arguments -EINVAL; both leave the device as it was.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/ccp/ccp_model.h"
#include "sim/ccp/ccp_zip.h"

namespace qlx::sim::ccp {
namespace {

constexpr auto Num = CtlNum;  // numbers of control lines (ccp_knobs.h)

std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

int CcpDevice::QueueArg(const std::string &s) const {
  uint64_t q = 0;
  if (!Num(s, &q) || q >= static_cast<uint64_t>(kQueues)) return -1;
  return static_cast<int>(q);
}

std::string CcpDevice::DumpQueue(int q) const {
  const uint32_t b = QueueBase(q);
  return Fmt("control 0x%08x\ntail 0x%08x\nhead 0x%08x\nint_enable 0x%08x\nstatus 0x%08x\n"
             "int_stat 0x%08x\ndma_status 0x%08x\ndma_read 0x%08x\ndma_write 0x%08x\n",
             Load(b + kQControl), Load(b + kQTail), Load(b + kQHead), Load(b + kQIntEnable),
             Load(b + kQStatus), Load(b + kQIntStat), Load(b + kQDmaStatus), Load(b + kQDmaRead),
             Load(b + kQDmaWrite));
}

std::string CcpDevice::DumpCounters() const {
  const qlx_ccp_counters &c = ctl_->counters;
  auto rd = [](const uint64_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); };
  std::string out;
  uint64_t bells = 0, descs = 0, errs = 0;
  for (int q = 0; q < kQueues; ++q) {
    out += Fmt("doorbells.%d %" PRIu64 "\ndescriptors.%d %" PRIu64 "\nerrors.%d %" PRIu64 "\n", q,
               rd(c.doorbells[q]), q, rd(c.descriptors[q]), q, rd(c.errors[q]));
    bells += rd(c.doorbells[q]);
    descs += rd(c.descriptors[q]);
    errs += rd(c.errors[q]);
  }
  for (unsigned e = 0; e < QLX_CCP_ENGINES; ++e)
    if (rd(c.engine_runs[e])) out += Fmt("engine.%u %" PRIu64 "\n", e, rd(c.engine_runs[e]));
  out += Fmt("doorbells %" PRIu64 "\ndescriptors %" PRIu64 "\nerrors %" PRIu64 "\n", bells, descs, errs);
  out += Fmt("reg_writes %" PRIu64 "\ndma_faults %" PRIu64 "\nirqs %" PRIu64 "\ntrng_words %" PRIu64
             "\ntrng_timeouts %" PRIu64 "\nwakes %" PRIu64 "\n",
             rd(c.reg_writes), rd(c.dma_faults), rd(c.irqs), rd(c.trng_words), rd(c.trng_timeouts),
             rd(c.wakes));
  out += Fmt("trng_reads %" PRIu64 "\n", rd(c.trng_reads));
  uint64_t fw = 0, passes = 0, hits = 0;
  for (const qlx_ccp_bell &b : ctl_->bells) {
    fw += rd(b.futex_wakes);
    passes += rd(b.passes);
    hits += rd(b.spin_hits);
  }
  out += Fmt("bell_futex_wakes %" PRIu64 "\nexecutor_passes %" PRIu64 "\nspin_hits %" PRIu64 "\n", fw,
             passes, hits);
  out += Fmt("executor_spin_us %" PRIu64 "\n", spin_ns_.load(std::memory_order_relaxed) / 1000u);
  out += Fmt("notifies %" PRIu64 "\n", notifies_.load(std::memory_order_relaxed));
  return out;
}

std::string CcpDevice::DumpDescTrace(size_t n) {
  // The queues' rings merged in execution order; the device keeps the last
  // kDescTraceMax descriptors over all queues.
  std::vector<DescRecord> all;
  for (Queue &Q : queues_) {
    std::lock_guard<std::mutex> g(Q.trace_mu);
    for (const DescRecord &r : Q.trace)
      if (r.seq != 0) all.push_back(r);
  }
  std::sort(all.begin(), all.end(), [](const DescRecord &a, const DescRecord &b) { return a.seq < b.seq; });
  const size_t keep = std::min(n, std::min(all.size(), queues_[0].trace.size()));
  std::string out;
  for (size_t i = all.size() - keep; i < all.size(); ++i) {
    const DescRecord &r = all[i];
    out += Fmt("desc %" PRIu64 " q=%d pos=0x%08x %s err=%u\n", r.seq, r.queue, r.pos,
               FormatDescriptor(r.desc).c_str(), r.error);
  }
  return out;
}

std::string CcpDevice::DumpRegTrace(size_t n) const {
  const uint64_t slots = QLX_CCP_TRACE_SLOTS;
  uint64_t head = __atomic_load_n(&ctl_->trace_head, __ATOMIC_ACQUIRE);
  uint64_t from = head > n ? head - n : 0;
  if (head - from > slots) from = head - slots;
  std::string out;
  for (uint64_t i = from; i < head; ++i) {
    const qlx_ccp_trace_entry *e = &ctl_->trace[i & (slots - 1)];
    if (__atomic_load_n(&e->seq, __ATOMIC_ACQUIRE) != i + 1) continue;  // lost or unfinished
    uint32_t pid = __atomic_load_n(&e->pid, __ATOMIC_ACQUIRE);
    uint32_t dev = __atomic_load_n(&e->dev, __ATOMIC_ACQUIRE);
    uint32_t off = __atomic_load_n(&e->offset, __ATOMIC_ACQUIRE);
    uint32_t val = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&e->seq, __ATOMIC_RELAXED) != i + 1) continue;  // overwritten meanwhile
    if (off == QLX_CCP_TRACE_NOTIFY)
      out += Fmt("notify %" PRIu64 " pid=%u dev=%u queue=%u\n", i, pid, dev, val);
    else
      out += Fmt("reg %" PRIu64 " pid=%u dev=%u off=0x%x val=0x%08x\n", i, pid, dev, off, val);
  }
  return out;
}

int CcpDevice::Control(const std::string &line, std::string *reply) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  reply->clear();
  if (t.empty()) return -EINVAL;
  const std::string &cmd = t[0];
  uint64_t a = 0, b = 0;
  auto knob = [&](auto fn) {
    int q = t.size() >= 2 ? QueueArg(t[1]) : -1;
    if (q < 0) return -EINVAL;
    if (!fn(queues_[q])) return -EINVAL;
    KickQueue(q);
    *reply = "ok\n";
    return 0;
  };
  if (cmd == "latency")
    return knob([&](Queue &Q) { return t.size() == 3 && Num(t[2], &a) && (Q.latency_us = a, true); });
  if (cmd == "stall") return knob([&](Queue &Q) { return t.size() == 2 && (Q.stalled = true); });
  if (cmd == "unstall") return knob([&](Queue &Q) { return t.size() == 2 && !(Q.stalled = false); });
  if (cmd == "late")
    return knob([&](Queue &Q) {
      a = 6000;
      return (t.size() == 2 || (t.size() == 3 && Num(t[2], &a) && a > 0)) && (Q.late_ms = a, true);
    });
  if (cmd == "fault")
    return knob([&](Queue &Q) {
      a = 1;
      return (t.size() == 2 || (t.size() == 3 && Num(t[2], &a) && a > 0)) && (Q.fault_in = a, true);
    });
  if (cmd == "trng" && t.size() >= 2) {
    if (t[1] == "zero" && t.size() == 3 && Num(t[2], &a)) trng_.ScriptZero(a);
    else if (t[1] == "stuck" && t.size() == 4 && Num(t[2], &a) && Num(t[3], &b) && a <= 0xFFFFFFFFu &&
             b <= 0xFFFFFFFFu)
      trng_.ScriptStuck(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    else if (t[1] == "clear" && t.size() == 2) trng_.ScriptClear();
    else if (t[1] == "seed" && t.size() == 3 && Num(t[2], &a)) trng_.Seed(a);
    else if (t[1] == "bias" && t.size() == 3) {
      char *end = nullptr;
      const double p = std::strtod(t[2].c_str(), &end);
      if (end == t[2].c_str() || *end != '\0' || !trng_.ScriptBias(p)) return -EINVAL;
    } else return -EINVAL;
    *reply = "ok\n";
    return 0;
  }
  if (cmd == "trace" && t.size() >= 2) {
    a = 100;
    if (t.size() > 3 || (t.size() == 3 && !Num(t[2], &a))) return -EINVAL;
    if (t[1] == "desc") *reply = DumpDescTrace(a);
    else if (t[1] == "regs") *reply = DumpRegTrace(a);
    else if (t[1] == "clear" && t.size() == 2) {
      for (Queue &Q : queues_) {
        std::lock_guard<std::mutex> g(Q.trace_mu);
        for (DescRecord &r : Q.trace) r.seq = 0;
      }
      *reply = "ok\n";
    } else return -EINVAL;
    return 0;
  }
  if (cmd == "spin" && t.size() == 2 && Num(t[1], &a) && a <= 1000000) {
    spin_ns_.store(a * 1000u);
    Kick();  // a spinning executor takes the new value
    *reply = "ok\n";
    return 0;
  }
  if (cmd == "timing" && t.size() == 2 && (t[1] == "on" || t[1] == "off")) {
    timing_.store(t[1] == "on");
    *reply = "ok\n";
    return 0;
  }
  if (cmd == "counters" && t.size() == 1) {
    *reply = DumpCounters();
    return 0;
  }
  if (cmd == "queue" && t.size() == 2) {
    int q = QueueArg(t[1]);
    if (q < 0) return -EINVAL;
    *reply = DumpQueue(q);
    return 0;
  }
  if (cmd == "reg" && (t.size() == 2 || t.size() == 3)) {
    if (!Num(t[1], &a) || a % 4 != 0 || a >= kBar2Size) return -EINVAL;
    if (t.size() == 3) {
      if (!Num(t[2], &b) || b > 0xFFFFFFFFu) return -EINVAL;
      Store(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
      Kick();
    }
    *reply = Fmt("0x%08x\n", Load(static_cast<uint32_t>(a)));
    return 0;
  }
  if (cmd == "lsb" && t.size() == 2) {
    uint8_t buf[kLsbSlotBytes];
    if (!Num(t[1], &a) || a >= LsbSlots(cfg_.version) || !lsb_.Read(a * kLsbSlotBytes, buf, sizeof buf))
      return -EINVAL;
    for (uint8_t c : buf) *reply += Fmt("%02x", c);
    *reply += "\n";
    return 0;
  }
  if (cmd == "sm2") return sm2_.Control(std::vector<std::string>(t.begin() + 1, t.end()), reply);
  if (cmd == "zip") return ZipControl(&engines_, t, reply);  // knobs: ccp_zip.h
  if (cmd == "null" || cmd == "status") {
    const int rc = knobs_.Control(t, reply);
    if (rc == 0) Kick();
    return rc;
  }
  if (cmd == "notify" && t.size() == 3 && t[1] == "fail" && Num(t[2], &a)) {
    notify_fail_.store(a);
    *reply = "ok\n";
    return 0;
  }
  if (cmd == "reset" && t.size() == 1) {
    ResetQueues();
    *reply = "ok\n";
    return 0;
  }
  if (cmd == "latency" || cmd == "trng" || cmd == "trace" || cmd == "counters" || cmd == "queue" ||
      cmd == "reg" || cmd == "lsb" || cmd == "reset" || cmd == "spin" || cmd == "timing" ||
      cmd == "notify")
    return -EINVAL;
  return -EOPNOTSUPP;
}

}  // namespace qlx::sim::ccp
