// Key pairs the caller keeps outside the device: RSA by OpenSSL, SM2 by the
// library's software key generation.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor_helpers.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_keypair.h"

namespace {

// Generates RSA and SM2 key pairs in software and hands both halves to the caller, without putting
// either into a device slot. The exported functions check the session inside the SDF frame and
// pass on to the two sdf_generate functions, which check the remaining arguments themselves. Each
// number is written right-aligned into a zeroed record, so shorter values have leading zeros.
// Working copies of private values are released or wiped by destructors, which covers the early
// returns too.
constexpr uint32_t kSm2Bits = 256;
constexpr size_t kSm2Bytes = 32;

// Owns the OpenSSL objects of one generation. Members start null and the free functions accept
// null, so GenerateRsa may stop at any step and leave the cleanup to its caller's object.
struct RsaParts {
  EVP_PKEY_CTX *ctx = nullptr;
  EVP_PKEY *pkey = nullptr;
  RSA *rsa = nullptr;
  BN_CTX *bn = nullptr;
  BIGNUM *dp = nullptr, *dq = nullptr, *t = nullptr;
  ~RsaParts() {
    BN_clear_free(dp);
    BN_clear_free(dq);
    BN_clear_free(t);
    BN_CTX_free(bn);
    RSA_free(rsa);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
  }
};

int Fail(const char *what) {
  QLX_LOG(QLX_LOG_ERR, "%s failed\n", what);
  return SDR_UNKNOWERR;
}

// Writes |v| right-aligned into |len| bytes; false when it does not fit.
bool Put(const BIGNUM *v, unsigned char *field, int len) { return BN_bn2binpad(v, field, len) == len; }

// The size can be set only after keygen_init, and bits must already have been limited by the
// caller. What was created before a failure stays in k.
int GenerateRsa(RsaParts &k, uint32_t bits) {
  k.ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (k.ctx == nullptr) return Fail("EVP_PKEY_CTX_new_id");
  if (EVP_PKEY_keygen_init(k.ctx) <= 0) return Fail("EVP_PKEY_keygen_init");
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(k.ctx, static_cast<int>(bits)) <= 0)
    return Fail("EVP_PKEY_CTX_set_rsa_keygen_bits");
  if (EVP_PKEY_keygen(k.ctx, &k.pkey) <= 0) return Fail("EVP_PKEY_keygen");
  // get1 returns a reference of its own, so rsa and pkey are both freed by the destructor.
  k.rsa = EVP_PKEY_get1_RSA(k.pkey);
  if (k.rsa == nullptr) return Fail("EVP_PKEY_get1_RSA");
  return SDR_OK;
}

}  // namespace

int sdf_generate_keypair_rsa(uint32_t bits, RSArefPublicKey *pub, RSArefPrivateKey *priv) {
  if (pub == nullptr || priv == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey or pucPrivateKey is null\n");
    return SDR_OUTARGERR;
  }
  if (bits != 1024 && bits != 2048) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyBits only support 1024 or 2048\n");
    return SDR_INARGERR;
  }
  RsaParts k;
  if (int rc = GenerateRsa(k, bits); rc != SDR_OK) return rc;
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  // The get0 calls lend pointers into k.rsa: they must not be freed here and are valid only while
  // k lives.
  RSA_get0_key(k.rsa, &n, &e, &d);
  RSA_get0_factors(k.rsa, &p, &q);
  RSA_get0_crt_params(k.rsa, &dmp1, &dmq1, &iqmp);
  if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr || dmp1 == nullptr ||
      dmq1 == nullptr || iqmp == nullptr)
    return Fail("RSA_get0_key");
  std::memset(pub, 0, sizeof *pub);
  std::memset(priv, 0, sizeof *priv);
  constexpr int L = RSAref_MAX_LEN, P = RSAref_MAX_PLEN;
  // Order matters for the CRT values: prime[0] is p and goes with dmp1, prime[1] is q and goes
  // with dmq1, and coef is the inverse of q modulo p. As an example of the padding, an exponent of
  // 65537 in a 256-byte field becomes 253 zero bytes followed by 01 00 01.
  const bool ok = Put(e, pub->e, L) && Put(n, pub->m, L) && Put(e, priv->e, L) && Put(d, priv->d, L) &&
                  Put(n, priv->m, L) && Put(p, priv->prime[0], P) && Put(q, priv->prime[1], P) &&
                  Put(dmp1, priv->pexp[0], P) && Put(dmq1, priv->pexp[1], P) && Put(iqmp, priv->coef, P);
  // Some private fields may already be filled when a later one does not fit, so the whole private
  // record is cleared. The bit lengths are set only after this point.
  if (!ok) {
    OPENSSL_cleanse(priv, sizeof *priv);
    return Fail("BN_bn2binpad");
  }
  pub->bits = bits;
  priv->bits = bits;
  return SDR_OK;
}

// The four algorithm ids are accepted alike and do not influence the key that is made.
int sdf_generate_keypair_ecc(uint32_t alg_id, uint32_t bits, ECCrefPublicKey *pub, ECCrefPrivateKey *priv) {
  if (alg_id != SGD_SM2 && alg_id != SGD_SM2_1 && alg_id != SGD_SM2_2 && alg_id != SGD_SM2_3) {
    QLX_LOG(QLX_LOG_ERR, "only support SGD_SM2/SGD_SM2_1/SGD_SM2_2/SGD_SM2_3\n");
    return SDR_ALGNOTSUPPORT;
  }
  if (pub == nullptr || priv == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey or pucPrivateKey is null\n");
    return SDR_OUTARGERR;
  }
  if (bits != kSm2Bits) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyBits only support 256\n");
    return SDR_INARGERR;
  }
  ccp_sm2_keypair_req r;
  std::memset(&r, 0, sizeof r);
  struct Wipe {
    ccp_sm2_keypair_req *r;
    // The request holds the private key after generation, so it is wiped on the failure return as
    // well as on success.
    ~Wipe() { OPENSSL_cleanse(r, sizeof *r); }
  } wipe{&r};
  const int rc = ccp_sm2_keypair_gen_batch(&r, 1);
  if (rc != 0 || r.status != 0) {
    QLX_LOG(QLX_LOG_ERR, "ccp_sm2_keypair_gen_batch failed %d, return_code %d\n", rc, r.status);
    return SDR_UNKNOWERR;
  }
  // The caller's records are first touched here, after generation has succeeded; an earlier error
  // leaves them as they were.
  std::memset(pub, 0, sizeof *pub);
  std::memset(priv, 0, sizeof *priv);
  priv->bits = kSm2Bits;
  std::memcpy(priv->K + sizeof priv->K - kSm2Bytes, r.priv_key, kSm2Bytes);
  pub->bits = kSm2Bits;
  std::memcpy(pub->x + sizeof pub->x - kSm2Bytes, r.pub_key, kSm2Bytes);
  // pub_key holds x in its first 32 bytes and y in the next 32.
  std::memcpy(pub->y + sizeof pub->y - kSm2Bytes, r.pub_key + kSm2Bytes, kSm2Bytes);
  return SDR_OK;
}

extern "C" {

int SDF_GenerateKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyBits, RSArefPublicKey *pucPublicKey,
                            RSArefPrivateKey *pucPrivateKey) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return sdf_generate_keypair_rsa(uiKeyBits, pucPublicKey, pucPrivateKey);
  });
}

// Forwards unchanged, leaving the frame and the session check to the function it calls.
int SDF_GenerateKeyPair_RSA_OLD(void *hSessionHandle, uint32_t uiKeyBits, RSArefPublicKey *pucPublicKey,
                                RSArefPrivateKey *pucPrivateKey) {
  return SDF_GenerateKeyPair_RSA(hSessionHandle, uiKeyBits, pucPublicKey, pucPrivateKey);
}

int SDF_GenerateKeyPair_ECC(void *hSessionHandle, uint32_t uiAlgID, uint32_t uiKeyBits,
                            ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return sdf_generate_keypair_ecc(uiAlgID, uiKeyBits, pucPublicKey, pucPrivateKey);
  });
}

int SDF_GenerateKeyPair_ECC_OLD(void *hSessionHandle, uint32_t uiAlgID, uint32_t uiKeyBits,
                                ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey) {
  return SDF_GenerateKeyPair_ECC(hSessionHandle, uiAlgID, uiKeyBits, pucPublicKey, pucPrivateKey);
}

}  // extern "C"
