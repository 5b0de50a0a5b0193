// kdf_crypt.cpp - zor_do_crypt_with_kdf and the calls over it
// (VQSDF_KDFAndEncrypt, VQSDF_KDFAndDecrypt): the firmware derives a key
// from a key it holds and the caller's KDF data and encrypts or decrypts
// with it in the same request. SM4 requests are batched with other
// callers' through sub-ring 4 while it batches; AES requests go alone.
#include <openssl/crypto.h>

#include <cstring>

#include "foundation/log.h"
#include "qlx_config.h"
#include "qlx_zor.h"
#include "qlx_zor_sym.h"
#include "sdf/kdf_crypt/kdf_crypt_internal.h"
#include "sdf/kekwrap/kekwrap_internal.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_stats.h"
#include "sdf/sym/sym_internal.h"
#include "sdf/sym/sym_stage.h"

namespace {

// Logs and leaves the enclosing function with code. msg must be a string literal, and the do/while
// wrapper keeps an unbraced if correct.
#define KDF_REFUSE(msg, code)       \
  do {                              \
    QLX_LOG(QLX_LOG_ERR, msg "\n"); \
    return code;                    \
  } while (0)

// The entry point fills this by position, so the field order must match its initialiser; several
// neighbours share a type, and a swap would compile unnoticed.
struct Call {
  void *session;
  uint32_t key_bits, alg, kdf_type, kdf_index;
  const uint8_t *kdf_data;
  uint32_t kdf_len;
  // May be null in ECB mode only.
  uint8_t *iv;
  const uint8_t *in;
  uint32_t len;
  uint8_t *out;
  uint32_t *out_len;
  // Nonzero encrypts, 0 decrypts.
  int enc;
};

// Adapts the typed batch call to the void-pointer form passed to sdf_sym_submit; records must hold
// n zor_sym_crypt_with_kdf_req.
int KdfBatch(void *records, uint32_t n) {
  return zor_sym_crypt_with_kdf_batch(static_cast<zor_sym_crypt_with_kdf_req *>(records), n);
}

// The order decides which error a caller sees when several arguments are wrong: session and KDF
// data, then IV, input and output. Null output pointers give SDR_OUTARGERR, the rest of the
// argument tests here SDR_INARGERR.
int Arguments(const Call &c) {
  if (int rc = sdf_kdf_session(c.session, c.kdf_data, c.kdf_len); rc != 0) return rc;
  // Whether the mode is supported at all is settled later in Mode, so an unsupported one without
  // an IV is refused here as a bad argument.
  if (sdf_sym_mode(c.alg) != SDF_SYM_MODE_ECB && c.iv == nullptr) KDF_REFUSE("pucIV is NULL", SDR_INARGERR);
  if (c.in == nullptr) KDF_REFUSE("pucOriData is null", SDR_INARGERR);
  if (c.len == 0) KDF_REFUSE("uiOriDataLength is zero", SDR_INARGERR);
  if (c.out == nullptr) KDF_REFUSE("pucDestData is null", SDR_OUTARGERR);
  if (c.out_len == nullptr) KDF_REFUSE("puiDestDataLength is zero", SDR_OUTARGERR);
  return 0;
}

// Runs after the grant lookup, so a session without the grant gets SDR_PARDENY even when its
// length or mode is wrong too.
int Mode(const Call &c) {
  // Data goes out unpadded, so 48 bytes pass in a block mode while 50 leave a remainder of 2 and
  // are refused.
  if (sdf_sym_block_mode(c.alg) && c.len % 16 != 0) {
    QLX_LOG(QLX_LOG_ERR, "uiOriDataLength %d invalid\n", static_cast<int>(c.len));
    return SDR_INARGERR;
  }
  const uint32_t mode = sdf_sym_mode(c.alg);
  if (mode != SDF_SYM_MODE_ECB && mode != SDF_SYM_MODE_CBC && mode != SDF_SYM_MODE_CFB && mode != SDF_SYM_MODE_OFB &&
      mode != SDF_SYM_MODE_CTR)
    KDF_REFUSE("only support SGD_ECB SGD_CBC SGD_CFB SGD_OFB SGD_CTR mode", SDR_ALGMODNOTSUPPORT);
  return 0;
}

// Arguments, grant, mode and key length are settled in that order before a request is built. The
// request then carries the KDF key's id, its authorisation code and the KDF data; the derived key
// itself is not returned to this code.
int Crypt(const Call &c) {
  if (int rc = Arguments(c); rc != 0) return rc;
  const uint8_t *code = sdf_kdf_grant(c.session, c.kdf_index, c.kdf_type);
  if (code == nullptr) return SDR_PARDENY;
  if (int rc = Mode(c); rc != 0) return rc;
  // The family is the identifier without its mode. It names the derived key's algorithm and
  // decides whether the request may be batched.
  const uint32_t family = sdf_sym_family(c.alg);
  if (int rc = sdf_kdf_key_len(c.alg, c.key_bits); rc != 0) return rc;
  sdf::Frame frame(__func__);
  // From here on there is a single way out, past the cleansing of r.
  frame.BlockSignals();
  zor_sym_crypt_with_kdf_req r;
  // Zeroing first leaves the fields not set below at 0, kdf_data among them until the callback
  // fills it.
  std::memset(&r, 0, sizeof r);
  r.flags = c.enc != 0 ? 0 : ZOR_SYM_DECRYPT;
  r.alg_id = family;
  r.key_bits = c.key_bits;
  // The derivation uses SM3 whichever cipher the derived key is for.
  r.kdf_alg = ZOR_DIGEST_SM3;
  // Type and index must be the pair passed to sdf_kdf_grant, because kdf_auth is filled from that
  // grant's code.
  r.kdf_key_id = ZOR_KEY_ID(c.kdf_type, c.kdf_index);
  (void)fill_auth_info(&r.kdf_auth, code);
  r.kdf_len = c.kdf_len;
  r.padding = ZOR_PADDING_NONE;
  // Unlike alg_id above, this is the full identifier including the mode.
  r.crypt_mode = c.alg;
  // The caller's KDF data travels as the request's extra data, and the callback points r.kdf_data
  // at the address it receives. Code that needs r.kdf_data must therefore not run before the
  // callback.
  const int rc = sdf_sym_submit(SDF_RING_SYM_KDF, &r, KdfBatch, "zor_sym_crypt_with_kdf_batch", family == SGD_SM4, c.iv,
                                c.in, c.len, c.out, c.out_len, c.kdf_data, c.kdf_len,
                                [&](const void *p) { r.kdf_data = static_cast<const uint8_t *>(p); });
  // r contains the authorisation code, so it is wiped on success and failure alike.
  OPENSSL_cleanse(&r, sizeof r);
  return rc;
}

}  // namespace

extern "C" {

int zor_do_crypt_with_kdf(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                          uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength, uint8_t *pucIV,
                          uint8_t *pucOriData, uint32_t uiOriDataLength, uint8_t *pucDestData,
                          uint32_t *puiDestDataLength, int enc) {
  sdf::TraceFrame frame(__func__);  // the name a direct caller runs under
  const Call c{hSessionHandle, uiKeyBits,  uiAlgID,         uiKdfKeyType, uiKdfIndex,        pucKdfData, uiKdfDataLength,
               pucIV,          pucOriData, uiOriDataLength, pucDestData,  puiDestDataLength, enc};
  // Kept unconverted so that the failure record below gets the original code.
  const int rc = Crypt(c);
  // The SM4 byte count does not depend on rc, and its direction argument is 0 for encryption and 1
  // for decryption, the opposite of enc.
  if (sdf_sym_family(uiAlgID) == SGD_SM4)
    QLM_InsertSymProcessedBytes(hSessionHandle, nullptr, uiAlgID, uiOriDataLength, enc != 0 ? 0 : 1);
  if (__atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0)
    (void)qlx_add_failure_status_info("zor_do_crypt_with_kdf", rc);
  // The steps above return a mix of SDR codes and lower-layer results; this conversion is the one
  // place where they become the caller's error code.
  return static_cast<int>(convert_to_sdf_err(rc));
}

// Differs from VQSDF_KDFAndDecrypt only in the final 1, which selects encryption; checks, counting
// and error conversion happen in the shared call.
int VQSDF_KDFAndEncrypt(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                        uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength, uint8_t *pucIV,
                        uint8_t *pucOriData, uint32_t uiOriDataLength, uint8_t *pucDestData,
                        uint32_t *puiDestDataLength) {
  sdf::TraceFrame frame(__func__);
  return zor_do_crypt_with_kdf(hSessionHandle, uiKeyBits, uiAlgID, uiKdfKeyType, uiKdfIndex, pucKdfData,
                               uiKdfDataLength, pucIV, pucOriData, uiOriDataLength, pucDestData, puiDestDataLength, 1);
}

int VQSDF_KDFAndDecrypt(void *hSessionHandle, uint32_t uiKeyBits, uint32_t uiAlgID, uint32_t uiKdfKeyType,
                        uint32_t uiKdfIndex, uint8_t *pucKdfData, uint32_t uiKdfDataLength, uint8_t *pucIV,
                        uint8_t *pucOriData, uint32_t uiOriDataLength, uint8_t *pucDestData,
                        uint32_t *puiDestDataLength) {
  sdf::TraceFrame frame(__func__);
  return zor_do_crypt_with_kdf(hSessionHandle, uiKeyBits, uiAlgID, uiKdfKeyType, uiKdfIndex, pucKdfData,
                               uiKdfDataLength, pucIV, pucOriData, uiOriDataLength, pucDestData, puiDestDataLength, 0);
}

}  // extern "C"
