// sdf_sm2_ekey.cpp - SM2 with a caller's plain private key: the software
// routines behind the external-key functions (and the session key cache),
// SDF_ExternalSign_ECC and SDF_ExternalDecrypt_ECC with their _OLD forms.
#include <openssl/crypto.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "psp/psp_heap.h"
#include "qlx_sdf.h"
#include "qlx_sm_frontend.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_sm2_ops.h"
#include "sdf/sdf_stats.h"

namespace {

// Signs and decrypts with SM2 under a private key the caller passes in, through the
// qlx_sm2_akcipher front end. An exported function opens a frame, in all but one case checks the
// session, and calls its sdf_external_ counterpart, which checks the arguments, runs the _use_ekey
// routine and reports the result through sdf_asym_exit. Signing reuses one context per thread,
// while decryption builds and wipes a context for each call. Keys, coordinates and signature
// halves are 32-byte values at the end of 64-byte fields.
constexpr uint32_t kSm2Len = 32;
constexpr uint32_t kCipherRecord = 168;  // the record without C
constexpr uint32_t kC1C3 = 96;

// The tail of a 64-byte field: where api_layout keeps a 32-byte value.
const uint8_t *Tail(const uint8_t *field) { return field + 64 - kSm2Len; }

// A front-end context holding |key|'s private value; wiped on every path
// out (the context carries d).
class EkeyCtx {
 public:
  // The key is copied in only after init succeeds, so the user must test init() before handing
  // get() to the front end.
  explicit EkeyCtx(const ECCrefPrivateKey *key) {
    std::memset(&ctx_, 0, sizeof ctx_);
    init_ = qlx_sm2_akcipher_init(&ctx_);
    if (init_ == 0) std::memcpy(ctx_.d_key, Tail(key->K), kSm2Len);
  }
  // Wipes the memory but does not call the front end's cleanup; that is left to Cleanup(), whose
  // code the user can then report.
  ~EkeyCtx() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
  // A copy would put d in a second place and share front-end state between two owners.
  EkeyCtx(const EkeyCtx &) = delete;
  EkeyCtx &operator=(const EkeyCtx &) = delete;
  int init() const { return init_; }
  QLX_SM2_AKCIPHER_CTX *get() { return &ctx_; }
  // Cleanup: the front end's cleanup after a successful init.
  int Cleanup() { return qlx_sm2_akcipher_cleanup(&ctx_); }

 private:
  QLX_SM2_AKCIPHER_CTX ctx_;
  int init_;
};

// SignCtx: the thread's front-end context for signatures with a caller's
// key, set up once and kept, so that the front end's per-key values (the
// software keeps (1 + d)^-1 for the last key) serve the next signature
// with the same key. d_key holds the key only during a signature; the
// context is cleaned up (and wiped) when the thread ends, and set up anew
// in a forked child (the parent's parts are not the child's to release).
class SignCtx {
 public:
  SignCtx() { std::memset(&ctx_, 0, sizeof ctx_); }
  SignCtx(const SignCtx &) = delete;
  SignCtx &operator=(const SignCtx &) = delete;
  ~SignCtx() {
    if (pid_ == getpid()) (void)qlx_sm2_akcipher_cleanup(&ctx_);
    OPENSSL_cleanse(&ctx_, sizeof ctx_);
  }
  // Ready: 0 once the context is set up in this process, else init's code.
  int Ready() {
    // One comparison covers three cases: set up here (equal), never set up or failed (pid_ is 0),
    // and a forked child (pid_ is still the parent's).
    if (pid_ == getpid()) return 0;
    OPENSSL_cleanse(&ctx_, sizeof ctx_);
    // Cleared before init, so that after a failure the next call tries again and the destructor
    // skips the cleanup.
    pid_ = 0;
    const int rc = qlx_sm2_akcipher_init(&ctx_);
    if (rc == 0) pid_ = getpid();
    return rc;
  }
  QLX_SM2_AKCIPHER_CTX *get() { return &ctx_; }

 private:
  QLX_SM2_AKCIPHER_CTX ctx_;
  // The process that set up ctx_, or 0 when it is not set up.
  pid_t pid_ = 0;
};

// One context per thread, so a key placed in it for a signature needs no lock.
thread_local SignCtx t_sign;

// The order decides the code when several arguments are bad: a wrong algorithm with a null
// signature gives SDR_ALGNOTSUPPORT, not SDR_OUTARGERR.
int SignChecks(uint32_t alg, const ECCrefPrivateKey *key, const uint8_t *data, uint32_t len, const ECCSignature *sig) {
  if (alg != SGD_SM2_1) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM2_1 (0x%x)\n", alg, SGD_SM2_1);
    return SDR_ALGNOTSUPPORT;
  }
  if (sig == nullptr) return sdf_refuse("pucSignature is null", SDR_OUTARGERR);
  if (key == nullptr) return sdf_refuse("pucPrivateKey is null", SDR_INARGERR);
  if (key->bits != 256) return sdf_refuse("pucPrivateKey bits only support 256", SDR_INARGERR);
  if (data == nullptr) return sdf_refuse("pucData is null", SDR_INARGERR);
  // The data is signed as a finished digest; nothing here hashes it, hence the exact 32 bytes.
  if (len != kSm2Len) {
    QLX_LOG(QLX_LOG_ERR, "uiDataLength is invalid, must is %d\n", static_cast<int>(kSm2Len));
    return SDR_INARGERR;
  }
  return 0;
}

// Algorithm 0 is accepted as well as SGD_SM2_3. The cipher length is not looked at here;
// sdf_sm2decrypt_use_ekey_len bounds it.
int DecryptChecks(uint32_t alg, const ECCrefPrivateKey *key, const ECCCipher *in, const uint8_t *out,
                  const uint32_t *out_len) {
  if (alg != 0 && alg != SGD_SM2_3) {
    QLX_LOG(QLX_LOG_ERR, "uiAlgID 0x%x unsupport, only SGD_SM2_3 0x%x\n", alg, SGD_SM2_3);
    return SDR_ALGNOTSUPPORT;
  }
  if (in == nullptr) return sdf_refuse("pucEncData is null", SDR_INARGERR);
  if (key == nullptr) return sdf_refuse("pucPrivateKey is null", SDR_INARGERR);
  if (key->bits != 256) return sdf_refuse("pucPrivateKey bits only support 256", SDR_INARGERR);
  if (out == nullptr) return sdf_refuse("pucData is null", SDR_OUTARGERR);
  if (out_len == nullptr) return sdf_refuse("uiDataLength is null", SDR_OUTARGERR);
  return 0;
}

}  // namespace

uint32_t sdf_sm2_max_cipher_len(void) {
  const uint32_t max = get_max_mem_alloc_size();
  // The comparison keeps the unsigned subtraction from wrapping: a limit of 1000 gives 832, and
  // 168 or less gives 0.
  return max > kCipherRecord ? max - kCipherRecord : 0;
}

int sdf_refuse(const char *msg, int code) {
  QLX_LOG(QLX_LOG_ERR, "%s\n", msg);
  return code;
}

// Called on success too: both status calls are made whatever the code, which is handed back
// unchanged.
int sdf_asym_exit(const char *fn, int cls, uint32_t op, int code) {
  (void)qlx_add_asym_status_info(cls, op, 1);
  (void)qlx_add_failure_status_info(fn, code);
  return code;
}

int sdf_sm2sign_use_ekey(const ECCrefPrivateKey *key, const uint8_t *digest, ECCSignature *out) {
  SignCtx &ctx = t_sign;
  const int init = ctx.Ready();
  if (init != 0) {
    QLX_LOG(QLX_LOG_ERR, "qlx_sm2_akcipher_init failed with %d\n", init);
    return SDR_SIGNERR;
  }
  uint8_t sig[64];
  size_t siglen = sizeof sig;
  std::memcpy(ctx.get()->d_key, Tail(key->K), kSm2Len);
  const int rc = qlx_sm2_akcipher_sign(ctx.get(), digest, kSm2Len, sig, &siglen);
  // Wiped before rc is examined, so the failure path leaves no key in the kept context either.
  OPENSSL_cleanse(ctx.get()->d_key, sizeof ctx.get()->d_key);
  // Anything but 64 bytes could not be split into two 32-byte halves; out is untouched until this
  // check has passed.
  if (rc != 0 || siglen != sizeof sig) {
    QLX_LOG(QLX_LOG_ERR, "qlx_sm2_akcipher_sign failed with %d\n", rc);
    return SDR_SIGNERR;
  }
  // Zeroes the leading 32 bytes of each field; r and s then fill bytes 32 to 63.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->r + 64 - kSm2Len, sig, kSm2Len);
  std::memcpy(out->s + 64 - kSm2Len, sig + kSm2Len, kSm2Len);
  return 0;
}

int sdf_sm2decrypt_use_ekey(const ECCrefPrivateKey *key, const ECCCipher *in, uint8_t *out, uint32_t *out_len) {
  uint32_t L;
  std::memcpy(&L, &in->L, sizeof L);  // read once
  // The bound check, the allocation and the copy of C all use this one value, so a change of in->L
  // meanwhile cannot put them out of step.
  return sdf_sm2decrypt_use_ekey_len(key, in, L, out, out_len);
}

// Trusts the argument L and does not read in->L. out must have room for L bytes, as *out_len is
// not read as a capacity; it is written only on success.
int sdf_sm2decrypt_use_ekey_len(const ECCrefPrivateKey *key, const ECCCipher *in, uint32_t L, uint8_t *out,
                                uint32_t *out_len) {
  if (L > SDF_SM2_MAX_CIPHER_LEN) {
    QLX_LOG(QLX_LOG_ERR, "ECCCipher L %u invalid, at most %u\n", L, SDF_SM2_MAX_CIPHER_LEN);
    return SDR_INARGERR;
  }
  // Widened before the addition. With L = 16 the buffer is 112 bytes: x at 0, y at 32, M at 64 and
  // C at 96.
  const size_t n = size_t{kC1C3} + L;
  auto *buf = static_cast<uint8_t *>(std::malloc(n));
  if (buf == nullptr) return sdf_refuse("malloc failed", SDR_NOBUFFER);
  std::memcpy(buf, Tail(in->x), kSm2Len);
  std::memcpy(buf + 32, Tail(in->y), kSm2Len);
  std::memcpy(buf + 64, in->M, kSm2Len);
  std::memcpy(buf + kC1C3, in->C, L);
  // Stays in force unless both the decryption and the cleanup succeed.
  int rc = SDR_SKOPERR;
  {
    // The inner scope ends the context, and so wipes d, before the buffer is released.
    EkeyCtx ctx(key);
    if (ctx.init() != 0) {
      QLX_LOG(QLX_LOG_ERR, "qlx_sm2_akcipher_init failed with %d\n", ctx.init());
    } else {
      size_t len = L;
      const int d = qlx_sm2_akcipher_decrypt(ctx.get(), buf, n, out, &len);
      if (d != 0) QLX_LOG(QLX_LOG_ERR, "qlx_sm2_akcipher_decrypt failed with %d\n", d);
      // Runs after a failed decryption too, since init succeeded. A cleanup failure fails the call
      // even though out may already hold the plaintext.
      const int c = ctx.Cleanup();
      if (c != 0) QLX_LOG(QLX_LOG_ERR, "qlx_sm2_akcipher_cleanup failed with %d\n", c);
      if (d == 0 && c == 0) {
        *out_len = static_cast<uint32_t>(len);
        rc = 0;
      }
    }
  }
  // Nothing returns between the successful malloc and this point, so each path wipes and frees the
  // buffer.
  OPENSSL_cleanse(buf, n);
  std::free(buf);
  return rc;
}

// Takes no session, so checking one is up to the caller. Calls through the _OLD form are reported
// under this same name.
int sdf_external_sign_ecc(uint32_t uiAlgID, const ECCrefPrivateKey *pucPrivateKey, const uint8_t *pucData,
                          uint32_t uiDataLength, ECCSignature *pucSignature) {
  return sdf::Run("SDF_ExternalSign_ECC", [&](sdf::Frame &) {
    int rc = SignChecks(uiAlgID, pucPrivateKey, pucData, uiDataLength, pucSignature);
    if (rc == 0) rc = sdf_sm2sign_use_ekey(pucPrivateKey, pucData, pucSignature);
    return sdf_asym_exit("SDF_ExternalSign_ECC", SDF_QLM_CLASS_SM2, 0, rc);
  });
}

int sdf_external_decrypt_ecc(uint32_t uiAlgID, const ECCrefPrivateKey *pucPrivateKey, const ECCCipher *pucEncData,
                             uint8_t *pucData, uint32_t *puiDataLength) {
  return sdf::Run("SDF_ExternalDecrypt_ECC", [&](sdf::Frame &) {
    int rc = DecryptChecks(uiAlgID, pucPrivateKey, pucEncData, pucData, puiDataLength);
    if (rc == 0) rc = sdf_sm2decrypt_use_ekey(pucPrivateKey, pucEncData, pucData, puiDataLength);
    return sdf_asym_exit("SDF_ExternalDecrypt_ECC", SDF_QLM_CLASS_SM2, 5, rc);
  });
}

extern "C" {

// A refused session never reaches sdf_external_sign_ecc, so it is reported here; otherwise the
// inner function does it, once per call.
int SDF_ExternalSign_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey, uint8_t *pucData,
                         uint32_t uiDataLength, ECCSignature *pucSignature) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0)
      return sdf_asym_exit(__func__, SDF_QLM_CLASS_SM2, 0, rc);
    return sdf_external_sign_ecc(uiAlgID, pucPrivateKey, pucData, uiDataLength, pucSignature);
  });
}

int SDF_ExternalSign_ECC_OLD(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey,
                             uint8_t *pucData, uint32_t uiDataLength, ECCSignature *pucSignature) {
  return sdf::Run(__func__, [&](sdf::Frame &) {
    sdf_session_handle *s = nullptr;
    // Unlike the current form, a session error goes back without passing through sdf_asym_exit.
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0) return rc;
    return sdf_external_sign_ecc(uiAlgID, pucPrivateKey, pucData, uiDataLength, pucSignature);
  });
}

int SDF_ExternalDecrypt_ECC(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey,
                            ECCCipher *pucEncData, uint8_t *pucData, uint32_t *puiDataLength) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    if (int rc = sdf_check_session(hSessionHandle, &s); rc != 0)
      return sdf_asym_exit(__func__, SDF_QLM_CLASS_SM2, 5, rc);
    return sdf_external_decrypt_ecc(uiAlgID, pucPrivateKey, pucEncData, pucData, puiDataLength);
  });
}

// Unlike SDF_ExternalSign_ECC_OLD, this makes no session check; only the arguments decide whether
// the decryption runs.
int SDF_ExternalDecrypt_ECC_OLD(void *hSessionHandle, uint32_t uiAlgID, ECCrefPrivateKey *pucPrivateKey,
                                ECCCipher *pucEncData, uint8_t *pucData, uint32_t *puiDataLength) {
  (void)hSessionHandle;  // the old form never examined it
  return sdf::Run(__func__, [&](sdf::Frame &) {
    return sdf_external_decrypt_ecc(uiAlgID, pucPrivateKey, pucEncData, pucData, puiDataLength);
  });
}

}  // extern "C"
