// sm2_raw.cpp - the raw operations of the SM2 engine: a scalar the engine
// draws, k*G with the caller's k, l*P with the context's point, synchronous
// (a whole queue, blocking) and asynchronous (entry, submit, finish).
//
// Command area: the scalar (k or l) at 0, P at 32; the engine writes the
// status word at 0, the point from 32 and a drawn scalar at 96. Every area
// is wiped before the queue or chunk is given back (k, l and drawn scalars
// may be private keys).
#include <string.h>

#include "ccp/alg/sm2/sm2_burst.h"
#include "ccp/alg/sm2/sm2_internal.h"
#include "ccp/alg/sm2/sm2_raw.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/log.h"

using namespace qlx::ccp::sm2;

namespace {

// The three operations: function code, engine-drawn k, length, the
// synchronous minimum area, the asynchronous chunk and the names.
struct RawKind {
  uint32_t mode;
  uint32_t random;
  uint32_t len;
  uint64_t sync_min;
  uint64_t async_bytes;
  int algo;
  size_t out_len;   // 32 scalar, 64 point
  size_t out_off;   // where the result lies in the area
};

constexpr RawKind kRand{kModeKg, 1, 32, 128, 128, CCP_ASYNC_SM2_RAND, 32, 96};
constexpr RawKind kKg{kModeKg, 0, 32, 160, 192, CCP_ASYNC_SM2_KG, 64, 32};
constexpr RawKind kLp{kModeLp, 0, 96, 160, 320, CCP_ASYNC_SM2_LP, 64, 32};

sm2sign_async_ctx *Rec(ccp_async_ctx *a) { return static_cast<sm2sign_async_ctx *>(a->algo_ctx); }

void Stage(const RawKind &k, uint8_t *a, const QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *in) {
  if (k.mode == kModeKg && k.random == 0) qlx_dma_memcpy(a, in, 32);
  if (k.mode == kModeLp) {
    qlx_dma_memcpy(a, in, 32);
    qlx_dma_memcpy(a + 32, ctx->p_data, 64);
  }
}

// One command on the held queue |q| at its own area: descriptor, optional
// status preset, doorbell, exact wait; the lap step after a wait of a
// descriptor that filled the ring's last slot. 0 or -110.
int RunOnce(ccp_cmd_queue *q, const RawKind &k, uint8_t *a, bool preset) {
  const ccp_desc_pos pos = q->ccp->actions->sm2(q, a, a, k.len, k.mode, k.random, 0, 0);
  if (preset) StoreStatus(a, CCP_STATUS_PENDING);
  const bool wrapped = pos.next_idx == 0;
  const uint32_t lap = ccp_vq_lap_read(q->vq_idx);
  (void)ccp_crypto_run(q);
  const uint32_t end = q->tail;
  if (ccp_check_queue_busy(q, __atomic_load_n(&qlx_generic_sleep, __ATOMIC_RELAXED), end, lap, 1) != 0)
    return -110;
  if (wrapped) ccp_vq_lap_bump(q->vq_idx);
  return 0;
}

void CopyOut(const RawKind &k, const uint8_t *a, uint8_t *out, size_t *outlen) {
  *outlen = k.out_len;
  qlx_dma_memcpy(out, a + k.out_off, k.out_len);
}

// The messages of the K_INVALID loop of the random scalar and of k*G.
struct RetryText {
  const char *retry, *ok, *failed, *check;
};
constexpr RetryText kRandText{"Generate invalid random number, retry\n", "Retry generate rand succeed\n",
                              "Retry generate rand failed\n", "ccp check status failed with 0x%x\n"};
constexpr RetryText kKgText{"KG failed because of invalid random number, retry\n", "Retry KG succeed\n",
                            "Retry KG failed\n", "ccp check status failed\n"};

// The K_INVALID loop of the random scalar and k*G on the held queue after
// the first run: 0 with the result in the area, -5 or -110.
int KgStatus(const RawKind &k, ccp_cmd_queue *q, uint8_t *a, const QLX_SM2_AKCIPHER_CTX *ctx,
             const uint8_t *in) {
  const RetryText &t = k.random != 0 ? kRandText : kKgText;
  uint32_t st = LoadStatus(a);
  if (st != CCP_STATUS_K_INVALID) {
    if (st == 0 || ccp_check_status(reinterpret_cast<volatile uint32_t *>(a)) == 0) return 0;
    if (k.random != 0) SM2_LOG(QLX_LOG_ERR, t.check, st);
    else SM2_LOG(QLX_LOG_ERR, "%s", t.check);
    return -5;
  }
  for (int i = 1; i <= kKRetries && st == CCP_STATUS_K_INVALID; ++i) {
    SM2_LOG(QLX_LOG_INFO, "%s", t.retry);
    Stage(k, a, ctx, in);
    if (RunOnce(q, k, a, false) != 0) return -110;
    st = LoadStatus(a);
    if (st == 0) {
      SM2_LOG(QLX_LOG_INFO, "%s", t.ok);
      return 0;
    }
  }
  SM2_LOG(QLX_LOG_ERR, "%s", t.failed);
  ccp_print_status_err(st);
  return -5;
}

// Takes any queue (blocking) and checks its area against |k|'s minimum;
// NULL with *rc -19 when no queue can be taken (logged), or after giving
// it back with *rc -12.
ccp_cmd_queue *TakeQueue(const RawKind &k, int *rc) {
  ccp_cmd_queue *q = ccp_get_queue();
  if (q == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "no co-processor queue can be taken\n");
    *rc = -19;
    return nullptr;
  }
  *rc = -12;
  if (q->usr_half_size >= k.sync_min) return q;
  SM2_LOG(QLX_LOG_ERR, "DMA memory %lu is not enough, %lu is needed.\n",
          static_cast<unsigned long>(q->usr_half_size), static_cast<unsigned long>(k.sync_min));
  ccp_put_queue(q);
  return nullptr;
}

// Synchronous path on a whole queue (blocking; no balancer, no slots).
int RawSync(const RawKind &k, QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *in, uint8_t *out,
            size_t *outlen) {
  int taken = 0;
  ccp_cmd_queue *q = TakeQueue(k, &taken);
  if (q == nullptr) return taken;
  auto *a = reinterpret_cast<uint8_t *>(q->usr_va);
  Stage(k, a, ctx, in);
  int rc = RunOnce(q, k, a, k.random != 0);
  if (rc == 0 && k.mode == kModeLp) {
    if (LoadStatus(a) != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(a)) != 0) {
      SM2_LOG(QLX_LOG_ERR, "ccp check status failed\n");
      *outlen = 0;
      rc = -1;
    }
  } else if (rc == 0) {
    rc = KgStatus(k, q, a, ctx, in);
  }
  if (rc == 0) CopyOut(k, a, out, outlen);
  Wipe(a, k.sync_min);
  ccp_put_queue(q);
  return rc;
}

// Entry of the three operations: checks, then the asynchronous entry or
// the synchronous path. No statistics.
int RawEntry(const RawKind &k, QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *in, bool in_ok, uint8_t *out,
             size_t *outlen) {
  if (ctx == nullptr || ctx->ccp_ctx == nullptr || !in_ok || out == nullptr || outlen == nullptr ||
      !CtxOk(ctx))
    return -22;
  if (ctx->async == 0) return RawSync(k, ctx, in, out, outlen);
  sm2sign_async_ctx rec{};
  rec.ctx = ctx;
  if (k.random == 0) {
    rec.in = in;
    rec.inlen = 32;
  }
  rec.out = out;
  rec.outlen = reinterpret_cast<size_t>(outlen);
  bool counted = true;
  return Enqueue(ctx, k.algo, k.async_bytes, &rec, sizeof rec, CCP_ACTX_QUEUED, &counted);
}

int RawSubmit(const RawKind &k, ccp_async_ctx *actx, int dma_off) {
  if (actx == nullptr) return -22;
  sm2sign_async_ctx *r = Rec(actx);
  ccp_cmd_queue *q = nullptr;
  uint8_t *a = SubmitArea(actx, dma_off, r->ctx, &q);
  if (a == nullptr) return -22;
  Stage(k, a, r->ctx, r->in);
  const ccp_desc_pos pos =
      q->ccp->actions->sm2(q, a, a, k.len, k.mode, k.random, static_cast<uint32_t>(r->ctx->async), 0);
  SubmitDone(actx, q, r->ctx, pos.pos, dma_off);
  return 0;
}

// Finish of the three operations. A K_INVALID report (random scalar, k*G)
// queues the request again, at most kKRetries times for one call; the
// next one fails with -5 as the synchronous path does.
int RawFinish(const RawKind &k, int idx, const char *lens_fmt) {
  ccp_cmd_queue *q = nullptr;
  int rc = 0;
  ccp_async_ctx *a = EncDecFinished(idx, &q, &rc);
  if (a == nullptr) return rc;
  sm2sign_async_ctx *r = Rec(a);
  QLX_SM2_AKCIPHER_CTX *ctx = r->ctx;
  auto *outlen = reinterpret_cast<size_t *>(r->outlen);
  uint8_t *out = r->out;
  uint8_t *area = ChunkArea(q, a->dma_off);
  if (ctx != nullptr) ctx->task_pause = 0;
  bool requeue = false;
  if (a->failed != 0 || ctx == nullptr) {
    SM2_LOG(QLX_LOG_ERR, "request was not submitted: %d\n", a->failed);
    rc = -22;
  } else if (out == nullptr || outlen == nullptr) {
    SM2_LOG(QLX_LOG_ERR, lens_fmt, static_cast<void *>(outlen), static_cast<void *>(out));
    rc = -5;
  } else {
    const uint32_t st = LoadStatus(area);
    if (st == CCP_STATUS_K_INVALID && k.mode == kModeKg) {
      requeue = true;
    } else if (st != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(area)) != 0) {
      SM2_LOG(QLX_LOG_ERR, "status error %x. vq_idx is vq %d \n", LoadStatus(area), a->vq);
      if (k.mode == kModeLp) *outlen = 0;
      rc = -5;
    } else {
      CopyOut(k, area, out, outlen);
    }
  }
  Wipe(area, k.async_bytes);
  const int vq = a->vq, off = a->dma_off;
  if (requeue) {
    const uint32_t tries = r->state + 1;
    if (tries > static_cast<uint32_t>(kKRetries)) {
      SM2_LOG(QLX_LOG_ERR, "%s", k.random != 0 ? kRandText.failed : kKgText.failed);
      ccp_print_status_err(CCP_STATUS_K_INVALID);
      rc = -5;
    } else {
      SM2_LOG(QLX_LOG_INFO, "%s", k.random != 0 ? "Got invalid random number, retry\n"
                                                : "SM2 KG failed becase of invalid random number, retry\n");
      rc = RawEntry(k, ctx, r->in, true, out, outlen);
      if (rc < 0) {
        SM2_LOG(QLX_LOG_ERR, "Retry failed\n");
      } else {
        Rec(a)->state = tries;  // the re-queued record counts on
        SM2_LOG(QLX_LOG_INFO, "%s", k.random != 0 ? "Retry genearte rand succeed\n" : "Retry KG succeed\n");
      }
    }
  }
  if (ccp_vq_mem_release(vq, static_cast<unsigned>(off)) != 0) {
    SM2_LOG(QLX_LOG_ERR, "ccp release user_mem error, mem_off %u\n", static_cast<unsigned>(off));
    rc = -22;
  }
  return rc;
}

}  // namespace

extern "C" int qlx_ccp_sm2_akcipher_generate_rand(QLX_SM2_AKCIPHER_CTX *ctx, uint8_t *rand,
                                                  size_t *rand_len) {
  const FnScope fs("qlx_ccp_sm2_akcipher_generate_rand");
  return RawEntry(kRand, ctx, nullptr, true, rand, rand_len);
}

extern "C" int qlx_ccp_sm2_akcipher_get_kg(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *k, size_t k_len,
                                           uint8_t *out, size_t *out_len) {
  const FnScope fs("qlx_ccp_sm2_akcipher_get_kg");
  return RawEntry(kKg, ctx, k, k != nullptr && k_len == 32, out, out_len);
}

extern "C" int qlx_ccp_sm2_akcipher_get_lp(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *l, size_t l_len,
                                           uint8_t *out, size_t *out_len) {
  const FnScope fs("qlx_ccp_sm2_akcipher_get_lp");
  return RawEntry(kLp, ctx, l, l != nullptr && l_len == 32, out, out_len);
}

extern "C" int ccp_submit_sm2_rand_cmd(ccp_async_ctx *actx, int dma_off) {
  const FnScope fs("ccp_submit_sm2_rand_cmd");
  return RawSubmit(kRand, actx, dma_off);
}

extern "C" int ccp_submit_sm2_kg_cmd(ccp_async_ctx *actx, int dma_off) {
  const FnScope fs("ccp_submit_sm2_kg_cmd");
  return RawSubmit(kKg, actx, dma_off);
}

extern "C" int ccp_submit_sm2_lp_cmd(ccp_async_ctx *actx, int dma_off) {
  const FnScope fs("ccp_submit_sm2_lp_cmd");
  return RawSubmit(kLp, actx, dma_off);
}

extern "C" int qlx_ccp_sm2_akcipher_generate_rand_finish(int idx) {
  const FnScope fs("qlx_ccp_sm2_akcipher_generate_rand_finish");
  return RawFinish(kRand, idx, "rlen is %p, rand is %p\n");
}

extern "C" int qlx_ccp_sm2_akcipher_get_kg_finish(int idx) {
  const FnScope fs("qlx_ccp_sm2_akcipher_get_kg_finish");
  return RawFinish(kKg, idx, "kglen is %p, kg is %p\n");
}

extern "C" int qlx_ccp_sm2_akcipher_get_lp_finish(int idx) {
  const FnScope fs("qlx_ccp_sm2_akcipher_get_lp_finish");
  return RawFinish(kLp, idx, "lplen is %p, lp is %p\n");
}

// Key pair: one request of the kG batch with a k the engine draws; d = k.
// The outputs are written only on success, exactly 32 and 64 bytes; the
// work buffer (which held d) is wiped.
extern "C" int qlx_ccp_sm2_gen_keypair(uint8_t *priv, size_t priv_len, uint8_t *pub, size_t pub_len) {
  const FnScope fs("qlx_ccp_sm2_gen_keypair");
  if (priv == nullptr || pub == nullptr || priv_len < 32 || pub_len < 64) {
    SM2_LOG(QLX_LOG_ERR, "key pair buffers too small: %lu, %lu\n", static_cast<unsigned long>(priv_len),
            static_cast<unsigned long>(pub_len));
    return -22;
  }
  uint8_t buf[272] = {};
  sm2_kg_burst_req req{buf + 64, buf, 1};
  const int rc = qlx_ccp_sm2_akcipher_kg_burst(&req, 1);
  if (rc == 0) {
    memcpy(priv, buf + 64, 32);
    memcpy(pub, buf, 64);
  }
  Wipe(buf, sizeof buf);
  return rc;
}
