// sdf_envelope_rsa.cpp - RSA digital envelopes: a new session key for the
// device's RSA encryption key or a caller's RSA key, an envelope opened by
// the device key, and an envelope re-addressed to a caller's key.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_rsa.h"
#include "sdf/envelope/sdf_envelope.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_rsa_record.h"
#include "sdf/sdf_sesskey.h"
#include "sdf/sdf_settings.h"

namespace {

// The highest index accepted, not a count: 256 passes, 257 is refused.
constexpr uint32_t kRsaMaxIndex = 256;
constexpr uint32_t kFirstBuild = 1868;

// The name is the caller's own parameter name, so the log shows which argument was wrong. Index 0
// passes.
bool IndexOk(uint32_t index, const char *name) {
  if (index <= kRsaMaxIndex) return true;
  QLX_LOG(QLX_LOG_ERR, "%s %d invalid, RSA MAX INDEX %d\n", name, static_cast<int>(index),
          static_cast<int>(kRsaMaxIndex));
  return false;
}

// Guards the calls that use the device's RSA key; build 1868 itself is accepted.
// SDF_GenerateKeyWithEPK_RSA, which works with the caller's key alone, does not ask.
bool BuildOk() {
  if (sdf_fw_version() >= kFirstBuild) return true;
  QLX_LOG(QLX_LOG_ERR, "current bios version (%d) too low\n", static_cast<int>(sdf_fw_version()));
  return false;
}

// The null check has to come first because the next one reads the record. The size is settled
// before the record check looks at the rest, and callers turn any false into SDR_INARGERR.
bool CallerKeyOk(const RSArefPublicKey *k) {
  if (k == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey is null\n");
    return false;
  }
  if (k->bits != 1024 && k->bits != 2048) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey bits only support 1024 or 2048\n");
    return false;
  }
  return sdf_rsa_public_record_check(k, "pucPublicKey") == 0;
}

bool KeyBitsOk(uint32_t bits) {
  if (get_symkey_type(bits) != ZOR_KT_APP_SYM_OTHER) return true;
  QLX_LOG(QLX_LOG_ERR, "uiKeyBits: %d is invalid\n", static_cast<int>(bits));
  return false;
}

// The device RSA encryption key's public half at |index|.
int DeviceKey(uint32_t index, zor_rsa_pubkey *pub) {
  // Cleared first, since pub->bits later decides which envelope length is accepted: a 2048-bit key
  // implies 256 bytes.
  std::memset(pub, 0, sizeof *pub);
  zor_rsa_pubkey_export_req q;
  std::memset(&q, 0, sizeof q);
  // The request names the key and where its public half goes; no authorization code is filled in,
  // as only the public half is read.
  q.key = ZOR_KEY_ID(ZOR_KT_ISK_RSA_2048_ENCRYPT, index);
  q.rsa_pub = pub;
  const int rc = zor_rsa_pubkey_export_batch(&q, 1);
  // The batch call reports twice, by its return value and by the request's own status, and both
  // are folded into one result.
  return sdf_sesskey_pair_result("zor_rsa_pubkey_export_batch", rc, q.status, 0, 1);
}

// The envelope's data and length to the caller.
void PutOut(zor_key_blob *b, uint8_t *out, uint32_t *len) {
  // *len is output only; its incoming value is not read. The caller's buffer must hold a full
  // modulus, 128 bytes for a 1024-bit key and 256 for a 2048-bit one. The export has already
  // refused any other length, so b->length is bounded here.
  std::memcpy(out, b->cipher, b->length);
  *len = b->length;
  // Wiped once the caller has its copy. On failure PutOut is not reached, and sdf_env_generate
  // clears the blob itself.
  OPENSSL_cleanse(b, sizeof *b);
}

}  // namespace

extern "C" {

// The device's public key is read first, then a session key is generated and encrypted to it,
// without a transport key. The key length is checked after the device key is read, so a missing
// device key is reported ahead of a bad uiKeyBits. The envelope and its length are written only on
// success.
int SDF_GenerateKeyWithIPK_RSA(void *hSessionHandle, uint32_t uiIPKIndex, uint32_t uiKeyBits, uint8_t *pucKey,
                               uint32_t *puiKeyLength, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (!IndexOk(uiIPKIndex, "uiIPKIndex")) return SDR_INARGERR;
    if (pucKey == nullptr || puiKeyLength == nullptr) {
      QLX_LOG(QLX_LOG_ERR, pucKey == nullptr ? "pucKey is null\n" : "puiKeyLength is null\n");
      return SDR_OUTARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (!BuildOk()) return SDR_NOTSUPPORT;
    zor_rsa_pubkey pub;
    if (int r = DeviceKey(uiIPKIndex, &pub); r != 0) return r;
    if (!KeyBitsOk(uiKeyBits)) return SDR_INARGERR;
    zor_key_blob env;
    const int r = sdf_env_generate(s, uiKeyBits, false, {&pub, nullptr}, &env, phKeyHandle);
    if (r == 0) PutOut(&env, pucKey, puiKeyLength);
    return r;
  });
}

// The caller's key is converted into a private copy and used as the target. Transport is true, so
// a 128-bit key and its twin come from one wrapped value instead of a copy made after the export.
int SDF_GenerateKeyWithEPK_RSA(void *hSessionHandle, uint32_t uiKeyBits, RSArefPublicKey *pucPublicKey,
                               uint8_t *pucKey, uint32_t *puiKeyLength, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (pucKey == nullptr || puiKeyLength == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "puiKeyLength or pucKey is null\n");
      return SDR_OUTARGERR;
    }
    if (!CallerKeyOk(pucPublicKey)) return SDR_INARGERR;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (!KeyBitsOk(uiKeyBits)) return SDR_INARGERR;
    zor_rsa_pubkey pub;
    sdf_env_rsa_key(pucPublicKey, &pub);
    zor_key_blob env;
    const int r = sdf_env_generate(s, uiKeyBits, true, {&pub, nullptr}, &env, phKeyHandle);
    if (r == 0) PutOut(&env, pucKey, puiKeyLength);
    return r;
  });
}

// The envelope is copied into a zeroed blob marked SDF_BLOB_OPEN, opened by the device key under
// the session's grant, and the blob is wiped whatever the outcome. Without a grant for uiISKIndex
// the result is SDR_PARDENY and *phKeyHandle stays null.
int SDF_ImportKeyWithISK_RSA(void *hSessionHandle, uint32_t uiISKIndex, uint8_t *pucKey, uint32_t uiKeyLength,
                             void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (phKeyHandle == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
      return SDR_OUTARGERR;
    }
    *phKeyHandle = nullptr;
    if (!IndexOk(uiISKIndex, "uiISKIndex")) return SDR_INARGERR;
    if (pucKey == nullptr || uiKeyLength == 0) {
      // Only one of the two faults is logged; a null pointer wins over a zero length.
      QLX_LOG(QLX_LOG_ERR, pucKey == nullptr ? "pucKey is null\n" : "puiKeylength is zero\n");
      return SDR_INARGERR;
    }
    // A longer envelope would run past the blob.
    if (uiKeyLength > SDF_ENV_RSA_MAX) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyLength %u too long, at most %u\n", uiKeyLength, SDF_ENV_RSA_MAX);
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    if (!BuildOk()) return SDR_NOTSUPPORT;
    zor_key_blob blob;
    std::memset(&blob, 0, sizeof blob);
    blob.key_code = SDF_BLOB_OPEN;
    blob.length = uiKeyLength;
    std::memcpy(blob.cipher, pucKey, uiKeyLength);
    const int r = sdf_env_open(s, ZOR_KT_ISK_RSA_2048_ENCRYPT, uiISKIndex, SDF_IMPORT_RSA, &blob, phKeyHandle);
    OPENSSL_cleanse(&blob, sizeof blob);
    return r;
  });
}

// Import, re-address, destroy: the key lives in an intermediate handle only for the length of this
// call. uiKeyIndex is not checked here because the import does it. The output takes the size of
// the caller's key, not the input's: a 256-byte envelope re-addressed to a 1024-bit key comes out
// as 128 bytes. The input is copied before the output is written, so the two buffers may overlap.
int SDF_ExchangeDigitEnvelopeBaseOnRSA(void *hSessionHandle, uint32_t uiKeyIndex, RSArefPublicKey *pucPublicKey,
                                       uint8_t *pucDEInput, uint32_t uiDELength, uint8_t *pucDEOutput,
                                       uint32_t *puiDELength) {
  return SDF_FRAME_RUN({
    if (pucDEOutput == nullptr || puiDELength == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "pucDEOutput or puiDELength is null\n");
      return SDR_OUTARGERR;
    }
    if (!CallerKeyOk(pucPublicKey)) return SDR_INARGERR;
    if (pucDEInput == nullptr || uiDELength == 0) {
      QLX_LOG(QLX_LOG_ERR, pucDEInput == nullptr ? "pucDEInput is null\n" : "uiDELength is zero\n");
      return SDR_INARGERR;
    }
    if (!BuildOk()) return SDR_NOTSUPPORT;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    void *h = nullptr;
    if (int r = SDF_ImportKeyWithISK_RSA(hSessionHandle, uiKeyIndex, pucDEInput, uiDELength, &h); r != 0) {
      // Nothing to undo at this point: h is set only by an import that succeeded.
      QLX_LOG(QLX_LOG_ERR, "SDF_ImportKeyWithISK_RSA failed\n");
      return r;
    }
    zor_rsa_pubkey pub;
    sdf_env_rsa_key(pucPublicKey, &pub);
    zor_key_blob env;
    const int r = sdf_env_readdress(s, h, {&pub, nullptr}, &env);
    if (r == 0) PutOut(&env, pucDEOutput, puiDELength);
    const int d = SDF_DestroyKey(hSessionHandle, h);
    return r != 0 ? r : d;
  });
}

}  // extern "C"
