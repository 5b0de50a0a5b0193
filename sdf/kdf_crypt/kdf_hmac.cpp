// kdf_hmac.cpp - VQSDF_KDFAndHMAC: the firmware derives a key from a key
// it holds and the caller's KDF data and computes an HMAC (SM3 or
// SHA-256) under it, in one request sent alone.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "sdf/kdf_crypt/kdf_crypt_internal.h"
#include "sdf/kekwrap/kekwrap_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"

namespace {

// The first two are the values uiHalg may take, not the digest words sent to the firmware. One MAC
// length serves both, since SM3 and SHA-256 each produce 32 bytes.
constexpr uint32_t kHmacSm3 = 8, kHmacSha256 = 16, kMacLen = 32;

// Returns the code of the first failing test, so the order is visible to callers. The value behind
// mac_len is not read: the caller's buffer must have room for 32 bytes whatever length it
// announces.
int Checks(void *session, const uint8_t *kdf_data, uint32_t kdf_len, uint32_t halg, const uint8_t *data,
           uint32_t len, const uint8_t *mac, const uint32_t *mac_len) {
  if (int rc = sdf_kdf_session(session, kdf_data, kdf_len); rc != 0) return rc;
  // Letting just these two values through is what allows Hmac to choose the digest with a plain
  // either/or.
  if (halg != kHmacSm3 && halg != kHmacSha256) {
    QLX_LOG(QLX_LOG_ERR, "uiHalg: 0x%x is invalid\n", halg);
    return SDR_INARGERR;
  }
  if (data == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucData is null\n");
    return SDR_INARGERR;
  }
  if (len == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiDataLength is zero\n");
    return SDR_INARGERR;
  }
  if (mac == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucHMAC is null\n");
    return SDR_OUTARGERR;
  }
  if (mac_len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "puiHMACLength is zero\n");
    return SDR_OUTARGERR;
  }
  return 0;
}

// uiAlgID fixes only the key lengths allowed; it is not sent.
int KeyAlg(uint32_t alg, uint32_t bits) {
  // Compared whole, without reducing to the family first as the crypt calls do, so an identifier
  // carrying mode bits is refused.
  if (alg != SGD_SM4 && alg != SGD_AES) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport\n", alg);
    return SDR_ALGMODNOTSUPPORT;
  }
  return sdf_kdf_key_len(alg, bits);
}

// Checks the arguments, then the grant, then the key length, and sends one record. A missing grant
// is therefore reported ahead of an unsupported algorithm or key length.
int Hmac(void *session, uint32_t bits, uint32_t alg, uint32_t kdf_type, uint32_t kdf_index, const uint8_t *kdf_data,
         uint32_t kdf_len, uint32_t halg, const uint8_t *data, uint32_t len, uint8_t *mac, uint32_t *mac_len) {
  if (int rc = Checks(session, kdf_data, kdf_len, halg, data, len, mac, mac_len); rc != 0) return rc;
  const uint8_t *code = sdf_kdf_grant(session, kdf_index, kdf_type);
  if (code == nullptr) return SDR_PARDENY;
  if (int rc = KeyAlg(alg, bits); rc != 0) return rc;
  // For example, uiHalg 8 becomes ZOR_DIGEST_SM3 and 16 becomes ZOR_DIGEST_SHA256.
  const uint32_t digest = halg == kHmacSm3 ? ZOR_DIGEST_SM3 : ZOR_DIGEST_SHA256;
  zor_hmac_kdf_req r;
  std::memset(&r, 0, sizeof r);
  // The derived key is labelled with the HMAC's digest, and r.alg below repeats the same word for
  // the computation.
  r.alg_id = digest;
  r.key_bits = bits;
  r.kdf_mode = ZOR_KDF_MODE_WORD;
  // The derivation stays on SM3 even when the HMAC is SHA-256.
  r.kdf_alg = ZOR_DIGEST_SM3;
  r.kdf_key_id = ZOR_KEY_ID(kdf_type, kdf_index);
  (void)fill_auth_info(&r.kdf_auth, code);
  // The record points straight at the caller's buffers, here and for the data and the MAC, so they
  // must stay valid until the batch call returns.
  r.kdf_data = kdf_data;
  r.kdf_len = kdf_len;
  r.alg = digest;
  r.src_data = data;
  r.src_len = len;
  r.dest_data = mac;
  r.dest_len = kMacLen;
  // A batch of one can fail in two places, the call itself and the record's own status; both are
  // needed to judge the outcome.
  const int batch = zor_hmac_with_kdf_batch(&r, 1);
  const int rc = sdf_batch_result(batch, r.status);
  // The caller's length is updated on success only; after a failure it keeps its old value.
  if (rc != 0) sdf_log_batch_failure("zor_hmac_with_kdf_batch", batch, r.status);
  else *mac_len = r.dest_len;
  // Wipes the authorisation code held in r.kdf_auth; r.status and r.dest_len have been read by
  // now.
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

}  // namespace

extern "C" int VQSDF_KDFAndHMAC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                                uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength, uint32_t uiHalg,
                                uint8_t *pucData, uint32_t uiDataLength, uint8_t *pucHMAC, uint32_t *puiHMACLength) {
  sdf::TraceFrame frame(__func__);
  const int rc = Hmac(hSessionHandle, uiKeyBits, uiAlgID, uiKdfKeyType, uiKdfIndex, pucKdfData, uiKdfDataLength,
                      uiHalg, pucData, uiDataLength, pucHMAC, puiHMACLength);
  return static_cast<int>(convert_to_sdf_err(rc));
}
