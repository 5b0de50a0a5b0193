// sm3_ccp_async.cpp - the SM3 driver's asynchronous path (contract in
// sm3_ccp.h): the enqueue half of update and final, the submit routines the
// scheduler calls while it holds the queue, and the finish routines.
//
// A request occupies its data area plus 64 bytes (state area, unused 32)
// at its DMA offset in the vq's DMA area. Its DMA bytes stay below the
// smallest vq slot (the scheduler takes nothing larger), so an update's
// data area is at most AsyncCap() bytes; an update with more whole blocks
// runs as a chain of pieces of at most that size, each loading and saving
// the chaining value, the finish of one queueing the next.
#include "ccp/alg/sm3/sm3_ccp_internal.h"
#include "ccp/ccp_notify.h"
#include "ccp/ccp_queue_pool.h"
#include "qlx_sm3.h"

namespace qlx::ccp::sm3 {
namespace {

constexpr char kUpdate[] = "qlx_ccp_sm3_digest_update";
constexpr char kFinal[] = "qlx_ccp_sm3_digest_final";
constexpr char kUpdateFinish[] = "qlx_ccp_sm3_digest_update_finish";
constexpr char kFinalFinish[] = "qlx_ccp_sm3_digest_final_finish";
constexpr char kSubmitUpdate[] = "ccp_submit_sm3_update_cmd";
constexpr char kSubmitFinal[] = "ccp_submit_sm3_final_cmd";

// The method check of the enqueue half, then the preparing ring.
int Enqueue(QLX_SM3_DIGEST_CTX *ctx, ccp_async_ctx *a, const char *func) {
  if (a->dispatched == 0) {
    a->dispatched = ctx->accel_meth;
  } else if (ctx->accel_meth == 0) {
    ctx->accel_meth = a->dispatched;
  } else if (ctx->accel_meth != a->dispatched) {
    SM3_LOG(func, "sm3_ctx meth is %d while actx meth is %d\n", ctx->accel_meth, a->dispatched);
    return kEinval;
  }
  ctx->ccp_async_ctx_idx = a->index;
  ctx->task_pause = 1;
  if (ccp_enqueue_preparing_async_ctx(a) != 0) {
    SM3_LOG(func, "enqueue preparing failed\n");
    ctx->task_pause = 0;
    return kEinval;
  }
  return 0;
}

// Sizes an update request of |b| buffered and |n| input bytes: its data
// area, DMA bytes and commands. false when the DMA slots are too small.
bool SizeUpdate(ccp_async_ctx *a, uint64_t b, uint64_t n, bool load) {
  const uint64_t cap = AsyncCap(), whole = (b + n) & ~uint64_t{kBlock - 1};
  if (cap == 0 || cap < b) return false;
  const uint64_t p = whole < cap ? whole : cap;
  Record(a)->data_len = static_cast<int32_t>(p);
  a->dma_bytes = static_cast<uint32_t>(p + kTrailer);
  a->desc_count = load ? 3 : 2;
  a->algo = CCP_ASYNC_SM3_UPDATE;
  return true;
}

ccp_async_ctx *TakeActx(__sm3_ccp_digest_ctx *c) {
  if (c->actx == nullptr) c->actx = ccp_alloc_async_ctx();
  return c->actx;
}

// Common start of both submits: the queue, the request's bytes and the
// state hand-over. 0, or the failing step's result (nothing written).
int SubmitStart(ccp_async_ctx *a, int off, const char *func, ccp_cmd_queue **q, uint8_t **base) {
  *q = ccp_get_vq_by_idx(a->vq);
  QLX_SM3_DIGEST_CTX *ctx = Record(a)->ctx;
  if (*q == nullptr || ctx == nullptr || off < 0 || Driver(ctx) == nullptr) return kEinval;
  a->dma_off = off;
  *base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>((*q)->usr_va + (*q)->usr_half_size)) + off;
  return TakeOverFromSoftware(ctx, func);
}

// The notification (async 2) and the state load, before the hash command.
void SubmitLoad(ccp_async_ctx *a, ccp_cmd_queue *q, uint8_t *base, bool *wrapped) {
  sm3_async_ctx *rec = Record(a);
  __sm3_ccp_digest_ctx *c = Driver(rec->ctx);
  if (rec->ctx->async == 2) ccp_queue_intr_notify(q);
  if (c->total_bits != 0) {
    uint8_t *state = base + rec->data_len;
    DmaCopy(state, c->state, kStateBytes);
    WriteLoad(q, state, wrapped);
  }
}

// Common end of both submits: the state save, the request's position and
// the engine that took it.
int SubmitEnd(ccp_async_ctx *a, ccp_cmd_queue *q, uint8_t *base, bool wrapped) {
  sm3_async_ctx *rec = Record(a);
  const uint32_t interrupt = rec->ctx->async == 2 ? 1u : 0u;
  a->pos = WriteSave(q, base + rec->data_len, interrupt, &wrapped);
  if (wrapped) a->ring_wrapped = 1;
  a->dispatched = CCP_ACTX_DEVICE;
  rec->ctx->accel_meth = QLX_ACCEL_CCP;
  return 0;
}

// Finish steps 1-3: the context by index and its checks. nullptr after
// logging under |func|.
ccp_async_ctx *FinishLookup(int idx, const char *func, ccp_cmd_queue **q) {
  ccp_async_ctx *a = ccp_get_async_ctx_by_idx(idx);
  if (a == nullptr) {
    SM3_LOG(func, "ccp_actx is null\n");
    return nullptr;
  }
  if (a->dma_off < 0 || a->qlx_async_ctx_idx < 0 || a->pos == kNoPos || a->algo < 1) {
    SM3_LOG(func, "Invalid ccp_actx: %d %d %d %d\n", a->dma_off, a->qlx_async_ctx_idx,
            static_cast<int>(a->pos), a->algo);
    return nullptr;
  }
  *q = ccp_get_vq_by_idx(a->vq);
  if (*q == nullptr) {
    SM3_LOG(func, "Invalid cmd_q\n");
    return nullptr;
  }
  return a;
}

int ReleaseChunk(ccp_async_ctx *a, const ccp_cmd_queue *q, const char *func, int rc) {
  if (ccp_vq_mem_release(q->vq_idx, static_cast<unsigned>(a->dma_off)) != 0) {
    SM3_LOG(func, "ccp release user_mem error, mem_off %u\n", static_cast<unsigned>(a->dma_off));
    return kEinval;
  }
  return rc;
}

// Queues the next piece of an update chain (input and input_len already
// name the bytes left; nothing is buffered meanwhile).
int NextPiece(QLX_SM3_DIGEST_CTX *ctx, ccp_async_ctx *a) {
  sm3_async_ctx *rec = Record(a);
  rec->more = 0;
  if (!SizeUpdate(a, 0, rec->input_len, true)) return kEnomem;
  return Enqueue(ctx, a, kUpdateFinish);
}

int UpdateFinish(int idx) {
  ccp_cmd_queue *q = nullptr;
  ccp_async_ctx *a = FinishLookup(idx, kUpdateFinish, &q);
  if (a == nullptr) return kEinval;
  sm3_async_ctx *rec = Record(a);
  QLX_SM3_DIGEST_CTX *ctx = rec->ctx;
  if (ctx == nullptr) {
    SM3_LOG(kUpdateFinish, "Invalid sm3_ctx\n");
    return kEinval;
  }
  ctx->task_pause = 0;
  __sm3_ccp_digest_ctx *c = Driver(ctx);
  int rc = 0;
  if (c == nullptr) {
    SM3_LOG(kUpdateFinish, "ctx is null\n");
    rc = kEinval;
  } else if (a->failed != 0) {
    // Not run (or not all of it): the chaining value in DMA memory is not
    // this request's.
    SM3_LOG(kUpdateFinish, "sm3 update request failed: %d\n", a->failed);
    rc = kEinval;
  } else {
    DmaCopy(c->state, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(q->usr_va + q->usr_half_size)) +
                          a->dma_off + rec->data_len,
            kStateBytes);
    c->first_block = 0;
  }
  const bool more = rc == 0 && rec->more != 0;
  rc = ReleaseChunk(a, q, kUpdateFinish, rc);
  if (rc == 0 && more) rc = NextPiece(ctx, a);
  return rc;
}

int FinalFinish(int idx) {
  ccp_cmd_queue *q = nullptr;
  ccp_async_ctx *a = FinishLookup(idx, kFinalFinish, &q);
  if (a == nullptr) return kEinval;
  sm3_async_ctx *rec = Record(a);
  QLX_SM3_DIGEST_CTX *ctx = rec->ctx;
  int rc = 0;
  __sm3_ccp_digest_ctx *c = nullptr;
  if (ctx == nullptr) {
    SM3_LOG(kFinalFinish, "sm3_ctx is null\n");
    rc = kEinval;
  } else {
    ctx->task_pause = 0;
    c = Driver(ctx);
    if (rec->md == nullptr) {
      SM3_LOG(kFinalFinish, "md is null\n");
      rc = kEinval;
    } else if (c == nullptr) {
      SM3_LOG(kFinalFinish, "ctx is null\n");
      rc = kEinval;
    } else if (a->failed != 0) {
      SM3_LOG(kFinalFinish, "sm3 final request failed: %d\n", a->failed);
      rc = kEinval;
    }
  }
  if (rc == 0) {
    DmaCopy(rec->md, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(q->usr_va + q->usr_half_size)) +
                         a->dma_off + rec->data_len,
            kStateBytes);
    c->total_bits = 0;
    c->buffered = 0;
    c->first_block = 1;
    // The next message may start in either engine.
    a->dispatched = CCP_ACTX_QUEUED;
  }
  return ReleaseChunk(a, q, kFinalFinish, rc);
}

}  // namespace

int PrepareUpdate(QLX_SM3_DIGEST_CTX *ctx, __sm3_ccp_digest_ctx *c, const uint8_t *data,
                  size_t count) {
  ccp_async_ctx *a = TakeActx(c);
  if (a == nullptr) {
    SM3_LOG(kUpdate, "Alloc async ctx for sm3 failed\n");
    return kEnomem;
  }
  sm3_async_ctx *rec = Record(a);
  *rec = sm3_async_ctx{};
  rec->ctx = ctx;
  rec->input = data;
  rec->input_len = count;
  if (!SizeUpdate(a, c->buffered, count, c->total_bits != 0)) return kEnomem;
  a->qlx_async_ctx_idx = ctx->qlx_async_ctx_idx;
  return Enqueue(ctx, a, kUpdate);
}

int PrepareFinal(QLX_SM3_DIGEST_CTX *ctx, __sm3_ccp_digest_ctx *c, uint8_t *md) {
  ccp_async_ctx *a = TakeActx(c);
  if (a == nullptr) return kEnomem;
  const uint64_t min_slot = __atomic_load_n(&vq_dma_mem_min_slot_size, __ATOMIC_RELAXED);
  if (uint64_t{c->buffered} + 2 * kTrailer >= min_slot) return kEnomem;
  sm3_async_ctx *rec = Record(a);
  *rec = sm3_async_ctx{};
  rec->ctx = ctx;
  rec->md = md;
  rec->input_len = c->buffered;
  rec->data_len = static_cast<int32_t>(c->buffered + kTrailer);
  a->qlx_async_ctx_idx = ctx->qlx_async_ctx_idx;
  a->algo = CCP_ASYNC_SM3_FINAL;
  a->dma_bytes = c->buffered + 2 * kTrailer;
  a->desc_count = c->total_bits != 0 ? 3 : 2;
  return Enqueue(ctx, a, kFinal);
}

}  // namespace qlx::ccp::sm3

using namespace qlx::ccp::sm3;

extern "C" int ccp_submit_sm3_update_cmd(ccp_async_ctx *a, int off) {
  if (a == nullptr || a->algo_ctx == nullptr) return kEinval;
  ccp_cmd_queue *q = nullptr;
  uint8_t *base = nullptr;
  bool wrapped = false;
  int rc = SubmitStart(a, off, kSubmitUpdate, &q, &base);
  if (rc != 0) return rc;
  sm3_async_ctx *rec = Record(a);
  __sm3_ccp_digest_ctx *c = Driver(rec->ctx);
  const uint64_t b = c->buffered, n = rec->input_len, t = b + n, rest = t % kBlock,
                 whole = t - rest, area = static_cast<uint64_t>(rec->data_len);
  if (area < b || area % kBlock != 0 || whole == 0) return kEinval;
  SubmitLoad(a, q, base, &wrapped);
  DmaCopy(base, c->buffer, b);
  if (whole <= area) {
    DmaCopy(base + b, rec->input, whole - b);
    if (rest != 0) std::memcpy(c->buffer, rec->input + n - rest, rest);
    c->buffered = static_cast<uint32_t>(rest);
    c->total_bits += 8 * whole;
    WriteSm3(q, base, static_cast<uint32_t>(whole), c->first_block, 0, 0, &wrapped);
  } else {
    // A piece of a chain: the data area's worth now, the rest (whole
    // blocks and tail) as the next piece's input.
    const uint64_t used = area - b;
    DmaCopy(base + b, rec->input, used);
    c->buffered = 0;
    c->total_bits += 8 * area;
    rec->input += used;
    rec->input_len -= used;
    rec->more = 1;
    WriteSm3(q, base, static_cast<uint32_t>(area), c->first_block, 0, 0, &wrapped);
  }
  return SubmitEnd(a, q, base, wrapped);
}

extern "C" int ccp_submit_sm3_final_cmd(ccp_async_ctx *a, int off) {
  if (a == nullptr || a->algo_ctx == nullptr) return kEinval;
  ccp_cmd_queue *q = nullptr;
  uint8_t *base = nullptr;
  bool wrapped = false;
  int rc = SubmitStart(a, off, kSubmitFinal, &q, &base);
  if (rc != 0) return rc;
  sm3_async_ctx *rec = Record(a);
  __sm3_ccp_digest_ctx *c = Driver(rec->ctx);
  const uint32_t b = c->buffered;
  if (uint64_t{b} + kBlock > static_cast<uint64_t>(rec->data_len)) return kEinval;
  SubmitLoad(a, q, base, &wrapped);
  if (b > 0) {
    DmaCopy(base, c->buffer, b);
    c->total_bits += 8ull * b;
    WriteSm3(q, base, b, c->first_block, 1, c->total_bits, &wrapped);
  } else {
    PaddingBlock(base, c->total_bits);
    c->total_bits += 8 * kBlock;
    WriteSm3(q, base, kBlock, c->first_block, 0, 0, &wrapped);
  }
  return SubmitEnd(a, q, base, wrapped);
}

extern "C" int qlx_ccp_sm3_digest_update_finish(int idx) { return Report(kUpdateFinish, UpdateFinish(idx)); }

extern "C" int qlx_ccp_sm3_digest_final_finish(int idx) { return FinalFinish(idx); }
