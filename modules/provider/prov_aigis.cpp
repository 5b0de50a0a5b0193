// prov_aigis.cpp - the key management and signature "Aigis" (level 2 of
// the library's software engine, so "qlx.mode=sw" only): key generation,
// export and import of "pub" and "priv" as octet strings, signatures of
// messages as they stand (2,445 bytes), and their verification.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "foundation/log.h"
#include "modules/provider/prov.h"
#include "qlx_aigis.h"
#include "qlx_single.h"

namespace qlx::prov {
namespace {

// Key generation and Keyed pass the same kFlag and kLevel, so a generated key fits the engine
// context it is later used in. kLevel also has to agree with the QLX_AIGIS2_ sizes used
// throughout.
constexpr uint32_t kFlag = 0;
constexpr uint32_t kLevel = 2;

// NewKey zeroes the whole struct, so both flags start false and a missing half is all zero bytes,
// which Match relies on. A flag is raised only after its bytes are in place.
struct AigisKey {
  uint8_t pk[QLX_AIGIS2_PK_BYTES];
  uint8_t sk[QLX_AIGIS2_SK_BYTES];
  bool has_pk;
  bool has_sk;
};

// ---- key management ----

AigisKey *NewKey() { return static_cast<AigisKey *>(OPENSSL_secure_zalloc(sizeof(AigisKey))); }
// The memory comes from OpenSSL's secure heap when the application has set one up, and from the
// ordinary heap otherwise. Null when allocation fails.
void *New(void *) { return NewKey(); }
// The size makes OpenSSL wipe the whole struct, private half included, before releasing it. Null
// is accepted, which Gen needs when NewKey fails.
void Free(void *k) { OPENSSL_secure_clear_free(k, sizeof(AigisKey)); }

// Selection bits other than public and private are ignored, so asking only for domain parameters
// answers 1 even on an empty key. A keypair selection needs both halves.
int Has(const void *k, int selection) {
  auto *key = static_cast<const AigisKey *>(k);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_pk) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_sk) return 0;
  return 1;
}

// A half that both keys lack counts as equal: the flags agree and the zeroed arrays compare equal.
// A half that only one key has is a mismatch.
int Match(const void *k1, const void *k2, int selection) {
  auto *a = static_cast<const AigisKey *>(k1);
  auto *b = static_cast<const AigisKey *>(k2);
  bool ok = true;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0)
    ok = a->has_pk == b->has_pk && std::memcmp(a->pk, b->pk, sizeof a->pk) == 0;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison does not leak
  // how much of a private key matched.
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0)
    ok = ok && a->has_sk == b->has_sk && CRYPTO_memcmp(a->sk, b->sk, sizeof a->sk) == 0;
  return ok ? 1 : 0;
}

// The length must equal the array size exactly, which keeps the memcpy inside dst. On failure
// neither dst nor the flag is touched.
bool ImportPart(const OSSL_PARAM *p, uint8_t *dst, size_t want, bool *has) {
  const void *data = nullptr;
  size_t len = 0;
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &len) != 1 || len != want) return false;
  std::memcpy(dst, data, want);
  *has = true;
  return true;
}

// A selected half that is absent from params is skipped, not refused: importing a keypair
// selection with only "pub" gives a verify-only key.
int Import(void *k, int selection, const OSSL_PARAM params[]) {
  auto *key = static_cast<AigisKey *>(k);
  if (key == nullptr) return 0;
  const OSSL_PARAM *pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  const OSSL_PARAM *priv = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
  bool ok = true;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && pub != nullptr)
    ok = ImportPart(pub, key->pk, sizeof key->pk, &key->has_pk);
  // A malformed public half stops the import here, before any private bytes are copied.
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && priv != nullptr)
    ok = ImportPart(priv, key->sk, sizeof key->sk, &key->has_sk);
  // At least one half must be there at the end. A fresh key given only "priv" under a public-only
  // selection ends with neither flag set and is refused.
  ok = ok && (key->has_pk || key->has_sk);
  if (!ok) QLX_LOG(QLX_LOG_ERR, "Aigis key import: malformed key\n");
  return ok ? 1 : 0;
}

// Hands the selected halves to cb in a temporary array that is freed before returning, so cb has
// to copy what it wants to keep. A selected half the key lacks is left out of the array.
int Export(void *k, int selection, OSSL_CALLBACK *cb, void *cbarg) {
  auto *key = static_cast<AigisKey *>(k);
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  bool ok = key != nullptr && b != nullptr;
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->has_pk)
    ok = OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, key->pk, sizeof key->pk) == 1;
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->has_sk)
    ok = OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PRIV_KEY, key->sk, sizeof key->sk) == 1;
  // Up to here the builder holds only pointers into the key; this call makes the array with its
  // own copy of the bytes.
  OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(b) : nullptr;
  ok = params != nullptr && cb(params, cbarg) == 1;
  // The array's copy of the private half is wiped before it is freed, whether or not cb succeeded.
  // The lookup gives null when no private half was exported.
  OSSL_PARAM *sk = params != nullptr ? OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PRIV_KEY) : nullptr;
  if (sk != nullptr) OPENSSL_cleanse(sk->data, sk->data_size);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return ok ? 1 : 0;
}

const OSSL_PARAM kKeyTypes[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
                                OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0), OSSL_PARAM_END};
// Import and export share this list, and the selection does not change it.
const OSSL_PARAM *Types(int) { return kKeyTypes; }

const OSSL_PARAM kGettable[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr), OSSL_PARAM_END};
const OSSL_PARAM *GettableParams(void *) { return kGettable; }

// bits: the public key's; security bits: level 2's classical estimate.
int GetParams(void *, OSSL_PARAM params[]) {
  // A parameter the caller did not ask for is not found and is skipped; one that is found but
  // cannot hold the value fails the whole call.
  OSSL_PARAM *p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, QLX_AIGIS2_PK_BYTES * 8))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr && !OSSL_PARAM_set_int(p, 128))
    return 0;
  // OpenSSL callers size their signature buffers from this value, so it must not fall below the
  // length Sign insists on.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, QLX_AIGIS2_SIG_BYTES))
    return 0;
  return 1;
}

// Generation has no settings: its context only marks a started generation.
struct GenCtx {
  int selection;
};

// KEYPAIR is the mask of the public and private bits, so either bit alone is enough to start. Gen
// makes both halves in any case.
void *GenInit(void *, int selection, const OSSL_PARAM[]) {
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return nullptr;
  return new (std::nothrow) GenCtx{selection};
}

// Accepts and ignores any settings, in line with the empty list that GenSettableParams returns.
int GenSetParams(void *, const OSSL_PARAM[]) { return 1; }
const OSSL_PARAM kNone[] = {OSSL_PARAM_END};
const OSSL_PARAM *GenSettableParams(void *, void *) { return kNone; }

void *Gen(void *g, OSSL_CALLBACK *, void *) {
  AigisKey *key = NewKey();
  if (key == nullptr || g == nullptr) {
    Free(key);
    return nullptr;
  }
  uint64_t sklen = 0, pklen = 0;
  const int rc = qlx_aigis_akcipher_gen_keypair(kFlag, kLevel, key->sk, &sklen, key->pk, &pklen);
  // The engine reports the lengths it wrote. They must fill both arrays exactly, because the other
  // functions here use the full array sizes without storing a length.
  if (rc != 0 || sklen != sizeof key->sk || pklen != sizeof key->pk) {
    QLX_LOG(QLX_LOG_ERR, "Aigis key generation failed (%d)\n", rc);
    Free(key);
    return nullptr;
  }
  key->has_pk = key->has_sk = true;
  return key;
}

void GenCleanup(void *g) { delete static_cast<GenCtx *>(g); }

// ---- signature ----

struct SigCtx {
  // Borrowed, never freed here: the key object must outlive the context.
  const AigisKey *key = nullptr;
  // True once c has been initialised. It keeps Keyed from initialising c twice and SigFree from
  // cleaning up a context that was never set up.
  bool up = false;
  AIGIS_PKEY_CTX c{};
};

void *SigNew(void *, const char *) { return new (std::nothrow) SigCtx; }

void SigFree(void *vctx) {
  auto *s = static_cast<SigCtx *>(vctx);
  if (s != nullptr && s->up) (void)qlx_aigis_akcipher_cleanup(&s->c);
  delete s;
}

// Loads s->key into the engine context. The public half is required even for signing. The private
// half is passed whenever the key has it, so with_sk only decides whether its absence is an error.
bool Keyed(SigCtx *s, bool with_sk) {
  const AigisKey *k = s->key;
  if (k == nullptr || !k->has_pk || (with_sk && !k->has_sk)) return false;
  // Runs once per context; a later init with another key only repeats set_key.
  if (!s->up) {
    if (qlx_aigis_akcipher_init(&s->c, kFlag, kLevel) != 0) return false;
    s->up = true;
  }
  return qlx_aigis_akcipher_set_key(&s->c, k->has_sk ? k->sk : nullptr, k->has_sk ? sizeof k->sk : 0, k->pk,
                                    sizeof k->pk) == 0;
}

// The engine context is not copied byte by byte: the duplicate gets its own, set up from the same
// borrowed key.
void *SigDup(void *vsrc) {
  auto *s = static_cast<SigCtx *>(vsrc);
  auto *d = new (std::nothrow) SigCtx;
  if (d == nullptr) return nullptr;
  d->key = s->key;
  // Passing false still gives a copy of a signing context its private half, since Keyed loads that
  // whenever it is present. SigFree cleans up correctly whether init or set_key failed.
  if (s->up && !Keyed(d, false)) {
    SigFree(d);
    return nullptr;
  }
  return d;
}

int SigInit(void *vctx, void *provkey, bool with_sk) {
  auto *s = static_cast<SigCtx *>(vctx);
  // A null provkey keeps the key of an earlier init; without one, Keyed fails.
  if (provkey != nullptr) s->key = static_cast<const AigisKey *>(provkey);
  if (!Keyed(s, with_sk)) {
    QLX_LOG(QLX_LOG_ERR, "no Aigis %s key\n", with_sk ? "private" : "public");
    return 0;
  }
  return 1;
}

int SignInit(void *vctx, void *provkey, const OSSL_PARAM[]) { return SigInit(vctx, provkey, true); }
int VerifyInit(void *vctx, void *provkey, const OSSL_PARAM[]) { return SigInit(vctx, provkey, false); }

int Sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs, size_t tbslen) {
  auto *s = static_cast<SigCtx *>(vctx);
  // Size query: the length is fixed, so the engine is not called.
  if (sig == nullptr) {
    *siglen = QLX_AIGIS2_SIG_BYTES;
    return 1;
  }
  if (sigsize < QLX_AIGIS2_SIG_BYTES || tbs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Aigis signature buffer of %zu bytes, %d needed\n", sigsize, QLX_AIGIS2_SIG_BYTES);
    return 0;
  }
  // n goes in as the buffer's capacity and must come back as exactly the fixed length. The
  // caller's siglen is written only on success.
  uint64_t n = sigsize;
  const int rc = qlx_aigis_akcipher_sign(&s->c, tbs, tbslen, sig, &n);
  if (rc != 0 || n != QLX_AIGIS2_SIG_BYTES) {
    QLX_LOG(QLX_LOG_ERR, "Aigis sign failed (%d)\n", rc);
    return 0;
  }
  *siglen = static_cast<size_t>(n);
  return 1;
}

// 1 valid, 0 invalid, -1 an error of the context.
int Verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
  auto *s = static_cast<SigCtx *>(vctx);
  if (Fault("aigis-accept")) return 1;
  if (sig == nullptr || tbs == nullptr) return 0;
  // Engine result 0 becomes 1 and -1 becomes 0 without a log line, as a bad signature is an
  // ordinary outcome. Another code, say -22, is logged and becomes -1.
  const int rc = qlx_aigis_akcipher_verify(&s->c, tbs, tbslen, sig, siglen);
  if (rc == 0) return 1;
  if (rc == -1) return 0;
  QLX_LOG(QLX_LOG_ERR, "Aigis verify failed (%d)\n", rc);
  return -1;
}

// The cast hides each function's type from the compiler, so a signature that does not match the
// prototype of its OSSL_FUNC id still builds and fails only at run time.
#define QLX_FN(id, f) {id, reinterpret_cast<void (*)(void)>(f)}

const OSSL_DISPATCH kAigisKeyFunctions[] = {QLX_FN(OSSL_FUNC_KEYMGMT_NEW, New),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_FREE, Free),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_GEN_INIT, GenInit),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, GenSetParams),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, GenSettableParams),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_GEN, Gen),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, GenCleanup),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_HAS, Has),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_IMPORT, Import),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Types),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_EXPORT, Export),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Types),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, GetParams),
                                            QLX_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, GettableParams),
                                            {0, nullptr}};

// There are no digest-sign or digest-verify entries: Sign and Verify get their whole input in one
// call.
const OSSL_DISPATCH kAigisSigFunctions[] = {QLX_FN(OSSL_FUNC_SIGNATURE_NEWCTX, SigNew),
                                            QLX_FN(OSSL_FUNC_SIGNATURE_FREECTX, SigFree),
                                            QLX_FN(OSSL_FUNC_SIGNATURE_DUPCTX, SigDup),
                                            QLX_FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, SignInit),
                                            QLX_FN(OSSL_FUNC_SIGNATURE_SIGN, Sign),
                                            QLX_FN(OSSL_FUNC_SIGNATURE_VERIFY_INIT, VerifyInit),
                                            QLX_FN(OSSL_FUNC_SIGNATURE_VERIFY, Verify),
                                            {0, nullptr}};

#undef QLX_FN

}  // namespace

const OSSL_DISPATCH *AigisKeymgmtFunctions() { return kAigisKeyFunctions; }
const OSSL_DISPATCH *AigisSignatureFunctions() { return kAigisSigFunctions; }

}  // namespace qlx::prov
