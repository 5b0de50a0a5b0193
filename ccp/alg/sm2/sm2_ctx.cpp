// sm2_ctx.cpp - the SM2 driver context (init, cleanup) and the
// asynchronous protocol's shared steps: entry, submit and finish helpers.
#include <sched.h>
#include <string.h>

#include "ccp/alg/sm2/sm2_internal.h"
#include "ccp/ccp_affinity.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/obj_pool.h"
#include "foundation/shared_cfg.h"
#include "qlx_ccp.h"

namespace qlx::ccp::sm2 {

// The magic is read through ccp_ctx, so that pointer must be NULL or point to a live driver
// context.
bool CtxOk(const QLX_SM2_AKCIPHER_CTX *ctx) {
  if (ctx == nullptr || ctx->ccp_ctx == nullptr) return false;
  return static_cast<const __sm2_ccp_pkey_ctx *>(ctx->ccp_ctx)->magic == QLX_SM2_CCP_MAGIC;
}

// A missing callback counts as success; a callback reports failure by returning 0.
bool AsyncInitOk(QLX_SM2_AKCIPHER_CTX *ctx) {
  return ctx->async_init == nullptr || ctx->async_init(ctx, 1) != 0;
}

// The async context is allocated on first use and kept in the driver context for later requests
// until cleanup. counted ends true on every path except one: an encryption for which no async
// context could be allocated.
int Enqueue(QLX_SM2_AKCIPHER_CTX *ctx, int algo, uint64_t bytes, const void *rec, size_t rec_len,
            int dispatched, bool *counted) {
  *counted = true;
  // A request no vq chunk can hold would never leave the preparing ring.
  if (bytes >= __atomic_load_n(&vq_dma_mem_min_slot_size, __ATOMIC_RELAXED)) {
    SM2_LOG(QLX_LOG_ERR, "async request of %lu bytes does not fit a vq DMA slot\n",
            static_cast<unsigned long>(bytes));
    return -11;
  }
  auto *dc = static_cast<__sm2_ccp_pkey_ctx *>(ctx->ccp_ctx);
  ccp_async_ctx *actx = dc->actx;
  if (actx == nullptr) {
    actx = ccp_alloc_async_ctx();
    if (actx == nullptr) {
      *counted = algo != CCP_ASYNC_SM2_ENC;
      return -5;
    }
    dc->actx = actx;
  }
  actx->qlx_async_ctx_idx = ctx->qlx_async_ctx_idx;
  // The record is copied, so the caller's may live on its stack, but the buffers it points to must
  // last until the finish call.
  memcpy(actx->algo_ctx, rec, rec_len);
  actx->algo = algo;
  actx->desc_count = 1;
  actx->dma_bytes = static_cast<uint32_t>(bytes);
  actx->dispatched = dispatched;
  ctx->ccp_async_ctx_idx = actx->index;
  // Both fields are set before the enqueue. Once the request is on the ring, SubmitDone may set
  // accel_meth to 1 and the finish routine may clear task_pause, and a later write here would undo
  // that.
  ctx->accel_meth = 0;
  ctx->task_pause = 1;
  if (ccp_enqueue_preparing_async_ctx(actx) != 0) {
    SM2_LOG(QLX_LOG_ERR, "enqueue preparing failed\n");
    // Nothing is outstanding after a failed enqueue; a task_pause left at 1 would make cleanup
    // refuse with -16.
    ctx->task_pause = 0;
    return -22;
  }
  return 0;
}

ccp_async_ctx *FinishCtx(int idx) {
  ccp_async_ctx *actx = ccp_get_async_ctx_by_idx(idx);
  if (actx == nullptr) SM2_LOG(QLX_LOG_ERR, "ccp_actx is null\n");
  return actx;
}

// On NULL, rc holds the error and neither the chunk nor task_pause has been touched. On success
// the queue is set and rc is 0.
ccp_async_ctx *EncDecFinished(int idx, ccp_cmd_queue **q, int *rc) {
  *rc = -22;
  ccp_async_ctx *a = FinishCtx(idx);
  if (a == nullptr) return nullptr;
  // dma_off must be tested here because ChunkArea casts it to unsigned: -1 would become an offset
  // of 4294967295.
  if (a->dma_off < 0 || a->qlx_async_ctx_idx < 0 || a->pos == 0xFFFFFFFFu || a->algo < 1) {
    SM2_LOG(QLX_LOG_ERR, "Invalid ccp_actx: %d %d %d %d\n", a->dma_off, a->qlx_async_ctx_idx,
            static_cast<int>(a->pos), a->algo);
    return nullptr;
  }
  *q = ccp_get_vq_by_idx(a->vq);
  if (*q == nullptr) {
    *rc = -5;
    return nullptr;
  }
  *rc = 0;
  return a;
}

// Chunks lie in the upper half of the queue's user area: with a half size of 0x10000, offset 0x400
// is usr_va + 0x10400.
uint8_t *ChunkArea(const ccp_cmd_queue *q, int dma_off) {
  return reinterpret_cast<uint8_t *>(q->usr_va + q->usr_half_size) + static_cast<uint32_t>(dma_off);
}

// dma_off is not reset, so a caller must release a chunk only once and wipe its secrets
// beforehand.
int ReleaseChunk(ccp_async_ctx *actx) {
  if (ccp_vq_mem_release(actx->vq, static_cast<unsigned>(actx->dma_off)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "ccp release user_mem error, mem_off %u\n",
            static_cast<unsigned>(actx->dma_off));
    return -22;
  }
  return 0;
}

uint8_t *SubmitArea(ccp_async_ctx *actx, int dma_off, QLX_SM2_AKCIPHER_CTX *ctx, ccp_cmd_queue **q) {
  *q = ccp_get_vq_by_idx(actx->vq);
  if (*q == nullptr || ctx == nullptr || dma_off < 0) return nullptr;
  if (ctx->async == 2) Notify(*q);
  actx->desc_count = 1;
  actx->dma_off = dma_off;
  return ChunkArea(*q, dma_off);
}

// Call it after the command is written, since ring_idx is read here to note a wrap.
void SubmitDone(ccp_async_ctx *actx, ccp_cmd_queue *q, QLX_SM2_AKCIPHER_CTX *ctx, uint32_t pos,
                int dma_off) {
  if (q->ring_idx == 0) actx->ring_wrapped = 1;
  actx->pos = pos;
  actx->dma_off = dma_off;
  actx->dispatched = CCP_ACTX_DEVICE;
  ctx->accel_meth = 1;
}

}  // namespace qlx::ccp::sm2

using namespace qlx::ccp::sm2;

extern "C" int qlx_ccp_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx) {
  static const char kName[] = "qlx_ccp_sm2_akcipher_init";
  int rc = 0;
  // The state is not looked at while a migration is in progress; otherwise its low byte must be 2.
  if (qlx_migrate_in_progress() == 0 && (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) != 2) {
    rc = -1;
  } else if (ctx == nullptr) {
    rc = -22;
  } else {
    auto *dc = static_cast<__sm2_ccp_pkey_ctx *>(ctx->ccp_ctx);
    // An existing driver context is reused along with its async context, so ccp_ctx must be NULL
    // before the first init.
    if (dc == nullptr) {
      dc = static_cast<__sm2_ccp_pkey_ctx *>(mem_pool_alloc(sizeof(__sm2_ccp_pkey_ctx)));
      if (dc == nullptr) rc = -12;
      else {
        // Enqueue takes any non-NULL actx as usable, so a fresh block must start with NULL.
        dc->actx = nullptr;
        ctx->ccp_ctx = dc;
      }
    }
    if (rc == 0) {
      dc->magic = QLX_SM2_CCP_MAGIC;
      ctx->async = 0;
      ctx->vq_idx = -1;
      if (qlx_cpu_affinity_is_enabled() != 0 && qlx_get_affinity_flag() == 0 &&
          qlx_get_prefer_cpu_idx() != sched_getcpu())
        (void)qlx_bind_cpu();
    }
  }
  Fail(kName, rc);
  return rc;
}

extern "C" int qlx_ccp_sm2_akcipher_cleanup(QLX_SM2_AKCIPHER_CTX *ctx) {
  static const char kName[] = "qlx_ccp_sm2_akcipher_cleanup";
  int rc = 0;
  // A second cleanup ends here with -22, because the first one set ccp_ctx to NULL.
  if (!CtxOk(ctx)) {
    rc = -22;
  } else if (ctx->task_pause != 0) {
    // The request still owns its context and chunk: freeing them now would
    // hand the device's memory and the finish routine's record to others.
    SM2_LOG(QLX_LOG_ERR, "cleanup while an async request is outstanding\n");
    rc = -16;
  } else {
    auto *dc = static_cast<__sm2_ccp_pkey_ctx *>(ctx->ccp_ctx);
    if (dc->actx != nullptr) {
      // An encryption record can hold k and C1, so it is wiped before the context goes back for
      // reuse.
      Wipe(dc->actx->algo_ctx, sizeof(sm2enc_async_ctx));
      (void)ccp_release_async_ctx(dc->actx);
      dc->actx = nullptr;
    }
    // Cleared before the free, so a recycled block does not carry a valid magic.
    dc->magic = 0;
    mem_pool_free(dc);
    ctx->ccp_ctx = nullptr;
    if (qlx_cpu_affinity_is_enabled() != 0 && qlx_get_affinity_flag() != 0) {
      (void)qlx_unset_cpu_affinity();
      qlx_set_affinity_flag(0);
    }
  }
  Fail(kName, rc);
  return rc;
}
