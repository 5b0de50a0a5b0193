// sdf_internal_transfer.cpp - one internal key out of the device encrypted
// to a caller's SM2 or RSA public key or wrapped by another device key, and
// a wrapped key into a device slot. Values cross only in protected form.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_audit.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_settings.h"

namespace {

// Kinds of the encrypting key of an export to a public key.
constexpr uint32_t kEpkSm2 = 11;
// Goes into the padding field of the RSA export request, as kEpkSm2 does in the SM2 one.
constexpr uint32_t kEpkRsa = 1;
// import_mode values.
constexpr uint32_t kModeSm2Envelope = 0;
constexpr uint32_t kModeRsa = 1;
// Picked by ImportMode when the wrapped value is one 16-byte block longer than the key, as with 48
// bytes for a 32-byte SM2 key, and for an RSA key under a KEK whatever its length.
constexpr uint32_t kModePadded = 2;
// The wrapped value is exactly as long as the key: 32 bytes for SM2, 16 for a KEK.
constexpr uint32_t kModeBare = 4;
constexpr uint8_t kOpenFlag = 1;

// IsRsa and IsSm2 steer the wrapping modes and the refusals below. An RSA or SM2 type not listed
// here would be imported under a KEK with mode 0, without a length check.
bool IsRsa(uint32_t type) { return type == ZOR_KT_ISK_RSA_2048_SIGN || type == ZOR_KT_ISK_RSA_2048_ENCRYPT; }
bool IsSm2(uint32_t type) { return type == ZOR_KT_ISK_SM2_SIGN || type == ZOR_KT_ISK_SM2_ENCRYPT; }

// A key blob on the stack, wiped on every way out.
struct Blob {
  zor_key_blob b;
  // Zeroed so that length is 0 until a caller or the firmware sets it, and no stack remains travel
  // in the unused part of cipher.
  Blob() { std::memset(&b, 0, sizeof b); }
  ~Blob() { OPENSSL_cleanse(&b, sizeof b); }
};

// The output rule of the exports: NULL |out| learns the length; a buffer
// too small is refused with *len unchanged.
int PutOut(const zor_key_blob &b, uint8_t *out, uint32_t *len) {
  // The length comes from the firmware and bounds the memcpy out of b.cipher below, so it is
  // checked first. A length query is refused by it too, and the caller is never told a size that
  // no key can have.
  if (b.length > ZOR_KEY_CIPHER_LEN) {
    QLX_LOG(QLX_LOG_ERR, "firmware key length %u invalid\n", b.length);
    return SDR_UNKNOWERR;
  }
  // The length is known only after the firmware has done the export, so a query costs a full
  // export and needs the same access right as fetching the key. The old value of *len is not read
  // here.
  if (out == nullptr) {
    *len = b.length;
    return SDR_OK;
  }
  // *len is the capacity on entry and the bytes written on success. With a 48-byte result and *len
  // of 40, the call returns SDR_INARGERR and *len stays 40, so the needed size is found in the log
  // or by a query with a NULL buffer.
  if (*len < b.length) {
    QLX_LOG(QLX_LOG_ERR, "The pucKey buffer length (%d) not enough, at least %d bytes are required\n",
            static_cast<int>(*len), static_cast<int>(b.length));
    return SDR_INARGERR;
  }
  std::memcpy(out, b.cipher, b.length);
  *len = b.length;
  return SDR_OK;
}

// Looks up the access code the session holds for the key (type, index). NULL means the session has
// no right to it, which the callers turn into SDR_PARDENY before any request is built. The code is
// not freed by its users here, and |what| only names the argument in the log.
const uint8_t *Granted(void *h, uint32_t index, uint32_t type, const char *what) {
  const uint8_t *code = get_key_authcode(h, index, type);
  if (code == nullptr) QLX_LOG(QLX_LOG_ERR, "%s %d type %x Permission denied\n", what, static_cast<int>(index), type);
  return code;
}

// A batch call reports twice: rc for the call and status for the single request in it. Either one
// can fail while the other is 0, so both have to be 0 for success. The callers copy status out of
// the request before wiping it, since the wipe clears it.
int CheckedBatch(const char *fn, int rc, int status) {
  if (rc == 0 && status == 0) return SDR_OK;
  sdf_log_batch_failure(fn, rc, status);
  return sdf_batch_result(rc, status);
}

// The export through a nested public-key call: the device key's public
// half, then the export to it.
template <class Pub, class ExportPub, class ExportWith>
int ExportToDeviceKey(void *h, uint32_t enc_index, uint32_t index, uint32_t type, uint8_t *out, uint32_t *len,
                      ExportPub export_pub, const char *pub_name, ExportWith export_with, const char *with_name) {
  // Pub is ECCrefPublicKey or RSArefPublicKey, and the two callables are the matching public
  // functions, so one body serves both algorithms. The nested export makes its own checks of the
  // public key, session and access right, and applies the PutOut rule to |out| and |len|.
  Pub pub;
  std::memset(&pub, 0, sizeof pub);
  if (int rc = export_pub(h, enc_index, &pub); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "%s failed, uiEncKeyIndex %d\n", pub_name, static_cast<int>(enc_index));
    return rc;
  }
  if (int rc = export_with(h, &pub, index, type, out, len); rc != SDR_OK) {
    QLX_LOG(QLX_LOG_ERR, "%s failed\n", with_name);
    return rc;
  }
  return SDR_OK;
}

// The import_mode of a wrapped key of |type|, |len| bytes, under an
// unwrapping key of |dec_type|; -1 (logged) when refused.
int ImportMode(uint32_t dec_type, uint32_t type, uint32_t len) {
  // Under a KEK the length tells padded from bare, because the type fixes the size of the key. An
  // SM2 key of 48 bytes is 32 plus a padding block, hence kModePadded; at 32 bytes it is
  // kModeBare; 40 bytes fits neither and is refused.
  if (dec_type == ZOR_KT_KEK) {
    if (IsSm2(type)) {
      if (len == 48) return kModePadded;
      if (len == 32) return kModeBare;
      QLX_LOG(QLX_LOG_ERR, "invalid uiKeyLen %d, only support 32 or 48 bytes\n", static_cast<int>(len));
      return -1;
    }
    // The length of a wrapped RSA key is not tested here; the caller has already bounded it by
    // ZOR_KEY_CIPHER_LEN.
    if (IsRsa(type)) return kModePadded;
    if (type == ZOR_KT_KEK) {
      // A KEK is 16 bytes, so the same rule gives 32 for padded and 16 for bare.
      if (len == 32) return kModePadded;
      if (len == 16) return kModeBare;
      QLX_LOG(QLX_LOG_ERR, "invalid uiKeyLen %d, only support 16 or 32 bytes\n", static_cast<int>(len));
      return -1;
    }
    return kModeSm2Envelope;
  }
  // An RSA key cannot arrive under an RSA key, the same pairing the exports refuse. Other types go
  // through as kModeRsa.
  if (IsRsa(dec_type)) {
    if (!IsRsa(type)) return kModeRsa;
    QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid for uiDecKeyType:0x%x\n", type, dec_type);
    return -1;
  }
  // Reached for each unwrapping key that is neither a KEK nor RSA, whatever the type and length of
  // the wrapped key.
  return kModeSm2Envelope;
}

// The checks both exports start with, in their order: the public key and
// its size, the output length, the session.
int CheckExportArgs(void *session, const uint32_t *bits, uint32_t want, const uint32_t *len) {
  // The callers pass the address of the bits field, or NULL when the record itself is NULL, so
  // this test covers a missing public key for both record types without knowing either.
  if (bits == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey is null\n");
    return SDR_INARGERR;
  }
  if (*bits != want) {
    QLX_LOG(QLX_LOG_ERR, "pucPublicKey bits only support %u\n", want);
    return SDR_INARGERR;
  }
  if (len == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "puiKeyLen is null\n");
    return SDR_OUTARGERR;
  }
  sdf_session_handle *s = nullptr;
  // Only the validity of the session matters here; the handle found is dropped, and the callers go
  // on with the raw session pointer.
  return sdf_check_session(session, &s);
}

}  // namespace

extern "C" {

// The access right is looked up before the public key is converted or the firmware called. The
// result lands in a local Blob and reaches the caller only through PutOut, so a failed export
// leaves pucKey and *puiKeyLen untouched.
int VQSDF_ExportInternalKeyWithEPK_ECC(void *hSessionHandle, ECCrefPublicKey *pucPublicKey, uint32_t uiKeyIndex,
                                       uint32_t uiKeyType, uint8_t *pucKey, uint32_t *puiKeyLen) {
  return SDF_FRAME_RUN({
    if (int rc = CheckExportArgs(hSessionHandle, pucPublicKey == nullptr ? nullptr : &pucPublicKey->bits, 256, puiKeyLen);
        rc != SDR_OK)
      return rc;
    const uint8_t *code = Granted(hSessionHandle, uiKeyIndex, uiKeyType, "uiEncKeyIndex");
    if (code == nullptr) return SDR_PARDENY;
    zor_ecc_pubkey pub;
    static_assert(sizeof pub == sizeof *pucPublicKey);
    convert_struct_format(&pub, pucPublicKey, SDF_RECORD_ECCPUBKEY, SDF_TO_FIRMWARE);
    Blob out;
    zor_epk_export_req r;
    std::memset(&r, 0, sizeof r);
    r.key = ZOR_KEY_ID(uiKeyType, uiKeyIndex);
    (void)fill_auth_info(&r.auth, code);
    r.padding = kEpkSm2;
    r.ecc_pub = &pub;
    r.enc_key = &out.b;
    const int rc = zor_ecc_pubkey_encrypt_key_export_batch(&r, 1);
    const int st = r.status;
    OPENSSL_cleanse(&r, sizeof r);
    if (int e = CheckedBatch("zor_ecc_pubkey_encrypt_key_export_batch", rc, st); e != SDR_OK) return e;
    return PutOut(out.b, pucKey, puiKeyLen);
  });
}

// Follows the same path as the SM2 export, with a 2048-bit key and one more refusal. The public
// key is copied twice: once into firmware layout, then field by field into the request's own
// record.
int VQSDF_ExportInternalKeyWithEPK_RSA(void *hSessionHandle, RSArefPublicKey *pucPublicKey, uint32_t uiKeyIndex,
                                       uint32_t uiKeyType, uint8_t *pucKey, uint32_t *puiKeyLen) {
  return SDF_FRAME_RUN({
    if (int rc = CheckExportArgs(hSessionHandle, pucPublicKey == nullptr ? nullptr : &pucPublicKey->bits, 2048, puiKeyLen);
        rc != SDR_OK)
      return rc;
    if (IsRsa(uiKeyType)) {
      // A 2048-bit RSA operation takes fewer than 256 bytes of input once padded, too few for an
      // RSA private key of that size.
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid\n", uiKeyType);
      return SDR_INARGERR;
    }
    const uint8_t *code = Granted(hSessionHandle, uiKeyIndex, uiKeyType, "uiKeyIndex");
    if (code == nullptr) return SDR_PARDENY;
    // The firmware layout goes into a private copy: the caller's record
    // is only read (it may be shared or read-only).
    RSArefPublicKey fw;
    convert_struct_format(&fw, pucPublicKey, SDF_RECORD_RSAPUBKEY, SDF_TO_FIRMWARE);
    zor_rsa_pubkey pub;
    std::memset(&pub, 0, sizeof pub);
    pub.bits = fw.bits;
    std::memcpy(pub.m, fw.m, sizeof fw.m);
    std::memcpy(pub.e, fw.e, sizeof fw.e);
    Blob out;
    zor_rsa_pubkey_encrypt_key_export_req r;
    std::memset(&r, 0, sizeof r);
    r.key = ZOR_KEY_ID(uiKeyType, uiKeyIndex);
    (void)fill_auth_info(&r.auth, code);
    r.padding = kEpkRsa;
    r.rsa_pub = &pub;
    r.enc_key = &out.b;
    const int rc = zor_rsa_pubkey_encrypt_key_export_batch(&r, 1);
    const int st = r.status;
    OPENSSL_cleanse(&r, sizeof r);
    if (int e = CheckedBatch("zor_rsa_pubkey_encrypt_key_export_batch", rc, st); e != SDR_OK) return e;
    return PutOut(out.b, pucKey, puiKeyLen);
  });
}

// The type of the encrypting key chooses the route. A KEK wraps inside the firmware in one
// request, and the session needs the right to both keys. For an SM2 or RSA encryption key the
// public half is read and handed to the matching public-key export, so no access code of that key
// is looked up here. Signing types end in SDR_NOTSUPPORT, unless an earlier check has refused the
// call.
int VQSDF_ExportInternalKey(void *hSessionHandle, uint32_t uiEncKeyIndex, uint32_t uiEncKeyType, uint32_t uiKeyIndex,
                            uint32_t uiKeyType, uint8_t *pucKey, uint32_t *puiKeyLen) {
  return SDF_FRAME_RUN({
    if (puiKeyLen == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "puiKeyLen is null\n");
      return SDR_OUTARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    const uint8_t *wrap_code = nullptr;
    if (uiEncKeyType == ZOR_KT_KEK) {
      wrap_code = Granted(hSessionHandle, uiEncKeyIndex, ZOR_KT_KEK, "uiEncKeyIndex");
      if (wrap_code == nullptr) return SDR_PARDENY;
    } else if (IsRsa(uiEncKeyType) && IsRsa(uiKeyType)) {
      // Refused before the access right is looked up and before the audit record, so this pairing
      // leaves only a log line.
      QLX_LOG(QLX_LOG_ERR, "uiKeyType 0x%x invalid for uiEncKeyType:0x%x\n", uiKeyType, uiEncKeyType);
      return SDR_INARGERR;
    }
    const uint8_t *code = Granted(hSessionHandle, uiKeyIndex, uiKeyType, "uiEncKeyIndex");
    if (code == nullptr) return SDR_PARDENY;
    SDF_AUDIT(SDF_AUDIT_EXPORT_INTERNAL, uiKeyType, static_cast<int>(uiKeyIndex), uiEncKeyType,
              static_cast<int>(uiEncKeyIndex), sdf_audit_handle(hSessionHandle));
    if (uiEncKeyType == ZOR_KT_KEK) {
      Blob out;
      zor_keyimport_req r;
      // The import request structure serves the export too, with out.b as the place for the
      // result. The mode depends on the type alone: RSA keys go out padded, others bare. A 32-byte
      // SM2 result is thus read back by ImportMode as kModeBare under a KEK.
      int rc = fill_keyimport_req(&r, ZOR_KEY_ID(ZOR_KT_KEK, uiEncKeyIndex), wrap_code,
                                  ZOR_KEY_ID(uiKeyType, uiKeyIndex), code, &out.b,
                                  IsRsa(uiKeyType) ? kModePadded : kModeBare);
      if (rc == 0) rc = zor_symkey_encrypt_key_export_batch(&r, 1);
      const int st = r.status;
      OPENSSL_cleanse(&r, sizeof r);
      if (int e = CheckedBatch("zor_symkey_encrypt_key_export_batch", rc, st); e != SDR_OK) return e;
      return PutOut(out.b, pucKey, puiKeyLen);
    }
    if (uiEncKeyType == ZOR_KT_ISK_SM2_ENCRYPT)
      return ExportToDeviceKey<ECCrefPublicKey>(hSessionHandle, uiEncKeyIndex, uiKeyIndex, uiKeyType, pucKey, puiKeyLen,
                                                SDF_ExportEncPublicKey_ECC, "SDF_ExportEncPublicKey_ECC",
                                                VQSDF_ExportInternalKeyWithEPK_ECC,
                                                "VQSDF_ExportInternalKeyWithEPK_ECC");
    if (uiEncKeyType == ZOR_KT_ISK_RSA_2048_ENCRYPT)
      return ExportToDeviceKey<RSArefPublicKey>(hSessionHandle, uiEncKeyIndex, uiKeyIndex, uiKeyType, pucKey, puiKeyLen,
                                                SDF_ExportEncPublicKey_RSA, "SDF_ExportEncPublicKey_RSA",
                                                VQSDF_ExportInternalKeyWithEPK_RSA,
                                                "VQSDF_ExportInternalKeyWithEPK_RSA");
    QLX_LOG(QLX_LOG_ERR, "not support uiEncKeyType %x\n", uiEncKeyType);
    return SDR_NOTSUPPORT;
  });
}

// The order matters: arguments, session, right to the unwrapping key, code of the new key, audit,
// then the mode. The blob is filled only after ImportMode accepts the length. The session's cached
// copy of the slot is dropped only once the firmware has loaded the key, so a failed import leaves
// the cache as it was.
int VQSDF_ImportInternalKey(void *hSessionHandle, uint32_t uiDecKeyIndex, uint32_t uiDecKeyType, uint32_t uiKeyIndex,
                            uint32_t uiKeyType, uint8_t *pucKey, uint32_t uiKeyLen, uint8_t *pucKeyPassword,
                            uint32_t uiPwdLength) {
  return SDF_FRAME_RUN({
    if (uiKeyLen == 0) {
      QLX_LOG(QLX_LOG_ERR, "puiKeyLen is null\n");
      return SDR_OUTARGERR;
    }
    // Nothing is copied from a missing key or beyond what a blob holds.
    if (pucKey == nullptr || uiKeyLen > ZOR_KEY_CIPHER_LEN) {
      QLX_LOG(QLX_LOG_ERR, "pucKey is null or uiKeyLen %u above %u\n", uiKeyLen, ZOR_KEY_CIPHER_LEN);
      return SDR_INARGERR;
    }
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    const uint8_t *dec_code = get_key_authcode(hSessionHandle, uiDecKeyIndex, uiDecKeyType);
    if (dec_code == nullptr) {
      // The right is required for an unwrapping key of any type, since its private or secret value
      // is used, unlike the public half in an export.
      QLX_LOG(QLX_LOG_ERR, "uiDecKeyIndex %d type %x Permission denied\n", static_cast<int>(uiDecKeyIndex),
              uiDecKeyType);
      return SDR_PARDENY;
    }
    if (pucKeyPassword == nullptr && (uiKeyType != ZOR_KT_KEK || sdf_unified_kek_auth_on())) {
      // Only a KEK may come without a password, and only while unified KEK authorisation is off;
      // it then gets the default code below.
      QLX_LOG(QLX_LOG_ERR, "pucKeyPassword is NULL\n");
      return SDR_INARGERR;
    }
    uint8_t code[4];
    struct WipeCode {
      uint8_t *c;
      // Declared before the code is filled, so each later return wipes it, including a failed
      // derivation.
      ~WipeCode() { OPENSSL_cleanse(c, 4); }
    } wipe{code};
    if (pucKeyPassword == nullptr) {
      std::memcpy(code, g_default_key_auth, sizeof code);
    } else if (calculate_authcode_from_password(pucKeyPassword, uiPwdLength, code, uiKeyIndex, uiKeyType) != 0) {
      // Index and type enter the derivation along with the password, so they must be those of the
      // target slot and not of the unwrapping key.
      QLX_LOG(QLX_LOG_ERR, "calculate_authcode_from_password failed\n");
      return SDR_PRKRERR;
    }
    SDF_AUDIT(SDF_AUDIT_IMPORT_INTERNAL, uiKeyType, static_cast<int>(uiKeyIndex), uiDecKeyType,
              static_cast<int>(uiDecKeyIndex), sdf_audit_handle(hSessionHandle));
    const int mode = ImportMode(uiDecKeyType, uiKeyType, uiKeyLen);
    if (mode < 0) return SDR_INARGERR;
    Blob in;
    auto *head = reinterpret_cast<uint8_t *>(&in.b.key_code);
    head[0] = static_cast<uint8_t>(uiKeyType);
    head[2] = kOpenFlag;
    in.b.length = uiKeyLen;
    std::memcpy(in.b.cipher, pucKey, uiKeyLen);
    zor_keyimport_req r;
    int rc = fill_keyimport_req(&r, ZOR_KEY_ID(uiDecKeyType, uiDecKeyIndex), dec_code,
                                ZOR_KEY_ID(uiKeyType, uiKeyIndex), code, &in.b, static_cast<uint32_t>(mode));
    if (rc == 0) rc = zor_keyimport_decrypt_and_load_batch(&r, 1);
    const int st = r.status;
    OPENSSL_cleanse(&r, sizeof r);
    if (int e = CheckedBatch("zor_keyimport_decrypt_and_load_batch", rc, st); e != SDR_OK) return e;
    // The slot holds another key now: nothing cached of the old one stays.
    sdf_key_cache_drop_one(s, uiKeyType, uiKeyIndex);
    return SDR_OK;
  });
}

}  // extern "C"
