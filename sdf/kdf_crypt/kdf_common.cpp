// kdf_common.cpp - the checks the KDF-and-crypt and KDF-and-HMAC calls
// share.
#include "foundation/log.h"
#include "qlx_sdf.h"
#include "sdf/kdf_crypt/kdf_crypt_internal.h"
#include "sdf/sdf_frame.h"

// The session is judged first, so a bad session hides bad KDF data.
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

// Takes index before type, the reverse of ZOR_KEY_ID; both are uint32_t, so swapped arguments
// still compile. Callers turn NULL into SDR_PARDENY.
const uint8_t *sdf_kdf_grant(void *session, uint32_t index, uint32_t type) {
  const uint8_t *code = get_key_authcode(session, index, type);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "uiKdfIndex Permission denied\n");
  return code;
}

