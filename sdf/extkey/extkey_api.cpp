// extkey_api.cpp - operations with a key the caller holds in the clear:
// SDF_ExternalKeyEncrypt / SDF_ExternalKeyDecrypt in one call without a
// session, and the starters SDF_ExternalKeyEncryptInit, ..DecryptInit and
// ..HMACInit, which load the key as a temporary session key, start the
// ordinary multi-part operation with it and hand the key to that
// operation, whose end destroys it.
#include "foundation/log.h"
#include "sdf/sdf_frame.h"
#include "sdf/sym/sym_internal.h"

namespace {

// One kind of starter: its Init, that Init's name, and the state word,
// key and owns-key flag of the context it starts.
struct Starter {
  const char *init_name;
  uint32_t *state;
  sdf_key_handle **key;
  uint8_t *owns_key;
};

// The temporary key of a start that did not take it over goes at once.
void Drop(void *s, void *key) {
  if (SDF_DestroyKey(s, key) != SDR_OK) QLX_LOG(QLX_LOG_ERR, "SDF_DestroyKey failed\n");
}

// After the Init: the operation takes the key over. The context is taken
// once more to set the flag, so that a Final of another thread cannot end
// the operation between the Init and the flag (the key then goes here).
int HandOver(void *s, const Starter &st, void *key) {
  if (check_and_transition_state(st.state, SDF_CTX_READY, SDF_CTX_BUSY, 1) != SDR_OK) {
    Drop(s, key);
    return SDR_STEPERR;
  }
  const bool ours = *st.key == key;
  if (ours) *st.owns_key = 1;
  (void)check_and_transition_state(st.state, SDF_CTX_BUSY, SDF_CTX_READY, 0);
  if (!ours) {
    Drop(s, key);
    return SDR_STEPERR;
  }
  return SDR_OK;
}

template <class InitFn>
int Start(void *s, const Starter &st, uint8_t *key, uint32_t key_len, InitFn init) {
  void *h = nullptr;
  if (int rc = SDF_ImportKey(s, key, key_len, &h); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "SDF_ImportKey failed\n");
    return rc;
  }
  if (int rc = init(h); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "%s failed\n", st.init_name);
    Drop(s, h);
    return rc;
  }
  return HandOver(s, st, h);
}

Starter SymStarter(sdf_session_handle *s, bool enc) {
  sdf_sym_ctx *c = enc ? &s->enc_ctx : &s->dec_ctx;
  return {enc ? "SDF_EncryptInit" : "SDF_DecryptInit", &c->state, &c->key, &c->owns_key};
}

int CheckIv(const uint8_t *iv, uint32_t iv_len) {
  if (iv == nullptr || iv_len == 16) return SDR_OK;
  QLX_LOG(QLX_LOG_ERR, "uiIVLength only support 16 bytes\n");
  return SDR_INARGERR;
}

}  // namespace

extern "C" {

int SDF_ExternalKeyEncrypt(uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength, uint8_t *pucIV,
                           uint32_t uiIVLength, uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucEncData,
                           uint32_t *puiEncDataLength) {
  return SDF_FRAME_RUN({
    if (int rc = CheckIv(pucIV, uiIVLength); rc != SDR_OK) return rc;
    return VQSDF_Encrypt(nullptr, pucKey, uiKeyLength, uiAlgID, pucIV, pucData, uiDataLength, pucEncData,
                         puiEncDataLength);
  });
}

int SDF_ExternalKeyDecrypt(uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength, uint8_t *pucIV,
                           uint32_t uiIVLength, uint8_t *pucEncData, uint32_t uiEncDataLength, uint8_t *pucData,
                           uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    if (int rc = CheckIv(pucIV, uiIVLength); rc != SDR_OK) return rc;
    return VQSDF_Decrypt(nullptr, pucKey, uiKeyLength, uiAlgID, pucIV, pucEncData, uiEncDataLength, pucData,
                         puiDataLength);
  });
}

int SDF_ExternalKeyEncryptInit(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength,
                               uint8_t *pucIV, uint32_t uiIVLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return Start(s, SymStarter(s, true), pucKey, uiKeyLength,
                 [&](void *h) { return SDF_EncryptInit(s, h, uiAlgID, pucIV, uiIVLength); });
  });
}

int SDF_ExternalKeyDecryptInit(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength,
                               uint8_t *pucIV, uint32_t uiIVLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return Start(s, SymStarter(s, false), pucKey, uiKeyLength,
                 [&](void *h) { return SDF_DecryptInit(s, h, uiAlgID, pucIV, uiIVLength); });
  });
}

int SDF_ExternalKeyHMACInit(void *hSessionHandle, uint32_t uiAlgID, uint8_t *pucKey, uint32_t uiKeyLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    sdf_hmac_ctx *c = &s->hmac_ctx;
    const Starter st{"SDF_HMACInit", &c->state, &c->key, &c->owns_key};
    return Start(s, st, pucKey, uiKeyLength, [&](void *h) { return SDF_HMACInit(s, h, uiAlgID); });
  });
}

}  // extern "C"
