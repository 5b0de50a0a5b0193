// ecc_ccp.cpp - the co-processor ECC driver (NIST P-256 on the SM2/ECC
// engine, curve selector 1): context, key pair, ECDSA sign and verify, k*G
// and l*P, synchronous on a whole queue.
//
// Command area (the start of the queue's DMA area, source = destination):
// scalar or digest at 0, a point, d or r || s at 32, the public key at 96;
// the engine writes the status word at 0, the result from 32 and a scalar
// it drew at 96.
#include "ccp/alg/ecc/ecc_ccp.h"

#include <openssl/crypto.h>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/obj_pool.h"
#include "qlx_ccp.h"

namespace {

#define ECC_LOG(fn, level, ...) qlx_log_site(&g_qlx_log_level, (level), (fn), __LINE__, __VA_ARGS__)

constexpr int kRetries = 11;  // K_INVALID repetitions of one call (12 submissions)
constexpr uint32_t kCurveP256 = 1;

// One operation of the command table.
struct EccOp {
  uint32_t mode;    // 0 verify, 1 lP, 2 kG, 3 sign
  uint32_t random;  // the engine draws k
  uint32_t len;
  uint64_t min;     // smallest queue DMA half size
};
constexpr EccOp kKeyPair{2, 1, 32, 160}, kKg{2, 0, 32, 160}, kLp{1, 0, 96, 160}, kSign{3, 1, 96, 288},
    kVerify{0, 0, 160, 288};

__sm2_ccp_pkey_ctx *Driver(const ECC_CCP_PKEY_CTX *ctx) {
  return ctx == nullptr ? nullptr : static_cast<__sm2_ccp_pkey_ctx *>(ctx->ctx);
}

bool MagicOk(const ECC_CCP_PKEY_CTX *ctx) { return Driver(ctx)->magic == QLX_SM2_CCP_MAGIC; }

uint32_t Status(const uint8_t *a) { return __atomic_load_n(reinterpret_cast<const uint32_t *>(a), __ATOMIC_ACQUIRE); }

bool CheckFails(uint8_t *a) {
  return Status(a) != 0 && ccp_check_status(reinterpret_cast<volatile uint32_t *>(a)) != 0;
}

// A held queue and its area, wiped and given back when the call ends.
class Run {
 public:
  Run() : q_(ccp_get_queue()), a_(q_ != nullptr ? reinterpret_cast<uint8_t *>(q_->usr_va) : nullptr) {
    if (q_ == nullptr) QLX_LOG(QLX_LOG_ERR, "no co-processor queue can be taken\n");
  }
  ~Run() {
    if (q_ == nullptr) return;
    OPENSSL_cleanse(a_, wipe_);
    ccp_put_queue(q_);
  }
  // False when no queue could be taken (-19).
  bool Held() const { return q_ != nullptr; }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;
  // False (-12) when the area is below |op|'s minimum.
  bool Fits(const EccOp &op) {
    if (q_->usr_half_size < op.min) return false;
    wipe_ = op.min;
    return true;
  }
  uint8_t *area() { return a_; }
  // Descriptor, doorbell, drain wait; the lap step after a descriptor that
  // filled the ring's last slot. 0 or the wait's -1.
  int Once(const EccOp &op) {
    (void)q_->ccp->actions->sm2(q_, a_, a_, op.len, op.mode, op.random, 0, kCurveP256);
    const bool wrapped = q_->ring_idx == 0;
    (void)ccp_crypto_run(q_);
    const int rc = ccp_check_queue_busy_simple(q_);
    if (rc != 0) return rc;
    if (wrapped) ccp_vq_lap_bump(q_->vq_idx);
    return 0;
  }

 private:
  ccp_cmd_queue *q_;
  uint8_t *a_;
  size_t wipe_ = 0;
};

// The K_INVALID loop of k*G and sign after the first run: |stage| puts the
// input back before each repetition. 0 (result in the area), -5 or the
// wait's result.
template <typename Stage>
int Retry(Run &r, const EccOp &op, const char *fn, const char *retry, const char *ok, const char *failed,
          Stage stage) {
  uint32_t st = Status(r.area());
  for (int i = 1; i <= kRetries && st == CCP_STATUS_K_INVALID; ++i) {
    ECC_LOG(fn, QLX_LOG_INFO, "%s", retry);
    stage();
    const int rc = r.Once(op);
    if (rc != 0) return rc;
    st = Status(r.area());
    if (st == 0) {
      ECC_LOG(fn, QLX_LOG_INFO, "%s", ok);
      return 0;
    }
  }
  ECC_LOG(fn, QLX_LOG_ERR, "%s", failed);
  ccp_print_status_err(st);
  return -5;
}

// The argument checks every operation shares: driver context, magic and
// the async flag (logged with |fn|'s line). 0 or -22.
int CtxChecks(const ECC_CCP_PKEY_CTX *ctx, const char *fn) {
  if (Driver(ctx) == nullptr || !MagicOk(ctx)) return -22;
  if (ctx->async != 0) {
    ECC_LOG(fn, QLX_LOG_ERR, "%s not support async \n", fn);
    return -22;
  }
  return 0;
}

// k*G and l*P: stage, run, judge (l*P: -1 and *out_len = 0 on a status
// error; k*G: the K_INVALID loop, -5).
int PointOp(ECC_CCP_PKEY_CTX *ctx, const EccOp &op, const char *fn, const uint8_t *s, uint8_t *out,
            size_t *out_len) {
  Run r;
  if (!r.Held()) return -19;
  if (!r.Fits(op)) return -12;
  uint8_t *a = r.area();
  auto stage = [&] {
    qlx_dma_memcpy(a, s, 32);
    if (op.mode == kLp.mode) qlx_dma_memcpy(a + 32, ctx->p_data, 64);
  };
  stage();
  int rc = r.Once(op);
  if (rc != 0) return rc;
  if (op.mode == kLp.mode) {
    if (CheckFails(a)) {
      ECC_LOG(fn, QLX_LOG_ERR, "ccp check status failed\n");
      *out_len = 0;
      return -1;
    }
  } else if (Status(a) == CCP_STATUS_K_INVALID) {
    rc = Retry(r, op, fn, "KG failed because of invalid random number, retry\n", "Retry KG succeed\n",
               "Retry KG failed\n", stage);
    if (rc != 0) return rc;
  } else if (CheckFails(a)) {
    ECC_LOG(fn, QLX_LOG_ERR, "ccp check status failed\n");
    return -5;
  }
  qlx_dma_memcpy(out, a + 32, 64);
  *out_len = 64;
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_ecc_akcipher_init(ECC_CCP_PKEY_CTX *ctx) {
  if (qlx_migrate_in_progress() == 0 && (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) != 2)
    return -1;
  if (qlx_find_crypto_alg(CCP_ECC) == 0) {
    ECC_LOG("qlx_ccp_ecc_akcipher_init", QLX_LOG_ERR, "alg CCP_ECC is not supported\n");
    return -22;
  }
  if (ctx == nullptr) return -22;
  __sm2_ccp_pkey_ctx *dc = Driver(ctx);
  if (dc == nullptr) {
    dc = static_cast<__sm2_ccp_pkey_ctx *>(mem_pool_alloc(sizeof(__sm2_ccp_pkey_ctx)));
    if (dc == nullptr) return -12;
    dc->actx = nullptr;
    ctx->ctx = dc;
  }
  dc->magic = QLX_SM2_CCP_MAGIC;
  ctx->async = 0;
  ctx->vq_idx = -1;
  return 0;
}

extern "C" int qlx_ccp_ecc_akcipher_cleanup(ECC_CCP_PKEY_CTX *ctx) {
  __sm2_ccp_pkey_ctx *dc = Driver(ctx);
  if (dc == nullptr || dc->magic != QLX_SM2_CCP_MAGIC) return -22;
  if (dc->actx != nullptr) (void)ccp_release_async_ctx(dc->actx);
  dc->actx = nullptr;
  dc->magic = 0;
  mem_pool_free(dc);
  ctx->ctx = nullptr;
  return 0;
}

extern "C" int qlx_ccp_ecc_gen_keypair(ECC_CCP_PKEY_CTX *ctx, uint8_t *priv, size_t priv_len, uint8_t *pub,
                                       size_t *pub_len) {
  static const char fn[] = "qlx_ccp_ecc_gen_keypair";
  if (Driver(ctx) == nullptr || priv == nullptr || pub == nullptr || priv_len == 0 || pub_len == nullptr) {
    ECC_LOG(fn, QLX_LOG_ERR, "qlx_ccp_ecc_gen_keypair input parameter error \n");
    return -22;
  }
  if (priv_len != ECC_OPERAND_LEN) {
    ECC_LOG(fn, QLX_LOG_ERR, "qlx_ccp_ecc_gen_keypair pri_keylen != ECC_OPERAND_LEN \n");
    return -22;
  }
  if (!MagicOk(ctx)) {
    ECC_LOG(fn, QLX_LOG_ERR, "qlx_ccp_ecc_gen_keypair ctx->magic error \n");
    return -22;
  }
  if (ctx->async != 0) {
    ECC_LOG(fn, QLX_LOG_ERR, "qlx_ccp_ecc_gen_keypair not support async \n");
    return -22;
  }
  Run r;
  if (!r.Held()) return -19;
  if (!r.Fits(kKeyPair)) return -12;
  uint8_t *a = r.area();
  const int rc = r.Once(kKeyPair);
  if (rc != 0) return rc;
  if (CheckFails(a)) {
    ECC_LOG(fn, QLX_LOG_ERR, "ccp check status failed\n");
    return -5;
  }
  qlx_dma_memcpy(pub, a + 32, 64);
  qlx_dma_memcpy(priv, a + 96, 32);
  *pub_len = 64;
  return 0;
}

extern "C" int qlx_ccp_ecc_akcipher_sign(ECC_CCP_PKEY_CTX *ctx, const uint8_t *e, size_t e_len, uint8_t *sig,
                                         size_t *sig_len) {
  static const char fn[] = "qlx_ccp_ecc_akcipher_sign";
  if (e == nullptr || sig == nullptr || sig_len == nullptr || e_len != ECC_OPERAND_LEN) return -22;
  if (CtxChecks(ctx, fn) != 0) return -22;
  Run r;
  if (!r.Held()) return -19;
  if (!r.Fits(kSign)) return -12;
  uint8_t *a = r.area();
  auto stage = [&] {
    qlx_dma_memcpy(a, e, 32);
    qlx_dma_memcpy(a + 32, ctx->d_key, 32);
  };
  stage();
  int rc = r.Once(kSign);
  if (rc != 0) return rc;
  const uint32_t st = Status(a);
  if (st == CCP_STATUS_K_INVALID) {
    rc = Retry(r, kSign, fn, "ECC failed because of CCP_STATUS_K_INVALID, retry\n", "Retry ecc sign succeed\n",
               "Retry ecc sign failed\n", stage);
    if (rc != 0) return rc;
  } else if (st != 0 && st < CCP_STATUS_K_INVALID && (st & (st - 1)) == 0) {
    ccp_print_status_err(st);
    return -5;
  } else if (CheckFails(a)) {
    ECC_LOG(fn, QLX_LOG_ERR, "ccp check status failed\n");
    return -5;
  }
  qlx_dma_memcpy(sig, a + 32, 64);
  *sig_len = 64;
  return 0;
}

extern "C" int qlx_ccp_ecc_akcipher_verify(ECC_CCP_PKEY_CTX *ctx, const uint8_t *e, size_t e_len,
                                           const uint8_t *sig, size_t sig_len) {
  static const char fn[] = "qlx_ccp_ecc_akcipher_verify";
  if (e == nullptr || sig == nullptr || e_len != ECC_OPERAND_LEN || sig_len != 64) return -22;
  if (CtxChecks(ctx, fn) != 0) return -22;
  Run r;
  if (!r.Held()) return -19;
  if (!r.Fits(kVerify)) return -12;
  uint8_t *a = r.area();
  qlx_dma_memcpy(a, e, 32);
  qlx_dma_memcpy(a + 32, sig, 64);
  qlx_dma_memcpy(a + 96, ctx->e_key, 64);
  const int rc = r.Once(kVerify);
  if (rc != 0) return rc;
  if (Status(a) == CCP_STATUS_VERIFY_FAIL) return -74;
  if (CheckFails(a)) {
    ECC_LOG(fn, QLX_LOG_ERR, "ccp check status failed\n");
    return -5;
  }
  return 0;
}

extern "C" int qlx_ccp_ecc_akcipher_get_kg(ECC_CCP_PKEY_CTX *ctx, const uint8_t *k, size_t k_len, uint8_t *out,
                                           size_t *out_len) {
  static const char fn[] = "qlx_ccp_ecc_akcipher_get_kg";
  if (k == nullptr || out == nullptr || out_len == nullptr || k_len != ECC_OPERAND_LEN) return -22;
  if (CtxChecks(ctx, fn) != 0) return -22;
  return PointOp(ctx, kKg, fn, k, out, out_len);
}

extern "C" int qlx_ccp_ecc_akcipher_get_lp(ECC_CCP_PKEY_CTX *ctx, const uint8_t *l, size_t l_len, uint8_t *out,
                                           size_t *out_len) {
  static const char fn[] = "qlx_ccp_ecc_akcipher_get_lp";
  if (l == nullptr || out == nullptr || out_len == nullptr || l_len != ECC_OPERAND_LEN) return -22;
  if (CtxChecks(ctx, fn) != 0) return -22;
  return PointOp(ctx, kLp, fn, l, out, out_len);
}
