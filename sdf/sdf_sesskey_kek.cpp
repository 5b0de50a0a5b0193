// sdf_sesskey_kek.cpp - session keys wrapped by a device KEK:
// SDF_GenerateKeyWithKEK hands a new key out wrapped and loads it,
// SDF_ImportKeyWithKEK loads a key the caller holds wrapped.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"

namespace {

constexpr uint32_t kWrapOut = 0x00010000u;  // handed back wrapped, not kept
constexpr uint32_t kKeyForm = 4;
constexpr uint32_t kImportKek = 4;
constexpr uint32_t kOpenBlob = 0x000100FFu;     // type from the unwrapped key, flag bit 0
constexpr uint32_t kKekWrapMax = 3072;          // the blob's last 32 bytes stay zero
constexpr uint32_t kSgdSm4Ecb = 0x401, kSgdSm4 = 0x400;

bool AlgOk(uint32_t alg) {
  if (alg == kSgdSm4Ecb || alg == kSgdSm4) return true;
  QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM4_ECB (0x%x) or SGD_SM4 (0x%x)\n", alg, kSgdSm4Ecb,
          kSgdSm4);
  return false;
}

const uint8_t *KekCode(sdf_session_handle *s, uint32_t index) {
  const uint8_t *code = get_key_authcode(s, index, ZOR_KT_KEK);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "uiKEKIndex Permission denied\n");
  return code;
}

uint32_t KekId(uint32_t index) { return (static_cast<uint32_t>(ZOR_KT_KEK) << 24) | (index & ZOR_KEY_INDEX_ALL); }

// Loads the key wrapped in |blob| by the KEK as K (attribute |attr|) and,
// when |twin|, C from a copy of the blob in the same batch; all under |code|.
int LoadWrapped(uint32_t kek, const uint8_t *kek_code, uint32_t attr, bool twin, const uint8_t code[4],
                const zor_key_blob &blob, uint32_t *k, uint32_t *c) {
  zor_key_blob blobs[2];
  zor_keyimport_req reqs[2];
  std::memcpy(&blobs[0], &blob, sizeof blob);
  std::memcpy(&blobs[1], &blob, sizeof blob);
  const uint32_t n = twin ? 2 : 1;
  int r = fill_keyimport_req(&reqs[0], kek, kek_code, attr, code, &blobs[0], kImportKek);
  if (r == 0 && twin)
    r = fill_keyimport_req(&reqs[1], kek, kek_code, SDF_KT_SM4_SESSION << 24, code, &blobs[1], kImportKek);
  if (r == 0) {
    const int rc = zor_keyimport_decrypt_and_load_batch(reqs, n);
    r = sdf_sesskey_pair_result("zor_keyimport_decrypt_and_load_batch", rc, reqs[0].status, reqs[1].status, n);
    if (r == 0) {
      *k = reqs[0].key;
      *c = twin ? reqs[1].key : 0;
    } else if (rc == 0) {
      sdf_sesskey_drop(reqs[0].status == 0 ? reqs[0].key : 0, twin && reqs[1].status == 0 ? reqs[1].key : 0, code);
    }
  }
  OPENSSL_cleanse(blobs, sizeof blobs);
  OPENSSL_cleanse(reqs, sizeof reqs);
  return r;
}

// A new key of |type| from the firmware, wrapped by the KEK into |blob|;
// its new code into |code|.
int GenerateWrapped(uint32_t kek, const uint8_t *kek_code, uint32_t type, uint8_t code[4], zor_key_blob *blob) {
  zor_sym_keygen_req q;
  std::memset(&q, 0, sizeof q);
  std::memset(blob, 0, sizeof *blob);
  q.flags = kWrapOut;
  q.wrap_key = kek;
  q.key = type << 24;
  q.padding = kKeyForm;
  q.enc_key = blob;
  int r = fill_auth_info(&q.wrap_auth, kek_code);
  if (r == 0) r = fill_auth_info(&q.key_auth, nullptr);
  if (r == 0) {
    std::memcpy(code, q.key_auth.code, 4);
    const int rc = zor_sym_keygen_sym_encrypt_batch(&q, 1);
    r = sdf_sesskey_pair_result("zor_sym_keygen_sym_encrypt_batch", rc, q.status, 0, 1);
  }
  OPENSSL_cleanse(&q, sizeof q);
  return r;
}

}  // namespace

extern "C" {

int SDF_GenerateKeyWithKEK(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKEKIndex,
                           uint8_t *pucKey, uint32_t *puiKeyLength, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (pucKey == nullptr || puiKeyLength == nullptr) {
      QLX_LOG(QLX_LOG_ERR, pucKey == nullptr ? "pucKey is null\n" : "puiKeyLength is null\n");
      return SDR_OUTARGERR;
    }
    if (!AlgOk(uiAlgID)) return SDR_ALGMODNOTSUPPORT;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    const uint8_t *kek_code = KekCode(s, uiKEKIndex);
    if (kek_code == nullptr) return SDR_PARDENY;
    const uint32_t type = get_symkey_type(uiKeyBits);
    if (type == ZOR_KT_APP_SYM_OTHER) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyBits: %d is invalid\n", static_cast<int>(uiKeyBits));
      return SDR_INARGERR;
    }
    const uint32_t kek = KekId(uiKEKIndex);
    uint8_t code[4] = {};
    uint32_t k = 0, c = 0;
    zor_key_blob blob;
    int r = GenerateWrapped(kek, kek_code, type, code, &blob);
    // The output carries no length: only a wrap of the key's own length
    // is written.
    if (r == 0 && blob.length != uiKeyBits / 8) {
      QLX_LOG(QLX_LOG_ERR, "wrapped key length %u unexpected\n", blob.length);
      r = SDR_EXT_SIZE;
    }
    if (r == 0) {
      std::memcpy(pucKey, blob.cipher, blob.length);
      *puiKeyLength = blob.length;
      r = LoadWrapped(kek, kek_code, type << 24, type == ZOR_KT_APP_SYM_128, code, blob, &k, &c);
    }
    if (r == 0) r = sdf_sesskey_handle(s, k, c, uiKeyBits, code, phKeyHandle);
    OPENSSL_cleanse(&blob, sizeof blob);
    OPENSSL_cleanse(code, sizeof code);
    if (r == 0)
      SDF_AUDIT(SDF_AUDIT_GEN_KEY_KEK, static_cast<int>(uiKEKIndex), sdf_audit_handle(hSessionHandle),
                sdf_audit_handle(*phKeyHandle));
    return r;
  });
}

int SDF_ImportKeyWithKEK(void *hSessionHandle, uint32_t uiAlgID, uint32_t uiKEKIndex, uint8_t *pucKey,
                         uint32_t uiKeyLength, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (pucKey == nullptr || uiKeyLength == 0) {
      QLX_LOG(QLX_LOG_ERR, pucKey == nullptr ? "pucKey is null\n" : "uiKeyLength is zero\n");
      return SDR_INARGERR;
    }
    // Longer input would run into the blob's closing bytes or past it.
    if (uiKeyLength > kKekWrapMax) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyLength %u too long, at most %u\n", uiKeyLength, kKekWrapMax);
      return SDR_INARGERR;
    }
    if (!AlgOk(uiAlgID)) return SDR_ALGMODNOTSUPPORT;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    const uint8_t *kek_code = KekCode(s, uiKEKIndex);
    if (kek_code == nullptr) return SDR_PARDENY;
    const uint32_t kek = KekId(uiKEKIndex);
    zor_key_blob blob;
    std::memset(&blob, 0, sizeof blob);
    blob.key_code = kOpenBlob;
    blob.length = uiKeyLength;
    std::memcpy(blob.cipher, pucKey, uiKeyLength);
    // The twin's load reads a copy taken before the first load.
    zor_key_blob again;
    std::memcpy(&again, &blob, sizeof blob);
    uint8_t code[4] = {};
    uint32_t k = 0, c = 0;
    int r = 0;
    {
      zor_keyimport_req q;
      r = fill_keyimport_req(&q, kek, kek_code, 0xFF000000u, nullptr, &blob, kImportKek);
      if (r == 0) {
        std::memcpy(code, q.key_auth.code, 4);
        const int rc = zor_keyimport_decrypt_and_load_batch(&q, 1);
        r = sdf_sesskey_pair_result("zor_keyimport_decrypt_and_load_batch", rc, q.status, 0, 1);
        if (r == 0) k = q.key;
      }
      OPENSSL_cleanse(&q, sizeof q);
    }
    const uint32_t t = k >> 24;
    if (r == 0 && t == ZOR_KT_APP_SYM_128) {
      r = sessionkey_sm4_import(s, kek, &again, code, &c);
      if (r != 0) {
        QLX_LOG(QLX_LOG_ERR, "sessionkey_sm4_import failed %d\n", r);
        sdf_sesskey_drop(k, 0, code);
      }
    }
    if (r == 0) r = sdf_sesskey_handle(s, k, c, get_symkey_bits(t), code, phKeyHandle);
    OPENSSL_cleanse(&blob, sizeof blob);
    OPENSSL_cleanse(&again, sizeof again);
    OPENSSL_cleanse(code, sizeof code);
    if (r == 0)
      SDF_AUDIT(SDF_AUDIT_IMPORT_KEY_KEK, static_cast<int>(uiKEKIndex), sdf_audit_handle(hSessionHandle),
                sdf_audit_handle(*phKeyHandle));
    return r;
  });
}

}  // extern "C"
