// prov_sm2_cipher.cpp - the asymmetric cipher "SM2" in the three
// implementation modes (prov.h). Ciphertexts are the default provider's
// DER SEQUENCE of x1, y1, C3 and C2; the library works on C1 || C3 || C2.
// A call without an output buffer gives the size: an upper bound for
// encryption, the exact plaintext length for decryption.
//
// Decryption runs into a buffer of its own and copies the plaintext out
// only when the library accepted the ciphertext (C1 on the curve, C3 equal,
// compared in constant time by the engine): a refused ciphertext writes
// nothing to the caller's buffer.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "foundation/log.h"
#include "modules/common/sm2_forms.h"
#include "modules/provider/prov.h"
#include "modules/provider/prov_sm2_key.h"
#include "modules/provider/prov_sm2_run.h"

namespace qlx::prov {
namespace {

// The engines take messages below 2^31 bytes.
constexpr size_t kMaxMsg = (size_t{1} << 31) - 1;

struct CipherCtx {
  explicit CipherCtx(Mode m) : mode(m), run(m) {}
  Mode mode;
  const Sm2Key *key = nullptr;
  Sm2Run run;
};

template <Mode M>
void *NewCtx(void *) {
  return new (std::nothrow) CipherCtx(M);
}

void FreeCtx(void *vctx) { delete static_cast<CipherCtx *>(vctx); }

void *DupCtx(void *vsrc) {
  auto *s = static_cast<CipherCtx *>(vsrc);
  auto *d = new (std::nothrow) CipherCtx(s->mode);
  if (d == nullptr) return nullptr;
  d->key = s->key;
  if (d->key != nullptr && !d->run.SetKey(d->key, d->key->has_priv)) {
    delete d;
    return nullptr;
  }
  return d;
}

bool IsSm3(const char *name) {
  return name != nullptr && (OPENSSL_strcasecmp(name, "SM3") == 0 || std::strcmp(name, "1.2.156.10197.1.401") == 0);
}

// The hash of C3 is SM3; a "digest" naming another is refused.
int SetCtxParams(void *, const OSSL_PARAM params[]) {
  const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_ASYM_CIPHER_PARAM_DIGEST);
  const char *name = nullptr;
  if (p != nullptr && (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || !IsSm3(name))) {
    QLX_LOG(QLX_LOG_ERR, "SM2 encryption uses SM3 only\n");
    return 0;
  }
  return 1;
}

int GetCtxParams(void *, OSSL_PARAM params[]) {
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_DIGEST);
  return p == nullptr || OSSL_PARAM_set_utf8_string(p, "SM3") ? 1 : 0;
}

const OSSL_PARAM kParams[] = {OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_DIGEST, nullptr, 0), OSSL_PARAM_END};
const OSSL_PARAM *CtxParamList(void *, void *) { return kParams; }

int KeyInit(CipherCtx *c, void *provkey, bool with_priv, const OSSL_PARAM params[]) {
  if (provkey != nullptr) c->key = static_cast<const Sm2Key *>(provkey);
  if (!c->run.SetKey(c->key, with_priv)) {
    QLX_LOG(QLX_LOG_ERR, "no SM2 %s key\n", with_priv ? "private" : "public");
    return 0;
  }
  return SetCtxParams(c, params);
}

int EncryptInit(void *vctx, void *provkey, const OSSL_PARAM params[]) {
  return KeyInit(static_cast<CipherCtx *>(vctx), provkey, false, params);
}

int DecryptInit(void *vctx, void *provkey, const OSSL_PARAM params[]) {
  return KeyInit(static_cast<CipherCtx *>(vctx), provkey, true, params);
}

int Encrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) {
  auto *c = static_cast<CipherCtx *>(vctx);
  if (in == nullptr || inlen == 0 || inlen > kMaxMsg) {
    QLX_LOG(QLX_LOG_ERR, "SM2 encryption of %zu bytes refused\n", inlen);
    return 0;
  }
  if (out == nullptr) {
    *outlen = mod::Sm2DerBound(inlen);
    return 1;
  }
  auto *ct = static_cast<uint8_t *>(OPENSSL_malloc(inlen + 96));
  if (ct == nullptr) return 0;
  const int rc = c->run.Encrypt(in, inlen, ct);
  size_t n = outsize;
  bool ok = rc == 0;
  if (!ok) QLX_LOG(QLX_LOG_ERR, "SM2 encrypt failed (%d)\n", rc);
  if (ok && !mod::Sm2ToDer(ct, inlen + 96, out, &n)) {
    QLX_LOG(QLX_LOG_ERR, "ciphertext buffer of %zu bytes too small\n", outsize);
    ok = false;
  }
  if (ok) *outlen = n;
  OPENSSL_free(ct);
  return ok ? 1 : 0;
}

int Decrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) {
  auto *c = static_cast<CipherCtx *>(vctx);
  const int fail = Fault("minus-one") ? -1 : 0;
  if (out == nullptr) {
    const size_t n = mod::Sm2DerMessageLen(in, inlen);
    if (n == 0) {
      QLX_LOG(QLX_LOG_ERR, "not an SM2 ciphertext (%zu bytes)\n", inlen);
      return fail;
    }
    *outlen = n;
    return 1;
  }
  size_t ct_len = 0;
  uint8_t *ct = mod::Sm2FromDer(in, inlen, &ct_len);
  if (ct == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "not an SM2 ciphertext (%zu bytes)\n", inlen);
    return fail;
  }
  const size_t msg_len = ct_len - 96;
  uint8_t *plain = outsize >= msg_len ? static_cast<uint8_t *>(OPENSSL_malloc(msg_len)) : nullptr;
  int rc = -22;
  if (outsize < msg_len) QLX_LOG(QLX_LOG_ERR, "plaintext buffer of %zu bytes, %zu needed\n", outsize, msg_len);
  else if (plain != nullptr) rc = c->run.Decrypt(ct, ct_len, plain);
  if (rc == 0) {
    std::memcpy(out, plain, msg_len);
    *outlen = msg_len;
  } else if (plain != nullptr) {
    QLX_LOG(QLX_LOG_ERR, "SM2 decrypt failed (%d)\n", rc);
  }
  OPENSSL_clear_free(plain, msg_len);
  OPENSSL_free(ct);
  return rc == 0 ? 1 : fail;
}

#define QLX_FN(id, f) {id, reinterpret_cast<void (*)(void)>(f)}

template <Mode M>
const OSSL_DISPATCH kSm2CipherFunctions[] = {
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, NewCtx<M>),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_FREECTX, FreeCtx),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_DUPCTX, DupCtx),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, EncryptInit),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT, Encrypt),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, DecryptInit),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT, Decrypt),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, GetCtxParams),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, CtxParamList),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, SetCtxParams),
    QLX_FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, CtxParamList),
    {0, nullptr}};

#undef QLX_FN

}  // namespace

const OSSL_DISPATCH *Sm2CipherFunctions(Mode m) {
  switch (m) {
    case Mode::kSw:
      return kSm2CipherFunctions<Mode::kSw>;
    case Mode::kCcp:
      return kSm2CipherFunctions<Mode::kCcp>;
    case Mode::kAuto:
      return kSm2CipherFunctions<Mode::kAuto>;
  }
  return nullptr;
}

}  // namespace qlx::prov
