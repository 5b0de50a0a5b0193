// sym_soft.cpp - SM4 with a key value the library holds in the clear (a
// caller's key, or the value a key handle keeps with key_cache on),
// through the algorithm interface.
#include <openssl/crypto.h>

#include <cstring>

#include "azn.h"
#include "foundation/log.h"
#include "qlx_sm_frontend.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_settings.h"
#include "sdf/sym/sym_internal.h"

namespace {

#define SOFT_REFUSE(msg, code)      \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

int FrontendMode(uint32_t alg, int *mode) {
  switch (sdf_sym_mode(alg)) {
    case SDF_SYM_MODE_ECB: *mode = QLX_CRYPTO_CIPHER_SM4_ECB; return 0;
    case SDF_SYM_MODE_CBC: *mode = QLX_CRYPTO_CIPHER_SM4_CBC; return 0;
    case SDF_SYM_MODE_CFB: *mode = QLX_CRYPTO_CIPHER_SM4_CFB; return 0;
    case SDF_SYM_MODE_OFB: *mode = QLX_CRYPTO_CIPHER_SM4_OFB; return 0;
    case SDF_SYM_MODE_CTR: *mode = QLX_CRYPTO_CIPHER_SM4_CTR; return 0;
    default:
      QLX_LOG(QLX_LOG_ERR, "invalid %x uiAlgID\n", alg);
      return SDR_ALGMODNOTSUPPORT;
  }
}

// The front-end's three steps on a private context, wiped afterwards (it
// held the key schedule).
int RunFrontend(const uint8_t *key, int mode, uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, int enc) {
  QLX_SM4_CIPHER_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  int rc = qlx_sm4_cipher_init(&ctx, key, mode, enc);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_sm4_cipher_init %d\n", rc);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return SDR_UNKNOWERR;
  }
  int result = 0;
  rc = qlx_sm4_cipher_do_cipher(&ctx, out, iv, in, len);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_sm4_cipher_do_cipher %d\n", rc);
    result = SDR_UNKNOWERR;
  }
  rc = qlx_sm4_cipher_cleanup(&ctx);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_sm4_cipher_cleanup %d\n", rc);
    result = SDR_UNKNOWERR;
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return result;
}

// Copies the SM4 value |k| keeps into |value| under its session's key
// lock, where a store clear wipes it: true when a 16-byte value was there.
bool CachedSm4Value(sdf_session_handle *s, const sdf_key_handle *k, uint8_t value[16]) {
  if (mutex_lock_timeout(&s->key_lock, sdf_timeout_ms()) != 1) {
    QLX_LOG(QLX_LOG_ERR, "lock timeout\n");
    return false;
  }
  const bool have = k->cache_len == 16;
  if (have) std::memcpy(value, k->cache, 16);
  mutex_unlock(&s->key_lock);
  return have;
}

}  // namespace

int qlx_do_crypt(const uint8_t *key, uint32_t key_len, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len,
                 uint8_t *out, uint32_t *out_len, int enc) {
  if (out_len == nullptr) SOFT_REFUSE("puiEncDataLength is null", SDR_OUTARGERR);
  if (out == nullptr) SOFT_REFUSE("pucEncData is null", SDR_OUTARGERR);
  if (len == 0) SOFT_REFUSE("uiInputlength is zero", SDR_INARGERR);
  if (key_len != 16) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyLength must be equal to %d\n", 16);
    return SDR_INARGERR;
  }
  if (key == nullptr) SOFT_REFUSE("pucKey is null", SDR_INARGERR);
  if (in == nullptr) SOFT_REFUSE("pucData is null", SDR_INARGERR);
  if (sdf_sym_family(alg) != SGD_SM4) SOFT_REFUSE("uiAlgID only support SM4", SDR_ALGNOTSUPPORT);
  if (sdf_sym_mode(alg) != SDF_SYM_MODE_ECB && iv == nullptr) SOFT_REFUSE("pucIV is NULL", SDR_INARGERR);
  int mode = 0;
  if (int rc = FrontendMode(alg, &mode); rc != 0) return rc;
  if (int rc = RunFrontend(key, mode, iv, in, len, out, enc); rc != 0) return rc;
  *out_len = len;
  return 0;
}

int sdf_do_crypt_use_ekey(void *session, void *key, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len,
                          uint8_t *out, uint32_t *out_len, int enc) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(session, &s); rc != 0) return rc;
  const sdf_key_handle *k = get_SessionKey(s, key);
  if (k == nullptr) SOFT_REFUSE("phKeyHandle is not exist", SDR_INARGERR);
  uint8_t value[16];
  // A copy: the handle may go, or its value be wiped, while the software runs.
  if (sdf_sym_family(alg) == SGD_SM4 && CachedSm4Value(s, k, value)) {
    const int rc = qlx_do_crypt(value, 16, alg, iv, in, len, out, out_len, enc);
    OPENSSL_cleanse(value, sizeof value);
    return rc;
  }
  return zor_do_crypt(session, key, alg, iv, in, len, out, out_len, enc ^ 1);
}
