// import_crypt_api.cpp - the import-and-crypt calls: a session key wrapped
// by a device KEK (VQSDF_ImportKeyWithKEKAndEncrypt / ...Decrypt) or to
// the device's SM2 encryption key (VQSDF_ImportKeyWithISKAndEncrypt_ECC /
// ...Decrypt_ECC) is unwrapped in the firmware and used there at once.
#include "sdf/sdf_frame.h"

namespace {

// The key length the SM2 calls pass on; the back-end reads the
// ECCCipher's own L instead.
constexpr uint32_t kEccCipherLen = 168;

}  // namespace

extern "C" {

int VQSDF_ImportKeyWithKEKAndEncrypt(void *hSessionHandle, uint32_t uiEncKeyAlgID, uint32_t uiIndex, uint8_t *pucKey,
                                     uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucOriData,
                                     uint32_t uiOriDataLength, uint8_t *pucDestData, uint32_t *puiDestDataLength) {
  sdf::TraceFrame frame(__func__);
  return zor_do_crypt_with_enckey(hSessionHandle, uiEncKeyAlgID, uiIndex, pucKey, uiKeyLength, uiAlgID, pucIV,
                                  pucOriData, uiOriDataLength, pucDestData, puiDestDataLength, 1);
}

int VQSDF_ImportKeyWithKEKAndDecrypt(void *hSessionHandle, uint32_t uiEncKeyAlgID, uint32_t uiIndex, uint8_t *pucKey,
                                     uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV, uint8_t *pucOriData,
                                     uint32_t uiOriDataLength, uint8_t *pucDestData, uint32_t *puiDestDataLength) {
  sdf::TraceFrame frame(__func__);
  return zor_do_crypt_with_enckey(hSessionHandle, uiEncKeyAlgID, uiIndex, pucKey, uiKeyLength, uiAlgID, pucIV,
                                  pucOriData, uiOriDataLength, pucDestData, puiDestDataLength, 0);
}

int VQSDF_ImportKeyWithISKAndEncrypt_ECC(void *hSessionHandle, uint32_t uiIndex, ECCCipher *pucKey, uint32_t uiAlgID,
                                         uint8_t *pucIV, uint8_t *pucOriData, uint32_t uiOriDataLength,
                                         uint8_t *pucDestData, uint32_t *puiDestDataLength) {
  sdf::TraceFrame frame(__func__);
  return zor_do_crypt_with_enckey(hSessionHandle, SGD_SM2_3, uiIndex, reinterpret_cast<uint8_t *>(pucKey),
                                  kEccCipherLen, uiAlgID, pucIV, pucOriData, uiOriDataLength, pucDestData,
                                  puiDestDataLength, 1);
}

int VQSDF_ImportKeyWithISKAndDecrypt_ECC(void *hSessionHandle, uint32_t uiIndex, ECCCipher *pucKey, uint32_t uiAlgID,
                                         uint8_t *pucIV, uint8_t *pucOriData, uint32_t uiOriDataLength,
                                         uint8_t *pucDestData, uint32_t *puiDestDataLength) {
  sdf::TraceFrame frame(__func__);
  return zor_do_crypt_with_enckey(hSessionHandle, SGD_SM2_3, uiIndex, reinterpret_cast<uint8_t *>(pucKey),
                                  kEccCipherLen, uiAlgID, pucIV, pucOriData, uiOriDataLength, pucDestData,
                                  puiDestDataLength, 0);
}

}  // extern "C"
