// sdf_internal_keygen.cpp - the device's own keys made in the firmware key
// store: SM2 and RSA key pairs and KEKs under their own new password, a KEK
// under the system password, and an SM2 key pair handed out wrapped by a
// KEK. Generation grants nothing: a session asks for its access right.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_dev.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sysauth.h"

namespace {

constexpr uint32_t kGenFlags = 0x10000;
constexpr uint32_t kRsaFirstBuild = 1868;
// The wrapped SM2 private key handed to the caller: at most the 32-byte
// scalar and one padding block.
constexpr uint32_t kWrappedPrivMax = 48;
// The generated-key id word and the wrapping mode of a bare key under a KEK
// the firmware expects in a generate-and-wrap request.
constexpr uint32_t kGenWrapKeyWord = 0x89000000;
constexpr uint32_t kWrapModeBare = 4;

bool IndexNonZero(uint32_t index) {
  if (index != 0) return true;
  QLX_LOG(QLX_LOG_ERR, "uiKeyIndex 0x%x invalid\n", index);
  return false;
}

bool BitsAre(uint32_t bits, uint32_t want) {
  if (bits == want) return true;
  QLX_LOG(QLX_LOG_ERR, "uiKeyBits %d invalid\n", static_cast<int>(bits));
  return false;
}

// A password is needed for every key but a KEK while unified KEK
// authorisation is off.
bool PasswordPresent(const uint8_t *pwd, uint32_t type, const char *name) {
  if (pwd != nullptr || (type == ZOR_KT_KEK && !sdf_unified_kek_auth_on())) return true;
  QLX_LOG(QLX_LOG_ERR, "%s is NULL\n", name);
  return false;
}

// The code of the new key (|type|, |index|): derived from |pwd|, or the
// default key code for a KEK given none.
int NewKeyCode(const uint8_t *pwd, uint32_t len, uint32_t index, uint32_t type, uint8_t code[4]) {
  if (pwd == nullptr) {
    std::memcpy(code, g_default_key_auth, 4);
    return SDR_OK;
  }
  if (calculate_authcode_from_password(pwd, len, code, index, type) != 0) {
    QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
    return SDR_PRKRERR;
  }
  return SDR_OK;
}

// One generation request for (|type|, |index|) under |code|, through
// zor_key_gen or, with |sysauth|, zor_internal_key_gen.
int Generate(const zor_auth_info *sysauth, uint32_t index, uint32_t type, const uint8_t code[4]) {
  zor_key_gen_req r;
  std::memset(&r, 0, sizeof r);
  r.flags = kGenFlags;
  r.key_id = ZOR_KEY_ID(type, index);
  (void)fill_auth_info(&r.auth, code);
  const int rc = sysauth != nullptr ? zor_internal_key_gen(sysauth, &r, 1) : zor_key_gen(&r, 1);
  const int st = r.status;
  OPENSSL_cleanse(&r, sizeof r);
  if (rc != 0 || st != 0) {
    sdf_log_batch_failure(sysauth != nullptr ? "zor_internal_key_gen" : "zor_key_gen", rc, st);
    return sdf_batch_result(rc, st);
  }
  return SDR_OK;
}

}  // namespace

extern "C" {

int zor_internalkey_generate(void *session, uint32_t uiKeyIndex, uint32_t uiKeyType, uint8_t *pucPassword,
                             uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (check_keytype_is_valid(uiKeyType) != 0) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", uiKeyType);
      return SDR_KEYTYPEERR;
    }
    if (!IndexNonZero(uiKeyIndex)) return SDR_INARGERR;
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(session, &s); rc != 0) return rc;
    if (!PasswordPresent(pucPassword, uiKeyType, "pucPassword")) return SDR_INARGERR;
    uint8_t code[4];
    int rc = NewKeyCode(pucPassword, uiPwdLength, uiKeyIndex, uiKeyType, code);
    if (rc == SDR_OK) rc = Generate(nullptr, uiKeyIndex, uiKeyType, code);
    OPENSSL_cleanse(code, sizeof code);
    return rc;
  });
}

int VQSDF_GenerateKeyPair_ECC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex, uint32_t uiKeyType,
                              uint8_t *pucPassword, uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (uiKeyType != ZOR_KT_ISK_SM2_SIGN && uiKeyType != ZOR_KT_ISK_SM2_ENCRYPT) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid, only support ISK_SM2_SIGN(0x%x) or ISK_SM2_ENCRYPT(0x%x)\n",
              uiKeyType, 10u, 11u);
      return SDR_INARGERR;
    }
    if (!BitsAre(uiKeyBits, 256)) return SDR_INARGERR;
    return zor_internalkey_generate(hSessionHandle, uiKeyIndex, uiKeyType, pucPassword, uiPwdLength);
  });
}

int VQSDF_GenerateKeyPair_RSA(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex, uint32_t uiKeyType,
                              uint8_t *pucPassword, uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (sdf_fw_version() < kRsaFirstBuild) {
      QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
      return SDR_NOTSUPPORT;
    }
    if (uiKeyType != ZOR_KT_ISK_RSA_2048_SIGN && uiKeyType != ZOR_KT_ISK_RSA_2048_ENCRYPT) {
      QLX_LOG(QLX_LOG_ERR,
              "uiKeyType 0x%x invalid, only support ISK_RSA_2048_SIGN(0x%x) or ISK_RSA_2048_ENCRYPT(0x%x)\n",
              uiKeyType, 26u, 27u);
      return SDR_INARGERR;
    }
    if (!BitsAre(uiKeyBits, 2048)) return SDR_INARGERR;
    return zor_internalkey_generate(hSessionHandle, uiKeyIndex, uiKeyType, pucPassword, uiPwdLength);
  });
}

int VQSDF_GenerateKEK(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex, uint8_t *pucPassword,
                      uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (!BitsAre(uiKeyBits, 128)) return SDR_INARGERR;
    return zor_internalkey_generate(hSessionHandle, uiKeyIndex, ZOR_KT_KEK, pucPassword, uiPwdLength);
  });
}

int VQSDF_GenerateKEKWithSysPassword(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiKeyIndex,
                                     uint8_t *pucPassword, uint32_t uiPwdLength, uint8_t *pucSysPassword,
                                     uint32_t uiSysPwdLength) {
  return SDF_FRAME_RUN({
    if (!BitsAre(uiKeyBits, 128) || !IndexNonZero(uiKeyIndex)) return SDR_INARGERR;
    if (pucSysPassword == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucSysPassword is NULL\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    // Recorded before any password is judged: a refused attempt is
    // audited too.
    SDF_AUDIT(SDF_AUDIT_GEN_KEK_SYS, static_cast<int>(uiKeyIndex));
    zor_auth_info sysauth;
    uint8_t code[4];
    struct Wipe {
      zor_auth_info *a;
      uint8_t *c;
      ~Wipe() {
        OPENSSL_cleanse(a, sizeof *a);
        OPENSSL_cleanse(c, 4);
      }
    } wipe{&sysauth, code};
    if (int rc = sdf_sys_auth(pucSysPassword, uiSysPwdLength, &sysauth); rc != SDR_OK) return rc;
    if (!PasswordPresent(pucPassword, ZOR_KT_KEK, "pucPassword")) return SDR_INARGERR;
    if (int rc = NewKeyCode(pucPassword, uiPwdLength, uiKeyIndex, ZOR_KT_KEK, code); rc != SDR_OK) return rc;
    return Generate(&sysauth, uiKeyIndex, ZOR_KT_KEK, code);
  });
}

int VQSDF_GeneratePrivateKeyWithKEK(void *hSessionHandle, uint32_t uiKEKIndex, uint32_t uiKeyBits,
                                    uint32_t uiKeyType, uint8_t *pucKey, uint32_t *puiKeyLen) {
  return SDF_FRAME_RUN({
    if (!BitsAre(uiKeyBits, 256)) return SDR_INARGERR;
    if (check_keytype_is_valid(uiKeyType) != 0) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", uiKeyType);
      return SDR_KEYTYPEERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    if (pucKey == nullptr || puiKeyLen == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "%s is NULL\n", pucKey == nullptr ? "pucKey" : "puiKeyLen");
      return SDR_OUTARGERR;
    }
    SDF_AUDIT(SDF_AUDIT_GEN_PRIV_KEK, uiKeyType, static_cast<int>(uiKEKIndex), sdf_audit_handle(hSessionHandle));
    const uint8_t *kek_code = get_key_authcode(hSessionHandle, uiKEKIndex, ZOR_KT_KEK);
    if (kek_code == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "uiKEKIndex Permission denied\n");
      return SDR_PARDENY;
    }
    zor_asym_keygen_req r;
    zor_key_blob blob;
    zor_ecc_pubkey pub;
    struct Wipe {
      zor_asym_keygen_req *r;
      zor_key_blob *b;
      ~Wipe() {
        OPENSSL_cleanse(r, sizeof *r);
        OPENSSL_cleanse(b, sizeof *b);
      }
    } wipe{&r, &blob};
    std::memset(&r, 0, sizeof r);
    std::memset(&blob, 0, sizeof blob);
    std::memset(&pub, 0, sizeof pub);
    r.flags = kGenFlags;
    r.wrap_key = ZOR_KEY_ID(ZOR_KT_KEK, uiKEKIndex);
    // The key-parameter words {2, 1, 0, 1}: an SM2 pair.
    r.alg = ZOR_ASYM_ALG_SM2;
    r.alg_param = 1;
    r.bits = 0;
    r.exponent = 1;
    (void)fill_auth_info(&r.wrap_auth, kek_code);
    r.padding = kWrapModeBare;
    r.key = kGenWrapKeyWord;
    if (fill_auth_info(&r.key_auth, nullptr) != 0) return SDR_RANDERR;
    r.priv_key = &blob;
    r.pub_key = &pub;
    const int rc = zor_asym_keygen_sym_encrypt_batch(&r, 1);
    if (rc != 0 || r.status != 0) {
      sdf_log_batch_failure("zor_asym_keygen_sym_encrypt_batch", rc, r.status);
      return sdf_batch_result(rc, r.status);
    }
    // The caller's buffer has no stated size: nothing longer than a
    // wrapped SM2 scalar is written into it.
    if (blob.length > kWrappedPrivMax) {
      QLX_LOG(QLX_LOG_ERR, "wrapped key length %u exceeds %u bytes\n", blob.length, kWrappedPrivMax);
      return SDR_EXT_SIZE;
    }
    std::memcpy(pucKey, blob.cipher, blob.length);
    *puiKeyLen = blob.length;
    return SDR_OK;
  });
}

}  // extern "C"
