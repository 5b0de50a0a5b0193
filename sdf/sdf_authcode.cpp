// Passwords to authorisation codes: the SM3 digest (ccp_sm3_batch, which
// runs it through the algorithm interface), the defaults, and the rules of
// index 0.
#include "sdf/sdf_authcode.h"

#include <openssl/crypto.h>

#include <cstring>

#include "azn.h"
#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor_helpers.h"

// Consulted only after the argument check passes; a return of 0 lets the real digest run.
int (*sdf_digest_test_fail)(void) = nullptr;

namespace {

constexpr uint32_t kTypeSm2Sign = 10, kTypeSm2Enc = 11;
// Dropping the terminating NUL relies on the default password being declared as an array; on a
// pointer, sizeof would give the pointer's size.
constexpr uint32_t kDefaultPasswordLen = sizeof g_default_sys_password - 1;

}  // namespace

extern "C" {

int calculate_digest(const uint8_t *data, uint32_t len, uint8_t *out) {
  ccp_sm3_req r;
  // Zeroing also matters on the early failures: r.status is logged below even when the batch never
  // ran.
  std::memset(&r, 0, sizeof r);
  r.data = data;
  r.len = len;
  // NULL data with a length of 0 passes as an empty message; NULL with any other length takes the
  // shared failure path as -22.
  int rc = (data == nullptr && len != 0) ? -22 : 0;
  if (rc == 0 && sdf_digest_test_fail != nullptr) rc = sdf_digest_test_fail();
  if (rc == 0) rc = ccp_sm3_batch(&r, 1);
  if (rc != 0 || r.status != 0) {
    QLX_LOG(QLX_LOG_ERR, "ccp_sm3_batch failed %d, return_code %d\n", rc, static_cast<int>(r.status));
    OPENSSL_cleanse(r.md, sizeof r.md);
    return static_cast<int>(SDR_UNKNOWERR);
  }
  std::memcpy(out, r.md, sizeof r.md);
  OPENSSL_cleanse(r.md, sizeof r.md);
  return 0;
}

int calculate_authcode_from_password(const uint8_t *password, uint32_t length, uint8_t *code, uint32_t index,
                                     uint32_t key_type) {
  if (index == 0 && key_type != kTypeSm2Sign && key_type != kTypeSm2Enc) {
    QLX_LOG(QLX_LOG_ERR, "only ISK_SM2_SIGN or ISK_SM2_ENCRYPT support index 0\n");
    return static_cast<int>(SDR_KEYNOTEXIST);
  }
  // Tested before the comparison below, which must not read through NULL; so at index 0 no
  // password yields the key default, not the system one.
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
    // The caller sees this code instead of calculate_digest's SDR_UNKNOWERR.
    return static_cast<int>(SDR_PRKRERR);
  }
  std::memcpy(code, md, 4);
  OPENSSL_cleanse(md, sizeof md);
  return 0;
}

}  // extern "C"
