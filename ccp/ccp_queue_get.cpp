// Hardware-queue claim, re-programming, release and the vq lookups.
#include <errno.h>
#include <time.h>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_owner_lock.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/process_id.h"
#include "platform/cpu.h"
#include "platform/regs.h"
#include "platform/topology.h"

namespace {

constexpr uint32_t kSavedRingIdx = QLX_CFG_QUEUE_RING_IDX;

enum class Stamp { kNone, kCheck };

uint64_t *SavedRing(const ccp_cmd_queue *q) {
  uint8_t *p = ccp_cfg_at(kSavedRingIdx);
  if (p == nullptr) return nullptr;
  const int d = ccp_queue_dev_index(q);
  return reinterpret_cast<uint64_t *>(p) + d * CCP_MAX_HW_QUEUES + static_cast<int>(q->id);
}

uint8_t *Page(const ccp_cmd_queue *q) {
  return static_cast<uint8_t *>(qlx_shr_pg_cfg[ccp_queue_dev_index(q)]);
}

uint64_t *StampWord(const ccp_cmd_queue *q) {
  uint8_t *pg = Page(q);
  return pg == nullptr ? nullptr : reinterpret_cast<uint64_t *>(pg + QLX_PG_QUEUE_STAMP) + q->id;
}

void SleepNs(uint64_t ns) {
  struct timespec ts = {static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  struct timespec rem{};
  while (nanosleep(&ts, &rem) != 0 && errno == EINTR) ts = rem;
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Bound of the idle wait of a re-programming, by the getter's patience: a
// getter that tries once must come back promptly; a waiting one gives the
// device (which may still run a dead holder's submission) the watchdog's
// time.
constexpr uint64_t kIdleWaitOnceNs = 100000000ull;  // 100 ms
constexpr int kHeadWriteTries = 1000;
// ccp_get_specific_queue's waiting modes: they give up after this time (the
// drivers then fall back as for a busy queue), mode 3 also after 10^7
// failed tries; on bare metal they sweep dead owners every 100 ms.
constexpr uint64_t kSpecificWaitNs = 10000000000ull;
constexpr uint64_t kSpecificSweepNs = 100000000ull;
constexpr uint32_t kMode3Tries = 10000000u;

// Re-programs the ring registers (queue idle, stopped, head and tail at the
// ring start, running). false when the queue did not go idle within
// |idle_bound_ns| or head did not take the ring start (both logged); the
// registers are then as the failure left them and the caller gives the
// queue back as "re-program before use".
[[nodiscard]] bool Reprogram(ccp_cmd_queue *q, uint64_t idle_bound_ns) {
  volatile uint8_t *r = q->reg_base;
  if (r != nullptr) {
    const uint64_t t0 = NowNs();
    uint64_t next_log = t0 + CCP_WAIT_LOG_NS;
    for (uint32_t n = 0;; ++n) {
      const uint32_t tail = reg_read32(r + CCP_Q_TAIL_LO), head = reg_read32(r + CCP_Q_HEAD_LO);
      if (tail == head) break;
      // A stopped queue runs nothing more: it may be reset at once (the
      // device halts a queue on an error with work still before it).
      if ((reg_read32(r + CCP_Q_CONTROL) & CCP_Q_CONTROL_RUN) == 0) break;
      __builtin_ia32_pause();
      if ((n & 255u) != 0) continue;
      const uint64_t now = NowNs();
      if (now - t0 >= idle_bound_ns) {
        QLX_LOG(QLX_LOG_ERR, "vq %d: queue not idle after %llu ms (head 0x%x, tail 0x%x), not re-programmed\n",
                q->vq_idx, static_cast<unsigned long long>((now - t0) / 1000000ull), head, tail);
        return false;
      }
      if (now >= next_log) {
        next_log = now + CCP_WAIT_LOG_NS;
        QLX_LOG(QLX_LOG_WARNING, "vq %d: waiting for the queue to go idle (head 0x%x, tail 0x%x)\n",
                q->vq_idx, head, tail);
      }
    }
    reg_write32(r + CCP_Q_CONTROL, q->qcontrol);
    const auto start = static_cast<uint32_t>(q->ring_iova);
    int tries = 0;
    do {
      if (++tries > kHeadWriteTries) {
        QLX_LOG(QLX_LOG_ERR, "vq %d: head does not take the ring start 0x%x, queue left stopped\n",
                q->vq_idx, start);
        return false;
      }
      reg_write32(r + CCP_Q_HEAD_LO, start);
    } while (reg_read32(r + CCP_Q_HEAD_LO) != start);
    reg_write32(r + CCP_Q_TAIL_LO, start);
    reg_write32(r + CCP_Q_CONTROL, q->qcontrol | CCP_Q_CONTROL_RUN);
    __atomic_store_n(&q->tail, start, __ATOMIC_RELAXED);
  }
  q->ring_idx = 0;
  if (uint64_t *s = SavedRing(q)) __atomic_store_n(s, 0, __ATOMIC_RELAXED);
  // Waiters of every process compare the lap counter: the ring moved.
  ccp_vq_lap_bump(q->vq_idx);
  return true;
}

// Stopped: the queue is stopped with work still before it. The device
// clears the run bit when a descriptor fails (a DMA fault, for example the
// in-flight work of a process killed after it gave the queue back, whose
// memory went with it); nothing restarts it, and a doorbell that only set
// the run bit again would re-run the failing descriptor. Such a queue is
// re-programmed by whoever claims it next.
bool Stopped(ccp_cmd_queue *q) {
  volatile uint8_t *r = q->reg_base;
  if (r == nullptr || (reg_read32(r + CCP_Q_CONTROL) & CCP_Q_CONTROL_RUN) != 0) return false;
  const uint32_t tail = reg_read32(r + CCP_Q_TAIL_LO), head = reg_read32(r + CCP_Q_HEAD_LO);
  if (tail == head) return false;
  QLX_LOG(QLX_LOG_WARNING, "vq %d: stopped with work pending (head 0x%x, tail 0x%x), re-programmed\n", q->vq_idx,
          head, tail);
  return true;
}

// Claim (1), stamp/re-programming (2, 3), timed-out buffers check, finish (4).
// A failed re-programming gives the queue back as 1 (re-program before use).
bool TryClaim(ccp_cmd_queue *q, int vq, Stamp stamp, bool async_check, uint64_t idle_bound_ns) {
  if (!ccp_owner_id_valid(g_id)) return false;
  int32_t *w = ccp_queue_lock_word(q);
  if (w == nullptr) return false;
  int32_t seen = 0;
  bool reprog = false;
  if (!__atomic_compare_exchange_n(w, &seen, g_id, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    if (seen != 1) return false;
    // Our own timed-out submission still pending: re-programming would only
    // wait for it; the queue stays out (as below) without the wait.
    if (ccp_queue_timeout_pending(q)) return false;
    if (!__atomic_compare_exchange_n(w, &seen, g_id, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return false;
    reprog = true;
  }
  uint64_t *st = StampWord(q);
  if (!reprog) {
    if (async_check && q->ccp != nullptr && q->ccp->hypervisor == 1) {
      uint8_t *pg = Page(q);
      if (pg != nullptr &&
          __atomic_load_n(reinterpret_cast<int32_t *>(pg + QLX_PG_QUEUE_ASYNC_BUSY) + q->id,
                          __ATOMIC_ACQUIRE) == 1) {
        __atomic_store_n(w, 0, __ATOMIC_RELEASE);
        return false;
      }
    }
    reprog = stamp == Stamp::kCheck && st != nullptr &&
             __atomic_load_n(st, __ATOMIC_RELAXED) != q->owner_stamp;
    if (!reprog && Stopped(q)) reprog = true;
  }
  if (reprog) {
    if (st != nullptr) __atomic_store_n(st, q->owner_stamp, __ATOMIC_RELAXED);
    if (!Reprogram(q, idle_bound_ns)) {
      __atomic_exchange_n(w, 1, __ATOMIC_RELEASE);
      return false;
    }
  }
  // A timed-out submission of ours may still be run: its buffers stay out
  // (the word says so to every process: re-program before use).
  if (ccp_queue_timeout_pending(q)) {
    __atomic_exchange_n(w, 1, __ATOMIC_RELEASE);
    return false;
  }
  q->cur_vq = vq;
  if (uint64_t *s = SavedRing(q)) q->ring_idx = __atomic_load_n(s, __ATOMIC_RELAXED) & CCP_RING_MASK;
  return true;
}

int CurrentNode(bool log) {
  unsigned node = 0;
  if (qlx_plat_getcpu(nullptr, &node) != 0) {
    if (log) QLX_LOG(QLX_LOG_ERR, "getcpu error!\n");
    node = 0;
  }
  return static_cast<int>(node);
}

void Refresh(int32_t *counter) {
  ccp_thread_queue_state *ts = ccp_thread_state();
  if (*counter & 1024) {
    *counter = 0;
    const int node = CurrentNode(true);
    // Give the previous choice back whenever there is one (a thread whose
    // node stays "any" would otherwise count itself again at each refresh).
    if (node != ts->thread_node) (void)ccp_get_vq_prefer(ts->prefer_dev == -1 ? 1 : 0, node);
  }
  (*counter)++;
}

bool BareMetalSweepAllowed() { return !qlx_plat_is_guest(); }

void Sweep() {
  if (g_qlx_gid_bitmap != nullptr) qlx_g_ids_lock_state_walk(g_qlx_gid_bitmap);
  ccp_cleanup_invalid_queue_states();
}

Stamp GetterStamp() {
  const int mode = get_ccp_vfio_mode_type != nullptr ? get_ccp_vfio_mode_type() : 0;
  if (qlx_plat_is_guest() || mode == 2 || mode == 3) return Stamp::kCheck;
  return Stamp::kNone;
}

}  // namespace

extern "C" {

ccp_cmd_queue *ccp_get_queue(void) {
  ccp_thread_queue_state *ts = ccp_thread_state();
  Refresh(&ts->get_calls);
  const int span = ccp_qnums();
  if (span <= 0 || ccp_vq_count <= 0 || !ccp_owner_id_valid(g_id)) {
    QLX_LOG(QLX_LOG_ERR, "ccp_get_queue: no queue can be taken\n");
    return nullptr;
  }
  int node = ts->thread_node;
  const int start = ts->prefer_vq >= 0 && ts->prefer_vq < span ? ts->prefer_vq : 0;
  int v = start;
  uint32_t backoff = 10000;
  uint32_t passes = 0;
  const Stamp stamp = GetterStamp();
  uint64_t t0 = 0, next_log = 0;
  for (;;) {
    ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q != nullptr && (node == -1 || node == ccp_queue_node(q)) &&
        TryClaim(q, v, stamp, true, CCP_WATCHDOG_NS))
      return q;
    v = (v + 1) % span;
    if (v != start) continue;
    passes++;
    node = (passes % 4 == 0) ? -1 : ts->thread_node;
    if (passes >= 4 && BareMetalSweepAllowed()) Sweep();
    // No result for failure: this wait alone may last for ever; it says so.
    const uint64_t now = NowNs();
    if (passes == 1) {
      t0 = now;
      next_log = now + CCP_WAIT_LOG_NS;
    } else if (now >= next_log) {
      next_log = now + CCP_WAIT_LOG_NS;
      QLX_LOG(QLX_LOG_WARNING, "ccp_get_queue: no free queue for %llu ms (%u passes)\n",
              static_cast<unsigned long long>((now - t0) / 1000000ull), passes);
    }
    if (backoff > 100) {
      SleepNs(static_cast<uint64_t>(backoff) * 1000u);
      backoff -= 100;
    } else {
      __builtin_ia32_pause();
    }
  }
}

ccp_cmd_queue *ccp_get_queue_no_wait(void) {
  ccp_thread_queue_state *ts = ccp_thread_state();
  Refresh(&ts->nowait_calls);
  const int span = ccp_qnums();
  if (span <= 0) return nullptr;
  const int start = ts->prefer_vq >= 0 && ts->prefer_vq < span ? ts->prefer_vq : 0;
  const Stamp stamp = GetterStamp();
  int v = start;
  do {
    ccp_cmd_queue *q = ccp_vq_queue(v);
    if (q != nullptr && TryClaim(q, v, stamp, false, kIdleWaitOnceNs)) return q;
    v = (v + 1) % span;
  } while (v != start);
  return nullptr;
}

ccp_cmd_queue *ccp_get_specific_queue(int vq, int mode) {
  const bool waits = mode == 1 || mode == 2 || mode == 3;
  const uint64_t idle_bound = waits ? CCP_WATCHDOG_NS : kIdleWaitOnceNs;
  uint32_t backoff = 10000;
  uint32_t fails = 0;
  uint64_t t0 = 0, next_sweep = 0, next_log = 0;
  for (;;) {
    ccp_cmd_queue *q = ccp_vq_queue(vq);
    if (q == nullptr) return nullptr;
    if (TryClaim(q, vq, Stamp::kCheck, false, idle_bound)) return q;
    if (!waits) return nullptr;
    const uint32_t before = fails++;
    const uint64_t now = NowNs();
    if (before == 0) {
      t0 = now;
      next_sweep = now + kSpecificSweepNs;
      next_log = now + CCP_WAIT_LOG_NS;
    }
    const bool give_up = now - t0 >= kSpecificWaitNs || (mode == 3 && before > kMode3Tries);
    // A dead holder never gives the queue back: sweep now and then, and
    // take what the sweep freed.
    if ((give_up || now >= next_sweep) && BareMetalSweepAllowed()) {
      next_sweep = now + kSpecificSweepNs;
      Sweep();
      if (TryClaim(q, vq, Stamp::kCheck, false, idle_bound)) return q;
    }
    if (give_up) {
      QLX_LOG(QLX_LOG_ERR, "vq %d: not free after %llu ms and %u tries (wait mode %d, word 0x%x)\n", vq,
              static_cast<unsigned long long>((now - t0) / 1000000ull), fails, mode,
              static_cast<unsigned>(ccp_get_state(vq)));
      return nullptr;
    }
    if (now >= next_log) {
      next_log = now + CCP_WAIT_LOG_NS;
      QLX_LOG(QLX_LOG_WARNING, "vq %d: waiting %llu ms for the queue (wait mode %d, word 0x%x)\n", vq,
              static_cast<unsigned long long>((now - t0) / 1000000ull), mode,
              static_cast<unsigned>(ccp_get_state(vq)));
    }
    if (mode == 1 && backoff > 100) {
      SleepNs(static_cast<uint64_t>(backoff) * 1000u);
      backoff -= 100;
    } else if (mode == 3 && fails % 300 == 0) {
      SleepNs(100000);
    } else {
      __builtin_ia32_pause();
    }
  }
}

void ccp_put_queue(ccp_cmd_queue *q) {
  int32_t *w = ccp_queue_lock_word(q);
  if (w == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_put_queue: queue without a lock word\n");
    return;
  }
  const int32_t cur = __atomic_load_n(w, __ATOMIC_ACQUIRE);
  if (!ccp_owner_id_valid(g_id) || cur != g_id) {
    QLX_LOG(QLX_LOG_ERR, "ccp_put_queue: vq %d held by 0x%x, not by caller 0x%x\n", q->vq_idx,
            static_cast<unsigned>(cur), static_cast<unsigned>(g_id));
    return;
  }
  if (uint64_t *s = SavedRing(q)) __atomic_store_n(s, q->ring_idx, __ATOMIC_RELAXED);
  // A timed-out submission the device may still run writes the queue's
  // own DMA area, which every process may map (shared hugepages in
  // DMA-mapping mode 1): the queue goes back as "re-program before use",
  // so that any process's next claim first waits for the queue to go idle.
  const int32_t freed = ccp_queue_timeout_pending(q) ? 1 : 0;
  int32_t exp = g_id;
  if (!__atomic_compare_exchange_n(w, &exp, freed, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
    QLX_LOG(QLX_LOG_ERR, "ccp_put_queue: vq %d changed hands to 0x%x\n", q->vq_idx,
            static_cast<unsigned>(exp));
}

int ccp_get_qidx_prefer(void) {
  ccp_thread_queue_state *ts = ccp_thread_state();
  if (ts->prefer_calls == 1024) {
    ts->prefer_calls = 0;
    const int node = CurrentNode(true);
    if (node != ts->thread_node) (void)ccp_get_vq_prefer(ts->prefer_dev == -1 ? 1 : 0, node);
  }
  ts->prefer_calls++;
  if (ts->prefer_vq != -1) return ts->prefer_vq;
  if (ccp_init_numa_distance() != 0) return -1;
  (void)ccp_get_vq_prefer(1, CurrentNode(false));
  return ts->prefer_vq;
}

ccp_cmd_queue *ccp_get_vq_by_idx(int vq) {
  if (static_cast<unsigned>(vq) >= CCP_MAX_VQ) {
    QLX_LOG(QLX_LOG_ERR, "invalid vq_idx %d\n", vq);
    return nullptr;
  }
  return ccp_vq_queue(vq);
}

int ccp_nums(void) {
  if (ccp_devs == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < CCP_MAX_DEVS; i++)
    if (ccp_devs->devs[i] != nullptr && ccp_devs->devs[i]->q_count > 0) n++;
  return n;
}

int ccp_qnums(void) { return ccp_vq_span; }

}  // extern "C"
