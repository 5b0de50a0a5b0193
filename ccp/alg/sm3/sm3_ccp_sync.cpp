// sm3_ccp_sync.cpp - init, update and final of the co-processor SM3 driver
// (contract in sm3_ccp.h): the gather buffer, and the synchronous device
// runs that load the chaining value into the queue's hash LSB slot, hash,
// and save it back.
#include <cstring>

#include "ccp/alg/sm3/sm3_ccp_internal.h"
#include "ccp/alg/sm3/sm3_ccp_run.h"
#include "foundation/mig_state.h"
#include "foundation/obj_pool.h"
#include "qlx_ccp.h"
#include "qlx_sm3.h"

using namespace qlx::ccp::sm3;

namespace {

constexpr char kInit[] = "qlx_ccp_sm3_digest_init";
constexpr char kUpdate[] = "qlx_ccp_sm3_digest_update";
constexpr char kFinal[] = "qlx_ccp_sm3_digest_final";

bool LibraryReady() {
  if (qlx_migrate_in_progress() != 0) return true;
  return (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) == 2;
}

int Init(QLX_SM3_DIGEST_CTX *ctx) {
  if (!LibraryReady()) return -1;
  if (ctx == nullptr) return kEinval;
  if (ctx->sw_ctx == nullptr) ctx->accel_meth = QLX_ACCEL_NONE;
  auto *c = static_cast<__sm3_ccp_digest_ctx *>(ctx->ccp_ctx);
  if (c == nullptr) {
    c = static_cast<__sm3_ccp_digest_ctx *>(mem_pool_alloc(sizeof(__sm3_ccp_digest_ctx)));
    if (c == nullptr) return kEnomem;
    c->actx = nullptr;
    c->buffer = static_cast<uint8_t *>(mem_pool_alloc(QLX_SM3_CCP_BUFFER_SIZE));
    if (c->buffer == nullptr) {
      mem_pool_free(c);
      return kEnomem;
    }
    ctx->ccp_ctx = c;
  }
  c->magic = QLX_SM3_CCP_MAGIC;
  c->total_bits = 0;
  c->buffered = 0;
  c->first_block = 1;
  // A method the asynchronous context remembers from an earlier stream
  // (possibly a software steal) must not refuse this one's requests.
  if (c->actx != nullptr && ctx->task_pause == 0) c->actx->dispatched = CCP_ACTX_QUEUED;
  ctx->async = 0;
  ctx->vq_idx = -1;
  return 0;
}

// Steps shared by update and final: implicit init, tag, state hand-over.
// 0, or the result to return.
int Enter(QLX_SM3_DIGEST_CTX *ctx, const char *func, __sm3_ccp_digest_ctx **out) {
  if (ctx->ccp_ctx == nullptr) {
    const int rc = Init(ctx);
    if (rc != 0) {
      SM3_LOG(func, "Init sm3 failed\n");
      return rc;
    }
  }
  __sm3_ccp_digest_ctx *c = Driver(ctx);
  if (c == nullptr || c->buffer == nullptr) return kEinval;
  const int rc = TakeOverFromSoftware(ctx, func);
  if (rc != 0) return rc;
  *out = c;
  return 0;
}

// The device part of update: T = buffered + count bytes, of which the
// whole blocks A are hashed and the tail R is kept.
int UpdateRun(QLX_SM3_DIGEST_CTX *ctx, __sm3_ccp_digest_ctx *c, const uint8_t *data,
              size_t count) {
  const uint64_t b = c->buffered, t = b + count, rest = t % kBlock, a = t - rest;
  Run r;
  int rc = Choose(&r, t, kUpdate);
  if (rc != 0) return rc;
  ctx->accel_meth = QLX_ACCEL_CCP;
  ctx->task_pause = 0;
  const uint64_t k = r.Capacity();
  if (k == 0 || (a > k && (r.slot_mode || k < b))) {
    Release(&r);
    return kEnomem;
  }
  const uint64_t first = a < k ? a : k;
  DmaCopy(r.base, c->buffer, b);
  DmaCopy(r.base + b, data, first - b);
  // The queue before the stream's state changes: without one it stays.
  if ((rc = TakeQueue(&r)) != 0) {
    Release(&r);
    return rc;
  }
  if (rest != 0) std::memcpy(c->buffer, data + count - rest, rest);
  c->total_bits += 8 * a;
  c->buffered = static_cast<uint32_t>(rest);
  DmaCopy(r.StateArea(), c->state, kStateBytes);
  WriteLoad(r.q, r.StateArea(), &r.wrapped);
  WriteSm3(r.q, r.base, static_cast<uint32_t>(first), c->first_block, 0, 0, &r.wrapped);
  // Input beyond the region: chunk by chunk through the same data area,
  // the chaining value staying in the LSB between them.
  for (uint64_t done = first - b; rc == 0 && done < a - b;) {
    rc = Chunk(&r);
    if (rc != 0) break;
    const uint64_t n = a - b - done < k ? a - b - done : k;
    DmaCopy(r.base, data + done, n);
    WriteSm3(r.q, r.base, static_cast<uint32_t>(n), 0, 0, 0, &r.wrapped);
    done += n;
  }
  if (rc == 0) {
    WriteSave(r.q, r.StateArea(), 0, &r.wrapped);
    rc = Finish(&r);
  }
  if (rc == 0) {
    DmaCopy(c->state, r.StateArea(), kStateBytes);
    c->first_block = 0;
  }
  Release(&r);
  return rc;
}

int FinalRun(QLX_SM3_DIGEST_CTX *ctx, __sm3_ccp_digest_ctx *c, uint8_t *md) {
  // The run stages the buffered bytes, or the 64-byte padding block.
  const uint64_t len = c->buffered != 0 ? c->buffered : kBlock;
  Run r;
  int rc = Choose(&r, len, kFinal);
  if (rc != 0) return rc;
  ctx->accel_meth = QLX_ACCEL_CCP;
  ctx->task_pause = 0;
  if (r.size < kTrailer || len > r.size - kTrailer) {
    Release(&r);
    return kEnomem;
  }
  if ((rc = TakeQueue(&r)) != 0) {
    Release(&r);
    return rc;
  }
  if (c->buffered != 0) DmaCopy(r.base, c->buffer, c->buffered);
  else PaddingBlock(r.base, c->total_bits);
  if (c->total_bits != 0) {
    DmaCopy(r.StateArea(), c->state, kStateBytes);
    WriteLoad(r.q, r.StateArea(), &r.wrapped);
  }
  c->total_bits += 8 * len;
  if (c->buffered != 0)
    WriteSm3(r.q, r.base, static_cast<uint32_t>(len), c->first_block, 1, c->total_bits, &r.wrapped);
  else
    WriteSm3(r.q, r.base, kBlock, c->first_block, 0, 0, &r.wrapped);
  WriteSave(r.q, r.StateArea(), 0, &r.wrapped);
  rc = Finish(&r);
  if (rc == 0) {
    DmaCopy(md, r.StateArea(), kStateBytes);
    c->total_bits = 0;
    c->buffered = 0;
    c->first_block = 1;
  }
  Release(&r);
  return rc;
}

// |*report| goes false when the caller's hook refused the device run.
int Update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t count, bool *report) {
  __sm3_ccp_digest_ctx *c = nullptr;
  int rc = Enter(ctx, kUpdate, &c);
  if (rc != 0) return rc;
  if (c->buffered + static_cast<uint64_t>(count) <= QLX_SM3_CCP_BUFFER_SIZE) {
    DmaCopy(c->buffer + c->buffered, data, count);
    c->buffered += static_cast<uint32_t>(count);
    ctx->accel_meth = QLX_ACCEL_CCP;
    return 0;
  }
  if (ctx->async_init != nullptr && ctx->async_init(ctx, 2) == 0) {
    *report = false;
    return kEinval;
  }
  // The engine carries a 48-bit message bit length: refuse a stream that
  // would pass it before anything moves.
  constexpr uint64_t kMaxBytes = (uint64_t{1} << 45) - 1;
  const uint64_t used = c->total_bits / 8 + c->buffered;
  if (used > kMaxBytes || count > kMaxBytes - used) return kEinval;
  if (ctx->async != 0) return PrepareUpdate(ctx, c, static_cast<const uint8_t *>(data), count);
  return UpdateRun(ctx, c, static_cast<const uint8_t *>(data), count);
}

}  // namespace

extern "C" int qlx_ccp_sm3_digest_init(QLX_SM3_DIGEST_CTX *ctx) { return Report(kInit, Init(ctx)); }

extern "C" int qlx_ccp_sm3_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t count) {
  if (MonitorOn()) (void)qlm_add_hash_status_info(QLM_CLASS_SM3, count);
  if (ctx != nullptr && count == 0) return 0;  // nothing to add: the stream stays as it is
  if (ctx == nullptr || data == nullptr) {
    SM3_LOG(kUpdate, "Invalid argument: sm3_ctx %p, data %p, count %zd\n", static_cast<void *>(ctx),
            data, static_cast<ssize_t>(count));
    return Report(kUpdate, kEinval);
  }
  bool report = true;
  const int rc = Update(ctx, data, count, &report);
  return report ? Report(kUpdate, rc) : rc;
}

extern "C" int qlx_ccp_sm3_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md) {
  if (ctx == nullptr || md == nullptr) {
    SM3_LOG(kFinal, "Invalid argument: sm3_ctx %p md %p\n", static_cast<void *>(ctx),
            static_cast<void *>(md));
    return Report(kFinal, kEinval);
  }
  __sm3_ccp_digest_ctx *c = nullptr;
  int rc = Enter(ctx, kFinal, &c);
  if (rc == 0) rc = ctx->async != 0 ? PrepareFinal(ctx, c, md) : FinalRun(ctx, c, md);
  return Report(kFinal, rc);
}
