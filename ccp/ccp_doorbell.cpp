// ccp_doorbell.cpp - doorbell, completion waits with their real-time
// watchdog, lap counter and the vq head/tail readers.
#include <errno.h>
#include <time.h>

#include <utility>

#include "ccp/ccp_doorbell.h"
#include "foundation/log.h"
#include "platform/regs.h"

extern "C" {
uint32_t qlx_generic_sleep = 0, sm2_sign_sleep = 0, sm2_verify_sleep = 0, sm2_enc_sleep = 0,
         sm2_dec_sleep = 0, sm3_sleep = 0, sm4_sleep = 0, sleep_interval = 2;
}

namespace {

// Where the device stood when this thread rang its last doorbell: the reach
// wait tests completion circularly inside [head_at_bell, end).
struct Submission {
  const ccp_cmd_queue *q;
  uint32_t h0;
  uint32_t end;
  bool dropped;  // the writers found no ring space: nothing was rung
};
thread_local Submission t_sub = {nullptr, 0, 0, false};
// Time this thread spent in completion waits that did not find their
// submission done at once (ns); see ccp_wait_time_ns.
thread_local uint64_t t_wait_ns = 0;
// The calling thread's CPU time (CLOCK_THREAD_CPUTIME_ID) in the same waits,
// counted only while g_wait_cpu is on (benchmarks turn it on: reading the
// thread clock is a system call); see ccp_wait_cpu_ns.
int g_wait_cpu = 0;
thread_local uint64_t t_wait_cpu_ns = 0;
// One read of the thread clock (ns of CPU, from one sample to the next),
// measured when the accounting is turned on. A counted wait reads the
// clock twice; about one read's CPU falls outside its two samples (the
// part of the first read before its sample, of the last after it), so each
// counted wait adds this much to keep the accounting's own cost out of
// the host figure (a system call: over 1 us on some machines).
uint64_t g_wait_cpu_read_ns = 0;

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t *LapWord(int vq) {
  if (vq < 0 || vq >= CCP_MAX_VQ) return nullptr;
  uint8_t *p = ccp_cfg_at(QLX_CFG_VQ_SUBMIT_COUNT);
  return p == nullptr ? nullptr : reinterpret_cast<uint64_t *>(p) + vq;
}

uint32_t Head(const ccp_cmd_queue *q) { return reg_read32(q->head_reg); }

// Bytes from |from| forward to |to| inside the ring (positions of one ring).
uint32_t RingDist(uint32_t from, uint32_t to) { return (to - from) & (CCP_RING_BYTES - 1u); }

struct WaitSpec {
  uint32_t end, lap;
  int exact;   // 0 reach, 1 exact, 2 drain (head == record's tail)
  bool circ;   // reach: the thread's doorbell record applies
  uint32_t h0;
};

bool Done(const ccp_cmd_queue *q, const WaitSpec &w) {
  const uint32_t head = Head(q);
  if (w.exact == 2) return head == __atomic_load_n(&q->tail, __ATOMIC_RELAXED);
  if (w.exact) return head == w.end;
  if (w.circ) {
    if (RingDist(w.h0, head) >= RingDist(w.h0, w.end)) return true;
  } else if (head >= w.end) {
    return true;
  }
  return static_cast<uint32_t>(ccp_vq_lap_read(q->vq_idx)) != w.lap;
}

void Pause(uint32_t sleep_ns) {
  if (sleep_ns == 0) {
    __builtin_ia32_pause();
    return;
  }
  timespec ts = {static_cast<time_t>(sleep_ns / 1000000000u), static_cast<long>(sleep_ns % 1000000000u)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int Wait(ccp_cmd_queue *q, uint32_t sleep_ns, const WaitSpec &w, const char *who) {
  if (q == nullptr || q->head_reg == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "%s: queue without registers\n", who);
    return -1;
  }
  if (t_sub.dropped && t_sub.q == q) {
    t_sub.dropped = false;
    QLX_LOG(QLX_LOG_ERR, "%s: vq %d submission was dropped (ring full)\n", who, q->vq_idx);
    return -1;
  }
  if (Done(q, w)) return 0;
  const bool cpu = __atomic_load_n(&g_wait_cpu, __ATOMIC_RELAXED) != 0;
  // The thread clock is read inside the wall-clock interval, so that the
  // accounting's own reads count as waiting in both measures.
  const uint64_t start = NowNs();
  const uint64_t cpu0 = cpu ? ThreadCpuNs() : 0;
  for (uint64_t n = 1;; ++n) {
    Pause(sleep_ns);
    if (Done(q, w)) {
      if (cpu) t_wait_cpu_ns += ThreadCpuNs() - cpu0 + __atomic_load_n(&g_wait_cpu_read_ns, __ATOMIC_RELAXED);
      t_wait_ns += NowNs() - start;
      return 0;
    }
    // Clock every test when sleeping, every 256 pauses when spinning.
    if ((sleep_ns != 0 || (n & 255u) == 0) && NowNs() - start > CCP_WATCHDOG_NS) break;
  }
  if (cpu) t_wait_cpu_ns += ThreadCpuNs() - cpu0 + __atomic_load_n(&g_wait_cpu_read_ns, __ATOMIC_RELAXED);
  t_wait_ns += NowNs() - start;
  QLX_LOG(QLX_LOG_ERR, "%s: VQ timeout occurred after 5 seconds\n", who);
  ccp_print_vq_status(q);
  // Remember the submission: the device may still run it and write its
  // buffers. A reach waiter has released the queue: one atomic record.
  ccp_queue_timeout_note(q, w.circ ? w.h0 : Head(q),
                         w.exact == 2 ? __atomic_load_n(&q->tail, __ATOMIC_RELAXED) : w.end,
                         ccp_vq_lap_read(q->vq_idx));
  return -1;
}

WaitSpec Reach(const ccp_cmd_queue *q, uint32_t end, uint32_t lap, int exact) {
  WaitSpec w = {end, lap, exact ? 1 : 0, false, 0};
  if (!exact && t_sub.q == q && t_sub.end == end) {
    w.circ = true;
    w.h0 = t_sub.h0;
  }
  return w;
}

}  // namespace

extern "C" uint32_t ccp_vq_lap_read(int vq) {
  uint64_t *p = LapWord(vq);
  return p == nullptr ? 0u : static_cast<uint32_t>(__atomic_load_n(p, __ATOMIC_ACQUIRE));
}

extern "C" void ccp_vq_lap_bump(int vq) {
  uint64_t *p = LapWord(vq);
  if (p != nullptr) __atomic_fetch_add(p, 1, __ATOMIC_RELEASE);
}

extern "C" int ccp_crypto_run(ccp_cmd_queue *q) {
  const uint32_t pos = static_cast<uint32_t>(q->ring_idx & CCP_RING_MASK) * CCP_DESC_SIZE +
                       static_cast<uint32_t>(q->ring_iova);
  t_sub.q = q;
  t_sub.h0 = q->head_reg != nullptr ? reg_read32(q->head_reg) : pos;
  t_sub.end = pos;
  t_sub.dropped = false;
  if (q->ring_full_fault) {
    // Entries written before the ring stayed full are not rung: the ring
    // index goes back to where the device's tail stands.
    q->ring_full_fault = 0;
    const uint32_t tail = reg_read32(q->reg_base + CCP_Q_TAIL_LO);
    q->ring_idx = ((tail - static_cast<uint32_t>(q->ring_iova)) / CCP_DESC_SIZE) & CCP_RING_MASK;
    t_sub.dropped = true;
    return 0;
  }
  __atomic_store_n(&q->tail, pos, __ATOMIC_RELAXED);
  reg_write32(q->reg_base + CCP_Q_TAIL_LO, pos);
  if (q->running == 0) {
    reg_write32(q->reg_base + CCP_Q_CONTROL, q->qcontrol | CCP_Q_CONTROL_RUN);
    q->running = 1;
  }
  return 0;
}

extern "C" int ccp_crypto_run_dropped(const ccp_cmd_queue *q) {
  return q != nullptr && t_sub.q == q && t_sub.dropped ? 1 : 0;
}

extern "C" int ccp_check_queue_busy(ccp_cmd_queue *q, uint32_t sleep_ns, uint32_t end, uint32_t lap,
                                    int exact) {
  if (q == nullptr) return -1;
  return Wait(q, sleep_ns, Reach(q, end, lap, exact), "ccp_check_queue_busy");
}

extern "C" int ccp_check_queue_busy_with_interval(ccp_cmd_queue *q, uint32_t sleep_ns,
                                                  uint32_t op_num, uint32_t end, uint32_t lap,
                                                  int exact) {
  if (q == nullptr) return -1;
  const uint32_t iv = __atomic_load_n(&sleep_interval, __ATOMIC_RELAXED);
  const uint32_t s = (iv != 0 && op_num % iv == 0) ? sleep_ns : 0u;
  return Wait(q, s, Reach(q, end, lap, exact), "ccp_check_queue_busy_with_interval");
}

extern "C" int ccp_check_queue_busy_simple(ccp_cmd_queue *q) {
  if (q == nullptr) return -1;
  const WaitSpec w = {__atomic_load_n(&q->tail, __ATOMIC_RELAXED), 0, 2, false, 0};
  return Wait(q, 0, w, "ccp_check_queue_busy_simple");
}

namespace {

constexpr uint64_t kToPending = 1ull << 63;
constexpr uint32_t kToPosMask = CCP_RING_BYTES - 1u;  // 18 bits
constexpr uint32_t kToLapMask = (1u << 27) - 1u;

uint64_t ToPack(uint32_t start, uint32_t end, uint32_t lap) {
  return kToPending | (start & kToPosMask) | (static_cast<uint64_t>(end & kToPosMask) << 18) |
         (static_cast<uint64_t>(lap & kToLapMask) << 36);
}
uint32_t ToStart(uint64_t r) { return static_cast<uint32_t>(r) & kToPosMask; }
uint32_t ToEnd(uint64_t r) { return static_cast<uint32_t>(r >> 18) & kToPosMask; }
uint32_t ToLap(uint64_t r) { return static_cast<uint32_t>(r >> 36) & kToLapMask; }

}  // namespace

extern "C" void ccp_queue_timeout_note(ccp_cmd_queue *q, uint32_t start, uint32_t end, uint32_t lap) {
  if (q == nullptr) return;
  uint64_t old = __atomic_load_n(&q->to_record, __ATOMIC_ACQUIRE);
  for (;;) {
    uint64_t rec = ToPack(start, end, lap);
    if ((old & kToPending) != 0 && ToLap(old) == (lap & kToLapMask)) {
      // Both pending on one lap: from the older start to the farther end.
      const uint32_t s0 = ToStart(old);
      const uint32_t e = RingDist(s0, end) > RingDist(s0, ToEnd(old)) ? end : ToEnd(old);
      rec = ToPack(s0, e, lap);
    }
    if (__atomic_compare_exchange_n(&q->to_record, &old, rec, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      ccp_timeout_mark(q);  // buffers released from now on are checked against this record
      return;
    }
  }
}

extern "C" void ccp_queue_timeout_record(ccp_cmd_queue *q, uint32_t end) {
  if (q == nullptr || q->head_reg == nullptr) return;
  // As a wait without a doorbell record does: from where the device stands.
  ccp_queue_timeout_note(q, Head(q), end, ccp_vq_lap_read(q->vq_idx));
}

extern "C" uint64_t ccp_wait_time_ns(void) { return t_wait_ns; }

extern "C" void ccp_wait_cpu_accounting(int on) {
  if (on != 0) {
    // The median of 15 sample-to-sample gaps of back-to-back reads.
    constexpr int kGaps = 15;
    uint64_t gap[kGaps];
    uint64_t prev = ThreadCpuNs();
    for (uint64_t &g : gap) {
      const uint64_t now = ThreadCpuNs();
      g = now - prev;
      prev = now;
    }
    for (int i = 1; i < kGaps; ++i)
      for (int j = i; j > 0 && gap[j - 1] > gap[j]; --j) std::swap(gap[j - 1], gap[j]);
    __atomic_store_n(&g_wait_cpu_read_ns, gap[kGaps / 2], __ATOMIC_RELAXED);
  }
  __atomic_store_n(&g_wait_cpu, on != 0 ? 1 : 0, __ATOMIC_RELAXED);
}

extern "C" uint64_t ccp_wait_cpu_ns(void) { return t_wait_cpu_ns; }

extern "C" int ccp_queue_timeout_pending(ccp_cmd_queue *q) {
  if (q == nullptr) return 0;
  uint64_t rec = __atomic_load_n(&q->to_record, __ATOMIC_ACQUIRE);
  while ((rec & kToPending) != 0) {
    const bool moved = (ccp_vq_lap_read(q->vq_idx) & kToLapMask) != ToLap(rec);
    if (!moved && q->head_reg != nullptr &&
        RingDist(ToStart(rec), Head(q)) < RingDist(ToStart(rec), ToEnd(rec)))
      return 1;
    // Passed: clear it, unless a newer record came in meanwhile (test that one).
    if (__atomic_compare_exchange_n(&q->to_record, &rec, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return 0;
  }
  return 0;
}

extern "C" int ccp_get_vq_head(int vq, uint32_t *out) {
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  if (q == nullptr || out == nullptr || q->reg_base == nullptr) return -1;
  *out = reg_read32(q->reg_base + CCP_Q_HEAD_LO);
  return 0;
}

extern "C" int ccp_get_vq_tail(int vq, uint32_t *out) {
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  if (q == nullptr || out == nullptr || q->reg_base == nullptr) return -1;
  const uint32_t t = reg_read32(q->reg_base + CCP_Q_TAIL_LO);  // load fence in reg_read32
  // Relaxed: any thread may read the tail register, also while another
  // one holds the queue and rings its doorbell.
  __atomic_store_n(&q->tail, t, __ATOMIC_RELAXED);
  *out = t;
  return 0;
}
