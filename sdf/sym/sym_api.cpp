// sym_api.cpp - the one-shot symmetric calls: SDF_Encrypt and SDF_Decrypt
// with a key handle, VQSDF_Encrypt / VQSDF_Decrypt (and their second
// names SDF_Encrypt_Ex / SDF_Decrypt_Ex) with a caller's SM4 key.
#include "foundation/log.h"
#include "qlx_config.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_stats.h"
#include "sdf/sym/sym_internal.h"

namespace {

// The work of SDF_Encrypt (enc 1) or SDF_Decrypt (enc 0), its statistics
// and failure record.
int WithHandle(const char *fn, void *h, void *key, uint32_t alg, uint8_t *iv, const uint8_t *in, uint32_t len,
               uint8_t *out, uint32_t *out_len, int enc) {
  // The two routes take opposite flags: sdf_do_crypt_use_ekey gets enc as it is, while
  // zor_do_crypt expects non-zero for decryption, so encryption passes 1 ^ 1 = 0. This needs enc
  // to be exactly 0 or 1; a 2 would become 3 and decrypt.
  const int rc = __atomic_load_n(&global_key_cache, __ATOMIC_RELAXED) != 0
                     ? sdf_do_crypt_use_ekey(h, key, alg, iv, in, len, out, out_len, enc)
                     : zor_do_crypt(h, key, alg, iv, in, len, out, out_len, enc ^ 1);
  // Runs whatever rc says, with the requested length and not the produced one.
  QLM_InsertSymProcessedBytes(h, key, alg, len, enc ^ 1);
  // The test only saves a call while the monitor is off; the writer tests the switch again and
  // ignores an rc of 0.
  if (__atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0) (void)qlx_add_failure_status_info(fn, rc);
  return rc;
}

// The work of the plain-key calls.
int WithKey(const char *fn, const uint8_t *key, uint32_t key_len, uint32_t alg, uint8_t *iv, const uint8_t *in,
            uint32_t len, uint8_t *out, uint32_t *out_len, int enc) {
  const int rc = qlx_do_crypt(key, key_len, alg, iv, in, len, out, out_len, enc);
  // Read once, so the byte count and the failure record below follow the same decision.
  const bool monitor = __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0;
  if (sdf_sym_family(alg) == SGD_SM4) {
    // Bytes count even when the operation failed. Encrypting 64 bytes in SM4 CBC adds 64 to
    // counter 2; decrypting them adds to counter 3.
    if (monitor) (void)qlx_add_sym_status_info(SDF_QLM_CLASS_SM4, enc ^ 1, crypt_mode_convert_qlm_mode(alg), len);
  } else if (sdf_sym_family(alg) == SGD_AES) {
    // Logged whether or not the monitor is on, and the result in rc stays as it was.
    QLX_LOG(QLX_LOG_ERR, "hKeyHandle is null\n");  // these calls have no key handle to count AES by
  }
  if (monitor) (void)qlx_add_failure_status_info(fn, rc);
  return rc;
}

}  // namespace

extern "C" {

// On the zor_do_crypt route, puiEncDataLength is only written, and only on success. It is not read
// as a capacity, so pucEncData must have room for uiDataLength bytes. ECB ignores a null pucIV;
// other modes refuse it.
int SDF_Encrypt(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucData,
                uint32_t uiDataLength, uint8_t *pucEncData, uint32_t *puiEncDataLength) {
  return SDF_FRAME_RUN({
    return WithHandle(__func__, hSessionHandle, hKeyHandle, uiAlgID, pucIV, pucData, uiDataLength, pucEncData,
                      puiEncDataLength, 1);
  });
}

// No padding is removed on the zor_do_crypt route: the output is as long as the input.
int SDF_Decrypt(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucEncData,
                uint32_t uiEncDataLength, uint8_t *pucData, uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    return WithHandle(__func__, hSessionHandle, hKeyHandle, uiAlgID, pucIV, pucEncData, uiEncDataLength, pucData,
                      puiDataLength, 0);
  });
}

// The session argument is unnamed and unused, so no session check happens here.
int VQSDF_Encrypt(void *, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucData,
                  uint32_t uiDataLength, uint8_t *pucEncData, uint32_t *puiEncDataLength) {
  return SDF_FRAME_RUN({
    return WithKey(__func__, pucKey, uiKeyLength, uiAlgID, pucIV, pucData, uiDataLength, pucEncData,
                   puiEncDataLength, 1);
  });
}

// Repeats the body of VQSDF_Encrypt, so a change to one belongs in both.
int SDF_Encrypt_Ex(void *, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV,
                   uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData, uint32_t *puiEncDataLength) {
  return SDF_FRAME_RUN({
    return WithKey(__func__, pucKey, uiKeyLength, uiAlgID, pucIV, pucData, uiDataLength, pucEncData,
                   puiEncDataLength, 1);
  });
}

// The 0 becomes direction 1 in the statistics, which selects the odd counter of the mode's pair.
int VQSDF_Decrypt(void *, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV,
                  uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData, uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    return WithKey(__func__, pucKey, uiKeyLength, uiAlgID, pucIV, pucEncData, uiEncDataLength, pucData,
                   puiDataLength, 0);
  });
}

// Must stay in step with VQSDF_Decrypt, whose arguments and order it shares.
int SDF_Decrypt_Ex(void *, uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV,
                   uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData, uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    return WithKey(__func__, pucKey, uiKeyLength, uiAlgID, pucIV, pucEncData, uiEncDataLength, pucData,
                   puiDataLength, 0);
  });
}

}  // extern "C"
