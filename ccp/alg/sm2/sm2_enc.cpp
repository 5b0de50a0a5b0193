// sm2_enc.cpp - SM2 encryption on the co-processor: kG (engine-drawn k)
// gives C1 and k, lP gives (x2, y2) = k * PB; C3 and the key derivation
// run in software.
//
// Synchronous area of S bytes (input half from the start, output half O
// from S/2; EncNeed gives the real need):
//   area + 0        M
//   area + msglen   lP input k || PB, then the KDF block / scratch
//   O + 0           C1 || C3 || C2, the finished ciphertext
//   R = O + msglen + 96: the engine result record of both commands (status,
//                   point at R + 32, drawn k at R + 96)
// Asynchronous chunk at A (3 * msglen + 320 bytes per command):
//   A + 0 M, A + msglen the lP input / scratch, A + 2 msglen + 96 the
//   ciphertext, A + 3 msglen + 192 the result record.
// A key stream of all zero bytes (C2 = M) redraws k; after kMaxRedraw such
// draws the request fails with -11 (the front end then runs software).
#include <string.h>

#include "ccp/alg/sm2/sm2_internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"

using namespace qlx::ccp::sm2;

namespace {

constexpr int kMaxRedraw = 12;
constexpr char kEntry[] = "qlx_ccp_sm2_akcipher_encrypt";
constexpr char kFinish[] = "qlx_ccp_sm2_akcipher_encrypt_finish";

sm2enc_async_ctx *EncRec(ccp_async_ctx *a) { return static_cast<sm2enc_async_ctx *>(a->algo_ctx); }

// kG with its K_INVALID repetitions; the queue stays held throughout.
// 0, -5 or -11.
int KgCommand(Path &p, uint8_t *in, uint8_t *res) {
  (void)Submit(p, kEnc, in, res, 32, kModeKg, 1, true, true);
  uint32_t st = LoadStatus(res);
  for (int i = 1; st == CCP_STATUS_K_INVALID; ++i) {
    if (i > kKRetries) {
      SM2_LOG(QLX_LOG_ERR, "Retry KG failed\n");
      ccp_print_status_err(st);
      return -5;
    }
    SM2_LOG(QLX_LOG_INFO, "KG failed because of invalid random number, retry\n");
    (void)Submit(p, kEnc, in, res, 32, kModeKg, 1, true, true);
    st = LoadStatus(res);
    if (st == 0) {
      SM2_LOG(QLX_LOG_INFO, "Retry KG succeed\n");
    } else if (st != CCP_STATUS_K_INVALID) {
      SM2_LOG(QLX_LOG_ERR, "Retry KG failed\n");
      ccp_print_status_err(st);
      return -5;
    }
  }
  if (st != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(res)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "ccp check status failed\n");
    return -11;
  }
  return 0;
}

// C3, then C2 = M xor t at |ct| (C1 || C3 || C2); 1 when t was all zero.
int Finish(uint8_t *ct, const uint8_t *m, uint32_t len, uint8_t *res, uint8_t *scratch) {
  (void)ccp_sm2_compute_c3(ct + 64, m, len, res + 32, res + 64, scratch);
  (void)ccp_sm2_kdf_and_xor_c2(ct + 96, m, len, res + 32, scratch);
  return CtEqual(ct + 96, m, len) ? 1 : 0;
}

int EncSync(QLX_SM2_AKCIPHER_CTX *ctx, Path &p, const uint8_t *msg, size_t msglen, uint8_t *out,
            size_t *outlen) {
  uint8_t *in = p.area + msglen;
  uint8_t *o = p.area + p.size / 2;
  uint8_t *res = o + msglen + 96;
  p.wipe = 2 * msglen + 64;          // M, k, PB, scratch
  p.wipe2 = res + 32;                // x2 || y2, counter, k
  p.wipe2_len = 96;
  qlx_dma_memcpy(p.area, msg, msglen);
  for (int draw = 0; draw < kMaxRedraw; ++draw) {
    int rc = KgCommand(p, in, res);
    if (rc != 0) return rc;  // Close gives the queue back
    qlx_dma_memcpy(o, res + 32, 64);
    qlx_dma_memcpy(in, res + 96, 32);
    qlx_dma_memcpy(in + 32, ctx->e_key, 64);
    (void)Submit(p, kEnc, in, res, 96, kModeLp, 0, true, false);
    // In slot mode the area is the slot's: the queue can go now. In queue
    // mode the area is the queue's own, so the queue stays held until the
    // result has been read and the area wiped (Close); giving it back here
    // let the next holder stage into the area this call still reads.
    if (p.slot) Put(p);
    if (LoadStatus(res) != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(res)) != 0) {
      SM2_LOG(QLX_LOG_ERR, "ccp check status failed\n");
      return -11;
    }
    if (Finish(o, p.area, static_cast<uint32_t>(msglen), res, in) == 0) {
      *outlen = msglen + 96;
      qlx_dma_memcpy(out, o, msglen + 96);
      ++OpSeq(kEnc);
      return 0;
    }
  }
  SM2_LOG(QLX_LOG_ERR, "sm2 key stream all zero %d times\n", kMaxRedraw);
  return -11;
}

}  // namespace

extern "C" int qlx_ccp_sm2_akcipher_encrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *msg,
                                            size_t msglen, uint8_t *out, size_t *outlen) {
  const FnScope fs("qlx_ccp_sm2_akcipher_encrypt");
  const bool ok = msg != nullptr && out != nullptr && outlen != nullptr && msglen != 0 &&
                  msglen <= UINT32_MAX - 96;
  const sm2enc_async_ctx rec{1, ctx, msg, msglen, out, outlen, {}, {}};
  const Request r{kEnc, kEntry, CCP_ASYNC_SM2_ENC, &rec, sizeof rec,
                  3 * static_cast<uint64_t>(msglen) + 320, EncNeed(msglen)};
  return Entry(r, ctx, ok, [&](Path &p) { return EncSync(ctx, p, msg, msglen, out, outlen); });
}

extern "C" int ccp_submit_sm2_enc_cmd(ccp_async_ctx *actx, int dma_off) {
  const FnScope fs("ccp_submit_sm2_enc_cmd");
  if (actx == nullptr) return -22;
  sm2enc_async_ctx *r = EncRec(actx);
  ccp_cmd_queue *q = nullptr;
  uint8_t *a = SubmitArea(actx, dma_off, r->ctx, &q);
  if (a == nullptr) return -22;
  const uint64_t len = r->inlen;
  uint8_t *res = a + 3 * len + 192;
  const uint32_t cmode = static_cast<uint32_t>(r->ctx->async);
  ccp_desc_pos pos;
  if (r->state == 1) {
    pos = q->ccp->actions->sm2(q, a + len, res, 32, kModeKg, 1, cmode, 0);
  } else if (r->state == 2) {
    qlx_dma_memcpy(a + 2 * len + 96, r->c1, 64);
    qlx_dma_memcpy(a + len, r->k, 32);
    qlx_dma_memcpy(a + len + 32, r->ctx->e_key, 64);
    pos = q->ccp->actions->sm2(q, a + len, res, 96, kModeLp, 0, cmode, 0);
  } else {
    SM2_LOG(QLX_LOG_ERR, "unknown SM2 encrypt state code %d\n", static_cast<int>(r->state));
    return -22;
  }
  StoreStatus(res, CCP_STATUS_PENDING);
  SubmitDone(actx, q, r->ctx, pos.pos, dma_off);
  return 0;
}

namespace {

// Wipes a chunk's secrets before it is given back: M, k, PB, the KDF
// block, x2 || y2 and the counter, the drawn k.
int GiveBack(ccp_async_ctx *a, uint8_t *area, uint64_t len) {
  Wipe(area, 2 * len + 96);
  Wipe(area + 3 * len + 192 + 32, 96);
  return ReleaseChunk(a);
}

// A synchronous restart of the request inside its finish call (K_INVALID,
// or a key stream of zeros): async 0 from now on, as the caller sees.
int Restart(sm2enc_async_ctx *r) {
  QLX_SM2_AKCIPHER_CTX *ctx = r->ctx;
  ctx->async = 0;
  return qlx_ccp_sm2_akcipher_encrypt(ctx, r->in, r->inlen, r->encrypt, r->elen);
}

// The lP command has completed: the ciphertext from the chunk. 0, 1 (key
// stream all zero), -22.
int Complete(sm2enc_async_ctx *r, uint8_t *a) {
  const uint64_t len = r->inlen;
  uint8_t *res = a + 3 * len + 192;
  qlx_dma_memcpy(a, r->in, len);
  if (Finish(a + 2 * len + 96, a, static_cast<uint32_t>(len), res, a + len) != 0) return 1;
  if (r->elen == nullptr || r->encrypt == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "sm2enc_async_ctx->elen is %p, sm2enc_async_ctx->encrypt is %p\n",
            static_cast<void *>(r->elen), static_cast<void *>(r->encrypt));
    return -22;
  }
  *r->elen = len + 96;
  qlx_dma_memcpy(r->encrypt, a + 2 * len + 96, len + 96);
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_sm2_akcipher_encrypt_finish(int idx) {
  const FnScope fs("qlx_ccp_sm2_akcipher_encrypt_finish");
  ccp_cmd_queue *q = nullptr;
  int rc = 0;
  ccp_async_ctx *a = EncDecFinished(idx, &q, &rc);
  if (a == nullptr) {
    Fail(kFinish, rc);
    return rc;
  }
  sm2enc_async_ctx *r = EncRec(a);
  if (r->ctx == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "Invalid sm2 ctx\n");
    Fail(kFinish, -22);
    return -22;
  }
  QLX_SM2_AKCIPHER_CTX *ctx = r->ctx;
  uint8_t *area = ChunkArea(q, a->dma_off);
  const uint64_t len = r->inlen;
  uint8_t *res = area + 3 * len + 192;
  ctx->task_pause = 0;
  bool release = true;
  const uint32_t st = a->failed != 0 ? 0 : LoadStatus(res);
  if (a->failed != 0 || (r->state != 1 && r->state != 2)) {
    SM2_LOG(QLX_LOG_ERR, "sm2 encrypt request at state %d was not submitted: %d\n",
            static_cast<int>(r->state), a->failed);
    rc = -22;
  } else if (st == CCP_STATUS_K_INVALID) {
    SM2_LOG(QLX_LOG_INFO, "SM2 encrypt failed becase of invalid random number, retry\n");
    rc = GiveBack(a, area, len);
    release = false;
    if (rc == 0) {
      rc = Restart(r);
      if (rc < 0) SM2_LOG(QLX_LOG_ERR, "Retry sm2 enc failed\n");
      else SM2_LOG(QLX_LOG_INFO, "Retry sm2 enc succeed\n");
    }
  } else if (st != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(res)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "SM2 encrypt status error %x at state %d. vq %d \n", LoadStatus(res),
            static_cast<int>(r->state), a->vq);
    rc = -11;
  } else if (r->state == 1) {
    // kG done: keep C1 and k in the record, give the chunk back and queue
    // the lP command (it gets a chunk of its own).
    memcpy(r->c1, res + 32, 64);
    memcpy(r->k, res + 96, 32);
    r->state = 2;
    a->desc_count = 1;
    (void)GiveBack(a, area, len);
    release = false;
    a->dispatched = CCP_ACTX_DEVICE;
    ctx->accel_meth = 1;
    ctx->task_pause = 1;
    if (ccp_enqueue_preparing_async_ctx(a) != 0) {
      SM2_LOG(QLX_LOG_ERR, "enqueue preparing failed\n");
      ctx->task_pause = 0;
      rc = -1;
    } else {
      Fail(kFinish, 0);
      return 0;  // the record's k and c1 stay for the lP command
    }
  } else {
    rc = Complete(r, area);
    if (rc == 1) {
      rc = GiveBack(a, area, len);
      release = false;
      if (rc == 0) rc = Restart(r);
    }
  }
  Wipe(r->k, sizeof r->k);
  Wipe(r->c1, sizeof r->c1);
  if (release && GiveBack(a, area, len) != 0) rc = -22;
  Fail(kFinish, rc);
  return rc;
}
