// hmac_oneshot.cpp - VQSDF_HMAC: an HMAC in one firmware request under a
// key handle of the session.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor_hmac.h"
#include "sdf/hmac/hmac_internal.h"
#include "sdf/sdf_frame.h"

namespace {

// Returns from the enclosing function itself, so it may stand only where nothing needs undoing
// yet. The message must be a string literal, because the newline is joined to it at compile time.
#define HMAC_REFUSE(msg, code)      \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

// A message longer than one firmware request takes goes through the
// streamed steps on a call-local record.
int Streamed(const sdf_key_handle *k, uint32_t word, const uint8_t *data, uint32_t len, uint8_t *mac,
             uint32_t *mac_len) {
  // Left uninitialised on purpose: sdf_hmac_step_init wipes the whole record before it sets a
  // field.
  sdf_hmac_step st;
  int rc = sdf_hmac_step_init(&st, k, word);
  if (rc == 0) rc = sdf_hmac_step_update(&st, data, len);
  if (rc == 0) rc = sdf_hmac_step_final(&st, k, mac);
  if (rc == 0) *mac_len = SDF_HMAC_LEN;
  // Reached on success and failure alike, since the steps above are chained through rc instead of
  // returning early.
  OPENSSL_cleanse(&st, sizeof st);
  return rc;
}

int Hmac(void *h, void *key, uint32_t alg, const uint8_t *data, uint32_t len, uint8_t *mac, uint32_t *mac_len) {
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  const uint32_t word = sdf_hmac_alg_word(alg);
  if (word == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x is invalid\n", alg);
    return SDR_INARGERR;
  }
  if (data == nullptr) HMAC_REFUSE("pucData is NULL", SDR_INARGERR);
  if (len == 0) HMAC_REFUSE("uiDataLength is zero", SDR_INARGERR);
  if (mac == nullptr) HMAC_REFUSE("pucHMAC is NULL", SDR_OUTARGERR);
  if (mac_len == nullptr) HMAC_REFUSE("puiHMACLength is NULL", SDR_OUTARGERR);
  // The length word works both ways: it brings in the room at mac and, on success, takes back the
  // 32 bytes written.
  if (*mac_len < SDF_HMAC_LEN) HMAC_REFUSE("puiHMACLength is smaller than 32", SDR_OUTARGERR);
  const sdf_key_handle *k = get_SessionKey(s, key);
  if (k == nullptr) HMAC_REFUSE("hKeyHandle is invalid", SDR_INARGERR);
  // A message of exactly SDF_HMAC_CHUNK bytes still fits one request; one byte more is streamed.
  if (len > SDF_HMAC_CHUNK) return Streamed(k, word, data, len, mac, mac_len);
  // The firmware writes here and not into the caller's buffer, so mac and *mac_len stay untouched
  // when the request fails.
  uint8_t out[SDF_HMAC_LEN];
  zor_hmac_req r;
  std::memset(&r, 0, sizeof r);
  r.key_id = sdf_hmac_key_id(k);
  r.alg = word;
  (void)fill_auth_info(&r.auth, k->auth_code);
  r.src_data = data;
  r.src_len = len;
  r.dest_data = out;
  r.dest_len = sizeof out;
  const int rc = zor_hmac_batch(&r, 1);
  // Wiped before the result is looked at, so that the failure return is covered too.
  OPENSSL_cleanse(&r.auth, sizeof r.auth);
  if (rc != 0 || r.status != 0) {
    sdf_log_batch_failure("zor_hmac_batch", rc, r.status);
    return sdf_batch_result(rc, r.status);
  }
  std::memcpy(mac, out, SDF_HMAC_LEN);
  *mac_len = SDF_HMAC_LEN;
  OPENSSL_cleanse(out, sizeof out);
  return SDR_OK;
}

}  // namespace

extern "C" int VQSDF_HMAC(void *hSessionHandle, void *hKeyHandle, uint32_t uiAlgID, uint8_t *pucData,
                          uint32_t uiDataLength, uint8_t *pucHMAC, uint32_t *puiHMACLength) {
  return SDF_FRAME_RUN({ return Hmac(hSessionHandle, hKeyHandle, uiAlgID, pucData, uiDataLength, pucHMAC, puiHMACLength); });
}
