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

// Creates and loads session keys that travel wrapped by a device KEK chosen by index. Generation
// wraps a new key into a blob, copies the wrapped bytes to the caller, then loads that same blob
// and builds the handle. Import puts the caller's wrapped bytes in a blob and leaves the opening
// to sdf_sesskey_open. Both clear the output handle early and check algorithm, session and KEK
// permission, in that order, before a blob is filled. The blob is wiped whatever the outcome, and
// the audit entry is written only on success.
constexpr uint32_t kKekWrapMax = 3072;          // the blob's last 32 bytes stay zero
constexpr uint32_t kSgdSm4Ecb = 0x401, kSgdSm4 = 0x400;

// The id is only a gate: neither caller passes it on, so 0x401 and 0x400 lead to the same
// wrapping.
bool AlgOk(uint32_t alg) {
  if (alg == kSgdSm4Ecb || alg == kSgdSm4) return true;
  QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM4_ECB (0x%x) or SGD_SM4 (0x%x)\n", alg, kSgdSm4Ecb,
          kSgdSm4);
  return false;
}

// Needs a session that sdf_check_session has accepted; a null result becomes SDR_PARDENY in both
// callers.
const uint8_t *KekCode(sdf_session_handle *s, uint32_t index) {
  const uint8_t *code = get_key_authcode(s, index, ZOR_KT_KEK);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "uiKEKIndex Permission denied\n");
  return code;
}

// Key type in the top byte, index below it; index bits outside the mask are dropped without an
// error.
uint32_t KekId(uint32_t index) { return (static_cast<uint32_t>(ZOR_KT_KEK) << 24) | (index & ZOR_KEY_INDEX_ALL); }

}  // namespace

extern "C" {

// pucKey has no capacity argument: it must have room for uiKeyBits / 8 bytes, 16 for a 128-bit
// key. *puiKeyLength is output only. Both are written before the key is loaded, so they may be
// filled even when the call then fails.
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
      // Refused before the wrap, so a bad size makes no key.
      return SDR_INARGERR;
    }
    const uint32_t kek = KekId(uiKEKIndex);
    uint8_t code[4] = {};
    uint32_t k = 0, c = 0;
    zor_key_blob blob;
    int r = sdf_sesskey_wrap_new(kek, kek_code, type, nullptr, code, &blob);
    // The output carries no length: only a wrap of the key's own length
    // is written.
    if (r == 0 && blob.length != uiKeyBits / 8) {
      QLX_LOG(QLX_LOG_ERR, "wrapped key length %u unexpected\n", blob.length);
      // Setting r instead of returning keeps the wipes below on the path, while the copy, load and
      // handle steps are skipped. For uiKeyBits 128 only a length of 16 passes.
      r = SDR_EXT_SIZE;
    }
    if (r == 0) {
      std::memcpy(pucKey, blob.cipher, blob.length);
      *puiKeyLength = blob.length;
      // Only a 128-bit key asks for the second key, whose id lands in c; otherwise c keeps its 0.
      r = sdf_sesskey_load_wrapped(kek, kek_code, type << 24, type == ZOR_KT_APP_SYM_128, code, &blob, &k, &c);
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

// uiKeyLength is the length of the wrapped form, not of the key.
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
      // 3072 bytes pass and 3073 are refused; the copy into the blob below has no bound of its
      // own.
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
    blob.key_code = SDF_BLOB_OPEN;
    blob.length = uiKeyLength;
    std::memcpy(blob.cipher, pucKey, uiKeyLength);
    const int r = sdf_sesskey_open(s, kek, kek_code, SDF_IMPORT_SYM, &blob, phKeyHandle);
    OPENSSL_cleanse(&blob, sizeof blob);
    if (r == 0)
      SDF_AUDIT(SDF_AUDIT_IMPORT_KEY_KEK, static_cast<int>(uiKEKIndex), sdf_audit_handle(hSessionHandle),
                sdf_audit_handle(*phKeyHandle));
    return r;
  });
}

}  // extern "C"
