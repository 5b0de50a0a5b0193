// gcm_api.cpp - the one-shot authenticated-encryption calls SDF_AuthEnc
// and SDF_AuthDec: argument checks, then the software back-end for a key
// handle that keeps its value, the firmware's for any other.
#include "foundation/log.h"
#include "sdf/gcm/gcm_api_checks.h"
#include "sdf/gcm/gcm_internal.h"
#include "sdf/sdf_frame.h"

extern "C" {

// Encrypts or decrypts one whole GCM message in a single call. Both functions resolve the session,
// refuse bad arguments before any key is looked up, find the key handle in that session, and hand
// the work to one of two back-ends chosen by cache_len. No stream context of the session is
// touched, so a multi-part operation that is open there is not disturbed. The back-ends take
// opposite last arguments: azn_do_auth_crypt wants an encrypt flag (1 encrypts), zor_do_auth_crypt
// a direction (0 encrypts), so the two calls in each function must never be given the same value.
int SDF_AuthEnc(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength, uint8_t *pucData,
                uint32_t uiDataLength, uint8_t *pucEncData, uint32_t *puiEncDataLength, uint8_t *pucAuthData,
                uint32_t *puiAuthDataLength) {
  // The tag length is output only here: its incoming value is not read, so pucAuthData must have
  // room for the full 16 bytes, and 16 is stored only on success. With uiDataLength 0 the data
  // pointers and puiEncDataLength must be null too, and the call yields just a tag over the AAD.
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (pucStartVar == nullptr) GCM_REFUSE("pucStartVar is null", SDR_INARGERR);
    if (pucAuthData == nullptr) GCM_REFUSE("pucAuthData is null", SDR_INARGERR);
    if (pucAad == nullptr && uiAadLength != 0) GCM_REFUSE("pucAad is null, but uiAadLength not zero", SDR_INARGERR);
    if (puiAuthDataLength == nullptr) GCM_REFUSE("puiAuthDataLength is null", SDR_INARGERR);
    if (int rc = sdf_gcm_check_iv(uiStartVarLength, ""); rc != SDR_OK) return rc;
    if (int rc = sdf_gcm_check_alg(uiAlgID); rc != SDR_OK) return rc;
    if (!sdf_gcm_data_ok(uiDataLength, pucData, pucEncData, puiEncDataLength))
      GCM_REFUSE("invalid uiDataLength", SDR_INARGERR);
    const sdf_key_handle *k = get_SessionKey(s, hKeyHandle);
    if (k == nullptr) GCM_REFUSE("hKeyHandle is not exist", SDR_INARGERR);
    const int rc = k->cache_len != 0 ? azn_do_auth_crypt(k, uiAlgID, pucAad, uiAadLength, pucStartVar, pucData,
                                                         uiDataLength, pucEncData, puiEncDataLength, pucAuthData,
                                                         SDF_GCM_TAG_LEN, 1)
                                     : zor_do_auth_crypt(k, uiAlgID, pucAad, uiAadLength, pucStartVar, pucData,
                                                         uiDataLength, pucEncData, puiEncDataLength, pucAuthData,
                                                         SDF_GCM_TAG_LEN, 0);
    if (rc == SDR_OK) *puiAuthDataLength = SDF_GCM_TAG_LEN;
    return rc;
  });
}

// Unlike in encryption, puiAuthDataLength is an input: it holds the length of the tag to check and
// is never written. The plaintext counts only when the result is SDR_OK.
int SDF_AuthDec(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucStartVar,
                uint32_t uiStartVarLength, uint8_t *pucAad, uint32_t uiAadLength, uint8_t *pucAuthData,
                uint32_t *puiAuthDataLength, uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData,
                uint32_t *puiDataLength) {
  // The null check on puiAuthDataLength has to come before the range check that reads through it.
  // That range check keeps tag_len within 12 to 16, so a length of 8 or 20 is refused before a
  // back-end reads the tag.
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (pucStartVar == nullptr) GCM_REFUSE("pucStartVar is null", SDR_INARGERR);
    if (pucAuthData == nullptr) GCM_REFUSE("pucAuthData is null", SDR_INARGERR);
    if (puiAuthDataLength == nullptr) GCM_REFUSE("puiAuthDataLength is null", SDR_INARGERR);
    if (int rc = sdf_gcm_check_tag_len(*puiAuthDataLength); rc != SDR_OK) return rc;
    // The AAD pair is checked as the other calls check it.
    if (pucAad == nullptr && uiAadLength != 0) GCM_REFUSE("pucAad is null, but uiAadLength not zero", SDR_INARGERR);
    if (int rc = sdf_gcm_check_iv(uiStartVarLength, ""); rc != SDR_OK) return rc;
    if (int rc = sdf_gcm_check_alg(uiAlgID); rc != SDR_OK) return rc;
    if (!sdf_gcm_data_ok(uiEncDataLength, pucEncData, pucData, puiDataLength))
      GCM_REFUSE("invalid argument", SDR_INARGERR);
    const sdf_key_handle *k = get_SessionKey(s, hKeyHandle);
    if (k == nullptr) GCM_REFUSE("hKeyHandle is not exist", SDR_INARGERR);
    // Exactly the given number of tag bytes is read and compared.
    const uint32_t tag_len = *puiAuthDataLength;
    return k->cache_len != 0 ? azn_do_auth_crypt(k, uiAlgID, pucAad, uiAadLength, pucStartVar, pucEncData,
                                                 uiEncDataLength, pucData, puiDataLength, pucAuthData, tag_len, 0)
                             : zor_do_auth_crypt(k, uiAlgID, pucAad, uiAadLength, pucStartVar, pucEncData,
                                                 uiEncDataLength, pucData, puiDataLength, pucAuthData, tag_len, 1);
  });
}

}  // extern "C"
