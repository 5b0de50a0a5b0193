// kdf_common.cpp - the checks the KDF-and-crypt and KDF-and-HMAC calls
// share.
#include "foundation/log.h"
#include "qlx_sdf.h"
#include "sdf/kdf_crypt/kdf_crypt_internal.h"
#include "sdf/sdf_frame.h"

int sdf_kdf_session(void *session, const uint8_t *kdf_data, uint32_t kdf_len) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(session, &s); rc != 0) return rc;
  if (kdf_data == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucKdfData is null\n");
    return SDR_INARGERR;
  }
  if (kdf_len == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiKdfDataLength is zero\n");
    return SDR_INARGERR;
  }
  return 0;
}

const uint8_t *sdf_kdf_grant(void *session, uint32_t index, uint32_t type) {
  const uint8_t *code = get_key_authcode(session, index, type);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "uiKdfIndex Permission denied\n");
  return code;
}

int sdf_kdf_key_len(uint32_t family, uint32_t alg, uint32_t bits) {
  const uint32_t n = bits / 8;
  if (family == SGD_SM4) {
    if (n == 16) return 0;
    QLX_LOG(QLX_LOG_ERR, "sm4 key len is unsupported\n");
    return SDR_INARGERR;
  }
  if (family == SGD_AES) {
    if (n == 16 || n == 24 || n == 32) return 0;
    QLX_LOG(QLX_LOG_ERR, "aes key len is unsupported\n");
    return SDR_INARGERR;
  }
  QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport\n", alg);
  return SDR_ALGMODNOTSUPPORT;
}
