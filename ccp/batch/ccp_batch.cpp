// ccp_batch.cpp - the batch engine: passes, groups, queues held per group,
// sweeps, wrap accounting and the watchdogs (ccp_batch.h).
#include "ccp/batch/ccp_batch.h"

#include <openssl/crypto.h>
#include <time.h>

#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "qlx_ccp.h"

namespace qlx::ccp::batch {

namespace {

constexpr uint32_t kMaxGroups = 80;
constexpr uint64_t kRingSlots = 8190;
constexpr uint64_t kSmallPassLimit = 81800;
constexpr uint32_t kIdleSweeps = 499999;
constexpr uint64_t kWatchdogNs = 5000000000ull;
constexpr uint32_t kPending = 0xde00deadu;
constexpr uint32_t kRetryMark = 0xde00beefu;  // in a finished slot's status word

#define BATCH_LOG(f, level, ...) qlx_log_site(&g_qlx_log_level, (level), (f).name, __LINE__, __VA_ARGS__)

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool Ready() {
  return qlx_migrate_in_progress() != 0 || (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) == 2;
}

struct Group {
  uint64_t first = 0;  // slot index of its first request
  uint64_t count = 0;
  ccp_cmd_queue *q = nullptr;
  bool wrapped = false;
  bool outstanding = false;
  uint32_t idle = 0;
  uint32_t end = 0;     // the tail its doorbell wrote
  uint32_t lap = 0;     // the vq's lap counter before its doorbell
  uint64_t since = 0;   // doorbell time (ns)
};

// One pass over |m| requests from |done|.
class Pass {
 public:
  Pass(const Family &f, uint8_t *buf, uint64_t done, uint64_t m, uint32_t groups)
      : f_(f), buf_(buf), done_(done), m_(m), slot_(f.slot_size) {
    // Group i takes ceil(remaining / groups left) slots.
    uint64_t assigned = 0;
    for (uint32_t i = 0; i < groups && assigned < m; ++i) {
      Group &g = groups_[used_++];
      g.first = assigned;
      g.count = (m - assigned + (groups - i) - 1) / (groups - i);
      assigned += g.count;
    }
  }

  // Submission and completion; the pass result (0 or -1).
  int Go() {
    size_t i = 0;
    for (; i < used_; ++i) {
      ccp_cmd_queue *q = TakeQueue();
      if (q == nullptr) break;
      Submit(groups_[i], q);
      submitted_ = i + 1;
    }
    for (; i < used_; ++i) FailGroup(groups_[i]);
    while (outstanding_ > 0) Sweep();
    for (uint64_t j = 0; retries_ > 0 && j < m_; ++j) {
      uint32_t *w = Word(j);
      if (__atomic_load_n(w, __ATOMIC_ACQUIRE) != kRetryMark) continue;
      --retries_;
      if (f_.retry(f_.self, done_ + j, Slot(j)) != 0) rc_ = -1;
    }
    return rc_;
  }

 private:
  uint8_t *Slot(uint64_t j) {
    return f_.slot_off != nullptr ? buf_ + f_.slot_off(f_.self, done_ + j) : buf_ + j * slot_;
  }
  uint32_t *Word(uint64_t j) { return reinterpret_cast<uint32_t *>(Slot(j) + f_.done_off); }

  // A queue without waiting; while none is free, the call's own finished
  // groups are collected. NULL after 5 s without one (logged).
  ccp_cmd_queue *TakeQueue() {
    const uint64_t t0 = NowNs();
    for (uint64_t tries = 0;; ++tries) {
      ccp_cmd_queue *q = ccp_get_queue_no_wait();
      if (q != nullptr) return q;
      if (outstanding_ > 0) Sweep();
      if ((tries & 1023) == 1023 && NowNs() - t0 > kWatchdogNs) {
        BATCH_LOG(f_, QLX_LOG_ERR, "no free queue for a group within 5 s\n");
        return nullptr;
      }
    }
  }

  void Submit(Group &g, ccp_cmd_queue *q) {
    g.q = q;
    for (uint64_t j = g.first; j < g.first + g.count; ++j) f_.write(f_.self, q, done_ + j, Slot(j), &g.wrapped);
    g.lap = ccp_vq_lap_read(q->vq_idx);
    (void)ccp_crypto_run(q);
    g.end = q->tail;
    g.idle = 0;
    g.since = NowNs();
    g.outstanding = true;
    ++outstanding_;
    if (ccp_crypto_run_dropped(q)) {
      // Nothing was rung (the ring stayed full): head reaching the old
      // tail says nothing about this group. It is a timed-out group.
      BATCH_LOG(f_, QLX_LOG_ERR, "group of %lu requests on vq %d dropped (ring full)\n",
                static_cast<unsigned long>(g.count), q->vq_idx);
      Release(g);
      FailGroup(g);
    }
  }

  void Sweep() {
    if (f_.idle_done && used_ == 1 && submitted_ == 1 && groups_[0].outstanding) {
      // One group: the core's sleeping wait, with its own watchdog.
      Group &g = groups_[0];
      if (ccp_check_queue_busy(g.q, f_.sleep_ns, g.end, g.lap, 1) == 0) {
        Complete(g);
      } else {
        TimeOut(g);
      }
      return;
    }
    const uint64_t now = NowNs();
    for (size_t i = 0; i < submitted_; ++i) {
      Group &g = groups_[i];
      if (!g.outstanding) continue;
      const uint32_t head = __atomic_load_n(g.q->head_reg, __ATOMIC_ACQUIRE);
      if (head == g.end && f_.idle_done) {
        Complete(g);
        continue;
      }
      if (head == g.end) {
        const uint32_t *w = Word(g.first + g.count - 1);
        if (__atomic_load_n(w, __ATOMIC_ACQUIRE) != kPending || ++g.idle > kIdleSweeps) {
          Complete(g);
          continue;
        }
      }
      if (now - g.since > kWatchdogNs) TimeOut(g);
    }
  }

  void Release(Group &g) {
    ccp_put_queue(g.q);
    g.q = nullptr;
    g.outstanding = false;
    --outstanding_;
  }

  void Complete(Group &g) {
    if (g.wrapped) ccp_vq_lap_bump(g.q->vq_idx);
    g.wrapped = false;
    Release(g);
    for (uint64_t j = g.first; j < g.first + g.count; ++j) {
      const int rc = f_.post(f_.self, done_ + j, Slot(j));
      if (rc == kRetryLater) {
        __atomic_store_n(Word(j), kRetryMark, __ATOMIC_RELEASE);
        ++retries_;
      } else if (rc != 0) {
        rc_ = -1;
      }
    }
  }

  // The group's commands may still run: its queue is marked (the burst
  // buffer then stays taken after its release until head passes them).
  void TimeOut(Group &g) {
    BATCH_LOG(f_, QLX_LOG_ERR, "group of %lu requests on vq %d did not finish within 5 s\n",
              static_cast<unsigned long>(g.count), g.q->vq_idx);
    ccp_queue_timeout_record(g.q, g.end);
    Release(g);
    FailGroup(g);
  }

  void FailGroup(const Group &g) {
    for (uint64_t j = g.first; j < g.first + g.count; ++j) f_.fail(f_.self, done_ + j);
    rc_ = -1;
  }

  const Family &f_;
  uint8_t *buf_;
  uint64_t done_, m_, slot_;
  uint64_t retries_ = 0;
  Group groups_[kMaxGroups];
  size_t used_ = 0, submitted_ = 0;
  uint32_t outstanding_ = 0;
  int rc_ = 0;
};

void FailFrom(const Family &f, uint64_t from, uint64_t n) {
  for (uint64_t i = from; i < n; ++i) f.fail(f.self, i);
}

}  // namespace

Shape DefaultShape(uint64_t m, uint64_t div, bool halve) {
  const uint64_t g = (m / div) * 10;
  Shape s;
  if (g == 0) {
    s.groups = 10;
    s.limit = kSmallPassLimit;
  } else {
    s.groups = static_cast<uint32_t>(g < kMaxGroups ? g : kMaxGroups);
    s.limit = (kRingSlots - s.groups) * s.groups;
  }
  if (halve) s.limit /= 2;
  return s;
}

// Stages the pass of |m| requests from |done| into |buf|: 0 (*end = the
// bytes used), -22, or kNoRoom with *m cut to the requests that fit.
int StagePass(const Family &f, uint8_t *buf, uint64_t done, uint64_t *m, uint64_t *end) {
  uint64_t off = 0;
  for (uint64_t j = 0; j < *m; ++j) {
    int rc;
    if (f.stage_at != nullptr) {
      uint64_t next = off;
      rc = f.stage_at(f.self, done + j, buf, off, &next);
      if (rc == 0) off = next;
    } else {
      rc = f.stage(f.self, done + j, buf + j * f.slot_size);
      if (rc == 0) off += f.slot_size;
    }
    if (rc == kNoRoom) {
      *m = j;
      *end = off;
      return kNoRoom;
    }
    if (rc != 0) {
      *end = off + (f.stage_at != nullptr ? 0 : f.slot_size);
      return -22;
    }
  }
  *end = off;
  return 0;
}

int Run(const Family &f, uint64_t n) {
  const uint64_t slot = f.slot_size;
  const bool variable = f.stage_at != nullptr;
  uint64_t done = 0, m = n;
  while (done < n) {
    if (!Ready()) {
      FailFrom(f, done, n);
      return -1;
    }
    // Pass size: the shape's limit and what the buffer holds (variable
    // slots: staging cuts the pass).
    const uint64_t fit = variable ? m : DMA_MEM_SIZE / slot;
    if (fit == 0) {
      FailFrom(f, done, n);
      return -12;
    }
    Shape s = f.shape(m);
    while (m > s.limit || m > fit) {
      m = m > s.limit ? s.limit : fit;
      s = f.shape(m);
    }
    auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(DMA_MEM_SIZE));
    if (buf == nullptr) {
      BATCH_LOG(f, QLX_LOG_ERR, "fail to alloc dma mem\n");
      FailFrom(f, done, n);
      return -12;
    }
    uint64_t end = 0;
    const int staged = StagePass(f, buf, done, &m, &end);
    if (staged != 0) {
      OPENSSL_cleanse(buf, end < DMA_MEM_SIZE ? end : DMA_MEM_SIZE);
      mem_pool_dma_free(buf);
      if (staged == kNoRoom && m > 0) continue;  // the cut pass again
      FailFrom(f, done, n);
      return staged == kNoRoom ? -12 : -22;
    }
    Pass p(f, buf, done, m, s.groups);
    const int rc = p.Go();
    OPENSSL_cleanse(buf, end);  // d, k, key streams, HMAC key blocks
    mem_pool_dma_free(buf);
    done += m;
    if (rc != 0) {
      FailFrom(f, done, n);
      return rc;
    }
    if (variable || n - done < m) m = n - done;
  }
  return 0;
}

int Resubmit(const Family &f, uint64_t i, uint8_t *slot, uint32_t sleep_ns) {
  ccp_cmd_queue *q = ccp_get_queue();
  if (q == nullptr) {
    BATCH_LOG(f, QLX_LOG_ERR, "no co-processor queue can be taken to run request %lu again\n",
              static_cast<unsigned long>(i));
    return -1;
  }
  bool wrapped = false;
  f.write(f.self, q, i, slot, &wrapped);
  const uint32_t lap = ccp_vq_lap_read(q->vq_idx);
  (void)ccp_crypto_run(q);
  const int rc = ccp_check_queue_busy(q, sleep_ns, q->tail, lap, 1);
  if (rc == 0 && wrapped) ccp_vq_lap_bump(q->vq_idx);
  ccp_put_queue(q);
  return rc == 0 ? 0 : -1;
}

}  // namespace qlx::ccp::batch
