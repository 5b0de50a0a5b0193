// sm2_sign.cpp - SM2 signature and verification on the co-processor:
// synchronous path, asynchronous entry, submit and finish routines.
//
// Command area (288 bytes reserved; sign uses 96, verify 160): e at 0 (the
// engine's status word lands over it), d or r || s at 32, the public key
// at 96; the signature comes back from 32.
#include <string.h>

#include "ccp/alg/sm2/sm2_internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"
#include "foundation/out_room.h"

using namespace qlx::ccp::sm2;

namespace {

// Both entries ask for the size of the larger layout: verify fills 32 + 64 + 64 = 160 bytes, sign
// stays within the first 96.
constexpr uint64_t kAsyncBytes = 160;
constexpr int kAsyncRetries = 11;  // K_INVALID re-queues of one signature

// Only 64 bytes are staged, but the command covers 96 because the signature comes back in bytes 32
// to 95, over d. The area therefore no longer holds its input after a run and has to be staged
// again before each repeat.
void StageSign(uint8_t *a, const QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e) {
  qlx_dma_memcpy(a, e, 32);
  qlx_dma_memcpy(a + 32, ctx->d_key, 32);
}

void StageVerify(uint8_t *a, const QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e, const uint8_t *sig) {
  qlx_dma_memcpy(a, e, 32);
  qlx_dma_memcpy(a + 32, sig, 64);
  qlx_dma_memcpy(a + 96, ctx->e_key, 64);
}

// The status of a finished sign command: 0 with the signature copied, -5,
// or 1 for K_INVALID.
int SignStatus(uint8_t *area, uint8_t *sig, size_t *siglen) {
  const uint32_t st = LoadStatus(area);
  // K_INVALID is the one status worth repeating, so it is picked out before the general checks
  // would turn it into -5.
  if (st == CCP_STATUS_K_INVALID) return 1;
  // st & (st - 1) is zero only for a single set bit: 4 & 3 = 0 passes, 6 & 5 = 4 does not. A lone
  // bit below K_INVALID is reported at once; other non-zero values are left to ccp_check_status,
  // and the signature is copied only if that returns 0.
  if (st != 0 && st < CCP_STATUS_K_INVALID && (st & (st - 1)) == 0) {
    ccp_print_status_err(st);
    return -5;
  }
  if (st != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(area)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "ccp check status failed\n");
    return -5;
  }
  *siglen = 64;
  qlx_dma_memcpy(sig, area + 32, 64);
  return 0;
}

int SignSync(QLX_SM2_AKCIPHER_CTX *ctx, Path &p, const uint8_t *e, uint8_t *sig, size_t *siglen) {
  // Set before d is copied in, so the length is already recorded when a submission times out and
  // the function returns early.
  p.wipe = 96;  // e, d (then r, s)
  StageSign(p.area, ctx, e);
  if (Submit(p, kSign, p.area, p.area, 96, kModeSign, 1, false, false) < 0) return -110;
  int rc = SignStatus(p.area, sig, siglen);
  for (int i = 1; rc == 1; ++i) {
    const uint32_t st = LoadStatus(p.area);
    // i numbers the repeat about to be sent, so the limit is tested before staging. With 11
    // repeats allowed, i = 12 ends the loop with -5 after 12 submissions in all.
    if (i > kKRetries || st != CCP_STATUS_K_INVALID) {
      SM2_LOG(QLX_LOG_ERR, "Retry SM2 sign failed\n");
      ccp_print_status_err(st);
      rc = -5;
      break;
    }
    SM2_LOG(QLX_LOG_INFO, "SM2 failed because of CCP_STATUS_K_INVALID, retry\n");
    // The status word has overwritten the start of e and the result area covers d, so both are
    // copied from host memory again.
    StageSign(p.area, ctx, e);
    if (Submit(p, kSign, p.area, p.area, 96, kModeSign, 1, false, false) < 0) {
      rc = -110;
      break;
    }
    const uint32_t now = LoadStatus(p.area);
    if (now == CCP_STATUS_K_INVALID) continue;  // rc stays 1
    if (now != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(p.area)) != 0) {
      SM2_LOG(QLX_LOG_ERR, "Retry SM2 sign failed\n");
      rc = -5;
      break;
    }
    SM2_LOG(QLX_LOG_INFO, "Retry sm2 sign succeed\n");
    *siglen = 64;
    qlx_dma_memcpy(sig, p.area + 32, 64);
    rc = 0;
  }
  // Counts one operation per signature however many repeats it took; a time-out, here or on the
  // first submission, is not counted.
  if (rc != -110) ++OpSeq(kSign);
  return rc;
}

// A mismatch is tested first so that it gives -74 and stays distinct from an engine error, -5.
// There is no repeat loop as in SignSync.
int VerifySync(QLX_SM2_AKCIPHER_CTX *ctx, Path &p, const uint8_t *e, const uint8_t *sig) {
  p.wipe = 160;
  StageVerify(p.area, ctx, e, sig);
  if (Submit(p, kVerify, p.area, p.area, 160, kModeVerify, 0, false, false) < 0) return -110;
  ++OpSeq(kVerify);
  const uint32_t st = LoadStatus(p.area);
  if (st == CCP_STATUS_VERIFY_FAIL) return -74;
  if (st == 0) return 0;
  if (ccp_check_status(reinterpret_cast<volatile uint32_t *>(p.area)) == 0) return 0;
  SM2_LOG(QLX_LOG_ERR, "ccp check status failed\n");
  return -5;
}

// Sign and verify share this record type, but outlen differs: for sign it holds the address of the
// caller's length, for verify the number 64.
sm2sign_async_ctx *SignRec(ccp_async_ctx *a) { return static_cast<sm2sign_async_ctx *>(a->algo_ctx); }

// Steps G1 and G2 of both finish routines.
ccp_async_ctx *Finished(int idx) {
  ccp_async_ctx *a = FinishCtx(idx);
  if (a == nullptr) return nullptr;
  // Rejects a context whose chunk, ring position, index or algorithm was not filled in, before the
  // finish routines use these fields to find the queue and the area.
  if (a->dma_off < 0 || a->pos == 0xFFFFFFFFu || a->qlx_async_ctx_idx < 0 || a->algo < 1) {
    SM2_LOG(QLX_LOG_ERR, "Invalide ccp_actx [%d] [%d] [%d] [%d]\n", a->dma_off,
            static_cast<int>(a->pos), a->qlx_async_ctx_idx, a->algo);
    return nullptr;
  }
  return a;
}

}  // namespace

extern "C" int qlx_ccp_sm2_akcipher_sign(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e, size_t elen,
                                         uint8_t *sig, size_t *siglen) {
  const FnScope fs("qlx_ccp_sm2_akcipher_sign");
  const bool ok = ctx != nullptr && e != nullptr && sig != nullptr && siglen != nullptr && elen == 32;
  // Runs only when ok holds, because the room check needs a usable siglen.
  if (ok && !qlx_out_room(siglen, 64, "qlx_ccp_sm2_akcipher_sign")) return -22;
  sm2sign_async_ctx rec{};
  rec.ctx = ctx;
  // The record holds pointers, not the bytes: the submit routine reads e through it and the finish
  // routine writes sig and siglen, hence the caller must keep them valid until then.
  rec.in = e;
  rec.inlen = 32;
  rec.out = sig;
  rec.outlen = reinterpret_cast<size_t>(siglen);
  const Request r{kSign, "qlx_ccp_sm2_akcipher_sign", CCP_ASYNC_SM2_SIGN, &rec, sizeof rec,
                  kAsyncBytes, kSignArea};
  return Entry(r, ctx, ok, [&](Path &p) { return SignSync(ctx, p, e, sig, siglen); });
}

extern "C" int qlx_ccp_sm2_akcipher_verify(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e, size_t elen,
                                           const uint8_t *sig, size_t siglen) {
  const FnScope fs("qlx_ccp_sm2_akcipher_verify");
  const bool ok = ctx != nullptr && e != nullptr && sig != nullptr && elen == 32 && siglen == 64;
  sm2sign_async_ctx rec{};
  rec.ctx = ctx;
  rec.in = e;
  rec.inlen = 32;
  // The cast only fits the shared record; StageVerify just reads the signature through this
  // pointer.
  rec.out = const_cast<uint8_t *>(sig);
  rec.outlen = 64;
  const Request r{kVerify, "qlx_ccp_sm2_akcipher_verify", CCP_ASYNC_SM2_VERIFY, &rec, sizeof rec, kAsyncBytes,
                  kSignArea};
  return Entry(r, ctx, ok, [&](Path &p) { return VerifySync(ctx, p, e, sig); });
}

extern "C" int ccp_submit_sm2_sign_cmd(ccp_async_ctx *actx, int dma_off) {
  const FnScope fs("ccp_submit_sm2_sign_cmd");
  if (actx == nullptr) return -22;
  sm2sign_async_ctx *r = SignRec(actx);
  ccp_cmd_queue *q = nullptr;
  uint8_t *a = SubmitArea(actx, dma_off, r->ctx, &q);
  if (a == nullptr) return -22;
  // Staging has to precede the sm2 call, which hands the area to the engine. The 0 returned below
  // means queued; the engine's verdict is read by the finish routine.
  StageSign(a, r->ctx, r->in);
  const ccp_desc_pos pos =
      q->ccp->actions->sm2(q, a, a, 96, kModeSign, 1, static_cast<uint32_t>(r->ctx->async), 0);
  SubmitDone(actx, q, r->ctx, pos.pos, dma_off);
  return 0;
}

extern "C" int ccp_submit_sm2_verify_cmd(ccp_async_ctx *actx, int dma_off) {
  const FnScope fs("ccp_submit_sm2_verify_cmd");
  if (actx == nullptr) return -22;
  sm2sign_async_ctx *r = SignRec(actx);
  ccp_cmd_queue *q = nullptr;
  uint8_t *a = SubmitArea(actx, dma_off, r->ctx, &q);
  if (a == nullptr) return -22;
  StageVerify(a, r->ctx, r->in, r->out);
  const ccp_desc_pos pos =
      q->ccp->actions->sm2(q, a, a, 160, kModeVerify, 0, static_cast<uint32_t>(r->ctx->async), 0);
  SubmitDone(actx, q, r->ctx, pos.pos, dma_off);
  return 0;
}

extern "C" int qlx_ccp_sm2_akcipher_verify_finish(int idx) {
  const FnScope fs("qlx_ccp_sm2_akcipher_verify_finish");
  static const char kName[] = "qlx_ccp_sm2_akcipher_verify_finish";
  ccp_async_ctx *a = Finished(idx);
  if (a == nullptr) {
    Fail(kName, -22);
    return -22;
  }
  sm2sign_async_ctx *r = SignRec(a);
  if (r->ctx == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "Invalid sm2 enc ctx\n");
    Fail(kName, -22);
    return -22;
  }
  r->ctx->task_pause = 0;
  ccp_cmd_queue *q = ccp_get_vq_by_idx(a->vq);
  if (q == nullptr) {
    Fail(kName, -5);
    return -5;
  }
  uint8_t *area = ChunkArea(q, a->dma_off);
  int rc;
  // A request that was never submitted has no engine status in its area, so the word is not read.
  if (a->failed != 0) {
    SM2_LOG(QLX_LOG_ERR, "sm2 verify request was not submitted: %d\n", a->failed);
    rc = -22;
  } else {
    const uint32_t st = LoadStatus(area);
    if (st == CCP_STATUS_VERIFY_FAIL) rc = -74;
    else if (st == 0 || ccp_check_status(reinterpret_cast<volatile uint32_t *>(area)) == 0) rc = 0;
    else {
      SM2_LOG(QLX_LOG_ERR, "status error %x. vq_idx is vq %d \n", LoadStatus(area), a->vq);
      rc = -5;
    }
  }
  // The status has been read by now, and the wipe must come before the release, after which the
  // chunk may serve another request. A failed release replaces the verdict with -22.
  Wipe(area, 160);
  if (ReleaseChunk(a) != 0) rc = -22;
  Fail(kName, rc);
  return rc;
}

extern "C" int qlx_ccp_sm2_akcipher_sign_finish(int idx) {
  const FnScope fs("qlx_ccp_sm2_akcipher_sign_finish");
  static const char kName[] = "qlx_ccp_sm2_akcipher_sign_finish";
  ccp_async_ctx *a = Finished(idx);
  if (a == nullptr) {
    Fail(kName, -22);
    return -22;
  }
  sm2sign_async_ctx *r = SignRec(a);
  QLX_SM2_AKCIPHER_CTX *ctx = r->ctx;
  if (ctx == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "sm2_ctx is null\n");
    Fail(kName, -22);
    return -22;
  }
  ctx->task_pause = 0;
  ccp_cmd_queue *q = ccp_get_vq_by_idx(a->vq);
  if (q == nullptr) {
    Fail(kName, -5);
    return -5;
  }
  uint8_t *area = ChunkArea(q, a->dma_off);
  auto *siglen = reinterpret_cast<size_t *>(r->outlen);
  uint8_t *sig = r->out;
  // Copied before a possible retry, which can give the context another queue and chunk; the
  // release at the end must name the old ones.
  const int vq = a->vq, off = a->dma_off;
  int rc;
  if (a->failed != 0) {
    SM2_LOG(QLX_LOG_ERR, "sm2 sign request was not submitted: %d\n", a->failed);
    rc = -22;
  } else if (sig == nullptr || siglen == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "sm2sign_async_ctx->siglen %p ,sm2sign_async_ctx->sig %p\n",
            static_cast<void *>(siglen), static_cast<void *>(sig));
    rc = -22;
  } else {
    rc = SignStatus(area, sig, siglen);
  }
  // SignStatus has already copied a good signature out, and a retry stages afresh from the
  // caller's e and the context's key.
  Wipe(area, 96);
  if (rc == 1) {
    // state starts at 0, so the first K_INVALID gives tries = 1. After the eleventh re-queue state
    // is 11, and one more K_INVALID gives 12 > 11 and -5.
    const uint32_t tries = r->state + 1;
    if (tries > kAsyncRetries) {
      SM2_LOG(QLX_LOG_ERR, "Retry SM2 sign failed\n");
      ccp_print_status_err(CCP_STATUS_K_INVALID);
      rc = -5;
    } else {
      SM2_LOG(QLX_LOG_INFO, "Sign failed becase of invalid random number, retry\n");
      const uint8_t *e = r->in;
      // With an asynchronous context, 0 here means queued again, not signed: sig is filled by a
      // later finish call.
      rc = qlx_ccp_sm2_akcipher_sign(ctx, e, 32, sig, siglen);
      if (rc >= 0) {
        // The entry builds its record with state 0, so the count is written after the call,
        // through a fresh SignRec(a) rather than the earlier r.
        SignRec(a)->state = tries;  // the re-queued record counts on
        SM2_LOG(QLX_LOG_INFO, "Retry sign succeed\n");
      } else {
        SM2_LOG(QLX_LOG_ERR, "Retry failed\n");
      }
    }
  }
  // Uses the saved vq and off instead of ReleaseChunk(a), since a may by now describe the
  // re-queued request.
  if (ccp_vq_mem_release(vq, static_cast<unsigned>(off)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "ccp release user_mem error, mem_off %u\n", static_cast<unsigned>(off));
    rc = -22;
  }
  Fail(kName, rc);
  return rc;
}
