// Passwords to authorisation codes: the SM3 digest through the algorithm
// interface, the defaults, and the rules of index 0.
#include "sdf/sdf_authcode.h"

#include <openssl/crypto.h>

#include <cstring>

#include "azn.h"
#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_sm3.h"

int (*sdf_digest_test_fail)(void) = nullptr;

namespace {

constexpr uint32_t kTypeSm2Sign = 10, kTypeSm2Enc = 11;
constexpr uint32_t kDefaultPasswordLen = sizeof g_default_sys_password - 1;

// Sm3: the one-shot digest; 0 or the first failing call's result.
int Sm3(const uint8_t *data, uint32_t len, uint8_t *md) {
  QLX_SM3_DIGEST_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  int rc = qlx_sw_sm3_digest_init(&ctx);
  if (rc == 0 && len != 0) rc = qlx_sw_sm3_digest_update(&ctx, data, len);
  if (rc == 0) rc = qlx_sw_sm3_digest_final(&ctx, md);
  (void)qlx_sw_sm3_digest_cleanup(&ctx);
  return rc;
}

}  // namespace

extern "C" {

int calculate_digest(const uint8_t *data, uint32_t len, uint8_t *out) {
  uint8_t md[32];
  int rc = (data == nullptr && len != 0) ? -22 : 0;
  if (rc == 0 && sdf_digest_test_fail != nullptr) rc = sdf_digest_test_fail();
  if (rc == 0) rc = Sm3(data, len, md);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "ccp_sm3_batch failed %d, return_code %d\n", rc, 0);
    OPENSSL_cleanse(md, sizeof md);
    return static_cast<int>(SDR_UNKNOWERR);
  }
  std::memcpy(out, md, sizeof md);
  OPENSSL_cleanse(md, sizeof md);
  return 0;
}

int calculate_authcode_from_password(const uint8_t *password, uint32_t length, uint8_t *code, uint32_t index,
                                     uint32_t key_type) {
  if (index == 0 && key_type != kTypeSm2Sign && key_type != kTypeSm2Enc) {
    QLX_LOG(QLX_LOG_ERR, "only ISK_SM2_SIGN or ISK_SM2_ENCRYPT support index 0\n");
    return static_cast<int>(SDR_KEYNOTEXIST);
  }
  if (password == nullptr) {
    std::memcpy(code, g_default_key_auth, 4);
    return 0;
  }
  // The password's length is no secret; its bytes are compared in constant time.
  if (index == 0 && length == kDefaultPasswordLen &&
      CRYPTO_memcmp(password, g_default_sys_password, kDefaultPasswordLen) == 0) {
    std::memcpy(code, g_default_sys_auth, 4);
    return 0;
  }
  uint8_t md[32];
  const int rc = calculate_digest(password, length, md);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "calculate_digest failed %d\n", rc);
    return static_cast<int>(SDR_PRKRERR);
  }
  std::memcpy(code, md, 4);
  OPENSSL_cleanse(md, sizeof md);
  return 0;
}

}  // extern "C"
