// sm2_dec.cpp - SM2 decryption on the co-processor: lP gives (x2, y2) =
// d * C1; the key derivation, M = C2 xor t and the C3 check run in
// software on the DMA copies. M reaches the caller only after C3 matched
// (compared in constant time).
//
// Synchronous area B of S bytes, H = B + S/2 (DecNeed gives the real need):
//   B ciphertext, B + inlen d (then the KDF block), B + inlen + 32 C1,
//   B + 96 the recomputed C3; H + inlen - 96 the result record, H + inlen
//   the KDF counter, H the message.
// Asynchronous chunk A (2 * inlen + 320 bytes): A ciphertext, A + inlen d
// (then the KDF block), A + inlen + 32 C1, A + inlen + 96 M, A + 2 inlen
// the result record, A + 96 the recomputed C3.
#include <string.h>

#include "ccp/alg/sm2/sm2_internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"

using namespace qlx::ccp::sm2;

namespace {

constexpr char kEntry[] = "qlx_ccp_sm2_akcipher_decrypt";
constexpr char kFinish[] = "qlx_ccp_sm2_akcipher_decrypt_finish";

void Stage(uint8_t *b, const QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *in, size_t inlen) {
  qlx_dma_memcpy(b, in, inlen);
  qlx_dma_memcpy(b + inlen, ctx->d_key, 32);
  qlx_dma_memcpy(b + inlen + 32, b, 64);
}

// KDF, XOR and C3 check: M at |m| from C2 at b + 96; u at b + 96 after.
// 0 or -11 (mismatch).
int Open(uint8_t *b, size_t inlen, uint8_t *m, uint8_t *point, uint8_t *block) {
  const uint32_t mlen = static_cast<uint32_t>(inlen - 96);
  (void)ccp_sm2_kdf_and_xor_c2(m, b + 96, mlen, point, block);
  (void)ccp_sm2_compute_c3(b + 96, m, mlen, point, point + 32, b + 128);
  if (!CtEqual(b + 96, b + 64, 32)) {
    SM2_LOG(QLX_LOG_ERR, "CCP u is not equal with C3\n");
    return -11;
  }
  return 0;
}

int DecSync(QLX_SM2_AKCIPHER_CTX *ctx, Path &p, const uint8_t *in, size_t inlen, uint8_t *out,
            size_t *outlen) {
  uint8_t *b = p.area, *h = p.area + p.size / 2;
  uint8_t *res = h + inlen - 96;
  p.wipe = inlen + 96;  // ciphertext copy, d / KDF block, C1
  p.wipe2 = h;          // M, x2 || y2, counter
  p.wipe2_len = inlen + 4;
  Stage(b, ctx, in, inlen);
  (void)Submit(p, kDec, b + inlen, res, 96, kModeLp, 0, true, false);
  if (LoadStatus(res) != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(res)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "CCP Check status failed\n");
    return -11;
  }
  const int rc = Open(b, inlen, h, res + 32, b + inlen);
  if (rc != 0) return rc;
  *outlen = inlen - 96;
  qlx_dma_memcpy(out, h, inlen - 96);
  ++OpSeq(kDec);
  return 0;
}

sm2enc_async_ctx *DecRec(ccp_async_ctx *a) { return static_cast<sm2enc_async_ctx *>(a->algo_ctx); }

}  // namespace

extern "C" int qlx_ccp_sm2_akcipher_decrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *in,
                                            size_t inlen, uint8_t *out, size_t *outlen) {
  const FnScope fs("qlx_ccp_sm2_akcipher_decrypt");
  const bool ok =
      in != nullptr && out != nullptr && outlen != nullptr && inlen >= 97 && inlen <= UINT32_MAX;
  const sm2enc_async_ctx rec{1, ctx, in, inlen, out, outlen, {}, {}};
  const Request r{kDec, kEntry, CCP_ASYNC_SM2_DEC, &rec, sizeof rec,
                  2 * static_cast<uint64_t>(inlen) + 320, DecNeed(inlen)};
  return Entry(r, ctx, ok, [&](Path &p) { return DecSync(ctx, p, in, inlen, out, outlen); });
}

extern "C" int ccp_submit_sm2_dec_cmd(ccp_async_ctx *actx, int dma_off) {
  const FnScope fs("ccp_submit_sm2_dec_cmd");
  if (actx == nullptr) return -22;
  sm2enc_async_ctx *r = DecRec(actx);
  ccp_cmd_queue *q = nullptr;
  uint8_t *a = SubmitArea(actx, dma_off, r->ctx, &q);
  if (a == nullptr) return -22;
  const size_t len = r->inlen;
  Stage(a, r->ctx, r->in, len);
  const ccp_desc_pos pos =
      q->ccp->actions->sm2(q, a + len, a + 2 * len, 96, kModeLp, 0, static_cast<uint32_t>(r->ctx->async), 0);
  StoreStatus(a + 2 * len, CCP_STATUS_PENDING);
  SubmitDone(actx, q, r->ctx, pos.pos, dma_off);
  return 0;
}

extern "C" int qlx_ccp_sm2_akcipher_decrypt_finish(int idx) {
  const FnScope fs("qlx_ccp_sm2_akcipher_decrypt_finish");
  ccp_cmd_queue *q = nullptr;
  int rc = 0;
  ccp_async_ctx *a = EncDecFinished(idx, &q, &rc);
  if (a == nullptr) {
    Fail(kFinish, rc);
    return rc;
  }
  sm2enc_async_ctx *r = DecRec(a);
  uint8_t *area = ChunkArea(q, a->dma_off);
  const size_t len = r->inlen;
  if (r->elen == nullptr || r->encrypt == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "plen is %p, plain is %p\n", static_cast<void *>(r->elen),
            static_cast<void *>(r->encrypt));
    rc = -5;
  } else if (r->ctx == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "Invalid sm2_ctx\n");
    rc = -22;
  }
  if (r->ctx != nullptr) r->ctx->task_pause = 0;
  uint8_t *res = area + 2 * len;
  if (rc == 0 && a->failed != 0) {
    SM2_LOG(QLX_LOG_ERR, "sm2 decrypt request was not submitted: %d\n", a->failed);
    rc = -22;
  } else if (rc == 0 && LoadStatus(res) != 0 &&
             ccp_check_status(reinterpret_cast<volatile uint32_t *>(res)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "status error %x. vq_idx is vq %d \n", LoadStatus(res), a->vq);
    rc = -5;
  } else if (rc == 0) {
    rc = Open(area, len, area + len + 96, res + 32, area + len);
    if (rc == 0) {
      *r->elen = len - 96;
      qlx_dma_memcpy(r->encrypt, area + len + 96, len - 96);
    }
  }
  Wipe(area + len, len);  // d / KDF block, C1, M
  Wipe(res + 32, 68);     // x2 || y2, counter
  if (ReleaseChunk(a) != 0) rc = -22;
  Fail(kFinish, rc);
  return rc;
}
