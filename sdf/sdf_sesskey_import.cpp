// sdf_sesskey_import.cpp - SDF_ImportKey: a session key the caller holds in
// clear, loaded into a slot (and, for 16 bytes, its SM4 twin) in one batch.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"

namespace {

constexpr uint32_t kPlainKeyMax = 32;
constexpr uint32_t kLoadGiven = 0x00010006u;  // kept in a slot, value from the blob
constexpr uint32_t kKeyForm = 4;

// Whether the |n| bytes at |p| are all zero, read whole (no early exit on
// key bytes).
bool AllZero(const uint8_t *p, uint32_t n) {
  uint8_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// One request loading the value in |blob| as a key of |type| under |code|.
int LoadReq(zor_sym_keygen_req *q, uint32_t type, const uint8_t code[4], zor_key_blob *blob) {
  std::memset(q, 0, sizeof *q);
  q->flags = kLoadGiven;
  q->key = type << 24;
  q->padding = kKeyForm;
  q->enc_key = blob;
  if (int r = fill_auth_info(&q->wrap_auth, nullptr); r != 0) return r;
  return fill_auth_info(&q->key_auth, code);
}

// Loads the |len| bytes at |key| as K of |type| (and C for a 0x84 key).
int LoadPlain(const uint8_t *key, uint32_t len, uint32_t type, uint8_t code[4], uint32_t *k, uint32_t *c) {
  zor_key_blob blobs[2];
  zor_sym_keygen_req reqs[2];
  std::memset(blobs, 0, sizeof blobs);
  blobs[0].length = len;
  std::memcpy(blobs[0].cipher, key, len);
  // Each request reads a blob of its own.
  std::memcpy(&blobs[1], &blobs[0], sizeof blobs[0]);
  const uint32_t n = type == ZOR_KT_APP_SYM_128 ? 2 : 1;
  int r = LoadReq(&reqs[0], type, nullptr, &blobs[0]);
  if (r == 0) std::memcpy(code, reqs[0].key_auth.code, 4);
  if (r == 0 && n == 2) r = LoadReq(&reqs[1], SDF_KT_SM4_SESSION, code, &blobs[1]);
  if (r == 0) {
    const int rc = zor_sym_keygen_sym_encrypt_batch(reqs, n);
    r = sdf_sesskey_pair_result("zor_sym_keygen_sym_encrypt_batch", rc, reqs[0].status, reqs[1].status, n);
    if (r == 0) {
      *k = reqs[0].key;
      *c = n == 2 ? reqs[1].key : 0;
    } else if (rc == 0) {
      // One of the two was loaded: it goes again.
      sdf_sesskey_drop(reqs[0].status == 0 ? reqs[0].key : 0, n == 2 && reqs[1].status == 0 ? reqs[1].key : 0,
                       code);
    }
  }
  OPENSSL_cleanse(blobs, sizeof blobs);
  OPENSSL_cleanse(reqs, sizeof reqs);
  return r;
}

}  // namespace

extern "C" int SDF_ImportKey(void *hSessionHandle, uint8_t *pucKey, uint32_t uiKeyLength, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (pucKey == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is null\n");
      return SDR_INARGERR;
    }
    if (uiKeyLength == 0) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyLength is zero\n");
      return SDR_INARGERR;
    }
    if (uiKeyLength > kPlainKeyMax) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyLength too long\n");
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (AllZero(pucKey, uiKeyLength)) {
      QLX_LOG(QLX_LOG_ERR, "pucKey cannot be all zero\n");
      return SDR_INARGERR;
    }
    const uint32_t type = get_symkey_type(uiKeyLength * 8);
    uint8_t code[4] = {};
    uint32_t k = 0, c = 0;
    int r = LoadPlain(pucKey, uiKeyLength, type, code, &k, &c);
    if (r == 0) r = sdf_sesskey_handle(s, k, c, uiKeyLength * 8, code, phKeyHandle);
    OPENSSL_cleanse(code, sizeof code);
    return r;
  });
}
