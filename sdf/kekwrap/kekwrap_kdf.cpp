// kekwrap_kdf.cpp - VQSDF_KDFWithKEK: a key derived in the device, handed
// out wrapped by a KEK and loaded behind a key handle; and
// VQSDF_EncryptEnvelope_ECC: data encrypted under a fresh device key that
// goes to an SM2 public key. One firmware command each, sent directly.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_zor.h"
#include "qlx_zor_sym.h"
#include "sdf/kekwrap/kekwrap_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_sesskey.h"

using namespace sdf::kekwrap;

namespace {

// Strips the low byte, which holds the mode, from an algorithm id: 0x402 becomes the family 0x400.
// EnvelopeChecks reads the other part with alg & 0xFF.
constexpr uint32_t kFamily = 0xFFFFFF00u;
constexpr uint32_t kKdfHash = 0x00020211u;
/* The derived key's wrap is handed out into a buffer without a stated
 * room: at most a 256-bit key's, which a KEK wraps to 32 bytes. */
constexpr uint32_t kKdfWrapMax = 32;

// Also has a side effect: once the data arguments and the handle pointer pass, *handle is set to
// null. A call refused on pucData or uiDataLength leaves the caller's handle variable as it was.
int KdfChecks(const uint8_t *data, uint32_t len, void **handle, const uint8_t *key, const uint32_t *key_len) {
  if (int r = NullIn(data, "pucData"); r != 0) return r;
  if (len == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiDataLength is null\n");
    return SDR_INARGERR;
  }
  if (handle == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "phKeyHandle is null\n");
    return SDR_OUTARGERR;
  }
  *handle = nullptr;
  // From here on *handle is already null, so a refusal at this point cannot leave an old handle
  // value that the caller might take for the new key.
  if (key == nullptr || key_len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, key == nullptr ? "pucKey is null\n" : "puiKeyLength is null\n");
    return SDR_OUTARGERR;
  }
  return 0;
}

// Derive: the derived key, wrapped by the KEK, into |blob|.
int Derive(uint32_t kek, const uint8_t *kek_code, uint32_t alg, uint32_t bits, uint32_t kdf_key,
           const uint8_t *kdf_code, const uint8_t *data, uint32_t len, zor_key_blob *blob) {
  zor_kdf_req q;
  std::memset(&q, 0, sizeof q);
  std::memset(blob, 0, sizeof *blob);
  // With this flag the command keeps no slot: the derived key comes back only as wrapped bytes in
  // |blob|. That is why VQSDF_KDFWithKEK has to load the blob again to get a key it can put behind
  // a handle.
  q.flags = kWrapOut;
  q.kek_id = kek;
  q.wrap_param = kModeSym;
  q.alg_id = alg & kFamily;
  // Passed on as given. The caller must have run sdf_kdf_key_len first, which is where the size is
  // matched to the family.
  q.key_bits = bits;
  q.kdf_mode = ZOR_KDF_MODE_WORD;
  q.kdf.m0.kdf_alg = kKdfHash;
  q.kdf.m0.kdf_key_id = kdf_key;
  q.kdf.m0.src_data = data;
  q.kdf.m0.src_len = len;
  q.enc_key = blob;
  // Two device keys take part, the KEK that wraps and the key derived from, and each needs its own
  // code. If either fill fails, no command is sent and that result is returned.
  int r = fill_auth_info(&q.kek_auth, kek_code);
  if (r == 0) r = fill_auth_info(&q.kdf.m0.kdf_auth, kdf_code);
  if (r == 0) {
    const int rc = zor_kdf_batch(&q, 1);
    r = BatchResult("zor_kdf_batch", rc, q.status);
  }
  // The request carries the authorisation for both keys, so it is wiped on success and failure
  // alike. The blob belongs to the caller, which wipes it after use.
  OPENSSL_cleanse(&q, sizeof q);
  return r;
}

// The session check sits among the argument checks, so a bad session is reported ahead of null
// data or output pointers, but after a bad public key or a null pucKey.
int EnvelopeChecks(const ECCrefPublicKey *pub, const ECCCipher *key, void *h, const uint8_t *data, uint32_t len,
                   const uint8_t *out, const uint32_t *out_len, uint32_t alg, const uint8_t *iv) {
  // The conversion to the firmware's record takes bits/8 bytes of each
  // 64-byte field: only 256-bit keys, as the other SM2 calls take.
  if (int r = Sm2PubArg(pub, "pucPublicKey"); r != 0) return r;
  if (key == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucKey is null\n");
    return SDR_OUTARGERR;
  }
  sdf_session_handle *s = nullptr;
  if (int r = sdf_check_session(h, &s); r != 0) return r;
  if (int r = NullIn(data, "pucData"); r != 0) return r;
  if (len == 0) {
    QLX_LOG(QLX_LOG_ERR, "uiDataLength is zero\n");
    return SDR_INARGERR;
  }
  if (out == nullptr || out_len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, out == nullptr ? "pucEncData is null\n" : "puiEncDataLength is null\n");
    return SDR_OUTARGERR;
  }
  const uint32_t mode = alg & 0xFFu;
  // Tested before the mode is known to be supported: an unknown mode without an IV gives
  // SDR_INARGERR, and with an IV it reaches the mode test below and gives SDR_ALGMODNOTSUPPORT.
  if (mode != SGD_ECB && iv == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucIV is NULL\n");
    return SDR_INARGERR;
  }
  // No padding is added, and the request gives the output the same length as the input, so the
  // block modes need whole blocks: 32 bytes pass, 20 are refused. CFB, OFB and CTR take any length
  // above zero.
  if ((mode == SGD_ECB || mode == SGD_CBC) && len % 16 != 0) {
    QLX_LOG(QLX_LOG_ERR, "uiInputlength %d invalid\n", static_cast<int>(len));
    return SDR_INARGERR;
  }
  if (mode != SGD_ECB && mode != SGD_CBC && mode != SGD_CFB && mode != SGD_OFB && mode != SGD_CTR) {
    QLX_LOG(QLX_LOG_ERR, "only support SGD_ECB SGD_CBC SGD_CFB SGD_OFB SGD_CTR mode\n");
    return SDR_ALGMODNOTSUPPORT;
  }
  return 0;
}

}  // namespace

int sdf_kdf_key_len(uint32_t alg, uint32_t bits) {
  const uint32_t family = alg & kFamily, n = bits / 8;
  // Only the family counts, so the mode bits of |alg| make no difference. With 256 bits n is 32,
  // which AES accepts and SM4 refuses with SDR_INARGERR.
  if (family == SGD_SM4) {
    if (n == 16) return 0;
    QLX_LOG(QLX_LOG_ERR, "sm4 key len is unsupported\n");
    return SDR_INARGERR;
  }
  if (family == SGD_AES) {
    if (n == 16 || n == 24 || n == 32) return 0;
    QLX_LOG(QLX_LOG_ERR, "aes key len is unsupported\n");
    return SDR_INARGERR;
  }
  QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport\n", alg);
  return SDR_ALGMODNOTSUPPORT;
}

extern "C" {

// The session needs a grant for both the KEK and the derivation key before any command goes out.
// The KEK then unwraps the same bytes it has just produced, so the key handed out in pucKey and
// the key behind the handle are one.
int VQSDF_KDFWithKEK(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKEKIndex,
                     uint32_t uiKdfKeyType, uint32_t uiKdfIndex, uint8_t *pucData, uint32_t uiDataLength,
                     uint8_t *pucKey, uint32_t *puiKeyLength, void **phKeyHandle) {
  return SDF_FRAME_RUN({
    if (int r = KdfChecks(pucData, uiDataLength, phKeyHandle, pucKey, puiKeyLength); r != 0) return r;
    sdf_session_handle *s = nullptr;
    if (int r = sdf_check_session(hSessionHandle, &s); r != 0) return r;
    const uint8_t *kek_code = KekGrant(s, uiKEKIndex, "uiKEKIndex");
    if (kek_code == nullptr) return SDR_PARDENY;
    const uint8_t *kdf_code = get_key_authcode(s, uiKdfIndex, uiKdfKeyType);
    if (kdf_code == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "uiKdfIndex Permission denied\n");
      return SDR_PARDENY;
    }
    if (int r = sdf_kdf_key_len(uiAlgID, uiKeyBits); r != 0) return r;
    const uint32_t kek = KekId(uiKEKIndex);
    zor_key_blob blob, again;
    int r = Derive(kek, kek_code, uiAlgID, uiKeyBits, ZOR_KEY_ID(uiKdfKeyType, uiKdfIndex), kdf_code, pucData,
                   uiDataLength, &blob);
    if (r == 0 && blob.length > kKdfWrapMax) {
      // pucKey has no stated room, so the length is tested before the copy: 256 / 8 = 32 bytes
      // pass, anything longer is refused with pucKey and *puiKeyLength unwritten and nothing
      // loaded.
      QLX_LOG(QLX_LOG_ERR, "wrapped key length %u is beyond of %u\n", blob.length, kKdfWrapMax);
      r = SDR_EXT_SIZE;
    }
    if (r == 0) {
      // Written now: they stay even when the load below fails.
      std::memcpy(pucKey, blob.cipher, blob.length);
      *puiKeyLength = blob.length;
      // The twin loads from a copy taken before the first load.
      std::memcpy(&again, &blob, sizeof blob);
    }
    Slot k;
    uint32_t twin = 0;
    if (r == 0) r = k.Load(kek, kek_code, kAttrAny, kModeSym, &blob);
    if (r == 0) r = sdf_sesskey_class_check(k.id(), uiKeyBits);  // a refused class goes with k
    if (r == 0 && (k.id() >> 24) == ZOR_KT_APP_SYM_128) {
      // Needed only when the first slot came out in the 128-bit symmetric class; otherwise twin
      // stays 0. It is given k's code, so one code serves both slots. If it fails, r skips the
      // handle and k's destructor destroys the first slot.
      r = sessionkey_sm4_import(s, kek, &again, k.code(), &twin);
      if (r != 0) QLX_LOG(QLX_LOG_ERR, "sessionkey_sm4_import failed %d\n", r);
    }
    if (r == 0) {
      r = sdf_sesskey_handle(s, k.id(), twin, uiKeyBits, k.code(), phKeyHandle);
      // Done whatever the handle call returned, because the slots pass to it with the call.
      // Without it k's destructor would destroy the slot under a live handle.
      k.Release();
    }
    OPENSSL_cleanse(&blob, sizeof blob);
    OPENSSL_cleanse(&again, sizeof again);
    return r;
  });
}

// One command makes the key, encrypts the data and wraps the key. The data output is written
// straight into pucEncData, so its content counts only when the call returns 0. pucKey is filled
// after that, and *puiEncDataLength last, only if the wrapped key converted.
int VQSDF_EncryptEnvelope_ECC(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID,
                              ECCrefPublicKey *pucPublicKey, ECCCipher *pucKey, uint8_t *pucIV, uint8_t *pucData,
                              uint32_t uiDataLength, uint8_t *pucEncData, uint32_t *puiEncDataLength) {
  return SDF_FRAME_RUN({
    if (int r = EnvelopeChecks(pucPublicKey, pucKey, hSessionHandle, pucData, uiDataLength, pucEncData,
                               puiEncDataLength, uiAlgID, pucIV);
        r != 0)
      return r;
    zor_ecc_pubkey pub;
    std::memset(&pub, 0, sizeof pub);
    convert_struct_format(&pub, pucPublicKey, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
    zor_key_blob blob;
    std::memset(&blob, 0, sizeof blob);
    zor_encrypt_envelope_req q;
    std::memset(&q, 0, sizeof q);
    q.ecc_pub = &pub;
    q.alg_id = uiAlgID & kFamily;
    q.key_bits = uiKeyBits;
    q.enc_key = &blob;
    q.padding = kModeSym;
    q.crypt_mode = uiAlgID;
    q.iv = pucIV;
    q.src_data = pucData;
    q.src_len = uiDataLength;
    q.dest_data = pucEncData;
    q.dest_len = uiDataLength;
    const int rc = zor_encrypt_envelope_with_pubkey_batch(&q, 1);
    int r = BatchResult("zor_encrypt_envelope_with_pubkey_batch", rc, q.status);
    // The key is at most 256 bits.
    if (r == 0) r = BlobToCipher(blob, kKdfWrapMax, pucKey);
    if (r == 0) *puiEncDataLength = q.dest_len;
    OPENSSL_cleanse(&blob, sizeof blob);
    return r;
  });
}

}  // extern "C"
