// ccp_async_sched.cpp - the asynchronous scheduler: moves contexts from the
// calling thread's preparing ring onto a virtual queue in batches.
//
// One batch: choose a vq, take one of its 16 DMA chunks and its hardware
// queue, take as many contexts as fit into the chunk and into the free ring
// room, let each write its descriptors (ccp_submit_cmd), ring the doorbell
// once, release the queue and publish the contexts on the vq's prepared
// ring, where the completion routines find them by ring position. The
// scheduler never waits for the device except to drain the queue after a
// batch reached the ring's end (bounded by the doorbell watchdog).
//
// Allocation: none. The batch array (8192 pointers, 64 KiB) lives on the
// caller's stack: a batch never holds more contexts than ring entries.
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "ccp/async/ccp_async_sched_internal.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"

// Defined by the start-up code; absent (not ready) until it is linked.
extern "C" int32_t qlx_ccp_state __attribute__((weak));

namespace qlx::ccp::async {
namespace {

constexpr int kBatchMax = static_cast<int>(CCP_RING_ENTRIES);
constexpr uint32_t kWaitBelow = 31;    // fewer waiting contexts: wait once first
constexpr uint32_t kLowRoom = 799;     // shared mode avoids vqs with less room
constexpr uint32_t kPollLowRoom = 31;  // polling mode gives up below this
constexpr int kTries = 100;
constexpr int kPollTries = 102;
constexpr uint32_t kRefreshEvery = 1000;

void Sleep50us() {
  timespec ts = {0, 50000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool LibraryReady() {
  if (qlx_shared_cfg == nullptr) return false;
  if (qlx_migrate_in_progress()) return true;
  int32_t *st = &qlx_ccp_state;
  __asm__("" : "+r"(st));  // weak: may be absent
  return st != nullptr && (__atomic_load_n(st, __ATOMIC_ACQUIRE) & 0xFF) == 2;
}

bool IsStreamAlgo(int32_t a) {
  return a == CCP_ASYNC_SM3_UPDATE || a == CCP_ASYNC_SM3_FINAL || a == CCP_ASYNC_SM4;
}

// True when every waiting context is an SM2 encryption in its second pass
// (those stay with the co-processor even with load balancing on).
bool AllSecondPassSm2(ccp_actx_ring *r) {
  ccp_actx_ring_lock(r);
  uint32_t rd = __atomic_load_n(&r->rd, __ATOMIC_RELAXED);
  const uint32_t wr = __atomic_load_n(&r->wr, __ATOMIC_RELAXED);
  bool all = rd <= CCP_ACTX_RING_MASK && wr <= CCP_ACTX_RING_MASK;
  for (; all && rd != wr; rd = (rd + 1) & CCP_ACTX_RING_MASK) {
    const ccp_async_ctx *c = r->items[rd];
    all = c != nullptr && c->algo == CCP_ASYNC_SM2_ENC && c->dispatched == CCP_ACTX_DEVICE;
  }
  ccp_actx_ring_unlock(r);
  return all;
}

// One vq with a chunk and its queue held.
struct Slot {
  int vq = -1;
  int chunk = -1;
  ccp_cmd_queue *q = nullptr;
};

void Release(Slot &s) {
  if (s.q != nullptr) ccp_put_queue(s.q);
  if (s.chunk >= 0) (void)qlx_vq_mem_free(s.vq, s.chunk, 1);
  s = Slot{};
}

int32_t *Refs(ccp_thread_async_buffer_t *b, int vq, int chunk) {
  int32_t *a = b->vq_dma_chunk_refs[vq];
  return a == nullptr ? nullptr : a + chunk;
}

// Free items on |vq|'s prepared ring (it holds at most 16383).
int PreparedFree(const ccp_prepared_pool *p, int vq) {
  const uint32_t wr = __atomic_load_n(&p->wr[vq], __ATOMIC_RELAXED);
  const uint32_t rd = __atomic_load_n(&p->rd[vq], __ATOMIC_ACQUIRE);
  if (wr > CCP_ACTX_RING_MASK || rd > CCP_ACTX_RING_MASK || p->ring[vq] == nullptr) return 0;
  return static_cast<int>(CCP_ACTX_RING_MASK - ((wr - rd) & CCP_ACTX_RING_MASK));
}

// Takes the batch for the held slot; 0 when nothing fits. The chunk
// reference check comes first, so contexts never leave the preparing ring
// for a chunk this thread still uses.
int TakeBatch(ccp_thread_async_buffer_t *b, const Slot &s, uint32_t room, ccp_async_ctx **batch,
              bool polling) {
  int32_t *ref = Refs(b, s.vq, s.chunk);
  if (ref == nullptr) return 0;
  const int32_t held = __atomic_load_n(ref, __ATOMIC_ACQUIRE);
  if (held != 0) {
    if (polling)
      QLX_LOG(QLX_LOG_ERR, "%s:t: %lu vq %d dma_idx %d is still in use, refs %d\n",
              "ccp_enqueue_prepared_async_ctx", static_cast<unsigned long>(pthread_self()), s.vq,
              s.chunk, held);
    else
      QLX_LOG(QLX_LOG_ERR, "pid %d vq %d chunk %d is still in use, refs %d\n",
              static_cast<int>(getpid()), s.vq, s.chunk, held);
    return -1;
  }
  int max = PreparedFree(b->prepared_pool, s.q->vq_idx);
  if (max > kBatchMax) max = kBatchMax;
  int bytes = 0, entries = 0;
  const int n = DequeuePreparing(b, batch, max, static_cast<int>(vq_dma_mem_slot_size[s.q->vq_idx]),
                                 &bytes, &entries, static_cast<int>(room));
  if (n <= 0) return 0;
  // One scheduler per buffer: nothing else raises this count, so it is
  // still 0 (the release side only lowers it).
  __atomic_fetch_add(ref, n, __ATOMIC_ACQ_REL);
  return n;
}

// Writes the batch's descriptors and publishes it; returns after the
// doorbell. A drain after a ring wrap that times out fails the contexts
// not yet written (they still complete in order) and is reported.
bool SubmitBatch(ccp_thread_async_buffer_t *b, const Slot &s, ccp_async_ctx **batch, int n,
                 SchedState *sample) {
  ccp_cmd_queue *q = s.q;
  const int vq = q->vq_idx;
  int32_t *pub = ChunkPosWords(s.vq);
  ccp_prepared_pool *pp = b->prepared_pool;
  uint32_t wr = __atomic_load_n(&pp->wr[vq], __ATOMIC_RELAXED);
  uint32_t off = static_cast<uint32_t>(s.chunk) * vq_dma_mem_slot_size[s.vq];
  bool drained = true;
  int unrung = 0;  // first context no doorbell has rung yet
  // A doorbell that rang nothing (ring full): its contexts never run, so
  // they complete failed when head passes their positions.
  auto dropped = [&](int upto) {
    if (!ccp_crypto_run_dropped(q)) return;
    QLX_LOG(QLX_LOG_ERR, "vq %d: ring full, %d contexts dropped\n", vq, upto - unrung);
    for (int j = unrung; j < upto; ++j)
      if (batch[j]->failed == 0) batch[j]->failed = -ETIMEDOUT;
  };
  for (int i = 0; i < n; i++) {
    ccp_async_ctx *c = batch[i];
    c->vq = vq;
    // Failed already when taken (it can never fit): nothing is written
    // and it uses none of the chunk.
    const bool refused = c->failed != 0;
    if (drained && !refused) {
      (void)ccp_submit_cmd(c->index, static_cast<int>(off));
    } else {
      c->ring_wrapped = 0;
      if (!refused) c->failed = -ETIMEDOUT;
      c->dma_off = static_cast<int32_t>(off);
      c->pos = LastWrittenPos(q);
    }
    if (i == 0 && pub != nullptr) __atomic_store_n(&pub[s.chunk], static_cast<int32_t>(c->pos), __ATOMIC_RELAXED);
    if (!refused) off += c->dma_bytes;
    pp->ring[vq][wr] = c;
    wr = (wr + 1) & CCP_ACTX_RING_MASK;
    if (sample != nullptr) {
      const uint32_t before = sample->submit_count++;
      if (before % kRefreshEvery == 0) {
        sample->sample_algo = c->algo;
        if (IsStreamAlgo(c->algo)) sample->sample_len = ccp_async_sample_len(c);
      }
    }
    if (drained && c->ring_wrapped) {
      // The ring's end: run everything, wait until the device is idle,
      // then tell reach-mode waiters the ring went round.
      // Exact wait on our own end position: the record's tail may be
      // rewritten meanwhile by threads that read the tail register.
      (void)ccp_crypto_run(q);
      dropped(i + 1);
      unrung = i + 1;
      const uint32_t end = static_cast<uint32_t>(q->ring_idx & CCP_RING_MASK) * CCP_DESC_SIZE +
                           static_cast<uint32_t>(q->ring_iova);
      if (ccp_check_queue_busy(q, 0, end, ccp_vq_lap_read(vq), 1) == 0) {
        ccp_vq_lap_bump(vq);
      } else {
        QLX_LOG(QLX_LOG_ERR, "vq %d: drain after the ring's end timed out, %d contexts failed\n", vq,
                n - i - 1);
        drained = false;
      }
    }
  }
  (void)ccp_crypto_run(q);
  dropped(n);
  // Publish after the doorbell; pairs with the dequeue's acquire of wr.
  __atomic_store_n(&pp->wr[vq], wr, __ATOMIC_RELEASE);
  return drained;
}

int SharedMode(ccp_thread_async_buffer_t *b, void (*cb)(unsigned)) {
  SchedState &s = State();
  if (s.submit_count % kRefreshEvery == 0 || s.busy_cpus == -1) RefreshBalance(s);
  ccp_actx_ring *prep = b->preparing_pool;
  ccp_async_ctx *batch[kBatchMax];
  int total = 0, batches = 0;
  while (ccp_actx_ring_count(prep) != 0) {
    const uint32_t waiting = ccp_actx_ring_count(prep);
    if (waiting <= kWaitBelow) {
      if (qlx_lb_status != 0) {
        if (qlx_async_sw_queue_count() != 0) return total;
        if (waiting > 1 && !AllSecondPassSm2(prep)) return total;
      }
      ccp_wait_preparing();
    }
    Slot sl;
    int n = 0;
    for (int tries = 0;;) {
      const int v = ccp_get_valid_async_vq_after(s.spread ? -1 : s.vq_cursor);
      if (v < 0) return total;
      s.vq_cursor = v;
      if (ccp_get_state(v) != 0) Sleep50us();
      sl.vq = v;
      sl.chunk = qlx_vq_mem_alloc(v, 1);
      if (sl.chunk < 0) {
        sl.chunk = -1;
        if (tries++ <= kTries) continue;
        if (qlx_lb_status == 0) Sleep50us();
        return total;
      }
      sl.q = ccp_get_specific_queue(v, 1);
      if (sl.q == nullptr) {
        Release(sl);
        return total;
      }
      const uint32_t room = RingRoom(sl.q);
      if (room <= kLowRoom && tries < kTries) {
        Release(sl);
        tries++;
        continue;
      }
      n = TakeBatch(b, sl, room, batch, false);
      if (n < 0 && tries++ < kTries) {
        Release(sl);
        continue;
      }
      if (n <= 0) {
        Release(sl);
        return total;
      }
      break;
    }
    const bool ok = SubmitBatch(b, sl, batch, n, &s);
    if (int32_t *busy = ccp_queue_async_busy_word(sl.q)) __atomic_store_n(busy, 1, __ATOMIC_RELEASE);
    const unsigned vq = static_cast<unsigned>(sl.q->vq_idx);
    ccp_put_queue(sl.q);
    if (cb != nullptr) cb(vq);
    total += n;
    if (!ok) return total;
    const uint32_t left = ccp_actx_ring_count(prep);
    if (IsStreamAlgo(s.sample_algo)) {
      if (!(s.sample_len >= 4096 && s.busy_cpus <= s.dev_count && left > 7)) break;
    } else if (++batches > s.dev_count || left == 0) {
      break;
    }
  }
  return total;
}

int PollingMode(ccp_thread_async_buffer_t *b, void (*cb)(unsigned)) {
  SchedState &s = State();
  Slot sl;
  for (int i = 0; i < kPollTries && sl.chunk < 0; i++) {
    const int v = ccp_get_valid_async_vq_after(s.vq_cursor);
    if (v < 0) return 0;
    s.vq_cursor = v;
    sl.vq = v;
    const int c = qlx_vq_mem_alloc(v, 1);
    sl.chunk = c >= 0 ? c : -1;
  }
  if (sl.chunk < 0) return 0;
  sl.q = ccp_get_specific_queue(sl.vq, 2);
  if (sl.q == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "%s:t: %lu priv: %p, Error:can't get queue from idx:%d \n", __func__,
            static_cast<unsigned long>(pthread_self()), static_cast<void *>(b), sl.vq);
    Release(sl);
    return 0;
  }
  const uint32_t room = RingRoom(sl.q);
  if (room <= kPollLowRoom) {
    Release(sl);
    return 0;
  }
  ccp_async_ctx *batch[kBatchMax];
  const int n = TakeBatch(b, sl, room, batch, true);
  if (n <= 0) {
    Release(sl);
    return 0;
  }
  // Polling mode drains and counts a ring wrap as the shared mode does:
  // synchronous reach-mode waiters on the same vq rely on the lap counter.
  (void)SubmitBatch(b, sl, batch, n, nullptr);
  const unsigned vq = static_cast<unsigned>(sl.q->vq_idx);
  ccp_put_queue(sl.q);
  if (cb != nullptr) cb(vq);
  return n;
}

}  // namespace
}  // namespace qlx::ccp::async

using namespace qlx::ccp::async;

extern "C" int ccp_enqueue_prepared_async_ctx(void (*callback)(unsigned vq)) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr || b->prepared_pool == nullptr || b->preparing_pool == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_thread_async_buffer %p prepared_pool %p is not inited\n",
            static_cast<void *>(b), b != nullptr ? static_cast<void *>(b->prepared_pool) : nullptr);
    return -1;
  }
  if (!LibraryReady()) {
    QLX_LOG(QLX_LOG_ERR, "CCP driver is disabled\n");
    return -1;
  }
  return ccp_get_polling_mode() == 1 ? PollingMode(b, callback) : SharedMode(b, callback);
}
