// ccp_async_sched_ring.cpp - the preparing ring as the scheduler uses it:
// queuing a context, counting, waiting for work and taking a batch.
//
// Shared mode: every move of items happens under the ring's spin lock; wr
// and rd are also loaded with acquire outside it (counting), so stores are
// release. Polling mode: one thread works the buffer; the same atomics,
// no lock.
#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include "ccp/async/ccp_async_sched_internal.h"
#include "foundation/log.h"

namespace qlx::ccp::async {
namespace {

constexpr uint32_t kWakeAbove = 31;  // waiting contexts that wake the scheduler
// The most ring entries a batch can ever get (the room with nothing else
// in flight): a context needing this many or more never fits.
constexpr int64_t kMaxRoom = static_cast<int64_t>(CCP_RING_ENTRIES) - 1;

bool Polling() { return ccp_get_polling_mode() == 1; }

class RingGuard {
 public:
  RingGuard(ccp_actx_ring *r, bool lock) : r_(lock ? r : nullptr) {
    if (r_ != nullptr) ccp_actx_ring_lock(r_);
  }
  ~RingGuard() {
    if (r_ != nullptr) ccp_actx_ring_unlock(r_);
  }
  RingGuard(const RingGuard &) = delete;
  RingGuard &operator=(const RingGuard &) = delete;

 private:
  ccp_actx_ring *r_;
};

}  // namespace

int DequeuePreparing(ccp_thread_async_buffer_t *b, ccp_async_ctx **out, int max_out, int byte_limit,
                     int *bytes, int *entries, int entry_limit) {
  ccp_actx_ring *r = b != nullptr ? b->preparing_pool : nullptr;
  if (r == nullptr || r->items == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_thread_async_buffer %p preparing_pool %p is not inited\n",
            static_cast<void *>(b), static_cast<void *>(r));
    return -1;
  }
  const bool polling = Polling();
  RingGuard g(r, !polling);
  uint32_t rd = __atomic_load_n(&r->rd, __ATOMIC_RELAXED);
  const uint32_t wr = __atomic_load_n(&r->wr, __ATOMIC_ACQUIRE);  // pairs with the enqueue's release
  if (rd > CCP_ACTX_RING_MASK || wr > CCP_ACTX_RING_MASK) {
    QLX_LOG(QLX_LOG_ERR, "preparing ring index corrupt: rd %u wr %u\n", rd, wr);
    return 0;
  }
  // Totals in 64 bits: a context's sizes come from its driver.
  int64_t nbytes = *bytes, nentries = *entries;
  int n = 0;
  while (rd != wr && n < max_out) {
    ccp_async_ctx *c = r->items[rd];
    if (c == nullptr) {
      // A hole would stop the ring for good: drop it and go on.
      QLX_LOG(QLX_LOG_ERR, "actx is null\n");
      rd = (rd + 1) & CCP_ACTX_RING_MASK;
      continue;
    }
    // A context writes at least one descriptor (its pos is the last one).
    const int32_t need = c->desc_count > 0 ? c->desc_count : 1;
    if (static_cast<int64_t>(c->dma_bytes) >= byte_limit || need >= kMaxRoom) {
      // It could never be taken and would hold up every context behind it
      // for good: it goes with the batch, failed, writes nothing, and
      // comes back through the completion in its place.
      QLX_LOG(QLX_LOG_ERR, "ctx %d (algo %d) can never be scheduled: %u DMA bytes (chunk %d), %d descriptors\n",
              c->index, c->algo, c->dma_bytes, byte_limit, need);
      c->failed = -EMSGSIZE;
      rd = (rd + 1) & CCP_ACTX_RING_MASK;
      out[n++] = c;
      continue;
    }
    if (nbytes + c->dma_bytes >= byte_limit) break;
    if (nentries + need >= entry_limit) break;
    nbytes += c->dma_bytes;
    nentries += need;
    c->failed = 0;
    rd = (rd + 1) & CCP_ACTX_RING_MASK;
    if (!polling && c->algo == CCP_ASYNC_SM2_ENC) c->dispatched = CCP_ACTX_DEVICE;
    out[n++] = c;
  }
  __atomic_store_n(&r->rd, rd, __ATOMIC_RELEASE);
  *bytes = static_cast<int>(nbytes);
  *entries = static_cast<int>(nentries);
  return n;
}

}  // namespace qlx::ccp::async

using namespace qlx::ccp::async;

extern "C" {

int ccp_enqueue_preparing_async_ctx(ccp_async_ctx *ctx) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  ccp_actx_ring *r = b != nullptr ? b->preparing_pool : nullptr;
  if (r == nullptr || r->items == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_thread_async_buffer %p preparing_pool %p is not inited\n",
            static_cast<void *>(b), static_cast<void *>(r));
    return -1;
  }
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "actx is null\n");
    return -1;
  }
  const bool polling = ccp_get_polling_mode() == 1;
  uint32_t count;
  {
    RingGuard g(r, !polling);
    const uint32_t wr = __atomic_load_n(&r->wr, __ATOMIC_RELAXED);
    const uint32_t rd = __atomic_load_n(&r->rd, __ATOMIC_ACQUIRE);
    if (wr > CCP_ACTX_RING_MASK) {
      QLX_LOG(QLX_LOG_ERR, "ccp equeue async ctx error. cur_head is %u\n", wr);
      return -1;
    }
    if (((wr + 1) & CCP_ACTX_RING_MASK) == rd) {
      QLX_LOG(QLX_LOG_ERR, "async ctx full, enqueue failed\n");
      return -1;
    }
    r->items[wr] = ctx;
    // Publishes the item to a reader that loads wr with acquire.
    __atomic_store_n(&r->wr, (wr + 1) & CCP_ACTX_RING_MASK, __ATOMIC_RELEASE);
    count = (wr + 1 - rd) & CCP_ACTX_RING_MASK;
  }
  if (!polling) {
    const int slot = thread_idx;
    if (slot >= 0 && slot < CCP_ASYNC_MAX_THREADS &&
        __atomic_load_n(&ccp_actx_waiting[slot], __ATOMIC_ACQUIRE) != 0 && count > kWakeAbove)
      (void)sem_post(&ccp_actx_sem[slot]);
  }
  return 0;
}

int ccp_withdraw_preparing_async_ctx(ccp_async_ctx *ctx) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  ccp_actx_ring *r = b != nullptr ? b->preparing_pool : nullptr;
  if (r == nullptr || r->items == nullptr || ctx == nullptr) return -1;
  RingGuard g(r, ccp_get_polling_mode() != 1);
  const uint32_t rd = __atomic_load_n(&r->rd, __ATOMIC_RELAXED);
  const uint32_t wr = __atomic_load_n(&r->wr, __ATOMIC_RELAXED);
  if (rd > CCP_ACTX_RING_MASK || wr > CCP_ACTX_RING_MASK) return -1;
  uint32_t at = rd;
  while (at != wr && r->items[at] != ctx) at = (at + 1) & CCP_ACTX_RING_MASK;
  if (at == wr) return -1;
  // The younger items move up one place, keeping their order.
  for (uint32_t next = (at + 1) & CCP_ACTX_RING_MASK; next != wr; next = (next + 1) & CCP_ACTX_RING_MASK) {
    r->items[at] = r->items[next];
    at = next;
  }
  r->items[at] = nullptr;
  __atomic_store_n(&r->wr, at, __ATOMIC_RELEASE);
  return 0;
}

int ccp_preparing_count(void) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr || b->preparing_pool == nullptr) return 0;
  return static_cast<int>(ccp_actx_ring_count(b->preparing_pool));
}

void ccp_wait_preparing(void) {
  const int slot = thread_idx;
  if (slot < 0 || slot >= CCP_ASYNC_MAX_THREADS) return;
  __atomic_store_n(&ccp_actx_waiting[slot], 1, __ATOMIC_RELEASE);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_nsec += 1000;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_nsec -= 1000000000L;
    ts.tv_sec += 1;
  }
  while (sem_timedwait(&ccp_actx_sem[slot], &ts) != 0 && errno == EINTR) {
  }
  __atomic_store_n(&ccp_actx_waiting[slot], 0, __ATOMIC_RELEASE);
}

int ccp_dequeue_preparing_async_ctx(ccp_async_ctx **out, int byte_limit, int *bytes, int *entries,
                                    int entry_limit) {
  if (out == nullptr || bytes == nullptr || entries == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid argument\n");
    return -1;
  }
  return DequeuePreparing(ccp_thread_async_buffer, out, static_cast<int>(CCP_ACTX_RING_SIZE), byte_limit,
                          bytes, entries, entry_limit);
}

}  // extern "C"
