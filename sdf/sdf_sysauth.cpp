// sdf_sysauth.cpp - the system authorisation of a system password.
#include "sdf/sdf_sysauth.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "sdf/sdf_authcode.h"

// Derives a four-byte code from the system password and packs it into a cleared authorisation. The
// type goes in last, after the clearing and filling, and a failed derivation leaves |auth|
// untouched.
int sdf_sys_auth(const uint8_t *pwd, uint32_t len, zor_auth_info *auth) {
  uint8_t code[4];
  if (calculate_authcode_from_password(pwd, len, code, 0, ZOR_KT_ISK_SM2_SIGN) != 0) {
    QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
    return SDR_PRKRERR;
  }
  std::memset(auth, 0, sizeof *auth);
  (void)fill_auth_info(auth, code);
  OPENSSL_cleanse(code, sizeof code);
  auth->type = SDF_SYS_AUTH_TYPE;
  return SDR_OK;
}
