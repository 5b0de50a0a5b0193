// sdf_pqc_device.cpp - Aigis-2 with device keys (type 30, indexes 0 to
// 16): generation, public-key export and signing in the firmware, and
// verification in software after an export. No audit record, no
// statistics, no request ring: each call sends its one request itself.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_aigis.h"
#include "sdf/pqc/sdf_pqc_internal.h"

namespace {

using namespace sdf::pqc;

// Hand: |n| bytes of |src| to the caller's |out| of room *|len|: a short
// room gets the needed length and SDR_EXT_SIZE (logged with |name|).
int Hand(const uint8_t *src, uint32_t n, uint8_t *out, uint32_t *len, const char *name) {
  // Both pointers must have been checked by the caller. Room equal to the length is enough; with
  // room 1,000 for a 1,312-byte key, *len becomes 1,312 and out stays untouched, so the
  // application can call again with a larger buffer.
  if (*len < n) {
    // Logged before *len is overwritten, so the message shows the room the caller gave.
    QLX_LOG(QLX_LOG_ERR, "%s %d is invalid\n", name, static_cast<int>(*len));
    *len = n;
    return SDR_EXT_SIZE;
  }
  *len = n;
  memcpy(out, src, n);
  return SDR_OK;
}

// Needs a session but looks up no authorisation code. The order of the checks decides which error
// a call with several bad arguments gets: a bad index wins over a null pointer, and the algorithm
// comes last.
int Export(void *s, uint32_t index, uint32_t alg, uint8_t *key, uint32_t *key_len) {
  if (int rc = CheckIndex(index); rc != SDR_OK) return rc;
  if (int rc = Null(key, "pucPublicKey"); rc != SDR_OK) return rc;
  if (int rc = Null(key_len, "puiPublicKeyLen"); rc != SDR_OK) return rc;
  if (int rc = sdf_vendor_check_session(s); rc != SDR_OK) return rc;
  if (int rc = CheckAlg(alg); rc != SDR_OK) return rc;
  zor_aigis_pubkey pub;
  memset(&pub, 0, sizeof pub);
  zor_aigis_pubkey_export_req q{0, ZOR_KEY_ID(ZOR_KT_ISK_PQC_AIGIS2_SIGN, index), &pub};
  int rc = zor_aigis_pubkey_export_batch(&q, 1);
  if ((rc = sdf_batch_result("zor_aigis_pubkey_export_batch", rc, q.status)) != 0) return rc;
  // The size comes back in bits: 10,496 gives 1,312 bytes. It is tested against the field before
  // Hand copies by it, or a wrong count would read past the end of the key field.
  const uint32_t n = pub.bits / 8;
  if (n > sizeof pub.key) {
    QLX_LOG(QLX_LOG_ERR, "public key length %u is beyond its field\n", n);
    return SDR_UNKNOWERR;
  }
  return Hand(pub.key, n, key, key_len, "puiPublicKeyLen");
}

// Shared by Sign and InternalVerify, so both report the same error first when data and signature
// are both bad.
int DataChecks(const uint8_t *data, uint32_t data_len, const void *sig) {
  if (int rc = Null(data, "pucData"); rc != SDR_OK) return rc;
  if (int rc = Zero(data_len, "uiDataLen"); rc != SDR_OK) return rc;
  return Null(sig, "pucSignature");
}

int Sign(void *s, uint32_t index, uint32_t alg, const uint8_t *data, uint32_t data_len, uint8_t *sig,
         uint32_t *sig_len) {
  if (int rc = CheckIndex(index); rc != SDR_OK) return rc;
  if (int rc = DataChecks(data, data_len, sig); rc != SDR_OK) return rc;
  if (int rc = Null(sig_len, "puiSignatureLen"); rc != SDR_OK) return rc;
  if (int rc = sdf_vendor_check_session(s); rc != SDR_OK) return rc;
  if (int rc = CheckAlg(alg); rc != SDR_OK) return rc;
  // The code is there once the session has been granted this index and key type, through
  // SDF_GetPrivateKeyAccessRight or its per-type form; without it the call ends here and no
  // request is sent.
  const uint8_t *code = get_key_authcode(s, index, ZOR_KT_ISK_PQC_AIGIS2_SIGN);
  if (code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "uiKeyIndex %d Permission denied\n", static_cast<int>(index));
    return SDR_PARDENY;
  }
  zor_aigis_sig out;
  memset(&out, 0, sizeof out);
  zor_aigis_sign_req q;
  memset(&q, 0, sizeof q);
  q.key = ZOR_KEY_ID(ZOR_KT_ISK_PQC_AIGIS2_SIGN, index);
  // A failure here skips the signing request but not the wipe below, which must run before any
  // return because q.auth holds the authorisation code.
  int rc = fill_auth_info(&q.auth, code);
  q.msg = data;
  q.msg_len = data_len;
  q.sign_data = &out;
  if (rc == 0) rc = sdf_batch_result("zor_aigis_sign_batch", zor_aigis_sign_batch(&q, 1), q.status);
  OPENSSL_cleanse(&q.auth, sizeof q.auth);
  if (rc != 0) return rc;
  // A signature that does not fit is dropped, and the application has to sign again with more
  // room.
  return Hand(out.sig, out.bits / 8, sig, sig_len, "puiSignatureLen");
}

int InternalVerify(void *s, uint32_t index, uint32_t alg, const uint8_t *data, uint32_t data_len,
                   const uint8_t *sig, uint32_t sig_len) {
  if (int rc = CheckIndex(index); rc != SDR_OK) return rc;
  if (int rc = DataChecks(data, data_len, sig); rc != SDR_OK) return rc;
  if (int rc = Zero(sig_len, "uiSignatureLen"); rc != SDR_OK) return rc;
  if (int rc = sdf_vendor_check_session(s); rc != SDR_OK) return rc;
  // Bounded before the export, so an over-long signature costs no firmware request.
  if (int rc = CheckSigLen(sig_len); rc != SDR_OK) return rc;
  uint8_t key[kPubField];
  uint32_t key_len = sizeof key;
  // The exported entry point also tests the algorithm, which is why CheckAlg is not called here.
  // key_len goes in as the buffer's room and comes back as the key's true length, which Verify
  // needs.
  if (int rc = VQSDF_ExportSignPublicKey_PQC(s, index, alg, key, &key_len); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "VQSDF_ExportSignPublicKey_PQC failed\n");
    return rc;
  }
  return Verify(key, key_len, data, data_len, sig, sig_len);
}

}  // namespace

extern "C" {

int VQSDF_GenerateKeyPairInternal_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiKeyType,
                                      uint8_t *pucPassword, uint32_t uiPwdLength) {
  // __func__ is taken outside the lambda, where it still names the entry point; inside, it would
  // name the lambda's call operator.
  return sdf_vendor_run(__func__, [&] {
    if (uiKeyType != ZOR_KT_ISK_PQC_AIGIS2_SIGN) {
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid, only support ISK_PQC_AIGIS2_SIGN(0x%x)\n", uiKeyType,
              static_cast<unsigned>(ZOR_KT_ISK_PQC_AIGIS2_SIGN));
      return SDR_INARGERR;
    }
    return zor_internalkey_generate(hSessionHandle, uiKeyIndex, uiKeyType, pucPassword, uiPwdLength);
  });
}

int VQSDF_ExportSignPublicKey_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID, uint8_t *pucPublicKey,
                                  uint32_t *puiPublicKeyLen) {
  return sdf_vendor_run(__func__, [&] { return Export(hSessionHandle, uiKeyIndex, uiAlgID, pucPublicKey, puiPublicKeyLen); });
}

int VQSDF_InternalSign_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID, uint8_t *pucData,
                           uint32_t uiDataLen, uint8_t *pucSignature, uint32_t *puiSignatureLen) {
  return sdf_vendor_run(__func__, [&] {
    return Sign(hSessionHandle, uiKeyIndex, uiAlgID, pucData, uiDataLen, pucSignature, puiSignatureLen);
  });
}

int VQSDF_InternalVerify_PQC(void *hSessionHandle, uint32_t uiKeyIndex, uint32_t uiAlgID, uint8_t *pucData,
                             uint32_t uiDataLen, uint8_t *pucSignature, uint32_t uiSignatureLen) {
  return sdf_vendor_run(__func__, [&] {
    return InternalVerify(hSessionHandle, uiKeyIndex, uiAlgID, pucData, uiDataLen, pucSignature, uiSignatureLen);
  });
}

}  // extern "C"
