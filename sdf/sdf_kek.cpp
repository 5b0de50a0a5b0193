// sdf_kek.cpp - KEK values in and out of the device (never in the clear
// on the way: the transfer helpers SM2-encrypt them) and KEKs handed to a
// session as key handles that own no slot.
#include <openssl/crypto.h>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_transfer.h"
#include "sdf/sdf_records.h"

namespace {

// The size in bytes of the kKekBits below: 128 / 8 = 16. The two have to change together.
constexpr uint32_t kKekLen = 16;
constexpr int32_t kKekBits = 128;

}  // namespace

extern "C" {

// Only the length is judged here. The key, both passwords and the session go on unchanged to the
// transfer helper, which gets ZOR_KT_KEK as the fixed type.
int VQSDF_ImportKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucPassword, uint32_t uiPwdLength,
                    uint8_t *pucKey, uint32_t uiKeyLen, uint8_t *pucSysPassword, uint32_t uiSysPwdLength) {
  return SDF_FRAME_RUN({
    if (uiKeyLen != kKekLen) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyLen %d invalid\n", static_cast<int>(uiKeyLen));
      return SDR_INARGERR;
    }
    return zor_import_internalkey_with_plaintext(hSessionHandle, uiKeyIndex, ZOR_KT_KEK, pucPassword, uiPwdLength,
                                                 pucKey, kKekLen, pucSysPassword, uiSysPwdLength);
  });
}

// Unlike the internal-key exports, this has no length query: both pointers are required. pucKey
// must have room for 16 bytes whatever *puiKeyLen says, because that value is overwritten with 16
// before the read, and stays overwritten if the read fails.
int VQSDF_ExportKEK(void *hSessionHandle, uint32_t uiKeyIndex, uint8_t *pucKey, uint32_t *puiKeyLen) {
  return SDF_FRAME_RUN({
    if (pucKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is NULL\n");
      return SDR_INARGERR;
    }
    if (puiKeyLen == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "puiKeyLen is NULL\n");
      return SDR_INARGERR;
    }
    // The buffer holds one KEK; the caller's length is not read.
    *puiKeyLen = kKekLen;
    const int rc = read_zor_key_by_ecc(hSessionHandle, nullptr, uiKeyIndex, ZOR_KT_KEK, pucKey, puiKeyLen);
    if (rc != SDR_OK) QLX_LOG(QLX_LOG_ERR, "read key %d failed %s\n", static_cast<int>(uiKeyIndex), get_zor_rc_str(-rc));
    return rc;
  });
}

// Once phKeyHandle is known to be present it is set to NULL, so each later failure leaves the
// caller with NULL and not an old handle. The new handle carries the KEK's id and access code and
// no key value.
int VQSDF_GetKEKHandle(void *hSessionHandle, uint32_t uiKeyIndex, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (uiKeyIndex > KEY_INTERNAL_MAX_NUM) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyIndex %d invalid, max index %d\n", static_cast<int>(uiKeyIndex), KEY_INTERNAL_MAX_NUM);
      return SDR_INARGERR;
    }
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    uint32_t state = 0;
    const int st = VQSDF_GetKeyState(hSessionHandle, uiKeyIndex, ZOR_KT_KEK, &state);
    if (st != SDR_OK || state == 0) {
      // A failed state query and an empty slot give the same SDR_KEYNOTEXIST; the log tells them
      // apart. This comes before the access check, so an absent KEK is never reported as a denied
      // one.
      QLX_LOG(QLX_LOG_ERR, "VQSDF_GetKeyState failed 0x%x, key_state: %d\n", static_cast<unsigned>(st),
              static_cast<int>(state));
      return SDR_KEYNOTEXIST;
    }
    const uint8_t *code = get_key_authcode(hSessionHandle, uiKeyIndex, ZOR_KT_KEK);
    if (code == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyIndex Permission denied\n");
      return SDR_PARDENY;
    }
    const uint32_t id = ZOR_KEY_ID(ZOR_KT_KEK, uiKeyIndex);
    sdf_key_handle *h = new_KeyHandle(hSessionHandle, id, id, kKekBits, code, 4);
    if (h == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "new_KeyHandle failed\n");
      return SDR_NOBUFFER;
    }
    *phKeyHandle = h;
    return SDR_OK;
  });
}

}  // extern "C"
