// prov_sm2_keymgmt.cpp - the key management "SM2" in the three
// implementation modes (prov.h): key generation (software engine,
// co-processor with a software rerun, or the balanced front-end's
// generator), the key check, and export and import under the default
// provider's names ("group" "SM2", "pub" as an uncompressed point, "priv"
// as an unsigned integer); other parameters are accepted and ignored.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <initializer_list>
#include <new>

#include "ccp/alg/sm2/sm2_raw.h"
#include "foundation/log.h"
#include "modules/common/sm2_forms.h"
#include "modules/provider/prov.h"
#include "modules/provider/prov_sm2_key.h"
#include "modules/provider/prov_sm2_run.h"
#include "qlx_sm2.h"
#include "qlx_sm_frontend.h"

namespace qlx::prov {
namespace {

// Makes, fills, checks and serializes SM2 key records for OpenSSL through one dispatch table per
// implementation mode. Generation carries the mode from GenInit to Gen, which fills a zeroed
// record from an engine; Import fills one from parameters and derives a missing public point. The
// has_pub, has_priv and pub_on_curve flags say what a record holds, so the other callbacks read
// them before using the bytes. Whether the two halves belong together is settled only by Validate,
// not by Import. Records must be released through Free, which also drops the signing record parked
// with the key.
constexpr char kGroupName[] = "SM2";
// Both key halves. Validate needs the two bits together before it compares them, while Import
// tests for either one.
constexpr int kSel = OSSL_KEYMGMT_SELECT_KEYPAIR;

// The zero fill matters: a new record starts with its flags false and sw_record null, so Free
// works on it at any stage.
Sm2Key *NewKey() { return static_cast<Sm2Key *>(OPENSSL_secure_zalloc(sizeof(Sm2Key))); }

void *New(void *) { return NewKey(); }

// The parked record goes first, because the pointer to it lives in the memory the next call wipes.
// Both steps accept a null key.
void Free(void *k) {
  Sm2KeyDropRecord(static_cast<Sm2Key *>(k));
  OPENSSL_secure_clear_free(k, sizeof(Sm2Key));
}

// Copies the selected halves that the source has; a half it lacks is left out without an error.
// The copy's sw_record stays null, since two keys holding the same record would both free it.
void *Dup(const void *src, int selection) {
  auto *s = static_cast<const Sm2Key *>(src);
  Sm2Key *d = NewKey();
  if (d == nullptr) return nullptr;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && s->has_pub) {
    std::memcpy(d->pub, s->pub, 64);
    d->has_pub = true;
    // The curve check's result travels with the point, so a point refused for operations stays
    // refused in the copy.
    d->pub_on_curve = s->pub_on_curve;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && s->has_priv) {
    std::memcpy(d->priv, s->priv, 32);
    d->has_priv = true;
  }
  return d;
}

// Each selected half must be present. A selection naming neither half, such as domain parameters
// alone, gives 1 for a non-null key because the curve is fixed.
int Has(const void *k, int selection) {
  auto *key = static_cast<const Sm2Key *>(k);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_pub) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_priv) return 0;
  return 1;
}

// Compares the selected halves only; the group needs no comparison. The presence flags must agree
// too, so a key without a public point does not match one that has it. The private halves go
// through CRYPTO_memcmp, whose running time does not depend on where they differ.
int Match(const void *k1, const void *k2, int selection) {
  auto *a = static_cast<const Sm2Key *>(k1);
  auto *b = static_cast<const Sm2Key *>(k2);
  bool ok = true;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0)
    ok = ok && a->has_pub == b->has_pub && std::memcmp(a->pub, b->pub, 64) == 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0)
    ok = ok && a->has_priv == b->has_priv && CRYPTO_memcmp(a->priv, b->priv, 32) == 0;
  return ok ? 1 : 0;
}

// EVP_PKEY_check and its public and private halves: the point on the
// curve, 1 <= d <= n - 2, and d*G equal to the public point.
int Validate(const void *k, int selection, int) {
  auto *key = static_cast<const Sm2Key *>(k);
  bool ok = key != nullptr;
  // Uses the curve result stored when the point was made or imported, so the curve arithmetic is
  // not repeated.
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) ok = key->has_pub && key->pub_on_curve;
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) ok = key->has_priv && Sm2PrivInRange(key->priv);
  // Runs only when both halves are selected and have passed the checks above. A point that is on
  // the curve but belongs to another d passes the public and the private check alone and fails
  // here.
  if (ok && (selection & kSel) == kSel) {
    uint8_t pub[64];
    ok = Sm2PubOf(key->priv, pub) && std::memcmp(pub, key->pub, 64) == 0;
    OPENSSL_cleanse(pub, sizeof pub);
  }
  if (!ok) QLX_LOG(QLX_LOG_ERR, "SM2 key check failed\n");
  return ok ? 1 : 0;
}

// ---- import and export ----

bool ImportPub(const OSSL_PARAM *p, Sm2Key *key) {
  const void *data = nullptr;
  size_t len = 0;
  // Takes exactly 65 bytes, a format byte and then x and y of 32 bytes each. A compressed point,
  // 33 bytes long, is refused.
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &len) != 1 || len != 65 ||
      static_cast<const uint8_t *>(data)[0] != POINT_CONVERSION_UNCOMPRESSED)
    return false;
  std::memcpy(key->pub, static_cast<const uint8_t *>(data) + 1, 64);
  key->has_pub = true;
  // A point off the curve is kept for EVP_PKEY_check to refuse; no
  // operation takes it.
  key->pub_on_curve = Sm2PubOnCurve(key->pub);
  return true;
}

bool ImportPriv(const OSSL_PARAM *p, Sm2Key *key) {
  BIGNUM *d = BN_secure_new();
  // The padded write restores the fixed 32-byte form: d = 5 becomes 31 zero bytes and then 05, and
  // a value longer than 32 bytes fails. The range 1 to n - 2 is not tested here; Validate does
  // that, and so does Sm2PubOf when the point has to be derived.
  const bool ok = d != nullptr && OSSL_PARAM_get_BN(p, &d) == 1 && BN_bn2binpad(d, key->priv, 32) == 32;
  BN_clear_free(d);
  key->has_priv = ok;
  return ok;
}

int Import(void *k, int selection, const OSSL_PARAM params[]) {
  auto *key = static_cast<Sm2Key *>(k);
  if (key == nullptr || (selection & OSSL_KEYMGMT_SELECT_ALL) == 0) return 0;
  const OSSL_PARAM *g = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  const char *name = nullptr;
  // The group name is optional, but one that is given must be SM2 in upper or lower case.
  if (g != nullptr && (OSSL_PARAM_get_utf8_string_ptr(g, &name) != 1 || OPENSSL_strcasecmp(name, kGroupName) != 0)) {
    QLX_LOG(QLX_LOG_ERR, "SM2 key import: not the SM2 group\n");
    return 0;
  }
  const OSSL_PARAM *pub = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
  const OSSL_PARAM *priv = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
  bool ok = true;
  // The public point is read first, so a supplied point is kept and d*G is computed only when none
  // is there. A selected half that is absent from the parameters is skipped at this stage.
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && pub != nullptr) ok = ImportPub(pub, key);
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && priv != nullptr) ok = ImportPriv(priv, key);
  // A private key without its public point gets d*G.
  if (ok && key->has_priv && !key->has_pub) ok = key->has_pub = key->pub_on_curve = Sm2PubOf(key->priv, key->pub);
  // Catches a key import that delivered neither half. A selection of domain parameters alone
  // passes and leaves the record empty.
  if (ok && (selection & kSel) != 0 && !key->has_pub && !key->has_priv) ok = false;
  if (!ok) QLX_LOG(QLX_LOG_ERR, "SM2 key import: malformed key\n");
  return ok ? 1 : 0;
}

// Builds the parameter array from the selected parts the key has and hands it to the callback. The
// array is freed on return, so the callback must copy what it wants to keep.
int Export(void *k, int selection, OSSL_CALLBACK *cb, void *cbarg) {
  auto *key = static_cast<Sm2Key *>(k);
  if (key == nullptr) return 0;
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  BIGNUM *d = nullptr;
  uint8_t pub[65];
  pub[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::memcpy(pub + 1, key->pub, 64);
  bool ok = b != nullptr;
  if (ok && (selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) != 0)
    ok = OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) == 1;
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->has_pub)
    ok = OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) == 1;
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->has_priv) {
    // The builder keeps a pointer to d, not its value, until OSSL_PARAM_BLD_to_param, so d is
    // freed only at the end. Padding to 32 bytes keeps the exported length the same when d has
    // leading zero bytes.
    d = BN_secure_new();
    ok = d != nullptr && BN_bin2bn(key->priv, 32, d) != nullptr &&
         OSSL_PARAM_BLD_push_BN_pad(b, OSSL_PKEY_PARAM_PRIV_KEY, d, 32) == 1;
  }
  OSSL_PARAM *params = ok ? OSSL_PARAM_BLD_to_param(b) : nullptr;
  ok = params != nullptr && cb(params, cbarg) == 1;
  OSSL_PARAM_free(params);  // wipes the secure part holding d
  OSSL_PARAM_BLD_free(b);
  BN_clear_free(d);
  return ok ? 1 : 0;
}

// Serves both import and export; Types returns it for each selection.
const OSSL_PARAM kKeyTypes[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
                                OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0), OSSL_PARAM_END};

const OSSL_PARAM *Types(int) { return kKeyTypes; }

// ---- parameters ----

const OSSL_PARAM kGettable[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
                                OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
                                OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                OSSL_PARAM_END};

const OSSL_PARAM *GettableParams(void *) { return kGettable; }

int GetParams(void *k, OSSL_PARAM params[]) {
  auto *key = static_cast<Sm2Key *>(k);
  OSSL_PARAM *p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr && !OSSL_PARAM_set_int(p, 256)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr && !OSSL_PARAM_set_int(p, 128))
    return 0;
  // The largest DER signature: r and s may each need a zero byte in front, 33 bytes plus 2 of
  // header, so 2 + 35 + 35 = 72.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(mod::kMaxDerSig)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SM3"))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, kGroupName))
    return 0;
  // Both names give the same 65-byte uncompressed point. A missing public half is an error only
  // when one of them is asked for.
  for (const char *name : {OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY}) {
    if ((p = OSSL_PARAM_locate(params, name)) == nullptr) continue;
    if (key == nullptr || !key->has_pub) return 0;
    uint8_t pub[65];
    pub[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(pub + 1, key->pub, 64);
    if (!OSSL_PARAM_set_octet_string(p, pub, sizeof pub)) return 0;
  }
  return 1;
}

// ---- generation ----

struct GenCtx {
  // Gen has no template argument, so the mode fixed by GenInit<M> reaches it through this field.
  Mode mode;
};

template <Mode M>
void *GenInit(void *, int selection, const OSSL_PARAM[]) {
  // Refuses a selection with neither key half, as this generator makes nothing but key pairs.
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return nullptr;
  return new (std::nothrow) GenCtx{M};
}

// Anything given to the generation ("group" among others) is accepted:
// the curve is always SM2.
int GenSetParams(void *, const OSSL_PARAM[]) { return 1; }

const OSSL_PARAM kGenSettable[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
const OSSL_PARAM *GenSettableParams(void *, void *) { return kGenSettable; }

void GenCleanup(void *g) { delete static_cast<GenCtx *>(g); }

// Tries the mode's engine and falls through to software on any nonzero result, not just a full
// queue. Returns the software result when software ran, else 0.
int Generate(Mode mode, Sm2Key *key) {
  if (mode != Mode::kSw && DeviceReady()) {
    if (mode == Mode::kCcp) {
      NoQueueWaits();
      if (qlx_ccp_sm2_gen_keypair(key->priv, 32, key->pub, 64) == 0) return 0;
    } else {
      // The front-end leaves the pair in its context record, so it is copied out on success and
      // the record, which may hold d, is wiped either way.
      QLX_SM2_AKCIPHER_CTX c;
      std::memset(&c, 0, sizeof c);
      const int rc = qlx_sm2_gen_keypair(&c);
      if (rc == 0) {
        std::memcpy(key->priv, c.d_key, 32);
        std::memcpy(key->pub, c.e_key, 64);
      }
      OPENSSL_cleanse(&c, sizeof c);
      if (rc == 0) return 0;
    }
  }
  return qlx_sw_sm2_gen_keypair(key->priv, 32, key->pub, 64);
}

void *Gen(void *g, OSSL_CALLBACK *, void *) {
  auto *gen = static_cast<GenCtx *>(g);
  Sm2Key *key = NewKey();
  if (key == nullptr) return nullptr;
  const int rc = Generate(gen->mode, key);
  // Free also wipes whatever a failed attempt wrote into the record. The flags are set only after
  // success.
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "SM2 key generation failed (%d)\n", rc);
    Free(key);
    return nullptr;
  }
  key->has_pub = key->has_priv = key->pub_on_curve = true;
  return key;
}

// The same name applies to each operation that asks, whatever its id.
const char *OperationName(int) { return "SM2"; }

// The cast drops the function's type, and OpenSSL casts back by id. The compiler therefore cannot
// catch a callback whose signature does not fit its id.
#define QLX_FN(id, f) {id, reinterpret_cast<void (*)(void)>(f)}

// One table per mode; GenInit<M> is the only entry that differs. The zero entry ends the table.
template <Mode M>
const OSSL_DISPATCH kSm2KeyFunctions[] = {
    QLX_FN(OSSL_FUNC_KEYMGMT_NEW, New),
    QLX_FN(OSSL_FUNC_KEYMGMT_FREE, Free),
    QLX_FN(OSSL_FUNC_KEYMGMT_DUP, Dup),
    QLX_FN(OSSL_FUNC_KEYMGMT_GEN_INIT, GenInit<M>),
    QLX_FN(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, GenSetParams),
    QLX_FN(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, GenSettableParams),
    QLX_FN(OSSL_FUNC_KEYMGMT_GEN, Gen),
    QLX_FN(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, GenCleanup),
    QLX_FN(OSSL_FUNC_KEYMGMT_HAS, Has),
    QLX_FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
    QLX_FN(OSSL_FUNC_KEYMGMT_VALIDATE, Validate),
    QLX_FN(OSSL_FUNC_KEYMGMT_IMPORT, Import),
    QLX_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Types),
    QLX_FN(OSSL_FUNC_KEYMGMT_EXPORT, Export),
    QLX_FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Types),
    QLX_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, GetParams),
    QLX_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, GettableParams),
    QLX_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, OperationName),
    {0, nullptr}};

#undef QLX_FN

}  // namespace

// Null for a value outside the three modes.
const OSSL_DISPATCH *Sm2KeymgmtFunctions(Mode m) {
  switch (m) {
    case Mode::kSw:
      return kSm2KeyFunctions<Mode::kSw>;
    case Mode::kCcp:
      return kSm2KeyFunctions<Mode::kCcp>;
    case Mode::kAuto:
      return kSm2KeyFunctions<Mode::kAuto>;
  }
  return nullptr;
}

}  // namespace qlx::prov
