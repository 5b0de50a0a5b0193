// sdf_sm2_public.cpp - SM2 verification and encryption with a public key:
// SDF_ExternalVerify_ECC, SDF_ExternalEncrypt_ECC and their internal-key
// forms, which export the device's public key of an index first.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "qlx_config.h"
#include "qlx_sdf.h"
#include "qlx_sm2.h"
#include "qlx_zor.h"
#include "qlx_zor_sm2.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sm2_ops.h"
#include "sdf/sdf_stats.h"

namespace {

// Callers pass a finished digest: the bytes go to the verifier as they are, and nothing here
// hashes a message.
constexpr uint32_t kDigestLen = 32;
// Fixed part of a cipher record, added to the length of C when sizing it: a 100-byte message takes
// 268 bytes.
constexpr uint32_t kCipherRecord = 168;

// Converts the caller's key to the firmware layout in a temporary of the API type, then copies the
// bytes across. The key is not tested for null, so the argument checks must have run first.
zor_ecc_pubkey FirmwareKey(const ECCrefPublicKey *k) {
  ECCrefPublicKey fw;
  convert_struct_format(&fw, k, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
  zor_ecc_pubkey pub;
  // The byte copy below is only right while both types have the same size; a change to either one
  // stops the build here.
  static_assert(sizeof pub == sizeof fw);
  std::memcpy(&pub, &fw, sizeof pub);
  return pub;
}

// The order decides which error a caller with several mistakes sees: a key of the wrong bits with
// a wrong algorithm gives SDR_INARGERR, not SDR_ALGNOTSUPPORT. The null test on the key must stay
// ahead of the read of its bits.
int VerifyChecks(uint32_t alg, const ECCrefPublicKey *key, const uint8_t *data, uint32_t len, const ECCSignature *sig) {
  if (sig == nullptr) return sdf_refuse("pucSignature is null", SDR_INARGERR);
  if (len != kDigestLen) {
    QLX_LOG(QLX_LOG_ERR, "uiInputLength is invalid, must is %d\n", static_cast<int>(kDigestLen));
    return SDR_INARGERR;
  }
  if (key == nullptr || data == nullptr) return sdf_refuse("pucPublicKey or pucDataInput is null", SDR_INARGERR);
  if (key->bits != 256) return sdf_refuse("pucPublicKey bits only support 256", SDR_INARGERR);
  if (alg != SGD_SM2_1) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM2_1 (0x%x)\n", alg, SGD_SM2_1);
    return SDR_ALGNOTSUPPORT;
  }
  return 0;
}

// Arguments are judged before the session, so a bad argument is reported even with a bad handle. A
// public key needs no grant code, and the request goes straight to the batch call as a batch of
// one, not through a sub-ring.
int Verify(void *h, uint32_t alg, const ECCrefPublicKey *key, const uint8_t *data, uint32_t len,
           const ECCSignature *sig) {
  if (int rc = VerifyChecks(alg, key, data, len, sig); rc != 0) return rc;
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  const zor_ecc_pubkey pub = FirmwareKey(key);
  // The request holds only pointers, so the digest, the key and the converted signature must stay
  // in this frame until the batch call returns.
  uint8_t digest[kDigestLen];
  std::memcpy(digest, data, sizeof digest);
  zor_ecc_sig fsig;
  convert_struct_format(&fsig, sig, SDF_RECORD_ECCSIGNATURE, SDF_TO_FIRMWARE);
  zor_ecc_verify_req req;
  std::memset(&req, 0, sizeof req);
  req.ecckey_type = ZOR_KT_ISK_SM2_SIGN;
  req.ecc_pub = &pub;
  req.digest = digest;
  req.digest_len = kDigestLen;
  req.sig = &fsig;
  const int rc = zor_ecc_verify_batch(&req, 1);
  if (rc != 0 || req.status != 0) {
    QLX_LOG(QLX_LOG_ERR, "ccp_sm2_verify_batch failed %d, return_code: %d\n", rc, req.status);
    // A signature that does not verify is the request's status; a call
    // that failed is its own result.
    return rc != 0 ? rc : static_cast<int>(SDR_VERIFYERR);
  }
  SDF_AUDIT(SDF_AUDIT_EXT_VERIFY_ECC, sdf_audit_handle(h));
  return 0;
}

// Only a missing output record gives SDR_OUTARGERR; a null input gives SDR_INARGERR. A length of 0
// passes.
int EncryptChecks(uint32_t alg, const ECCrefPublicKey *key, const uint8_t *data, uint32_t len, const ECCCipher *out) {
  if (out == nullptr) return sdf_refuse("pucEncData is null", SDR_OUTARGERR);
  if (data == nullptr) return sdf_refuse("pucData is null", SDR_INARGERR);
  if (key == nullptr) return sdf_refuse("pucPublicKey is null", SDR_INARGERR);
  if (key->bits != 256) return sdf_refuse("pucPublicKey bits only support 256", SDR_INARGERR);
  if (alg != SGD_SM2_3) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM2_3 (0x%x)\n", alg, SGD_SM2_3);
    return SDR_ALGNOTSUPPORT;
  }
  // This bound comes before any size is derived from len, so an oversized request is refused with
  // nothing allocated.
  if (len > SDF_SM2_MAX_CIPHER_LEN) {
    QLX_LOG(QLX_LOG_ERR, "uiDataLength %u invalid, at most %u\n", len, SDF_SM2_MAX_CIPHER_LEN);
    return SDR_INARGERR;
  }
  return 0;
}

// Whether zor_ecc_encrypt_batch encrypts in the library (through the SM2
// algorithm interface, which may choose the co-processor) rather than in
// the firmware: firmware builds up to 2118, or optimize_nc on.
constexpr uint32_t kLastLibraryEncryptBuild = 2118;
// Build 2118 gives true whatever the setting; build 2119 gives true only when the setting reads
// exactly 1.
bool LibraryEncrypts() { return sdf_fw_version() <= kLastLibraryEncryptBuild || qlx_optimize_nc_enabled() == 1; }

// Resource failures of the co-processor's SM2 path: no queue free (-11),
// or not as much DMA memory as the request needs (-12: a long message
// needs about four times its length, more than a queue has, or the memory
// is held by other requests). Nothing was computed; software can do it.
bool ResourceFailure(int rc) { return rc == -11 || rc == -12; }

// Software SM2 encryption of |data| to |pub| into |rec| (L = |len|): the
// fallback when the co-processor path cannot take the request. 0 or the
// software's failure (logged).
int SoftEncrypt(const zor_ecc_pubkey &pub, const uint8_t *data, uint32_t len, zor_ecc_cipher *rec) {
  // C1 is x and y without a prefix byte, so C3 starts at 64 and C2 at 96: a 16-byte message needs
  // 112 bytes.
  const size_t room = size_t{len} + 96;  // C1 || C3 || C2
  auto *buf = static_cast<uint8_t *>(std::malloc(room));
  if (buf == nullptr) return sdf_refuse("enc_data malloc failed", -1);
  QLX_SM2_AKCIPHER_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  int rc = qlx_sw_sm2_akcipher_init(&ctx);
  size_t n = room;
  if (rc == 0) {
    std::memcpy(ctx.e_key, pub.x, 32);
    std::memcpy(ctx.e_key + 32, pub.y, 32);
    rc = qlx_sw_sm2_akcipher_encrypt(&ctx, data, len, buf, &n);
    // Cleanup runs only after a successful init, and its result counts only when encryption
    // succeeded, so the first error is the one returned.
    const int cleanup = qlx_sw_sm2_akcipher_cleanup(&ctx);
    if (rc == 0) rc = cleanup;
  }
  // The fixed offsets below assume a full buffer; a shorter result would have them copy bytes the
  // encryption never wrote.
  if (rc == 0 && n != room) rc = -1;
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "software sm2 encryption failed %d\n", rc);
  } else {
    std::memcpy(rec->x, buf, 32);
    std::memcpy(rec->y, buf + 32, 32);
    std::memcpy(rec->M, buf + 64, 32);
    rec->L = len;
    std::memcpy(rec->C, buf + 96, len);
  }
  OPENSSL_cleanse(buf, room);
  std::free(buf);
  return rc;
}

// Works in a private record and fills the caller's only on success, so a failure leaves the output
// untouched. The caller's record must have room for len bytes of C.
int Encrypt(void *h, uint32_t alg, const ECCrefPublicKey *key, const uint8_t *data, uint32_t len, ECCCipher *out) {
  if (int rc = EncryptChecks(alg, key, data, len, out); rc != 0) return rc;
  sdf_session_handle *s = nullptr;
  if (int rc = sdf_check_session(h, &s); rc != 0) return rc;
  const zor_ecc_pubkey pub = FirmwareKey(key);
  const size_t size = size_t{kCipherRecord} + len;
  auto *rec = static_cast<zor_ecc_cipher *>(std::calloc(1, size));
  if (rec == nullptr) return sdf_refuse("enc_data calloc failed", -1);
  rec->L = len;
  zor_ecc_encrypt_req req;
  std::memset(&req, 0, sizeof req);
  req.ecckey_type = ZOR_KT_ISK_SM2_ENCRYPT;
  req.ecc_pub = &pub;
  req.src = data;
  req.src_len = len;
  req.enc_data = rec;
  int rc = zor_ecc_encrypt_batch(&req, 1);
  // Both conditions are needed: -12 on build 2118 goes to software, while the same -12 from the
  // firmware route is returned to the caller.
  if (ResourceFailure(rc) && LibraryEncrypts()) {
    QLX_LOG(QLX_LOG_INFO, "sm2 encryption of %u bytes goes to software (co-processor: %d)\n", len, rc);
    // The failed attempt may have left a status, which would make the test below reject a good
    // software result.
    req.status = 0;
    rc = SoftEncrypt(pub, data, len, rec);
  }
  int code = 0;
  // The length is tested because it drives the copy of C: a value above len would overrun both the
  // private record and the caller's room.
  if (rc != 0 || req.status != 0 || rec->L > len) {
    QLX_LOG(QLX_LOG_ERR, "ccp_sm2_encrypt_batch failed %d, return_code: %d\n", rc, req.status);
    code = rc != 0 ? rc : static_cast<int>(SDR_ENCDATAERR);
  } else {
    convert_struct_format(out, rec, SDF_RECORD_ECCCIPHER, SDF_TO_API);
    std::memcpy(out->M, rec->M, sizeof out->M);
    out->L = rec->L;
    std::memcpy(out->C, rec->C, rec->L);
    SDF_AUDIT(SDF_AUDIT_EXT_ENCRYPT_ECC, sdf_audit_handle(h));
  }
  // Success and failure both come through here, so the record is wiped and freed once; an early
  // return above would skip that.
  OPENSSL_cleanse(rec, size);
  std::free(rec);
  return code;
}

}  // namespace

extern "C" {

int SDF_ExternalVerify_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey,
                           uint8_t *pucDataInput, uint32_t uiInputLength, ECCSignature *pucSignature) {
  return SDF_FRAME_RUN({
    const int rc = Verify(hSessionHandle, uiAlgID, pucPublicKey, pucDataInput, uiInputLength, pucSignature);
    return sdf_asym_exit(__func__, SDF_QLM_CLASS_SM2, 1, rc);
  });
}

int SDF_ExternalEncrypt_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPublicKey *pucPublicKey, uint8_t *pucData,
                            uint32_t uiDataLength, ECCCipher *pucEncData) {
  return SDF_FRAME_RUN({
    const int rc = Encrypt(hSessionHandle, uiAlgID, pucPublicKey, pucData, uiDataLength, pucEncData);
    return sdf_asym_exit(__func__, SDF_QLM_CLASS_SM2, 4, rc);
  });
}

// Exports the signing public key of the index, then runs the external form, which does the
// argument checks and the statistics. A failed export therefore returns first, even when the data
// is null. The internal audit call precedes the verification and says nothing of its outcome; the
// external one follows only on success.
int SDF_InternalVerify_ECC(void *hSessionHandle, uint32_t uiIPKIndex, uint8_t *pucData, uint32_t uiDataLength,
                           ECCSignature *pucSignature) {
  return SDF_FRAME_RUN({
    ECCrefPublicKey key;
    if (int rc = SDF_ExportSignPublicKey_ECC(hSessionHandle, uiIPKIndex, &key); rc != SDR_OK) return rc;
    SDF_AUDIT(SDF_AUDIT_INT_VERIFY_ECC, static_cast<int>(uiIPKIndex), sdf_audit_handle(hSessionHandle));
    return SDF_ExternalVerify_ECC(hSessionHandle, SGD_SM2_1, &key, pucData, uiDataLength, pucSignature);
  });
}

// Same scheme with the encryption public key. The algorithm is fixed to SGD_SM2_3, the only one
// the encryption checks accept.
int SDF_InternalEncrypt_ECC(void *hSessionHandle, uint32_t uiIPKIndex, uint8_t *pucData, uint32_t uiDataLength,
                            ECCCipher *pucEncData) {
  return SDF_FRAME_RUN({
    ECCrefPublicKey key;
    if (int rc = SDF_ExportEncPublicKey_ECC(hSessionHandle, uiIPKIndex, &key); rc != SDR_OK) return rc;
    return SDF_ExternalEncrypt_ECC(hSessionHandle, SGD_SM2_3, &key, pucData, uiDataLength, pucEncData);
  });
}

}  // extern "C"
