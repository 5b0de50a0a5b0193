// ccp_async_pool.cpp - per-thread asynchronous buffers: creation and
// destruction, the process-wide slot table, context allocation, clearing
// and release, the active-vq set, the polling-mode switch and the ring
// helpers shared by the scheduler and the completion routines.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "ccp/async/ccp_async.h"
#include "ccp/ccp_lb_switch.h"
#include "foundation/bitmap.h"
#include "foundation/log.h"

extern "C" {

ccp_thread_async_buffer_t *ccp_async_buffer[CCP_ASYNC_MAX_THREADS];
sem_t ccp_actx_sem[CCP_ASYNC_MAX_THREADS];
int32_t ccp_actx_waiting[CCP_ASYNC_MAX_THREADS];
__thread ccp_thread_async_buffer_t *ccp_thread_async_buffer = nullptr;
__thread int32_t thread_idx = -1;
__thread int32_t qlx_lb_status = 0;

// Test hook: when > 0, the N-th mapping of the next buffer creations fails
// (counted down per mapping). Tests only.
int ccp_async_map_fail_after = 0;

}  // extern "C"

namespace {

// The polling-mode switch: written before asynchronous work starts, read on
// every enqueue and dequeue (relaxed: no data is published through it).
int32_t g_polling_mode = 0;

constexpr size_t kRingItemsBytes = CCP_ACTX_RING_SIZE * sizeof(ccp_async_ctx *);
constexpr size_t kPage = 4096;

constexpr size_t RoundPage(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// MapZero: |len| bytes of private anonymous memory. The kernel supplies
// zero pages on first touch, so creation costs no clearing and an unused
// ring costs no memory. NULL on failure (errno set).
void *MapZero(size_t len) {
  if (ccp_async_map_fail_after > 0 && --ccp_async_map_fail_after == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = mmap(nullptr, RoundPage(len), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void Unmap(void *p, size_t len) {
  if (p != nullptr) munmap(p, RoundPage(len));
}

constexpr size_t kRingMapBytes = RoundPage(sizeof(ccp_actx_ring)) + kRingItemsBytes;
constexpr size_t kPreparedHdr = RoundPage(sizeof(ccp_prepared_pool));
constexpr size_t kPreparedMapBytes = kPreparedHdr + CCP_ASYNC_VQS * kRingItemsBytes;
constexpr size_t kRawBytes = CCP_ACTX_POOL_SIZE * sizeof(ccp_async_ctx);
constexpr size_t kAlgoBytes = static_cast<size_t>(CCP_ACTX_POOL_SIZE) * CCP_ACTX_ALGO_CTX_SIZE;
constexpr size_t kRefsBytes = CCP_ASYNC_VQS * CCP_ASYNC_CHUNKS * sizeof(int32_t);

// A ring record with its item array behind it in one mapping; the lock is
// a process-private spin lock. |what| names the lock in the failure line.
ccp_actx_ring *NewRing(const char *lock_name) {
  void *m = MapZero(kRingMapBytes);
  if (m == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "preparing actx array init: %s\n", strerror(errno));
    return nullptr;
  }
  auto *r = static_cast<ccp_actx_ring *>(m);
  r->items = reinterpret_cast<ccp_async_ctx **>(static_cast<uint8_t *>(m) +
                                                RoundPage(sizeof(ccp_actx_ring)));
  const int rc = pthread_spin_init(&r->lock, PTHREAD_PROCESS_PRIVATE);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "init %s: %s\n", lock_name, strerror(rc));
    Unmap(m, kRingMapBytes);
    return nullptr;
  }
  return r;
}

void FreeRing(ccp_actx_ring *r) {
  if (r == nullptr) return;
  pthread_spin_destroy(&r->lock);
  Unmap(r, kRingMapBytes);
}

ccp_prepared_pool *NewPrepared() {
  void *m = MapZero(kPreparedMapBytes);
  if (m == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "prepared pool init: %s\n", strerror(errno));
    QLX_LOG(QLX_LOG_ERR, "alloc memory for ccp vq async ctx queue failed\n");
    return nullptr;
  }
  auto *p = static_cast<ccp_prepared_pool *>(m);
  uint8_t *items = static_cast<uint8_t *>(m) + kPreparedHdr;
  for (int v = 0; v < CCP_ASYNC_VQS; v++)
    p->ring[v] = reinterpret_cast<ccp_async_ctx **>(items + static_cast<size_t>(v) * kRingItemsBytes);
  return p;
}

// Everything one creation has made so far; Release frees what is set.
struct Parts {
  ccp_actx_ring *preparing = nullptr;
  ccp_actx_ring *sw = nullptr;
  ccp_prepared_pool *prepared = nullptr;
  ccp_async_ctx *raw = nullptr;
  uint8_t *algo = nullptr;
  ccp_thread_async_buffer_t *buf = nullptr;
  int32_t *refs = nullptr;

  void Release() {
    FreeRing(preparing);
    FreeRing(sw);
    Unmap(prepared, kPreparedMapBytes);
    Unmap(raw, kRawBytes);
    Unmap(algo, kAlgoBytes);
    Unmap(refs, kRefsBytes);
    Unmap(buf, sizeof(ccp_thread_async_buffer_t));
    *this = Parts{};
  }
};

bool MakeParts(Parts &p) {
  if ((p.preparing = NewRing("ccp_vq_preparing_actx_lock")) == nullptr) return false;
  if ((p.sw = NewRing("sw_actx_lock")) == nullptr) return false;
  if ((p.prepared = NewPrepared()) == nullptr) return false;
  p.raw = static_cast<ccp_async_ctx *>(MapZero(kRawBytes));
  if (p.raw == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "actx raw pool init: %s\n", strerror(errno));
    QLX_LOG(QLX_LOG_ERR, "alloc memory for ccp async ctx failed\n");
    return false;
  }
  p.algo = static_cast<uint8_t *>(MapZero(kAlgoBytes));
  if (p.algo == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "actx algo ctx buf init: %s\n", strerror(errno));
    QLX_LOG(QLX_LOG_ERR, "alloc memory for algo ctx buf failed\n");
    return false;
  }
  for (int i = 0; i < CCP_ACTX_POOL_SIZE; i++) {
    p.raw[i].index = i;
    p.raw[i].algo_ctx = p.algo + static_cast<size_t>(i) * CCP_ACTX_ALGO_CTX_SIZE;
  }
  p.buf = static_cast<ccp_thread_async_buffer_t *>(MapZero(sizeof(ccp_thread_async_buffer_t)));
  if (p.buf == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "buffer pool init: %s\n", strerror(errno));
    QLX_LOG(QLX_LOG_ERR, "alloc memory for buffer pool failed\n");
    return false;
  }
  p.refs = static_cast<int32_t *>(MapZero(kRefsBytes));
  if (p.refs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "alloc memory for vq_dma_chunk_refs failed\n");
    return false;
  }
  for (int v = 0; v < CCP_ASYNC_VQS; v++) p.buf->vq_dma_chunk_refs[v] = p.refs + v * CCP_ASYNC_CHUNKS;
  return true;
}

// Size of the algorithm record cleared on release, 0 for an unknown algo.
size_t RecordBytes(int32_t algo) {
  if (algo == CCP_ASYNC_SM2_ENC) return CCP_ASYNC_SM2_ENC_REC;
  if (algo == CCP_ASYNC_SM4) return CCP_ASYNC_SM4_REC;
  if (algo >= CCP_ASYNC_SM2_DEC && algo <= CCP_ASYNC_SM3_FINAL) return CCP_ASYNC_SM_REC;
  return 0;
}

void NotInited() {
  QLX_LOG(QLX_LOG_ERR, "ccp_thread_async_buffer %p is not inited\n",
          static_cast<void *>(ccp_thread_async_buffer));
}

int ActiveVq(unsigned vq, bool set) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (vq >= CCP_ASYNC_VQS) return 1;
  if (b == nullptr) {
    NotInited();
    return 1;
  }
  if (set)
    qlx_set_bit(b->active_vq, static_cast<int>(vq));
  else
    qlx_clear_bit(b->active_vq, static_cast<int>(vq));
  return 0;
}

}  // namespace

extern "C" {

// A failed creation leaves the thread's buffer pointer and slot as they
// were (none on a first creation): a thread that already holds a buffer
// keeps reaching it and its contexts.
int per_thread_ccp_actx_pool_init(void) {
  Parts p;
  if (!MakeParts(p)) {
    p.Release();
    return -1;
  }
  qlx_lb_status = qlx_load_balance_status();
  ccp_thread_async_buffer_t *b = p.buf;
  b->raw_actx_pool = p.raw;
  b->algo_ctx_buf = p.algo;
  b->preparing_pool = p.preparing;
  b->prepared_pool = p.prepared;
  b->sw_pool = p.sw;
  for (int slot = 0; slot < CCP_ASYNC_MAX_THREADS; slot++) {
    ccp_thread_async_buffer_t *expect = nullptr;
    // Claim: acq_rel so the buffer's contents are visible to whoever reads
    // the slot (the destructor from another thread).
    if (!__atomic_compare_exchange_n(&ccp_async_buffer[slot], &expect, b, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
      continue;
    if (sem_init(&ccp_actx_sem[slot], 0, 0) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Init semephore failed with %d\n", errno);
      __atomic_store_n(&ccp_async_buffer[slot], nullptr, __ATOMIC_RELEASE);
      p.Release();
      return -1;
    }
    __atomic_store_n(&ccp_actx_waiting[slot], 0, __ATOMIC_RELAXED);
    ccp_thread_async_buffer = b;
    thread_idx = slot;
    return 0;
  }
  QLX_LOG(QLX_LOG_ERR, "The quantity of thread surpassed the allowed limit %d\n",
          CCP_ASYNC_MAX_THREADS);
  p.Release();
  return -1;
}

int ccp_async_ctx_pool_init(void) { return per_thread_ccp_actx_pool_init(); }

void ccp_thread_actx_pool_destructor(int slot) {
  if (static_cast<unsigned>(slot) >= CCP_ASYNC_MAX_THREADS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid thread_idx %d\n", slot);
    return;
  }
  // Taking the slot empty first makes two destructors of one slot free the
  // buffer once.
  ccp_thread_async_buffer_t *b =
      __atomic_exchange_n(&ccp_async_buffer[slot], nullptr, __ATOMIC_ACQ_REL);
  if (b != nullptr) {
    ccp_async_drop_chunk_refs(b);
    Parts p;
    p.preparing = b->preparing_pool;
    p.sw = b->sw_pool;
    p.prepared = b->prepared_pool;
    p.raw = b->raw_actx_pool;
    p.algo = b->algo_ctx_buf;
    p.refs = b->vq_dma_chunk_refs[0];
    p.buf = b;
    p.Release();
    sem_destroy(&ccp_actx_sem[slot]);
  }
}

int ccp_async_ctx_pool_release(void) {
  for (int slot = 0; slot < CCP_ASYNC_MAX_THREADS; slot++)
    if (__atomic_load_n(&ccp_async_buffer[slot], __ATOMIC_ACQUIRE) != nullptr)
      ccp_thread_actx_pool_destructor(slot);
  return 0;
}

int is_async_buffer_init(void) {
  const int idx = thread_idx;
  if (idx < 0 || idx >= CCP_ASYNC_MAX_THREADS) return 0;
  return __atomic_load_n(&ccp_async_buffer[idx], __ATOMIC_ACQUIRE) != nullptr ? 1 : 0;
}

void ccp_set_thread_async_buffer(ccp_thread_async_buffer_t *buf) { ccp_thread_async_buffer = buf; }
ccp_thread_async_buffer_t *ccp_get_thread_async_buffer(void) { return ccp_thread_async_buffer; }
void ccp_set_thread_idx(int idx) { thread_idx = idx; }
int ccp_get_thread_idx(void) { return thread_idx; }

ccp_async_ctx *ccp_get_async_ctx_by_idx(int idx) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr) {
    NotInited();
    return nullptr;
  }
  if (static_cast<unsigned>(idx) >= CCP_ACTX_POOL_SIZE) return nullptr;
  return &b->raw_actx_pool[idx];
}

ccp_async_ctx *ccp_alloc_async_ctx(void) {
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr) {
    NotInited();
    return nullptr;
  }
  const unsigned bit = qlx_find_first_zero_bit(b->alloc_bitmap, CCP_ACTX_POOL_SIZE);
  if (bit >= CCP_ACTX_POOL_SIZE) return nullptr;
  qlx_set_bit(b->alloc_bitmap, static_cast<int>(bit));
  return ccp_get_async_ctx_by_idx(static_cast<int>(bit));
}

int ccp_clear_ccp_async_ctx(ccp_async_ctx *ctx) {
  if (ctx == nullptr) return -22;
  ctx->dispatched = CCP_ACTX_QUEUED;
  ctx->ring_wrapped = 0;
  ctx->failed = 0;
  ctx->vq = -1;
  ctx->pos = 0xFFFFFFFFu;
  ctx->qlx_async_ctx_idx = -1;
  ctx->dma_off = -1;
  if (ctx->algo_ctx != nullptr) {
    const size_t n = RecordBytes(ctx->algo);
    if (n == 0)
      QLX_LOG(QLX_LOG_ERR, "Invalid algo %d\n", ctx->algo);
    else
      memset(ctx->algo_ctx, 0, n);
  }
  ctx->algo = -1;
  return 0;
}

int ccp_release_async_ctx(ccp_async_ctx *ctx) {
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "free error. ctx is null\n");
    return -1;
  }
  ccp_thread_async_buffer_t *b = ccp_thread_async_buffer;
  if (b == nullptr) {
    NotInited();
    return -1;
  }
  // Only an entry of this buffer's own pool may be cleared and freed here;
  // anything else would clear a foreign context or a bit of the wrong map.
  const uintptr_t base = reinterpret_cast<uintptr_t>(b->raw_actx_pool);
  const uintptr_t at = reinterpret_cast<uintptr_t>(ctx);
  if (at < base || at - base >= kRawBytes || (at - base) % sizeof(ccp_async_ctx) != 0 ||
      static_cast<uintptr_t>(ctx->index) != (at - base) / sizeof(ccp_async_ctx)) {
    QLX_LOG(QLX_LOG_ERR, "free error. ctx %p is not in the pool of buffer %p\n",
            static_cast<void *>(ctx), static_cast<void *>(b));
    return -1;
  }
  ccp_clear_ccp_async_ctx(ctx);
  qlx_clear_bit(b->alloc_bitmap, ctx->index);
  return 0;
}

int ccp_set_active_vq(unsigned vq) { return ActiveVq(vq, true); }
int ccp_clear_active_vq(unsigned vq) { return ActiveVq(vq, false); }

int ccp_set_polling_mode(unsigned mode) {
  if (mode > 1) {
    QLX_LOG(QLX_LOG_ERR, "mode error: %d\n", static_cast<int>(mode));
    return 1;
  }
  __atomic_store_n(&g_polling_mode, static_cast<int32_t>(mode), __ATOMIC_RELAXED);
  return 0;
}

int ccp_get_polling_mode(void) { return __atomic_load_n(&g_polling_mode, __ATOMIC_RELAXED); }

// Ring helpers. wr and rd are touched with atomics everywhere: under the
// lock relaxed suffices; a lock-free side (polling mode) runs on the one
// thread that owns the buffer.
uint32_t ccp_actx_ring_count(const ccp_actx_ring *r) {
  if (r == nullptr) return 0;
  const uint32_t wr = __atomic_load_n(&r->wr, __ATOMIC_ACQUIRE);
  const uint32_t rd = __atomic_load_n(&r->rd, __ATOMIC_ACQUIRE);
  return (wr - rd) & CCP_ACTX_RING_MASK;
}

void ccp_actx_ring_lock(ccp_actx_ring *r) { pthread_spin_lock(&r->lock); }
void ccp_actx_ring_unlock(ccp_actx_ring *r) { pthread_spin_unlock(&r->lock); }

int ccp_actx_ring_push_front(ccp_actx_ring *r, ccp_async_ctx *const *ctxs, int n, int lock) {
  if (r == nullptr || (n > 0 && ctxs == nullptr) || n < 0) return -1;
  if (n == 0) return 0;
  if (lock) ccp_actx_ring_lock(r);
  const uint32_t wr = __atomic_load_n(&r->wr, __ATOMIC_RELAXED);
  const uint32_t rd = __atomic_load_n(&r->rd, __ATOMIC_RELAXED);
  int rc = -1;
  if (wr <= CCP_ACTX_RING_MASK && rd <= CCP_ACTX_RING_MASK) {
    const uint32_t used = (wr - rd) & CCP_ACTX_RING_MASK;
    if (used + static_cast<uint32_t>(n) <= CCP_ACTX_RING_MASK) {
      const uint32_t nrd = (rd - static_cast<uint32_t>(n)) & CCP_ACTX_RING_MASK;
      for (int i = 0; i < n; i++) r->items[(nrd + static_cast<uint32_t>(i)) & CCP_ACTX_RING_MASK] = ctxs[i];
      __atomic_store_n(&r->rd, nrd, __ATOMIC_RELEASE);
      rc = 0;
    }
  }
  if (lock) ccp_actx_ring_unlock(r);
  return rc;
}

}  // extern "C"
