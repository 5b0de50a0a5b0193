// eng_ecc.cpp - the engine's EC public-key method: a copy of OpenSSL's own
// in which signing and verifying 32-byte digests on P-256 keys run on the
// co-processor (qlx_ecc_*). Everything else - software mode, no
// co-processor ECC, other curves, other digest sizes and every other
// operation - is OpenSSL's own method unchanged.
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "modules/engine/eng_ec_key.h"
#include "modules/engine/eng_log.h"
#include "modules/engine/internal.h"
#include "qlx_single.h"

namespace qlx::eng {
namespace {

int (*g_sw_sign)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t) = nullptr;
int (*g_sw_verify)(EVP_PKEY_CTX *, const unsigned char *, size_t, const unsigned char *, size_t) = nullptr;

// One request: whether the co-processor takes it (a 32-byte digest, not
// software mode, co-processor ECC, a P-256 key, with its private key when
// |need_priv|), and its library context, set up at the first ctx().
class EccRun {
 public:
  EccRun(EVP_PKEY_CTX *ctx, size_t tbslen, bool need_priv) {
    memset(&c_, 0, sizeof c_);
    taken_ = tbslen == 32 && CurrentMode() != Mode::kSwSel && CcpHas(CCP_ECC) &&
             CtxKeyBytes(ctx, NID_X9_62_prime256v1, c_.e_key, need_priv ? c_.d_key : nullptr);
  }
  ~EccRun() {
    if (up_) (void)qlx_ecc_akcipher_cleanup(&c_);
    OPENSSL_cleanse(&c_, sizeof c_);
  }
  EccRun(const EccRun &) = delete;
  EccRun &operator=(const EccRun &) = delete;
  // taken: the co-processor takes the request (else OpenSSL's own method).
  bool taken() const { return taken_; }
  // ctx: the library context; NULL when it cannot be set up (logged).
  ECC_CCP_PKEY_CTX *ctx() {
    if (!up_ && taken_) {
      if (const int rc = qlx_ecc_akcipher_init(&c_); rc != 0) {
        ENG_LOG(ENG_LOG_ERR, "ECC init failed %d\n", rc);
      } else {
        up_ = true;
      }
    }
    return up_ ? &c_ : nullptr;
  }

 private:
  ECC_CCP_PKEY_CTX c_;
  bool taken_ = false;
  bool up_ = false;
};

int Sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs, size_t tbslen) {
  EccRun run(ctx, tbs == nullptr ? 0 : tbslen, true);
  if (!run.taken()) return g_sw_sign(ctx, sig, siglen, tbs, tbslen);
  if (sig == nullptr) return RawToDerSig(nullptr, nullptr, siglen) ? 1 : 0;
  if (SignRefused()) return 0;
  if (run.ctx() == nullptr) return 0;
  uint8_t rs[64];
  size_t rs_len = sizeof rs;
  const int rc = qlx_ecc_akcipher_sign(run.ctx(), tbs, tbslen, rs, &rs_len);
  if (rc != 0 || rs_len != 64) {
    ENG_LOG(ENG_LOG_ERR, "ECC sign failed %d\n", rc);
    return 0;
  }
  if (!RawToDerSig(rs, sig, siglen)) {
    ENG_LOG(ENG_LOG_ERR, "signature buffer of %zu bytes too small\n", *siglen);
    return 0;
  }
  return 1;
}

int Verify(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
  EccRun run(ctx, tbs == nullptr || sig == nullptr ? 0 : tbslen, false);
  if (!run.taken()) return g_sw_verify(ctx, sig, siglen, tbs, tbslen);
  uint8_t rs[64];
  if (!DerToRawSig(sig, siglen, rs)) return 0;
  if (run.ctx() == nullptr) return -1;
  const int rc = qlx_ecc_akcipher_verify(run.ctx(), tbs, tbslen, rs, sizeof rs);
  if (rc == 0) return 1;
  if (rc == -74) return 0;
  ENG_LOG(ENG_LOG_ERR, "ECC verify failed %d\n", rc);
  return -1;
}

}  // namespace

EVP_PKEY_METHOD *NewEcMethod() {
  const EVP_PKEY_METHOD *own = EVP_PKEY_meth_find(EVP_PKEY_EC);
  int (*sign_init)(EVP_PKEY_CTX *) = nullptr;
  int (*verify_init)(EVP_PKEY_CTX *) = nullptr;
  int (*sign)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t) = nullptr;
  int (*verify)(EVP_PKEY_CTX *, const unsigned char *, size_t, const unsigned char *, size_t) = nullptr;
  if (own != nullptr) {
    EVP_PKEY_meth_get_sign(own, &sign_init, &sign);
    EVP_PKEY_meth_get_verify(own, &verify_init, &verify);
  }
  if (sign == nullptr || verify == nullptr) return nullptr;
  EVP_PKEY_METHOD *m = EVP_PKEY_meth_new(EVP_PKEY_EC, 0);
  if (m == nullptr) return nullptr;
  // OpenSSL's method is built in: the same routines for every copy.
  __atomic_store_n(&g_sw_sign, sign, __ATOMIC_RELAXED);
  __atomic_store_n(&g_sw_verify, verify, __ATOMIC_RELAXED);
  EVP_PKEY_meth_copy(m, own);
  EVP_PKEY_meth_set_sign(m, sign_init, Sign);
  EVP_PKEY_meth_set_verify(m, verify_init, Verify);
  return m;
}

}  // namespace qlx::eng
