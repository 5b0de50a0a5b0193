// sdf_factory_reset.cpp - the device back to its factory state, and the
// firmware's self check.
//
// A reset destroys every internal key, clears the key classes that
// VQSDF_ClearAllKeys clears with flags 6 (internal and application keys, as
// far as the firmware build, processor model and machine admit each
// class), sets configuration items 0 and 1 to 0, wipes the key values that
// this process's key handles hold and sets the system authorisation back
// to the default code. What stays: keys of type 0x9F and the classes
// outside their gates. Every step can run twice, and the system code
// changes last, so a reset that fails part-way is repeated with the same
// password.
#include <openssl/crypto.h>
#include <pthread.h>
#include <time.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_dev.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sysauth.h"

namespace {

constexpr uint32_t kResetFirstBuild = 1937;
constexpr uint32_t kResetClasses = ZOR_CLEAR_INTERNAL_KEYS | ZOR_CLEAR_APP_KEYS;
constexpr uint32_t kConfigItems[] = {0, 1};

}  // namespace

extern "C" {

int VQSDF_DeviceFactoryReset(void *hSessionHandle, uint8_t *pucSysPassword, uint32_t uiSysPwdLength) {
  return SDF_FRAME_RUN({
    if (pucSysPassword == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucSysPassword is null\n");
      return SDR_INARGERR;
    }
    if (sdf_fw_version() < kResetFirstBuild) {
      QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
      return SDR_NOTSUPPORT;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (int rc = VQSDF_DestroyAllKey(hSessionHandle, pucSysPassword, uiSysPwdLength); rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "VQSDF_DestroyAllKey failed with 0x%x\n", static_cast<unsigned>(rc));
      return rc;
    }
    zor_auth_info sysauth, old_auth, new_auth;
    struct Wipe {
      zor_auth_info *a, *b, *c;
      ~Wipe() {
        OPENSSL_cleanse(a, sizeof *a);
        OPENSSL_cleanse(b, sizeof *b);
        OPENSSL_cleanse(c, sizeof *c);
      }
    } wipe{&sysauth, &old_auth, &new_auth};
    if (int rc = sdf_sys_auth(pucSysPassword, uiSysPwdLength, &sysauth); rc != SDR_OK) return rc;
    const uint8_t zero = 0;
    for (uint32_t item : kConfigItems) {
      if (int rc = zor_device_config_set(&sysauth, item, &zero, 1); rc != 0) {
        QLX_LOG(QLX_LOG_ERR, "zor_device_config_set failed %s\n", get_zor_rc_str(-rc));
        return rc;
      }
    }
    if (int rc = zor_clear_all_keys(&sysauth, kResetClasses); rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_clear_all_keys failed %s\n", get_zor_rc_str(-rc));
      return rc;
    }
    if (sdf_key_cache_on()) sdf_key_handles_wipe_values();
    // Both codes of the change are system authorisations (type word
    // 0x101): the firmware refuses any other type for them.
    old_auth = sysauth;
    std::memset(&new_auth, 0, sizeof new_auth);
    (void)fill_auth_info(&new_auth, g_default_sys_auth);
    new_auth.type = SDF_SYS_AUTH_TYPE;
    if (int rc = zor_change_sysauth(0, &old_auth, &new_auth); rc != 0) {
      QLX_LOG(QLX_LOG_ERR, "zor_change_sysauth failed with %d[%s]\n", rc, get_zor_rc_str(-rc));
      return rc;
    }
    return SDR_OK;
  });
}

int VQSDF_SelfCheck(void *hSessionHandle) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return zor_self_check();
  });
}

}  // extern "C"
