// SM2 signature checks: digest-sign runs with a fresh key and the default
// identity, and raw-sign runs over the GM/T 0003 example digest, each
// signed on one side (engine or OpenSSL's software) and verified on the
// other. Every verifier also refuses the signature damaged and the
// signature under another key.
#include <string.h>

#include <openssl/crypto.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/enginecheck/pk_keys.h"
#include "tools/enginecheck/sm2_pk.h"
#include "tools/test_util/accel.h"

namespace {

const char kSignId[] = GMT0009_DEFAULT_ID;
const char kSignMessage[] = "This is a test message for SM2 signature";

// One digest-sign or digest-verify set-up on |md| for |pkey| and |eng|.
// The key context goes to *pctx: |md| uses it but does not own it, so the
// caller frees it after |md|.
bool DigestSetUp(EVP_MD_CTX *md, EVP_PKEY_CTX **pctx, EVP_PKEY *pkey, ENGINE *eng, bool sign) {
  *pctx = EVP_PKEY_CTX_new(pkey, eng);
  if (*pctx == NULL || QLX_PKEY_CTX_SET1_ID(*pctx, kSignId, strlen(kSignId)) <= 0) return false;
  EVP_MD_CTX_set_pkey_ctx(md, *pctx);
  return sign ? EVP_DigestSignInit(md, NULL, EVP_sm3(), eng, pkey) > 0
              : EVP_DigestVerifyInit(md, NULL, EVP_sm3(), eng, pkey) > 0;
}

enum class Pairing { kEngineBoth, kEngineSigns, kEngineVerifies };

EVP_PKEY_CTX *Sm2Ctx(EVP_PKEY *pkey, ENGINE *eng) { return PKEY_CTX_new_id_pkey(pkey, NID_sm2, eng); }

// DigestVerify of |sig| over the message with |pkey| on |eng| (NULL:
// software): EVP_DigestVerifyFinal's answer, or -1 when the set-up failed.
int DigestVerify(EVP_PKEY *pkey, ENGINE *eng, const unsigned char *sig, size_t siglen) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = NULL;
  const int r = md != NULL && DigestSetUp(md, &pctx, pkey, eng, false) &&
                        QLX_DIGEST_VERIFY_UPDATE(md, kSignMessage, strlen(kSignMessage)) > 0
                    ? EVP_DigestVerifyFinal(md, sig, siglen)
                    : -1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return r;
}

// A fresh SM2 key pair (the 1.1 build marks it SM2); NULL on failure.
EVP_PKEY *NewSm2Key() {
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_sm2);
  EVP_PKEY *pkey = EVP_PKEY_new();
  bool ok = ec != NULL && pkey != NULL && EC_KEY_generate_key(ec) == 1 && EVP_PKEY_assign(pkey, EVP_PKEY_EC, ec) == 1;
  if (ok) ec = NULL;  // the EVP_PKEY owns it now
#ifdef QLX_OSSL11
  ok = ok && qlx_pkey_set_alias_type(pkey, NID_sm2) == 1;
#endif
  EC_KEY_free(ec);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return NULL;
  }
  return pkey;
}

// The verifier on |eng| refuses (answers 0) the digest signature |sig| of
// |pkey| damaged, and |sig| under another key; an error line otherwise.
bool DigestRefusals(EVP_PKEY *pkey, ENGINE *eng, const unsigned char *sig, size_t siglen) {
  const char *who = eng != NULL ? "engine SM2 digest" : "software SM2 digest";
  auto *bad = static_cast<unsigned char *>(OPENSSL_malloc(siglen));
  if (bad == NULL) return false;
  pk_damaged_copy(sig, siglen, bad);
  const int damaged = DigestVerify(pkey, eng, bad, siglen);
  OPENSSL_free(bad);
  if (!pk_refused(damaged, who, "a damaged signature")) return false;
  EVP_PKEY *other = NewSm2Key();
  const int foreign = other != NULL ? DigestVerify(other, eng, sig, siglen) : -1;
  EVP_PKEY_free(other);
  return pk_refused(foreign, who, "a signature under another key");
}

bool RawSignRun(Pairing pairing, const char *userid, const char *privkey_hex, const char *message) {
  ENGINE *sign_eng = pairing == Pairing::kEngineVerifies ? NULL : e;
  ENGINE *verify_eng = pairing == Pairing::kEngineSigns ? NULL : e;
  if (pairing == Pairing::kEngineVerifies)
    ENGINE_unregister_pkey_meths(e);
  else
    ENGINE_register_pkey_meths(e);
  PkKeys keys, verify_keys;
  BIGNUM *priv = NULL;
  EVP_PKEY_CTX *sign_ctx = NULL, *verify_ctx = NULL;
  auto *dgst = static_cast<uint8_t *>(OPENSSL_zalloc(32));
  uint8_t *sig = NULL;
  size_t dgst_len = 0, siglen = 0;
  bool ok = dgst != NULL && BN_hex2bn(&priv, privkey_hex) > 0 && pk_keys_from_private(&keys, NID_sm2, priv) &&
            (sign_ctx = PKEY_CTX_new_id_pkey(keys.pkey, NID_sm2, sign_eng)) != NULL &&
            EVP_PKEY_sign_init(sign_ctx) > 0 &&
            sm2_compute_msg_hash(EVP_sm3(), keys.key, reinterpret_cast<const uint8_t *>(userid), strlen(userid),
                                 reinterpret_cast<const uint8_t *>(message), strlen(message), dgst, &dgst_len) == 1 &&
            dgst_len == 32 && EVP_PKEY_sign(sign_ctx, NULL, &siglen, NULL, 0) > 0;
  if (ok) {
    sig = static_cast<uint8_t *>(OPENSSL_malloc(siglen));
    ok = sig != NULL && EVP_PKEY_sign(sign_ctx, sig, &siglen, dgst, 32) > 0;
  }
  if (ok && pairing == Pairing::kEngineSigns) ENGINE_unregister_pkey_meths(e);
  if (ok && pairing == Pairing::kEngineVerifies) ENGINE_register_pkey_meths(e);
  ok = ok && pk_keys_from_public(&verify_keys, NID_sm2, keys.pt, keys.group) &&
       (verify_ctx = PKEY_CTX_new_id_pkey(verify_keys.pkey, NID_sm2, verify_eng)) != NULL &&
       EVP_PKEY_verify_init(verify_ctx) >= 1 && EVP_PKEY_verify(verify_ctx, sig, siglen, dgst, 32) > 0 &&
       pk_verify_refusals(verify_ctx, NID_sm2, verify_eng, Sm2Ctx, sig, siglen, dgst,
                          verify_eng != NULL ? "engine SM2" : "software SM2");
  EVP_PKEY_CTX_free(sign_ctx);
  EVP_PKEY_CTX_free(verify_ctx);
  OPENSSL_free(sig);
  OPENSSL_free(dgst);
  BN_clear_free(priv);
  return ok;
}

}  // namespace

extern "C" int test_sm2_sign_verify_with_md(int e_sign, int e_verify) {
  EVP_PKEY *pkey = NewSm2Key();
  bool ok = pkey != NULL;
  unsigned char *sig = NULL;
  size_t siglen = 0;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = NULL;
  ok = ok && md != NULL && DigestSetUp(md, &pctx, pkey, e_sign ? e : NULL, true) &&
       QLX_DIGEST_SIGN_UPDATE(md, kSignMessage, strlen(kSignMessage)) > 0 &&
       EVP_DigestSignFinal(md, NULL, &siglen) > 0;
  if (ok) {
    sig = static_cast<unsigned char *>(OPENSSL_malloc(siglen));
    ok = sig != NULL && EVP_DigestSignFinal(md, sig, &siglen) > 0;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  // Verified, and the damaged and foreign signatures refused.
  ENGINE *verify_eng = e_verify ? e : NULL;
  ok = ok && siglen > 0 && DigestVerify(pkey, verify_eng, sig, siglen) == 1 &&
       DigestRefusals(pkey, verify_eng, sig, siglen);
  OPENSSL_free(sig);
  EVP_PKEY_free(pkey);
  return ok ? 1 : 0;
}

extern "C" int test_sm2_vfio_ccp_sign_verify(const char *userid, const char *privkey_hex, const char *message) {
  return RawSignRun(Pairing::kEngineBoth, userid, privkey_hex, message) ? 1 : 0;
}

extern "C" int test_sm2_vfio_ccp_sign_sw_verify(const char *userid, const char *privkey_hex, const char *message) {
  return RawSignRun(Pairing::kEngineSigns, userid, privkey_hex, message) ? 1 : 0;
}

extern "C" int test_sm2_sw_sign_vfio_ccp_verify(const char *userid, const char *privkey_hex, const char *message) {
  return RawSignRun(Pairing::kEngineVerifies, userid, privkey_hex, message) ? 1 : 0;
}

// The three raw-sign runs, stopping at the first failure, which prints the
// line of |func| with the failing call.
extern "C" int sm2_sign_series(const char *func) {
  return ec_check(test_sm2_vfio_ccp_sign_verify(GMT0003_USERID, GMT0003_PRIVKEY, "message digest"), func, __LINE__,
                  EC_XSTR(test_sm2_vfio_ccp_sign_verify(GMT0003_USERID, GMT0003_PRIVKEY, "message digest"))) &&
         ec_check(test_sm2_vfio_ccp_sign_sw_verify(GMT0003_USERID, GMT0003_PRIVKEY, "message digest"), func, __LINE__,
                  EC_XSTR(test_sm2_vfio_ccp_sign_sw_verify(GMT0003_USERID, GMT0003_PRIVKEY, "message digest"))) &&
         ec_check(test_sm2_sw_sign_vfio_ccp_verify(GMT0003_USERID, GMT0003_PRIVKEY, "message digest"), func, __LINE__,
                  EC_XSTR(test_sm2_sw_sign_vfio_ccp_verify(GMT0003_USERID, GMT0003_PRIVKEY, "message digest")));
}

extern "C" int do_sm2_sign_verify_validate(void *arg) {
  (void)arg;
  return sm2_sign_series(__func__);
}

extern "C" int sm2sign_vfio_ccp_test(void) {
  ENGINE_load_builtin_engines();
  e = ENGINE_by_id(engine_id);
  if (e == NULL) return 0;
  ENGINE_unregister_pkey_meths(e);
  const int ret = EC_CHECK(test_sm2_sign_verify_with_md(0, 1)) && EC_CHECK(test_sm2_sign_verify_with_md(1, 0)) &&
                  EC_CHECK(test_sm2_sign_verify_with_md(1, 1)) && EC_MODE_CMD("use_ccp_all") &&
                  sm2_sign_series(__func__);
  ENGINE_free(e);
  return ret;
}
