// sdf_envelope_ecc.cpp - SM2 digital envelopes: a new session key for the
// device's SM2 encryption key or a caller's SM2 key, an envelope opened by
// the device key, and an envelope re-addressed to a caller's key.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/envelope/sdf_envelope.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"

namespace {

// These values are only compared with uiAlgID and never passed on, so the choice among the
// accepted ones does not change the envelope. Generation takes SGD_SM2 and SGD_SM2_3; the exchange
// takes SGD_SM2_2 as well.
constexpr uint32_t kSgdSm2 = 0x00020100u, kSgdSm2_2 = 0x00020400u, kSgdSm2_3 = 0x00020800u;

bool CallerKeyOk(const ECCrefPublicKey *k) {
  if (k == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey is null\n");
    return false;
  }
  if (k->bits != 256) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey bits only support 256\n");
    return false;
  }
  return true;
}

// Asks the same get_symkey_type that sdf_env_generate later uses to pick the key's type, so a
// length refused here never reaches key generation.
bool KeyBitsOk(uint32_t bits) {
  if (get_symkey_type(bits) != ZOR_KT_APP_SYM_OTHER) return true;
  QLX_LOG(QLX_LOG_ERR, "uiKeyBits: %d is invalid\n", static_cast<int>(bits));
  return false;
}

// To be called only after a successful export. sdf_env_sm2_out subtracts the 97 fixed bytes from
// the blob's length, which would wrap on a shorter one; the export has already enforced the exact
// size. A 128-bit key gives 113 bytes, so L becomes 16.
void PutOut(zor_key_blob *b, ECCCipher *out) {
  sdf_env_sm2_out(b, out);
  OPENSSL_cleanse(b, sizeof *b);
}

}  // namespace

extern "C" {

// The device's own public key at uiIPKIndex is exported and used as the target. No transport key
// is involved: a 128-bit key is generated, exported, and then copied to make its twin. pucKey is
// written only on success and needs room in C for the key's bytes, 32 for a 256-bit key. When
// generation fails, *phKeyHandle stays null.
int SDF_GenerateKeyWithIPK_ECC(void *hSessionHandle, uint32_t uiIPKIndex, uint32_t uiKeyBits, ECCCipher *pucKey,
                               void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (pucKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is null\n");
      return SDR_OUTARGERR;
    }
    ECCrefPublicKey dev;
    if (int r = SDF_ExportEncPublicKey_ECC(hSessionHandle, uiIPKIndex, &dev); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "SDF_ExportEncPublicKey_ECC failed\n");
      return r;
    }
    if (!KeyBitsOk(uiKeyBits)) return SDR_INARGERR;
    zor_ecc_pubkey pub;
    sdf_env_ecc_key(&dev, &pub);
    zor_key_blob env;
    const int r = sdf_env_generate(s, uiKeyBits, false, {nullptr, &pub}, &env, phKeyHandle);
    if (r == 0) PutOut(&env, pucKey);
    return r;
  });
}

// Differs from the IPK call in its target, the caller's key in a converted private copy, and in
// passing transport as true: a 128-bit key and its twin are then loaded from one wrapped value.
// For 192 and 256 bits there is no twin and both calls generate alike.
int SDF_GenerateKeyWithEPK_ECC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID,
                               ECCrefPublicKey *pucPublicKey, ECCCipher *pucKey, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (uiAlgID != kSgdSm2 && uiAlgID != kSgdSm2_3) {
      QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM2 (0x%x) or SGD_SM2_3 (0x%x)\n", uiAlgID, kSgdSm2,
              kSgdSm2_3);
      return SDR_ALGMODNOTSUPPORT;
    }
    if (pucKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is null\n");
      return SDR_OUTARGERR;
    }
    if (!CallerKeyOk(pucPublicKey)) return SDR_INARGERR;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (!KeyBitsOk(uiKeyBits)) return SDR_INARGERR;
    zor_ecc_pubkey pub;
    sdf_env_ecc_key(pucPublicKey, &pub);
    zor_key_blob env;
    const int r = sdf_env_generate(s, uiKeyBits, true, {nullptr, &pub}, &env, phKeyHandle);
    if (r == 0) PutOut(&env, pucKey);
    return r;
  });
}

// The envelope is turned into a blob before the session is looked at, so a bad L or C1 is reported
// ahead of a bad session. Once the blob is filled, all paths lead through the wipe, which is why
// the session check's result is carried in r instead of returned at once.
int SDF_ImportKeyWithISK_ECC(void *hSessionHandle, uint32_t uiISKIndex, ECCCipher *pucKey, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (pucKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is null\n");
      return SDR_OUTARGERR;
    }
    // L and C1 are checked before anything is copied or sent.
    zor_key_blob blob;
    if (int r = sdf_env_sm2_in(pucKey, &blob); r != 0) return r;
    sdf_session_handle *s = nullptr;
    int r = sdf_check_session(hSessionHandle, &s);
    if (r == 0) r = sdf_env_open(s, ZOR_KT_ISK_SM2_ENCRYPT, uiISKIndex, SDF_IMPORT_SM2, &blob, phKeyHandle);
    OPENSSL_cleanse(&blob, sizeof blob);
    return r;
  });
}

// Opens the envelope into an intermediate handle, encrypts that key to the caller's public key,
// and destroys the handle whether or not that worked. A failed import leaves no handle to destroy.
// The input is fully copied before the output is written, so both may be the same record. An error
// from re-addressing takes precedence over one from the destroy.
int SDF_ExchangeDigitEnvelopeBaseOnECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID,
                                       ECCrefPublicKey *pucPublicKey, ECCCipher *pucEncDataIn,
                                       ECCCipher *pucEncDataOut) {
  return SDF_FRAME_RUN({
    if (uiAlgID != kSgdSm2 && uiAlgID != kSgdSm2_2 && uiAlgID != kSgdSm2_3) {
      QLX_LOG(QLX_LOG_ERR,
              "uiAlgID 0x%x unsupport, only SGD_SM2 (0x%x) or SGD_SM2_2 (0x%x) or SGD_SM2_3 (0x%x)\n", uiAlgID,
              kSgdSm2, kSgdSm2_2, kSgdSm2_3);
      return SDR_ALGMODNOTSUPPORT;
    }
    if (!CallerKeyOk(pucPublicKey)) return SDR_INARGERR;
    if (pucEncDataIn == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucEncDataIn is null\n");
      return SDR_INARGERR;
    }
    if (pucEncDataOut == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucEncDataOut is null\n");
      return SDR_OUTARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    void *h = nullptr;
    if (int r = SDF_ImportKeyWithISK_ECC(hSessionHandle, uiKeyIndex, pucEncDataIn, &h); r != 0) {
      QLX_LOG(QLX_LOG_ERR, "SDF_ImportKeyWithISK_ECC failed\n");
      return r;
    }
    zor_ecc_pubkey pub;
    sdf_env_ecc_key(pucPublicKey, &pub);
    zor_key_blob env;
    const int r = sdf_env_readdress(s, h, {nullptr, &pub}, &env);
    if (r == 0) PutOut(&env, pucEncDataOut);
    const int d = SDF_DestroyKey(hSessionHandle, h);
    return r != 0 ? r : d;
  });
}

}  // extern "C"
