// sdf_key_backup.cpp - the whole key store out as a firmware image and back
// in, under the system password. The image is the firmware's; the library
// passes it through.
#include <openssl/crypto.h>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sysauth.h"

namespace {

// The limit itself is still refused: build 1880 gets SDR_NOTSUPPORT, build 1881 passes.
constexpr uint32_t kLastBuildWithoutBackup = 1880;

bool BuildTooOld() {
  if (sdf_fw_version() > kLastBuildWithoutBackup) return false;
  QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
  return true;
}

// The steps backup and restore start with, in their order: the image (or
// its size) and the password present, a firmware build that has the
// commands, the session, the system authorisation (into *auth).
int Begin(void *session, const void *image, const char *image_name, const uint8_t *pwd, uint32_t pwd_len,
          sdf_session_handle **s, zor_auth_info *auth) {
  // |image| is a plain pointer because the callers require different things: backup passes the
  // address of its size, restore the image itself. It is only compared with NULL, never read.
  if (image == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "%s is null\n", image_name);
    return SDR_OUTARGERR;
  }
  if (pwd == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucSysPassword is null\n");
    return SDR_INARGERR;
  }
  // Tested before the session and the password are used, so on an old build the caller sees
  // SDR_NOTSUPPORT even with a bad session or a wrong password.
  if (BuildTooOld()) return SDR_NOTSUPPORT;
  if (int rc = sdf_check_session(session, s); rc != 0) return rc;
  // Comes last, as it is the step that uses the password. The callers go on to the firmware only
  // when it returns SDR_OK, and they wipe *auth after that call.
  return sdf_sys_auth(pwd, pwd_len, auth);
}

}  // namespace

extern "C" {

// Only the size pointer and the password are checked here. pucKeyImage, the certificate chain and
// the shared data go to the firmware call as given, NULL included. The audit record is written
// after authorisation and before the backup runs, so it marks an authorised attempt, not a
// success.
int VQSDF_BackupKey(void *hSessionHandle, uint8_t *pucKeyImage, uint32_t *puiKeyImageSize, uint8_t *pucSysPassword,
                    uint32_t uiSysPwdLength, uint32_t uiFlags, uint8_t *pucCertChain, uint32_t uiCertChainLength,
                    uint8_t *pucSharedData, uint32_t *puiSharedDataLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    zor_auth_info auth;
    if (int rc = Begin(hSessionHandle, puiKeyImageSize, "puiKeyImageSize", pucSysPassword, uiSysPwdLength, &s, &auth);
        rc != SDR_OK)
      return rc;
    SDF_AUDIT(SDF_AUDIT_BACKUP, sdf_audit_handle(hSessionHandle));
    const int rc = zor_key_backup(&auth, uiFlags, pucCertChain, uiCertChainLength, pucSharedData, puiSharedDataLength,
                                  pucKeyImage, puiKeyImageSize);
    OPENSSL_cleanse(&auth, sizeof auth);
    if (rc != 0) QLX_LOG(QLX_LOG_ERR, "zor_key_backup failed %s\n", get_zor_rc_str(-rc));
    return rc;
  });
}

// A restore can replace the key in any slot, so on success the session's whole cache is dropped,
// not one entry as after a single import. On failure the cache is kept and the firmware's code is
// returned unchanged.
int VQSDF_RestoreKey(void *hSessionHandle, uint8_t *pucKeyImage, uint32_t uiKeyImageSize, uint8_t *pucSysPassword,
                     uint32_t uiSysPwdLength, uint32_t uiFlags, uint8_t *pucSharedData, uint32_t uiSharedDataLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    zor_auth_info auth;
    if (int rc = Begin(hSessionHandle, pucKeyImage, "pucKeyImage", pucSysPassword, uiSysPwdLength, &s, &auth);
        rc != SDR_OK)
      return rc;
    SDF_AUDIT(SDF_AUDIT_RESTORE, sdf_audit_handle(hSessionHandle));
    const int rc = zor_key_restore(&auth, uiFlags, pucSharedData, uiSharedDataLength, pucKeyImage, uiKeyImageSize);
    OPENSSL_cleanse(&auth, sizeof auth);
    if (rc != 0) {
      // The firmware code is negated only for its text.
      QLX_LOG(QLX_LOG_ERR, "zor_key_restore failed %s\n", get_zor_rc_str(-rc));
      return rc;
    }
    sdf_key_cache_drop_all(s);
    return SDR_OK;
  });
}

// A second exported name for VQSDF_RestoreKey with the same arguments; checks, audit and cache
// handling all happen there.
int VQSDF_RestoryKey(void *hSessionHandle, uint8_t *pucKeyImage, uint32_t uiKeyImageSize, uint8_t *pucSysPassword,
                     uint32_t uiSysPwdLength, uint32_t uiFlags, uint8_t *pucSharedData, uint32_t uiSharedDataLength) {
  return SDF_FRAME_RUN({
    return VQSDF_RestoreKey(hSessionHandle, pucKeyImage, uiKeyImageSize, pucSysPassword, uiSysPwdLength, uiFlags,
                            pucSharedData, uiSharedDataLength);
  });
}

}  // extern "C"
