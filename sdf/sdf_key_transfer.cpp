// sdf_key_transfer.cpp - device key pairs in and out: VQSDF_ImportKeyPair_*
// load a caller's private key into a device slot, VQSDF_ExportKeyPair_*
// read one back with its public half.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_key_cache_testing.h"
#include "sdf/sdf_key_transfer.h"
#include "sdf/sdf_rsa_record.h"
#include "sdf/sdf_settings.h"

namespace {

// Converts between the caller's key records and the form in which a device slot takes or returns a
// private key. SM2 values travel as 32 raw bytes from the right-hand end of K, RSA keys as DER
// built or parsed by the i2d and d2i helpers. An import uses only the private record and, once it
// succeeds, drops the session's cached copy of that slot. An export fills the private record first
// and then asks the matching SDF_Export function for the public half, choosing it by key type. The
// RSA calls also depend on the firmware build.
constexpr uint32_t kSm2Len = 32;
// Serves as the allocation size, the capacity offered to the read and the size wiped on release,
// so the three stay equal.
constexpr uint32_t kRsaDerMax = 1280;
// This bound is inclusive: build 1953 is refused and 1954 is the first accepted for RSA import.
constexpr uint32_t kLastBuildWithoutRsaImport = 1953;
// Here the named build itself is accepted. Builds 1868 to 1953 can therefore export RSA pairs but
// not import them.
constexpr uint32_t kFirstBuildWithRsaExport = 1868;

// fmt must take exactly three unsigned hex values: the rejected type, then the two accepted ones.
bool Sm2Type(uint32_t type, const char *fmt) {
  if (type == ZOR_KT_ISK_SM2_SIGN || type == ZOR_KT_ISK_SM2_ENCRYPT) return true;
  QLX_LOG(QLX_LOG_ERR, fmt, type, ZOR_KT_ISK_SM2_SIGN, ZOR_KT_ISK_SM2_ENCRYPT);
  return false;
}

constexpr char kSm2TypeMsg[] = "uiKeyType 0x%x invalid, only support ISK_SM2_SIGN(0x%x) or ISK_SM2_ENCRYPT(0x%x)\n";

// Stops at the first null pointer, so a call with both missing logs only the public key.
bool OutputsGiven(const void *pub, const void *priv) {
  if (pub == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey is NULL\n");
    return false;
  }
  if (priv == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPrivateKey is NULL\n");
    return false;
  }
  return true;
}

// A session that imported a key drops what it cached of the key replaced
// (other sessions see the key-store generation move).
void DropReplaced(void *h, uint32_t type, uint32_t index) {
  // A null session means there is no session cache to clean; the import still counts as done.
  sdf_session_handle *s = sdf_session_lookup(h);
  if (s != nullptr) sdf_key_cache_drop_one(s, type, index);
}

// Accepts a code of either sign and hands get_zor_rc_str the negative form, so both 5 and -5 are
// looked up as -5.
void LogReadFailure(uint32_t index, int rc) {
  QLX_LOG(QLX_LOG_ERR, "read key %d failed %s\n", static_cast<int>(index), get_zor_rc_str(rc < 0 ? rc : -rc));
}

}  // namespace

extern "C" {

// The public record is ignored. Type, pointer and bit length are checked before the key is
// touched, and the last 32 bytes of K are passed on: with a 64-byte K that is offset 32 onwards.
int VQSDF_ImportKeyPair_ECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucPassword,
                            uint32_t uiPwdLength, ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey,
                            uint8_t *pucSysPassword, uint32_t uiSysPwdLength) {
  (void)pucPublicKey;
  return SDF_FRAME_RUN({
    if (!Sm2Type(uiKeyType, kSm2TypeMsg)) return SDR_INARGERR;
    if (pucPrivateKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucPrivateKey is NULL\n");
      return SDR_INARGERR;
    }
    if (pucPrivateKey->bits != 256) {
      QLX_LOG(QLX_LOG_ERR, "pucPrivateKey->bits %d invalid\n", static_cast<int>(pucPrivateKey->bits));
      return SDR_INARGERR;
    }
    const int rc = zor_import_internalkey_with_plaintext(hSessionHandle, uiKeyIndex, uiKeyType, pucPassword,
                                                         uiPwdLength, pucPrivateKey->K + ECCref_MAX_LEN - kSm2Len,
                                                         kSm2Len, pucSysPassword, uiSysPwdLength);
    if (rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "zor_import_internalkey failed 0x%x\n", static_cast<unsigned>(rc));
      return rc;
    }
    DropReplaced(hSessionHandle, uiKeyType, uiKeyIndex);
    return SDR_OK;
  });
}

// The record is checked before the firmware build, and the DER copy is made only when both pass.
// That copy holds the private key in the clear, so it is wiped and freed straight after the
// import, before rc is examined, which covers success and failure with one piece of code.
int VQSDF_ImportKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucPassword,
                            uint32_t uiPwdLength, RSArefPublicKey *pucPublicKey, RSArefPrivateKey *pucPrivateKey,
                            uint8_t *pucSysPassword, uint32_t uiSysPwdLength) {
  (void)pucPublicKey;
  return SDF_FRAME_RUN({
    if (pucPrivateKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucPrivateKey is NULL\n");
      return SDR_INARGERR;
    }
    if (pucPrivateKey->bits != 2048) {
      QLX_LOG(QLX_LOG_ERR, "only support 2048 bit\n");
      return SDR_NOTSUPPORT;
    }
    if (int rc = sdf_rsa_private_record_check(pucPrivateKey, "pucPrivateKey"); rc != 0) return rc;
    if (sdf_fw_version() <= kLastBuildWithoutRsaImport) {
      QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
      return SDR_NOTSUPPORT;
    }
    uint8_t *der = nullptr;
    uint32_t der_len = 0;
    int rc = i2d_RSArefPrivateKey(pucPrivateKey, &der, &der_len);
    if (rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "i2d_RSArefPrivateKey failed 0x%x\n", static_cast<unsigned>(rc));
      return rc;
    }
    rc = zor_import_internalkey_with_plaintext(hSessionHandle, uiKeyIndex, uiKeyType, pucPassword, uiPwdLength, der,
                                               der_len, pucSysPassword, uiSysPwdLength);
    OPENSSL_cleanse(der, der_len);
    std::free(der);
    if (rc != SDR_OK) {
      QLX_LOG(QLX_LOG_ERR, "zor_import_internalkey failed 0x%x\n", static_cast<unsigned>(rc));
      return rc;
    }
    DropReplaced(hSessionHandle, uiKeyType, uiKeyIndex);
    return SDR_OK;
  });
}

// Passing a null handle makes the read use the device key of this type and index under the
// session's grant. The private record is zeroed before the copy so that the bytes to the left of
// the 32-byte value are zero.
int VQSDF_ExportKeyPair_ECC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                            ECCrefPublicKey *pucPublicKey, ECCrefPrivateKey *pucPrivateKey) {
  return SDF_FRAME_RUN({
    if (!OutputsGiven(pucPublicKey, pucPrivateKey) || !Sm2Type(uiKeyType, kSm2TypeMsg)) return SDR_INARGERR;
    uint8_t key[kSm2Len];
    uint32_t len = sizeof key;
    struct Wipe {
      uint8_t *k;
      // Runs on each return after the read, including a failed read or a wrong length.
      ~Wipe() { OPENSSL_cleanse(k, kSm2Len); }
    } wipe{key};
    int rc = read_zor_key_by_ecc(hSessionHandle, nullptr, uiKeyIndex, uiKeyType, key, &len);
    if (rc != SDR_OK) {
      LogReadFailure(uiKeyIndex, rc);
      return rc;
    }
    if (len != kSm2Len) {
      // A successful read may still report another length. The copy below takes a fixed 32 bytes,
      // so a shorter key would bring along bytes the read had not set.
      QLX_LOG(QLX_LOG_ERR, "privkey_length is %d,                                        but expect equal to %d\n",
              static_cast<int>(len), static_cast<int>(kSm2Len));
      return SDR_KEYERR;
    }
    std::memset(pucPrivateKey, 0, sizeof *pucPrivateKey);
    pucPrivateKey->bits = 256;
    std::memcpy(pucPrivateKey->K + ECCref_MAX_LEN - kSm2Len, key, kSm2Len);
    sdf_key_cache_test_pass(SDF_KEY_CACHE_STOP_PRIVATE_READ, uiKeyIndex);
    return uiKeyType == ZOR_KT_ISK_SM2_ENCRYPT ? SDF_ExportEncPublicKey_ECC(hSessionHandle, uiKeyIndex, pucPublicKey)
                                              : SDF_ExportSignPublicKey_ECC(hSessionHandle, uiKeyIndex, pucPublicKey);
  });
}

// The firmware build is checked before the arguments. len enters the read as the buffer's capacity
// and comes back as the DER length that is then parsed.
int VQSDF_ExportKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                            RSArefPublicKey *pucPublicKey, RSArefPrivateKey *pucPrivateKey) {
  return SDF_FRAME_RUN({
    if (sdf_fw_version() < kFirstBuildWithRsaExport) {
      QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
      return SDR_NOTSUPPORT;
    }
    if (!OutputsGiven(pucPublicKey, pucPrivateKey)) return SDR_INARGERR;
    if (uiKeyType != ZOR_KT_ISK_RSA_2048_SIGN && uiKeyType != ZOR_KT_ISK_RSA_2048_ENCRYPT) {
      QLX_LOG(QLX_LOG_ERR,
              "uiKeyType 0x%x invalid, only support ISK_RSA_2048_SIGN(0x%x) or ISK_RSA_2048_ENCRYPT(0x%x)\n",
              uiKeyType, ZOR_KT_ISK_RSA_2048_SIGN, ZOR_KT_ISK_RSA_2048_ENCRYPT);
      return SDR_INARGERR;
    }
    auto *der = static_cast<uint8_t *>(OPENSSL_secure_zalloc(kRsaDerMax));
    if (der == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "malloc failed\n");
      return SDR_NOBUFFER;
    }
    uint32_t len = kRsaDerMax;
    int rc = read_zor_key_by_ecc(hSessionHandle, nullptr, uiKeyIndex, uiKeyType, der, &len);
    if (rc != SDR_OK) {
      LogReadFailure(uiKeyIndex, rc);
    } else if ((rc = d2i_RSArefPrivateKey(der, len, pucPrivateKey)) != SDR_OK) {
      // Parsing is attempted only after a good read. Both failures fall through to the single
      // release below, which clears the whole buffer whatever len says.
      QLX_LOG(QLX_LOG_ERR, "d2i_RSArefPrivateKey failed\n");
    }
    OPENSSL_secure_clear_free(der, kRsaDerMax);
    if (rc != SDR_OK) return rc;
    return uiKeyType == ZOR_KT_ISK_RSA_2048_ENCRYPT
               ? SDF_ExportEncPublicKey_RSA(hSessionHandle, uiKeyIndex, pucPublicKey)
               : SDF_ExportSignPublicKey_RSA(hSessionHandle, uiKeyIndex, pucPublicKey);
  });
}

}  // extern "C"
