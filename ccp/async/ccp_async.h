/* ccp_async.h - the asynchronous engine: per-thread context pools, the rings
 * contexts travel through, the scheduler's entry points and the completion
 * and software-fallback routines.
 *
 * A thread that uses the engine owns one buffer (ccp_thread_async_buffer_t)
 * holding 16384 contexts (ccp_async_ctx) with a 144-byte algorithm record
 * each, the preparing ring (contexts queued by the drivers), one prepared
 * ring per virtual queue (contexts submitted on that vq, in submission
 * order), the software-fallback ring, 16 chunk reference counts per vq and
 * two bitmaps. Buffers are registered in ccp_async_buffer[1024]; the
 * calling thread reaches its own through the thread-local
 * ccp_thread_async_buffer (which the caller may hand to another thread).
 *
 * Memory: everything is mapped at buffer creation from anonymous mappings
 * (zero pages the kernel fills on first touch, so an idle buffer costs
 * address space, not RAM); queuing, scheduling, dequeuing and releasing a
 * context never allocate or free.
 *
 * Context life: free (allocation bit clear, algo 0 or -1) -> allocated by a
 * driver (fills algo, desc_count, dma_bytes, qlx_async_ctx_idx and its
 * algorithm record, dispatched 0) -> preparing ring -> batch of the
 * scheduler -> prepared ring of its vq (vq, pos, dma_off set, one chunk
 * reference held) -> returned by ccp_dequeue_async_ctx_arr_by_pos once the
 * device's head has passed pos -> the driver's finish routine gives the
 * chunk reference back (ccp_vq_mem_release) and releases or re-queues it.
 * A context the software fallback takes has dispatched 2 and was never
 * submitted. No path drops a context: each one completes or comes back
 * with failed != 0, unless its caller takes it back off the preparing ring
 * before a batch took it (ccp_withdraw_preparing_async_ctx).
 *
 * Ring positions are the low 32 bits of a ring entry's device address and
 * are compared as unsigned 32-bit values (rings may sit above 2^31).
 *
 * Concurrency: the preparing ring and the software-fallback ring are
 * guarded by their process-private spin locks in shared mode (polling mode
 * 0); in polling mode (1) the enqueue, batch dequeue and scheduler use the
 * preparing ring without a lock and all work of a buffer runs on one
 * thread. A prepared ring has one writer (scheduler: stores the item, then
 * wr with release) and one reader (dequeue: loads wr with acquire, stores
 * rd with release). Chunk reference counts change by atomic
 * read-modify-write. Allocation of contexts from one buffer is not
 * thread-safe (find-then-set); everything else per buffer follows the
 * above. Errors are logged through foundation/log.h; nothing throws. */
#ifndef QLX_CCP_ASYNC_CCP_ASYNC_H
#define QLX_CCP_ASYNC_CCP_ASYNC_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "ccp/ccp_dev.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCP_ACTX_POOL_SIZE 16384       /* contexts per buffer */
#define CCP_ACTX_RING_SIZE 16384u      /* items per ring (holds 16383) */
#define CCP_ACTX_RING_MASK 0x3FFFu
#define CCP_ACTX_ALGO_CTX_SIZE 144     /* algorithm record bytes per context */
#define CCP_ASYNC_MAX_THREADS 1024     /* slots of ccp_async_buffer */
#define CCP_ASYNC_VQS 240              /* virtual queues */
#define CCP_ASYNC_CHUNKS 16            /* DMA chunks per virtual queue */

/* Status values of ccp_dequeue_async_ctx_arr_by_pos. */
#define CCP_DEQ_DONE (-200)       /* contexts returned (or max < 1) */
#define CCP_DEQ_EMPTY (-201)      /* prepared ring empty */
#define CCP_DEQ_NOT_DONE (-202)   /* oldest context not finished */
#define CCP_DEQ_PARTIAL (-203)    /* stopped on an unfinished one after >= 1 */
#define CCP_DEQ_CORRUPT (-204)    /* read or write index above 0x3FFF */

/* ccp_async_algo: values of ccp_async_ctx.algo. */
typedef enum ccp_async_algo {
  CCP_ASYNC_SM2_ENC = 1,
  CCP_ASYNC_SM2_DEC = 2,
  CCP_ASYNC_SM2_SIGN = 3,
  CCP_ASYNC_SM2_VERIFY = 4,
  CCP_ASYNC_SM2_RAND = 5,
  CCP_ASYNC_SM2_KG = 6,
  CCP_ASYNC_SM2_LP = 7,
  CCP_ASYNC_SM3_UPDATE = 8,
  CCP_ASYNC_SM3_FINAL = 9,
  CCP_ASYNC_SM4 = 10,
} ccp_async_algo;

/* Values of ccp_async_ctx.dispatched. */
#define CCP_ACTX_QUEUED 0  /* not yet taken */
#define CCP_ACTX_DEVICE 1  /* taken for / submitted to the co-processor */
#define CCP_ACTX_SW 2      /* taken for software processing */

/* ccp_async_ctx: one asynchronous operation (process memory). */
typedef struct ccp_async_ctx {
  int32_t index;             /* 0..16383 in its pool; fixed at creation */
  int32_t vq;                /* vq of the last submission; -1 after a clear */
  uint32_t pos;              /* ring position of its last descriptor; ~0 after a clear */
  uint32_t pad0;
  void *algo_ctx;            /* its own 144-byte algorithm record (fixed) */
  int32_t qlx_async_ctx_idx; /* the caller's async-context index; -1 after a clear */
  int32_t dma_off;           /* byte offset in the vq's DMA area; -1 after a clear */
  uint32_t dma_bytes;        /* DMA bytes its next submission needs */
  int32_t algo;              /* ccp_async_algo; 0 fresh, -1 after a clear */
  int32_t desc_count;        /* ring entries its next submission writes */
  int32_t dispatched;        /* CCP_ACTX_QUEUED / _DEVICE / _SW */
  int32_t ring_wrapped;      /* 1: its descriptors ended at the ring's end */
  /* 0, or the negative result of a submit routine that failed for it
   * (-ETIMEDOUT: not written after a stalled drain; -EMSGSIZE: its DMA
   * bytes reach the chunk size or its descriptors the largest ring room,
   * so it could never be scheduled). Such a context still travels with its
   * batch: prepared ring, chunk reference,
   * pos of the last descriptor written before it, so it comes back from the
   * dequeue in order and its finish routine reports the failure. Cleared
   * with the context. */
  int32_t failed;
} ccp_async_ctx;

/* The length fields of the drivers' algorithm records that the scheduler
 * samples (the records themselves belong to the drivers):
 *   SM3 (algo 8, 9): u64 input length at byte 24 of the record
 *     (u32 state word, caller context, input pointer, input length, ...).
 *   SM4 (algo 10): size_t request length inl at byte 40 of the record
 *     (int32 state, caller context, out, iv, in, inl, ...). */
#define CCP_ASYNC_SM3_LEN_OFF 24
#define CCP_ASYNC_SM4_LEN_OFF 40
/* Bytes of the record zeroed on release, per algo (0 for an invalid one). */
#define CCP_ASYNC_SM2_ENC_REC 144
#define CCP_ASYNC_SM_REC 48
#define CCP_ASYNC_SM4_REC 72

/* ccp_async_sample_len: the sampled data length of an SM3 or SM4 context
 * (the field above, saturated to INT32_MAX), -1 for other algorithms or a
 * context without record. */
static inline int32_t ccp_async_sample_len(const ccp_async_ctx *c) {
  uint64_t v;
  const uint8_t *r;
  if (c == NULL || c->algo_ctx == NULL) return -1;
  r = (const uint8_t *)c->algo_ctx;
  if (c->algo == CCP_ASYNC_SM3_UPDATE || c->algo == CCP_ASYNC_SM3_FINAL)
    __builtin_memcpy(&v, r + CCP_ASYNC_SM3_LEN_OFF, sizeof(v));
  else if (c->algo == CCP_ASYNC_SM4)
    __builtin_memcpy(&v, r + CCP_ASYNC_SM4_LEN_OFF, sizeof(v));
  else
    return -1;
  return v > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)v;
}

/* ccp_actx_ring: the preparing ring and the software-fallback ring. Empty
 * when rd == wr, full when ((wr + 1) & 0x3FFF) == rd; count (wr - rd) &
 * 0x3FFF. wr and rd are read and written with __atomic operations (relaxed
 * under the lock; acquire/release where a side runs without it). */
typedef struct ccp_actx_ring {
  uint32_t wr;              /* next free item */
  uint32_t rd;              /* oldest item */
  ccp_async_ctx **items;    /* CCP_ACTX_RING_SIZE pointers */
  pthread_spinlock_t lock;  /* process-private */
} ccp_actx_ring;

/* ccp_prepared_pool: per-vq prepared rings (indexes wrap at 16384). */
typedef struct ccp_prepared_pool {
  uint32_t wr[CCP_ASYNC_VQS];
  uint32_t rd[CCP_ASYNC_VQS];
  ccp_async_ctx **ring[CCP_ASYNC_VQS]; /* each CCP_ACTX_RING_SIZE pointers */
} ccp_prepared_pool;

/* ccp_thread_async_buffer_t: one thread's buffer. */
typedef struct ccp_thread_async_buffer_t {
  ccp_async_ctx *raw_actx_pool;   /* 16384 contexts, context i is entry i */
  uint8_t *algo_ctx_buf;          /* 16384 x 144 bytes of records */
  ccp_actx_ring *preparing_pool;  /* lock: ccp_vq_preparing_actx_lock */
  ccp_prepared_pool *prepared_pool;
  ccp_actx_ring *sw_pool;         /* lock: sw_actx_lock */
  int32_t *vq_dma_chunk_refs[CCP_ASYNC_VQS]; /* 16 counts each */
  uint64_t active_vq[4];          /* caller's bookkeeping; unused inside */
  uint64_t alloc_bitmap[CCP_ACTX_POOL_SIZE / 64];
} ccp_thread_async_buffer_t;

/* ---- process-wide and thread-local state (context pool) ---- */
QLX_EXPORT extern ccp_thread_async_buffer_t *ccp_async_buffer[CCP_ASYNC_MAX_THREADS];
extern sem_t ccp_actx_sem[CCP_ASYNC_MAX_THREADS];       /* not process-shared */
extern int32_t ccp_actx_waiting[CCP_ASYNC_MAX_THREADS]; /* __atomic access */
extern __thread ccp_thread_async_buffer_t *ccp_thread_async_buffer;
extern __thread int32_t thread_idx;     /* slot, -1 none */
extern __thread int32_t qlx_lb_status;  /* copy of the thread's lb switch */

/* ---- context pool ---- */
/* Creation: 0, or -1 (nothing stays registered; the thread has no buffer).
 * A second call creates a second buffer in another slot. */
QLX_EXPORT int ccp_async_ctx_pool_init(void);
QLX_EXPORT int per_thread_ccp_actx_pool_init(void);
/* Frees the buffer of |slot| (any thread); the owner's thread-locals are
 * not touched. Contexts still in flight are the caller's to drain first;
 * chunks they still reference are handled by ccp_async_drop_chunk_refs. */
QLX_EXPORT void ccp_thread_actx_pool_destructor(int slot);
/* Runs the destructor for every occupied slot; 0. */
QLX_EXPORT int ccp_async_ctx_pool_release(void);
QLX_EXPORT int is_async_buffer_init(void);
QLX_EXPORT void ccp_set_thread_async_buffer(ccp_thread_async_buffer_t *buf);
QLX_EXPORT ccp_thread_async_buffer_t *ccp_get_thread_async_buffer(void);
QLX_EXPORT void ccp_set_thread_idx(int idx);
QLX_EXPORT int ccp_get_thread_idx(void);
/* Lowest free context, or NULL (pool exhausted or no buffer). */
QLX_EXPORT ccp_async_ctx *ccp_alloc_async_ctx(void);
QLX_EXPORT ccp_async_ctx *ccp_get_async_ctx_by_idx(int idx);
/* Clears and frees |ctx|. -1 for NULL, no buffer, or a context that is not
 * an entry of the calling thread's current buffer's pool (logged). */
QLX_EXPORT int ccp_release_async_ctx(ccp_async_ctx *ctx);
/* Resets the fields and zeroes the algorithm record by algo; 0, -22 NULL. */
QLX_EXPORT int ccp_clear_ccp_async_ctx(ccp_async_ctx *ctx);
QLX_EXPORT int ccp_set_active_vq(unsigned vq);   /* 0; 1 bad vq / no buffer */
QLX_EXPORT int ccp_clear_active_vq(unsigned vq);
QLX_EXPORT int ccp_set_polling_mode(unsigned mode); /* 0; 1 bad value */
QLX_EXPORT int ccp_get_polling_mode(void);

/* Ring helpers (the buffer's rings; |lock| 1 takes the ring's spin lock).
 * ccp_actx_ring_count: items on the ring. ccp_actx_ring_push_front: puts
 * |n| contexts back in front of rd in their order (they become the oldest),
 * 0, or -1 when the ring has no room for all (nothing moved). */
uint32_t ccp_actx_ring_count(const ccp_actx_ring *r);
int ccp_actx_ring_push_front(ccp_actx_ring *r, ccp_async_ctx *const *ctxs, int n, int lock);
void ccp_actx_ring_lock(ccp_actx_ring *r);
void ccp_actx_ring_unlock(ccp_actx_ring *r);

/* ---- scheduler ---- */
/* Driver submit routines by algo (the drivers' own, weak until linked).
 * (context, byte offset in the vq's DMA area) -> 0, or negative when the
 * context's descriptors could not be written. */
typedef int (*ccp_async_submit_fn)(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm2_enc_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm2_dec_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm2_sign_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm2_verify_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm2_rand_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm2_kg_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm2_lp_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm3_update_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm3_final_cmd(ccp_async_ctx *ctx, int dma_off);
QLX_CCP_WEAK int ccp_submit_sm4_cmd(ccp_async_ctx *ctx, int dma_off);
/* Replacement routines by algo (index 1..10), consulted by ccp_submit_cmd
 * before the drivers' routines; NULL entries fall through. Tests set them
 * before any scheduling; read with relaxed atomics. */
extern ccp_async_submit_fn ccp_async_submit_override[11];

QLX_EXPORT int ccp_enqueue_preparing_async_ctx(ccp_async_ctx *ctx);
/* Takes |ctx| back off the calling thread's preparing ring before any
 * scheduler call took it (the contexts queued after it keep their order):
 * 0, or -1 when it is not waiting there (taken already, or never queued).
 * A context withdrawn is the caller's again: nothing else refers to it. */
QLX_EXPORT int ccp_withdraw_preparing_async_ctx(ccp_async_ctx *ctx);
QLX_EXPORT int ccp_preparing_count(void);
QLX_EXPORT void ccp_wait_preparing(void);
QLX_EXPORT int ccp_dequeue_preparing_async_ctx(ccp_async_ctx **out, int byte_limit, int *bytes,
                                               int *entries, int entry_limit);
QLX_EXPORT int ccp_enqueue_prepared_async_ctx(void (*callback)(unsigned vq));
QLX_EXPORT int ccp_submit_cmd(int idx, int dma_off);
QLX_EXPORT int ccp_get_valid_async_vq_after(int vq);

/* ---- completion and software fallback ---- */
/* 1 when the descriptor at |pos| is outside the in-flight window
 * [head, tail) taken circularly (head == tail: 1). */
QLX_EXPORT int task_finish(uint32_t pos, uint32_t head, uint32_t tail);
/* Takes finished contexts of |vq|'s prepared ring in order into |out|
 * (at most |max|); count, status CCP_DEQ_*; -1 bad vq / no buffer / no
 * queue / NULL out or status.
 * |head| and |tail| must be read (ccp_get_vq_head/_tail) after every
 * context they judge was scheduled: a position outside [head, tail) reads
 * as finished, so a batch scheduled after the tail was read would come back
 * too early. Poll a buffer's prepared rings from the thread that schedules
 * on it, or read the registers only after that thread's scheduler call
 * returned. */
QLX_EXPORT int ccp_dequeue_async_ctx_arr_by_pos(unsigned vq, ccp_async_ctx **out, int max,
                                                uint32_t head, uint32_t tail, int *status);
QLX_EXPORT int ccp_prepared_queue_empty(int vq);
/* Gives back one reference of the chunk holding byte |off| of |vq|'s DMA
 * area; the last one frees the chunk and its published position. 0 / -1. */
QLX_EXPORT int ccp_vq_mem_release(int vq, unsigned off);
QLX_EXPORT int qlx_async_sw_queue_count(void);
QLX_EXPORT int qlx_dequeue_actx_for_sw(ccp_async_ctx **out, int max);
/* Internal steps of the software fallback. */
int qlx_dequeue_preparing_async_ctx_for_sw(ccp_async_ctx **out, int max);
int qlx_enqueue_sw_async_ctx(ccp_async_ctx *ctx);
/* The asynchronous-busy word of |q| in its device's shared page, NULL when
 * the page is not mapped. Written by the holder of the queue (1 after a
 * batch) and by the dequeue (0 when it sees the queue idle). */
int32_t *ccp_queue_async_busy_word(const ccp_cmd_queue *q);
/* ccp_async_drop_chunk_refs: for a buffer being destroyed, the chunks its
 * uncollected contexts still reference: on a queue that is idle (head ==
 * tail) the chunk is given back (logged); otherwise it stays taken
 * (logged), since the device may still use it. Returns the chunks kept. */
int ccp_async_drop_chunk_refs(ccp_thread_async_buffer_t *b);

#ifdef __cplusplus
}
static_assert(offsetof(ccp_async_ctx, pos) == 8, "context layout");
static_assert(offsetof(ccp_async_ctx, algo_ctx) == 16, "context layout");
static_assert(offsetof(ccp_async_ctx, qlx_async_ctx_idx) == 24, "context layout");
static_assert(offsetof(ccp_async_ctx, dma_bytes) == 32, "context layout");
static_assert(offsetof(ccp_async_ctx, ring_wrapped) == 48, "context layout");
static_assert(sizeof(ccp_async_ctx) == 56, "context layout");
static_assert(CCP_ASYNC_VQS == CCP_MAX_VQ, "vq count");
static_assert(CCP_ASYNC_SM3_LEN_OFF + 8 <= CCP_ASYNC_SM_REC, "sm3 length field");
static_assert(CCP_ASYNC_SM4_LEN_OFF + 8 <= CCP_ASYNC_SM4_REC, "sm4 length field");
#endif

#endif
