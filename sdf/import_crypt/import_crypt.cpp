// import_crypt.cpp - zor_do_crypt_with_enckey: one symmetric operation
// with a session key the caller holds only wrapped (by a device KEK or to
// the device's SM2 encryption key); the firmware unwraps it and runs the
// cipher in the same request. SM4 requests are batched with other
// callers' through sub-ring 3 while it batches; AES requests go alone.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_config.h"
#include "qlx_zor.h"
#include "qlx_zor_sym.h"
#include "sdf/import_crypt/import_crypt_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_stats.h"
#include "sdf/sym/sym_internal.h"
#include "sdf/sym/sym_stage.h"

namespace {

// Returns from the function that uses it, so it fits only functions returning an int code. The
// do/while wrapper makes it one statement after an unbraced if, and msg must be a string literal
// because "\n" is pasted onto it.
#define ENCKEY_REFUSE(msg, code)    \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

// The request as the checks see it.
struct Call {
  void *session;
  uint32_t wrap_alg, index;
  const uint8_t *key;
  // key_len counts for a KEK-wrapped key; with SM2 wrapping the length comes from the L inside the
  // ECCCipher.
  uint32_t key_len, alg;
  // May be null in ECB mode only.
  uint8_t *iv;
  const uint8_t *in;
  uint32_t len;
  uint8_t *out;
  uint32_t *out_len;
  // Nonzero encrypts, 0 decrypts.
  int enc;
};

// Gives the typed batch call the void-pointer signature that sdf_sym_submit is handed; records
// must be an array of n zor_sym_crypt_with_enckey_req.
int EnckeyBatch(void *records, uint32_t n) {
  return zor_sym_crypt_with_enckey_batch(static_cast<zor_sym_crypt_with_enckey_req *>(records), n);
}

// Arguments, session and mode, in their order.
int Checks(const Call &c) {
  if (c.key == nullptr) ENCKEY_REFUSE("pucKey is null", SDR_INARGERR);
  if (c.out_len == nullptr) ENCKEY_REFUSE("puiDestDataLength is null", SDR_OUTARGERR);
  if (c.out == nullptr) ENCKEY_REFUSE("pucDestData is null", SDR_OUTARGERR);
  if (c.len == 0) ENCKEY_REFUSE("uiOriDataLength is zero", SDR_INARGERR);
  if (c.in == nullptr) ENCKEY_REFUSE("pucOriData is null", SDR_INARGERR);
  sdf_session_handle *s = nullptr;
  // s only satisfies the out parameter; later steps go on using c.session.
  if (int rc = sdf_check_session(c.session, &s); rc != 0) return rc;
  // The IV test comes before the list of supported modes, so an unsupported mode with a null IV
  // yields SDR_INARGERR, not SDR_ALGMODNOTSUPPORT.
  if (sdf_sym_mode(c.alg) != SDF_SYM_MODE_ECB && c.iv == nullptr) ENCKEY_REFUSE("pucIV is NULL", SDR_INARGERR);
  // No padding is added (the request says ZOR_PADDING_NONE), so a block mode needs whole 16-byte
  // blocks: 32 bytes pass, 20 leave a remainder of 4 and are refused.
  if (sdf_sym_block_mode(c.alg) && c.len % 16 != 0) {
    QLX_LOG(QLX_LOG_ERR, "uiOriDataLength %d invalid\n", static_cast<int>(c.len));
    return SDR_INARGERR;
  }
  const uint32_t mode = sdf_sym_mode(c.alg);
  if (mode != SDF_SYM_MODE_ECB && mode != SDF_SYM_MODE_CBC && mode != SDF_SYM_MODE_CFB && mode != SDF_SYM_MODE_OFB &&
      mode != SDF_SYM_MODE_CTR)
    ENCKEY_REFUSE("only support SGD_ECB SGD_CBC SGD_CFB SGD_OFB SGD_CTR mode", SDR_ALGMODNOTSUPPORT);
  return 0;
}

// The wrapping key's type and the wrapped key's length.
int Wrapping(const Call &c, uint32_t *type, uint32_t *wrapped_len) {
  // Either the bare SM4 identifier or its ECB form selects a KEK; another SM4 mode falls through
  // to the refusal at the end.
  if (c.wrap_alg == SGD_SM4 || c.wrap_alg == SGD_SM4_ECB) {
    *type = ZOR_KT_KEK;
    *wrapped_len = c.key_len;
    return 0;
  }
  if (c.wrap_alg == SGD_SM2_3) {
    *type = ZOR_KT_ISK_SM2_ENCRYPT;
    uint32_t l;
    // Copied out with memcpy because key is a plain byte pointer with no promised alignment for a
    // uint32_t.
    std::memcpy(&l, c.key + offsetof(ECCCipher, L), sizeof l);
    *wrapped_len = l;
    return 0;
  }
  QLX_LOG(QLX_LOG_ERR, "uiEncKeyAlgID 0x%x unsupport\n", c.wrap_alg);
  return SDR_ALGMODNOTSUPPORT;
}

// The session key's kind from the data's algorithm family.
int Kind(uint32_t alg, uint32_t wrapped_len, uint32_t *kind) {
  const uint32_t family = sdf_sym_family(alg);
  // SM4 has a single key size, so wrapped_len is not looked at here.
  if (family == SGD_SM4) {
    *kind = 2;
    return 0;
  }
  // The wrapped length stands for the key length: 16 bytes give kind 4, 24 give 5, 32 give 6. Any
  // other length, say 20, gives 0, which marks it as unsupported.
  if (family == SGD_AES) {
    *kind = wrapped_len == 16 ? 4 : wrapped_len == 24 ? 5 : wrapped_len == 32 ? 6 : 0;
    if (*kind != 0) return 0;
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x not support, only support aes[128, 192, 256]\n", alg);
    return SDR_ALGNOTSUPPORT;
  }
  QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x not support, only support sm4 or aes\n", alg);
  return SDR_ALGNOTSUPPORT;
}

// Runs the local checks, derives the wrapping type, wrapped length and key kind, looks up the
// grant and builds the blob, and only then submits the request. Each step relies on the ones
// before it: Wrapping reads through c.key, which Checks has found non-null, and Kind needs the
// length from Wrapping.
int Crypt(const Call &c) {
  if (int rc = Checks(c); rc != 0) return rc;
  uint32_t type = 0, wrapped_len = 0, kind = 0;
  if (int rc = Wrapping(c, &type, &wrapped_len); rc != 0) return rc;
  if (int rc = Kind(c.alg, wrapped_len, &kind); rc != 0) return rc;
  const uint8_t *code = get_key_authcode(c.session, c.index, type);
  if (code == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "uiIndex %d type %x Permission denied\n", static_cast<int>(c.index), type);
    return SDR_PARDENY;
  }
  // Left uninitialised on purpose: sdf_enc_key_blob_fill zeroes it once its checks pass, and a
  // refusal writes nothing to it, so the early return has no key bytes to wipe.
  zor_enc_key_blob blob;
  if (int rc = sdf_enc_key_blob_fill(&blob, kind, type == ZOR_KT_ISK_SM2_ENCRYPT, c.key, c.key_len); rc != 0)
    return rc;
  sdf::Frame frame(__func__);
  // Nothing returns between here and the two cleansing calls, so a failed submit is wiped up like
  // a successful one.
  frame.BlockSignals();
  zor_sym_crypt_with_enckey_req r;
  std::memset(&r, 0, sizeof r);
  r.flags = c.enc != 0 ? 0 : ZOR_SYM_DECRYPT;
  // Must name the same type and index the grant was looked up with, since the code put into r.auth
  // belongs to that key.
  r.key_id = ZOR_KEY_ID(type, c.index);
  (void)fill_auth_info(&r.auth, code);
  r.wrap_param = ZOR_PADDING_NONE;
  r.padding = ZOR_PADDING_NONE;
  // Carries the whole algorithm identifier, family and mode together.
  r.crypt_mode = c.alg;
  // The flag after the name is true only for the SM4 family, which allows batching. The blob goes
  // along as the request's extra data, and the callback stores the address it is given in
  // r.enc_key, which stays null until then.
  const int rc = sdf_sym_submit(SDF_RING_SYM_ENCKEY, &r, EnckeyBatch, "zor_sym_crypt_with_enckey_batch",
                                sdf_sym_family(c.alg) == SGD_SM4, c.iv, c.in, c.len, c.out, c.out_len, &blob,
                                sizeof blob,
                                [&](const void *p) { r.enc_key = static_cast<const zor_key_cipher *>(p); });
  // The blob holds the wrapped key and r the authorisation code. OPENSSL_cleanse is used because a
  // plain memset of dying locals may be optimised away.
  OPENSSL_cleanse(&blob, sizeof blob);
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

}  // namespace

extern "C" int zor_do_crypt_with_enckey(void *hSessionHandle, uint32_t uiEncKeyAlgID, uint32_t uiIndex,
                                        uint8_t *pucKey, uint32_t uiKeyLength, uint32_t uiAlgID, uint8_t *pucIV,
                                        uint8_t *pucOriData, uint32_t uiOriDataLength, uint8_t *pucDestData,
                                        uint32_t *puiDestDataLength, int enc) {
  sdf::TraceFrame frame(__func__);  // the name a direct caller runs under
  const Call c{hSessionHandle, uiEncKeyAlgID, uiIndex,     pucKey,      uiKeyLength,       uiAlgID,
               pucIV,          pucOriData,    uiOriDataLength, pucDestData, puiDestDataLength, enc};
  // The result is kept raw for the failure record below and converted only on return.
  const int rc = Crypt(c);
  // SM4 bytes are counted whatever Crypt returned. The last argument is the reverse of enc: 0 for
  // encryption, 1 for decryption.
  if (sdf_sym_family(uiAlgID) == SGD_SM4)
    QLM_InsertSymProcessedBytes(hSessionHandle, nullptr, uiAlgID, uiOriDataLength, enc != 0 ? 0 : 1);
  // A relaxed load is enough for a simple on/off flag that orders no other data.
  if (__atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0)
    (void)qlx_add_failure_status_info("zor_do_crypt_with_enckey", rc);
  return static_cast<int>(convert_to_sdf_err(rc));
}
