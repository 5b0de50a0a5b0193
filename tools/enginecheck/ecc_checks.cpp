// P-256 ECDSA checks: OpenSSL's software signs and the engine verifies,
// the engine signs and verifies, the engine signs and the software
// verifies, over SHA-256 of the message. Each verifier also refuses the
// signature damaged and the signature under another key.
#include <string.h>

#include <openssl/crypto.h>

#include "tools/enginecheck/enginecheck.h"
#include "tools/enginecheck/pk_keys.h"
#include "tools/enginecheck/sm2_pk.h"

namespace {

enum class Pairing { kEngineVerifies, kEngineBoth, kEngineSigns };

// A context for |pkey| with |eng|; the 1.1 build marks the key EC first.
EVP_PKEY_CTX *EcCtx(EVP_PKEY *pkey, ENGINE *eng) {
#ifdef QLX_OSSL11
  if (qlx_pkey_set_alias_type(pkey, EVP_PKEY_EC) != 1) return NULL;
#endif
  return EVP_PKEY_CTX_new(pkey, eng);
}

// 1 verified (and the damaged and foreign signatures refused); 0 a step
// before the verification failed; -1 the signature was not accepted, or a
// damaged or foreign one was (or the verification failed).
int Run(Pairing pairing, const char *privkey_hex, const char *message) {
  ENGINE *sign_eng = pairing == Pairing::kEngineVerifies ? NULL : e;
  ENGINE *verify_eng = pairing == Pairing::kEngineSigns ? NULL : e;
  if (pairing == Pairing::kEngineVerifies)
    ENGINE_unregister_pkey_meths(e);
  else
    ENGINE_register_pkey_meths(e);
  PkKeys keys, verify_keys;
  BIGNUM *priv = NULL;
  EVP_PKEY_CTX *ecc_pctx = NULL, *ecc_verify_pctx = NULL;
  auto *dgst = static_cast<uint8_t *>(OPENSSL_zalloc(32));
  uint8_t *sig = NULL;
  size_t dgst_len = 0, sig_len = 0;
  bool ok = dgst != NULL && BN_hex2bn(&priv, privkey_hex) > 0 &&
            pk_keys_from_private(&keys, NID_X9_62_prime256v1, priv) &&
            (ecc_pctx = EcCtx(keys.pkey, sign_eng)) != NULL && EVP_PKEY_sign_init(ecc_pctx) > 0 &&
            ecc_compute_msg_hash(EVP_sha256(), keys.key, reinterpret_cast<const uint8_t *>(message), strlen(message),
                                 dgst, &dgst_len) == 1 &&
            dgst_len == 32 && EVP_PKEY_sign(ecc_pctx, NULL, &sig_len, NULL, 0) > 0;
  if (ok) {
    sig = static_cast<uint8_t *>(OPENSSL_malloc(sig_len));
    ok = sig != NULL && EVP_PKEY_sign(ecc_pctx, sig, &sig_len, dgst, dgst_len) > 0 && dgst_len == 32;
  }
  if (ok && pairing == Pairing::kEngineSigns) ENGINE_unregister_pkey_meths(e);
  if (ok && pairing == Pairing::kEngineVerifies) ENGINE_register_pkey_meths(e);
  ok = ok && pk_keys_from_public(&verify_keys, NID_X9_62_prime256v1, keys.pt, keys.group) &&
       (ecc_verify_pctx = EcCtx(verify_keys.pkey, verify_eng)) != NULL && EVP_PKEY_verify_init(ecc_verify_pctx) > 0;
  // Verified, and a damaged signature and one under another key refused.
  const bool verified = ok && EVP_PKEY_verify(ecc_verify_pctx, sig, sig_len, dgst, dgst_len) > 0 &&
                        pk_verify_refusals(ecc_verify_pctx, NID_X9_62_prime256v1, verify_eng, EcCtx, sig, sig_len, dgst,
                                           verify_eng != NULL ? "engine P-256" : "software P-256");
  EVP_PKEY_CTX_free(ecc_pctx);
  EVP_PKEY_CTX_free(ecc_verify_pctx);
  OPENSSL_free(sig);
  OPENSSL_free(dgst);
  BN_clear_free(priv);
  return verified ? 1 : ok ? -1 : 0;
}

}  // namespace

extern "C" int test_ecc_sw_sign_vfio_ccp_verify(const char *privkey_hex, const char *message) {
  const int r = Run(Pairing::kEngineVerifies, privkey_hex, message);
  if (r < 0) harness_check_failed(__func__, __LINE__, "ok");
  return r > 0 ? 1 : 0;
}

extern "C" int test_ecc_vfio_ccp_sign_verify(const char *privkey_hex, const char *message) {
  const int r = Run(Pairing::kEngineBoth, privkey_hex, message);
  if (r < 0) harness_check_failed(__func__, __LINE__, "ok");
  return r > 0 ? 1 : 0;
}

extern "C" int test_ecc_vfio_ccp_sign_sw_verify(const char *privkey_hex, const char *message) {
  const int r = Run(Pairing::kEngineSigns, privkey_hex, message);
  if (r < 0) harness_check_failed(__func__, __LINE__, "ok");
  return r > 0 ? 1 : 0;
}

extern "C" int ecc_sigver_vfio_ccp_test(void) {
  ENGINE_load_builtin_engines();
  e = ENGINE_by_id(engine_id);
  if (e == NULL) return 0;
  const int ret =
      EC_MODE_CMD("use_ccp_all") &&
      ec_check(test_ecc_sw_sign_vfio_ccp_verify(RFC6979_P256_PRIVKEY, "message digest"), __func__, __LINE__,
               EC_XSTR(test_ecc_sw_sign_vfio_ccp_verify(RFC6979_P256_PRIVKEY, "message digest"))) &&
      ec_check(test_ecc_vfio_ccp_sign_verify(RFC6979_P256_PRIVKEY, "message digest"), __func__, __LINE__,
               EC_XSTR(test_ecc_vfio_ccp_sign_verify(RFC6979_P256_PRIVKEY, "message digest"))) &&
      ec_check(test_ecc_vfio_ccp_sign_sw_verify(RFC6979_P256_PRIVKEY, "message digest"), __func__, __LINE__,
               EC_XSTR(test_ecc_vfio_ccp_sign_sw_verify(RFC6979_P256_PRIVKEY, "message digest")));
  ENGINE_free(e);
  return ret;
}
