// ccp_async_complete.cpp - collecting finished contexts by ring position,
// giving DMA chunk references back, and taking queued contexts away for
// software processing when the thread's load balancing is on.
#include <sched.h>

#include "ccp/async/ccp_async.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "platform/regs.h"

namespace {

constexpr uint32_t kMask = CCP_ACTX_RING_MASK;
constexpr int kStealMin = 8;
constexpr int kStealMax = 128;    // also the most kept aside in one scan
constexpr uint32_t kStealAbove = 2048;  // no stealing from a longer ring

void NotInitedPool(const char *name, const void *pool) {
  QLX_LOG(QLX_LOG_ERR, "ccp_thread_async_buffer %p %s %p is not inited\n",
          static_cast<void *>(ccp_thread_async_buffer), name, pool);
}

// Moves up to |max| contexts from the software-fallback ring into |out|.
int TakeFromSw(ccp_actx_ring *sw, ccp_async_ctx **out, int max) {
  int n = 0;
  ccp_actx_ring_lock(sw);
  uint32_t rd = __atomic_load_n(&sw->rd, __ATOMIC_RELAXED);
  const uint32_t wr = __atomic_load_n(&sw->wr, __ATOMIC_RELAXED);
  if (rd > kMask || wr > kMask) {
    ccp_actx_ring_unlock(sw);
    QLX_LOG(QLX_LOG_ERR, "ccp get async ctx of sw ring error, rd %u wr %u\n", rd, wr);
    return 0;
  }
  while (n < max && rd != wr) {
    out[n++] = sw->items[rd];
    rd = (rd + 1) & kMask;
  }
  __atomic_store_n(&sw->rd, rd, __ATOMIC_RELAXED);
  ccp_actx_ring_unlock(sw);
  return n;
}

// Stores contexts that did not fit the caller's array. The software ring is
// tried first; what it cannot hold goes back in front of the preparing ring
// as not taken, so the co-processor or a later call gets it. Neither ring
// refusing would need both to be full at once (another thread sharing the
// buffer filling them); the loop then yields until one has room, so a
// context is never dropped.
void StoreLeftovers(ccp_thread_async_buffer_t *b, ccp_async_ctx **ctxs, int n) {
  int i = 0;
  while (i < n && qlx_enqueue_sw_async_ctx(ctxs[i]) == 0) i++;
  if (i == n) return;
  for (int j = i; j < n; j++) ctxs[j]->dispatched = CCP_ACTX_QUEUED;
  while (ccp_actx_ring_push_front(b->preparing_pool, ctxs + i, n - i, 1) != 0) {
    QLX_LOG(QLX_LOG_ERR, "async ctx full, %d contexts wait for room\n", n - i);
    sched_yield();
    while (i < n && qlx_enqueue_sw_async_ctx(ctxs[i]) == 0) i++;
    if (i == n) return;
  }
}

// Gives chunk |chunk| of |vq| back: unpublishes the batch position first,
// then frees the slot word, so a new holder's position is never erased.
void FreeChunk(const ccp_cmd_queue *q, int vq, unsigned chunk, uint32_t slot) {
  if (uint8_t *p = ccp_cfg_at(offsetof(qlx_shared_cfg_t, vq_chunk_pos))) {
    auto *pos = reinterpret_cast<int32_t *>(p) + vq * CCP_ASYNC_CHUNKS + static_cast<int>(chunk);
    __atomic_store_n(pos, -1, __ATOMIC_RELEASE);
  }
  qlx_vq_mem_free(q->vq_idx, static_cast<int>(chunk), static_cast<int>(slot));
}

}  // namespace

extern "C" {

int ccp_async_drop_chunk_refs(ccp_thread_async_buffer_t *b) {
  int kept = 0;
  if (b == nullptr) return 0;
  for (int vq = 0; vq < CCP_ASYNC_VQS; vq++) {
    int32_t *refs = b->vq_dma_chunk_refs[vq];
    if (refs == nullptr) continue;
    for (unsigned c = 0; c < CCP_ASYNC_CHUNKS; c++) {
      const int32_t r = __atomic_load_n(&refs[c], __ATOMIC_ACQUIRE);
      if (r <= 0) continue;
      const ccp_cmd_queue *q = ccp_vq_queue(vq);
      const uint32_t slot = __atomic_load_n(&vq_dma_mem_slot_size[vq], __ATOMIC_RELAXED);
      bool idle = false;
      if (q != nullptr && q->reg_base != nullptr && slot != 0)
        idle = reg_read32(q->reg_base + CCP_Q_HEAD_LO) == reg_read32(q->reg_base + CCP_Q_TAIL_LO);
      if (!idle) {
        QLX_LOG(QLX_LOG_ERR, "vq %d chunk %u stays taken: %d contexts may still be in flight\n", vq,
                c, r);
        kept++;
        continue;
      }
      __atomic_store_n(&refs[c], 0, __ATOMIC_RELEASE);
      QLX_LOG(QLX_LOG_WARNING, "vq %d chunk %u given back with %d contexts not collected\n", vq, c, r);
      FreeChunk(q, vq, c, slot);
    }
  }
  return kept;
}

int32_t *ccp_queue_async_busy_word(const ccp_cmd_queue *q) {
  if (q == nullptr || q->id >= CCP_MAX_HW_QUEUES) return nullptr;
  const int d = ccp_queue_dev_index(q);
  if (d < 0 || d >= CCP_MAX_DEVS || qlx_shr_pg_cfg[d] == nullptr) return nullptr;
  return reinterpret_cast<int32_t *>(static_cast<uint8_t *>(qlx_shr_pg_cfg[d]) +
                                     QLX_PG_QUEUE_ASYNC_BUSY) +
         q->id;
}

int task_finish(uint32_t pos, uint32_t head, uint32_t tail) {
  if (tail == head) return 1;
  if (head < tail) return (pos < head || pos >= tail) ? 1 : 0;
  return (pos >= tail && pos < head) ? 1 : 0;
}

int ccp_dequeue_async_ctx_arr_by_pos(unsigned vq, ccp_async_ctx **out, int max, uint32_t head,
                                     uint32_t tail, int *status) {
  if (vq >= CCP_ASYNC_VQS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid vq %d\n", static_cast<int>(vq));
    return -1;
  }
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  ccp_prepared_pool *pp = b == nullptr ? nullptr : b->prepared_pool;
  if (pp == nullptr) {
    NotInitedPool("prepared_pool", pp);
    return -1;
  }
  ccp_cmd_queue *q = ccp_vq_queue(static_cast<int>(vq));
  if (q == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "cmd_q is NULL\n");
    return -1;
  }
  if (status == nullptr || (out == nullptr && max > 0)) {
    QLX_LOG(QLX_LOG_ERR, "Invalid arguments out %p status %p\n", static_cast<void *>(out),
            static_cast<void *>(status));
    return -1;
  }
  // One reader per prepared ring: rd is ours; wr is published by the
  // scheduler after the item (acquire pairs with its release).
  uint32_t rd = __atomic_load_n(&pp->rd[vq], __ATOMIC_RELAXED);
  const uint32_t wr = __atomic_load_n(&pp->wr[vq], __ATOMIC_ACQUIRE);
  if (rd == wr) {
    *status = CCP_DEQ_EMPTY;
    return 0;
  }
  if (rd > kMask || wr > kMask) {
    QLX_LOG(QLX_LOG_ERR, "ccp get async ctx of vq %d error, current tail is %u\n",
            static_cast<int>(vq), rd > kMask ? rd : wr);
    *status = CCP_DEQ_CORRUPT;
    return 0;
  }
  if (head == tail) {
    if (int32_t *busy = ccp_queue_async_busy_word(q)) __atomic_store_n(busy, 0, __ATOMIC_RELAXED);
  }
  *status = CCP_DEQ_DONE;
  if (max < 1) return 0;

  ccp_async_ctx **ring = pp->ring[vq];
  int n = 0;
  uint32_t first, second = 0;
  if (rd < wr) {
    first = wr - rd < static_cast<uint32_t>(max) ? wr - rd : static_cast<uint32_t>(max);
  } else {
    const uint32_t to_end = CCP_ACTX_RING_SIZE - rd;
    first = to_end < static_cast<uint32_t>(max) ? to_end : static_cast<uint32_t>(max);
    if (static_cast<uint32_t>(max) > first) {
      const uint32_t rest = static_cast<uint32_t>(max) - first;
      second = rest < wr ? rest : wr;
    }
  }
  bool whole = true;
  for (uint32_t i = 0; i < first; i++) {
    ccp_async_ctx *c = ring[rd + i];
    if (c == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "prepared ring of vq %d holds no context at %u\n",
              static_cast<int>(vq), rd + i);
      whole = false;
      *status = n == 0 ? CCP_DEQ_NOT_DONE : CCP_DEQ_PARTIAL;
      break;
    }
    if (!task_finish(c->pos, head, tail)) {
      whole = false;
      *status = n == 0 ? CCP_DEQ_NOT_DONE : CCP_DEQ_PARTIAL;
      break;
    }
    out[n++] = c;
  }
  if (whole) {
    for (uint32_t j = 0; j < second; j++) {
      ccp_async_ctx *c = ring[j];
      if (c == nullptr || !task_finish(c->pos, head, tail)) break;
      out[n++] = c;
    }
  }
  rd = (rd + static_cast<uint32_t>(n)) & kMask;
  // Release: the slots we read may be reused by the writer afterwards.
  __atomic_store_n(&pp->rd[vq], rd, __ATOMIC_RELEASE);
  return n;
}

int ccp_prepared_queue_empty(int vq) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr || b->prepared_pool == nullptr || vq < 0 || vq >= CCP_ASYNC_VQS) return -1;
  const ccp_prepared_pool *pp = b->prepared_pool;
  return __atomic_load_n(&pp->rd[vq], __ATOMIC_ACQUIRE) ==
                 __atomic_load_n(&pp->wr[vq], __ATOMIC_ACQUIRE)
             ? 1
             : 0;
}

int ccp_vq_mem_release(int vq, unsigned off) {
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  if (q == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid vq %d\n", vq);
    return -1;
  }
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_thread_async_buffer %p is not inited\n", static_cast<void *>(b));
    return -1;
  }
  const uint32_t slot = __atomic_load_n(&vq_dma_mem_slot_size[vq], __ATOMIC_RELAXED);
  const unsigned chunk = slot == 0 ? CCP_ASYNC_CHUNKS : off / slot;
  if (chunk >= CCP_ASYNC_CHUNKS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid vq_dma_idx %d, vq_idx %d, mem_off %d\n", static_cast<int>(chunk),
            vq, static_cast<int>(off));
    return -1;
  }
  int32_t *ref = &b->vq_dma_chunk_refs[vq][chunk];
  // Decrement only a positive count, in one atomic step, so a reference
  // given back twice never drives the count below zero or frees twice.
  int32_t cur = __atomic_load_n(ref, __ATOMIC_RELAXED);
  do {
    if (cur <= 0) {
      QLX_LOG(QLX_LOG_DEBUG, "reference %d of vq %d chunk %d shouldn't less than 1\n", cur, vq,
              static_cast<int>(chunk));
      return 0;
    }
  } while (!__atomic_compare_exchange_n(ref, &cur, cur - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  if (cur - 1 == 0) FreeChunk(q, vq, chunk, slot);
  return 0;
}

int qlx_async_sw_queue_count(void) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr || b->sw_pool == nullptr) return 0;
  return static_cast<int>(ccp_actx_ring_count(b->sw_pool));
}

int qlx_enqueue_sw_async_ctx(ccp_async_ctx *ctx) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  ccp_actx_ring *sw = b == nullptr ? nullptr : b->sw_pool;
  if (sw == nullptr) {
    NotInitedPool("sw_pool", sw);
    return -1;
  }
  ccp_actx_ring_lock(sw);
  const uint32_t wr = __atomic_load_n(&sw->wr, __ATOMIC_RELAXED);
  const uint32_t rd = __atomic_load_n(&sw->rd, __ATOMIC_RELAXED);
  int rc = 0;
  if (wr > kMask) {
    QLX_LOG(QLX_LOG_ERR, "ccp equeue async ctx error. cur_head is %u\n", wr);
    rc = -1;
  } else if (((wr + 1) & kMask) == rd) {
    QLX_LOG(QLX_LOG_ERR, "async ctx full, enqueue failed\n");
    rc = -1;
  } else {
    sw->items[wr] = ctx;
    __atomic_store_n(&sw->wr, (wr + 1) & kMask, __ATOMIC_RELAXED);
  }
  ccp_actx_ring_unlock(sw);
  return rc;
}

// Takes up to |want| (raised to 8, lowered to 128) contexts off the
// preparing ring into |out| (room for 128), marking them for software.
// Second-pass SM2 encryptions stay with the co-processor, and the last
// waiting context is left when nothing was kept aside.
int qlx_dequeue_preparing_async_ctx_for_sw(ccp_async_ctx **out, int want) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  ccp_actx_ring *r = b == nullptr ? nullptr : b->preparing_pool;
  if (r == nullptr || out == nullptr) {
    NotInitedPool("preparing_pool", r);
    return 0;
  }
  int limit = want < kStealMin ? kStealMin : (want > kStealMax ? kStealMax : want);
  // What does not reach the caller goes onto the software ring; take no
  // more than it can hold.
  const int sw_room = static_cast<int>(kMask - ccp_actx_ring_count(b->sw_pool));
  const int fit = (want > 0 ? want : 0) + sw_room;
  if (limit > fit) limit = fit;
  if (limit <= 0) return 0;

  ccp_async_ctx *kept[kStealMax];
  int taken = 0, nkept = 0;
  ccp_actx_ring_lock(r);
  const uint32_t rd = __atomic_load_n(&r->rd, __ATOMIC_RELAXED);
  const uint32_t wr = __atomic_load_n(&r->wr, __ATOMIC_RELAXED);
  if (rd > kMask || wr > kMask) {
    ccp_actx_ring_unlock(r);
    QLX_LOG(QLX_LOG_ERR, "ccp equeue async ctx error. cur_head is %u\n", wr);
    return 0;
  }
  const uint32_t count = (wr - rd) & kMask;
  if (count <= 1) {
    ccp_actx_ring_unlock(r);
    return 0;
  }
  uint32_t scanned = 0;
  while (scanned < count) {
    if (count - scanned == 1 && nkept == 0) break;  // leave one for the device
    ccp_async_ctx *c = r->items[(rd + scanned) & kMask];
    if (c == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "actx should be NULL\n");
      break;
    }
    scanned++;
    if (c->algo == CCP_ASYNC_SM2_ENC && c->dispatched == CCP_ACTX_DEVICE) {
      kept[nkept++] = c;
      if (nkept == kStealMax) break;
      continue;
    }
    c->dispatched = CCP_ACTX_SW;
    out[taken++] = c;
    if (taken == limit) break;
  }
  const uint32_t nrd = (rd + static_cast<uint32_t>(taken)) & kMask;
  for (int i = 0; i < nkept; i++) r->items[(nrd + static_cast<uint32_t>(i)) & kMask] = kept[i];
  __atomic_store_n(&r->rd, nrd, __ATOMIC_RELEASE);
  ccp_actx_ring_unlock(r);
  return taken;
}

int qlx_dequeue_actx_for_sw(ccp_async_ctx **out, int max) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr || b->sw_pool == nullptr || b->preparing_pool == nullptr) {
    NotInitedPool("sw_pool", b == nullptr ? nullptr : b->sw_pool);
    return 0;
  }
  if (out == nullptr || max < 1) return 0;
  if (ccp_actx_ring_count(b->sw_pool) == 0 && qlx_lb_status == 0) {
    qlx_lb_status = qlx_load_balance_status();
    return 0;
  }
  int n = TakeFromSw(b->sw_pool, out, max);
  if (n == max) return max;
  const uint32_t waiting = ccp_actx_ring_count(b->preparing_pool);
  if (waiting > kStealAbove || waiting < 2) return n;

  ccp_async_ctx *stolen[kStealMax];
  const int got = qlx_dequeue_preparing_async_ctx_for_sw(stolen, max - n);
  int i = 0;
  while (i < got && n < max) out[n++] = stolen[i++];
  if (i < got) StoreLeftovers(b, stolen + i, got - i);
  return n;
}

}  // extern "C"
