// ccp_sm4_async.cpp - the asynchronous SM4 path: queueing from
// qlx_ccp_sm4_cipher_do_cipher, the scheduler's submit routine
// ccp_submit_sm4_cmd and the completion qlx_ccp_sm4_cipher_do_cipher_finish.
//
// A request whose device length reaches the piece limit is cut into
// pieces; every piece loads the IV buffer into the queue's context slot and
// reads the chaining value back, and finish copies it to the IV buffer, so
// the next piece (possibly on another vq, after other contexts used the
// slot) goes on from there.
#include "ccp/alg/sm4/internal.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_notify.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"
#include "qlx_stats.h"

namespace qlx::ccp::sm4 {
namespace {

// Added to every piece in dma_bytes to make room for the key and IV block in front of the data.
// Finish adds the same amount as a literal 64 when it queues the next piece, so the two must
// change together.
constexpr uint32_t kHeader = 64;

// The cast is unchecked; the completion entry tests algo before Finish relies on it.
sm4_async_ctx *Rec(ccp_async_ctx *a) { return static_cast<sm4_async_ctx *>(a->algo_ctx); }

// Piece limit: every piece with its header stays below the smallest slot
// (the scheduler takes a context only while the batch stays below it).
uint32_t PieceLimit() {
  const uint32_t min_slot = vq_dma_mem_min_slot_size;
  // Rounding down to 16 keeps every cut on a block boundary, which the chaining between pieces
  // needs. A smallest slot of 4096 gives 4016, and 4080 with the header; a slot of 96 bytes or
  // less falls back to one block.
  const uint32_t lim = min_slot > 80 + 16 ? (min_slot - 80) & ~15u : 16u;
  return lim;
}

uint8_t *Base(const ccp_cmd_queue *q, int off) {
  // The offset is cast to unsigned, so a negative one must be refused before this call, as both
  // entry points do.
  return reinterpret_cast<uint8_t *>(q->usr_va + q->usr_half_size) + static_cast<uint32_t>(off);
}

}  // namespace

int AsyncQueue(Request &r) {
  __sm4_ccp_cipher_ctx *c = r.c;
  // dev_len is a 32-bit field, so a longer request would be truncated without this test.
  if (r.dev_len >= (size_t{1} << 32) || r.len >= (size_t{1} << 32)) return -22;
  ccp_async_ctx *a = c->actx;
  // The context is allocated on first use and kept in the driver context, so later requests reuse
  // it and rewrite its record.
  if (a == nullptr) {
    a = ccp_alloc_async_ctx();
    if (a == nullptr) {
      SM4_LOG(kDoCipher, QLX_LOG_ERR, "Alloc async ctx for sm4 failed\n");
      return -12;
    }
    c->actx = a;
  }
  sm4_async_ctx *rec = Rec(a);
  a->qlx_async_ctx_idx = r.ctx->qlx_async_ctx_idx;
  rec->ctx = r.ctx;
  rec->in = r.in;
  rec->inl = r.len;
  rec->dev_len = static_cast<uint32_t>(r.dev_len);
  rec->out = r.out;
  rec->iv = r.iv;
  rec->offset = 0;
  rec->reserved = 0;
  a->algo = CCP_ASYNC_SM4;
  r.ctx->ccp_async_ctx_idx = a->index;
  const uint32_t limit = PieceLimit();
  // A device length equal to the limit already counts as cut, though it makes just one piece. With
  // a limit of 4016, 10000 bytes run as 4016, 4016 and 1968.
  if (rec->dev_len < limit) {
    rec->state = 1;
    rec->piece_len = rec->dev_len;
  } else {
    rec->state = 2;
    rec->piece_len = limit;
  }
  a->dma_bytes = static_cast<uint32_t>(rec->piece_len) + kHeader;
  // Must match what ccp_submit_sm4_cmd writes: the cipher descriptor alone for ECB, otherwise IV
  // load, cipher and IV save.
  a->desc_count = c->mode == CCP_SM4_MODE_ECB ? 1 : 3;
  a->dispatched = CCP_ACTX_QUEUED;
  a->failed = 0;
  r.ctx->task_pause = 1;
  if (ccp_enqueue_preparing_async_ctx(a) != 0) {
    SM4_LOG(kDoCipher, QLX_LOG_ERR, "%s: ctx:%p enqueue preparing queue failed\n", kDoCipher, static_cast<void *>(r.ctx));
    // Nothing was queued, so no completion would ever clear the flag, and cleanup would keep
    // returning -16.
    r.ctx->task_pause = 0;
    return -22;
  }
  // Updated only once the request is queued, so a refused one leaves the position alone. A request
  // of 20 bytes leaves 4.
  if (c->mode == CCP_SM4_MODE_CTR) c->rem = static_cast<int32_t>(r.len % 16);
  CipherSeq() += 1;
  return 0;
}

}  // namespace qlx::ccp::sm4

using qlx::ccp::sm4::DmaCopy;
using qlx::ccp::sm4::kAsyncDataOff;
using qlx::ccp::sm4::kIvOff;
using qlx::ccp::sm4::Rec;

extern "C" int ccp_submit_sm4_cmd(ccp_async_ctx *a, int off) {
  sm4_async_ctx *rec = a != nullptr ? Rec(a) : nullptr;
  QLX_SM4_CIPHER_CTX *ctx = rec != nullptr ? rec->ctx : nullptr;
  auto *c = ctx != nullptr ? static_cast<__sm4_ccp_cipher_ctx *>(ctx->ccp_ctx) : nullptr;
  ccp_cmd_queue *q = a != nullptr ? ccp_get_vq_by_idx(a->vq) : nullptr;
  if (c == nullptr || q == nullptr || off < 0) {
    QLX_LOG(QLX_LOG_ERR, "Invalid sm4 async ctx %p\n", static_cast<void *>(a));
    return -22;
  }
  if (rec->state != 1 && rec->state != 2) {
    QLX_LOG(QLX_LOG_ERR, "Invalid async state %d\n", rec->state);
    return -22;
  }
  if (ctx->async == 2) ccp_queue_intr_notify(q);
  // This must come before accel_meth is overwritten, because the old value is what shows that
  // software ran last.
  if (ctx->accel_meth == QLX_ACCEL_SW || ctx->accel_meth == QLX_ACCEL_SW_FORCED) qlx_sm4_switch_ctx(ctx, QLX_ACCEL_CCP);
  ctx->accel_meth = QLX_ACCEL_CCP;
  a->dma_off = off;
  uint8_t *base = qlx::ccp::sm4::Base(q, off);
  const ccp_actions *act = q->ccp->actions;
  const bool ecb = c->mode == CCP_SM4_MODE_ECB;
  // Turns the slot number into a byte address with 32 bytes per slot: slot 3 starts at 96.
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_cipher_slot) * 32u;
  bool wrapped = false;
  ccp_desc_pos pos{};
  DmaCopy(base, c->key, 16);
  if (!ecb) {
    DmaCopy(base + kIvOff, rec->iv, 16);
    ccp_passthru_param p{reinterpret_cast<uintptr_t>(base + kIvOff), lsb, 0, 0, 16, 1};
    pos = act->passthru(&p, q, 0, 0);
    // Tested after each descriptor, because the next one moves the index off 0 and the wrap would
    // go unnoticed.
    wrapped = wrapped || q->ring_idx == 0;
  }
  // This submission's share: the whole request, or the next piece.
  const uint32_t done = static_cast<uint32_t>(rec->offset);
  const uint32_t rest = rec->dev_len - done;
  const uint32_t n = rest < rec->piece_len ? rest : static_cast<uint32_t>(rec->piece_len);
  const bool last = rest <= rec->piece_len;
  // The device length can exceed the caller's data. With inl 20 and dev_len 32 in one piece, avail
  // is 20 and the other 12 bytes are zeroed, so the device never processes leftovers in the chunk.
  const size_t avail = rec->inl > done ? (rec->inl - done < n ? rec->inl - done : n) : 0;
  DmaCopy(base + kAsyncDataOff, rec->in + done, avail);
  if (n > avail) memset(base + kAsyncDataOff + avail, 0, n - avail);
  const uint32_t init = rec->state == 1 ? 1u : 0u;
  pos = act->sm4(q, c->dir, c->mode, base, base + kAsyncDataOff, base + kAsyncDataOff, n, init, last ? 1u : 0u, 0,
                 static_cast<uint32_t>(ctx->async));
  wrapped = wrapped || q->ring_idx == 0;
  // Saves the chaining value over the staged IV, where Finish picks it up for the caller's buffer
  // and so for the next piece.
  if (!ecb) {
    ccp_passthru_param p{lsb, reinterpret_cast<uintptr_t>(base + kIvOff), 0, 0, 16, 0};
    pos = act->passthru(&p, q, 0, ctx->async == 2 ? 1u : 0u);
    wrapped = wrapped || q->ring_idx == 0;
  }
  a->pos = pos.pos;
  if (wrapped) a->ring_wrapped = 1;
  return 0;
}

namespace {

// Wipes what the piece left in DMA memory and gives its chunk back.
int ReleaseArea(ccp_async_ctx *a, ccp_cmd_queue *q, const __sm4_ccp_cipher_ctx *c, size_t n) {
  uint8_t *base = qlx::ccp::sm4::Base(q, a->dma_off);
  // The key is wiped on every path, the data only when WipeData asks for it. Both must happen
  // before the release, after which the chunk may go to another request.
  qlx::ccp::sm4::Wipe(base, 16);
  if (c != nullptr && qlx::ccp::sm4::WipeData(c)) qlx::ccp::sm4::Wipe(base + kAsyncDataOff, n);
  if (ccp_vq_mem_release(q->vq_idx, static_cast<unsigned>(a->dma_off)) != 0) {
    SM4_LOG(qlx::ccp::sm4::kFinish, QLX_LOG_ERR, "ccp release user_mem error, mem_off %u\n", static_cast<unsigned>(a->dma_off));
    return -22;
  }
  return 0;
}

// Completes one piece: copies its output and chaining value out, releases the chunk, then queues
// the next piece or ends the request. The share is recomputed from offset and piece_len exactly as
// at submission, so neither may change in between.
int Finish(ccp_async_ctx *a, ccp_cmd_queue *q) {
  sm4_async_ctx *rec = Rec(a);
  QLX_SM4_CIPHER_CTX *ctx = rec->ctx;
  auto *c = ctx != nullptr ? static_cast<__sm4_ccp_cipher_ctx *>(ctx->ccp_ctx) : nullptr;
  if (ctx == nullptr || rec->out == nullptr || rec->inl == 0 || c == nullptr) {
    SM4_LOG(qlx::ccp::sm4::kFinish, QLX_LOG_ERR, "Invalid arguments in sm4_async_ctx [%p], [%p], [%zu], [%p]\n", static_cast<void *>(ctx),
            static_cast<void *>(rec->out), rec->inl, static_cast<void *>(c));
    (void)ReleaseArea(a, q, nullptr, 0);
    return -22;
  }
  // Cleared before the failure checks, so that a failed request does not leave the context paused.
  ctx->task_pause = 0;
  const uint32_t done = static_cast<uint32_t>(rec->offset);
  const uint32_t rest = rec->dev_len - done;
  const uint32_t n = rest < rec->piece_len ? rest : static_cast<uint32_t>(rec->piece_len);
  // If done exceeded dev_len, the unsigned subtraction above would have wrapped to a huge rest.
  if (a->failed != 0 || (rec->state != 1 && rec->state != 2) || done > rec->dev_len || n == 0) {
    if (a->failed != 0)
      SM4_LOG(qlx::ccp::sm4::kFinish, QLX_LOG_ERR, "submission of ctx %d failed with %d\n", a->index, a->failed);
    else
      SM4_LOG(qlx::ccp::sm4::kFinish, QLX_LOG_ERR, "Invalid state %d\n", rec->state);
    (void)ReleaseArea(a, q, c, n <= rec->piece_len ? n : 0);
    return -22;
  }
  uint8_t *base = qlx::ccp::sm4::Base(q, a->dma_off);
  const size_t avail = rec->inl > done ? (rec->inl - done < n ? rec->inl - done : n) : 0;
  // Output for the zero fill stays out of the caller's buffer, which need only hold inl bytes.
  DmaCopy(rec->out + done, base + kAsyncDataOff, avail);
  if (c->mode != CCP_SM4_MODE_ECB) DmaCopy(rec->iv, base + kIvOff, 16);
  const bool last = rest <= rec->piece_len;
  if (last && c->mode == CCP_SM4_MODE_CFB && c->dir == CCP_CIPHER_DIR_DECRYPT && c->rem > 0) {
    // The device's output for the zero fill is the key stream not yet used.
    const size_t rem = static_cast<size_t>(c->rem);
    // With rem 12 and avail 20, bytes 20 to 31 of the output replace the last 12 bytes of the IV
    // buffer. Encryption needs no such step, since there the ciphertext of the zero fill is itself
    // the key stream.
    DmaCopy(rec->iv + 16 - rem, base + kAsyncDataOff + avail, rem);
  }
  int rc = ReleaseArea(a, q, c, n);
  if (rc != 0 || last) return rc;
  rec->offset = static_cast<int32_t>(done + n);
  const uint32_t remaining = rec->dev_len - (done + n);
  // Shrinks the final piece so that dma_bytes asks for no more than it needs: 10000 - 8032 leaves
  // 1968.
  if (remaining < rec->piece_len) rec->piece_len = remaining;
  a->dma_bytes = static_cast<uint32_t>(rec->piece_len) + 64;
  a->dispatched = CCP_ACTX_QUEUED;
  rc = ccp_enqueue_preparing_async_ctx(a);
  if (rc != 0) return rc;
  ctx->task_pause = 1;
  return 1;
}

}  // namespace

extern "C" int qlx_ccp_sm4_cipher_do_cipher_finish(int idx) {
  static const char kFn[] = "qlx_ccp_sm4_cipher_do_cipher_finish";
  int rc;
  ccp_async_ctx *a = ccp_get_async_ctx_by_idx(idx);
  ccp_cmd_queue *q = nullptr;
  if (a == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_actx is null\n");
    rc = -22;
  } else if (a->dma_off < 0 || a->qlx_async_ctx_idx < 0 || a->algo != CCP_ASYNC_SM4) {
    QLX_LOG(QLX_LOG_ERR, "Invalid ccp_actx: %d %d %u %d\n", a->dma_off, a->qlx_async_ctx_idx, a->pos, a->algo);
    rc = -22;
  } else if ((q = ccp_get_vq_by_idx(a->vq)) == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid cmd_q\n");
    rc = -22;
  } else {
    rc = Finish(a, q);
  }
  // Only negative results count as failures; 1 means that another piece is queued.
  if (g_qlm_monitor && rc < 0) (void)qlm_add_failure_status_info(kFn, rc);
  return rc;
}
