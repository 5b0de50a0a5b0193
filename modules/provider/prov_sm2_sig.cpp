// prov_sm2_sig.cpp - the signature "SM2" in the three implementation modes
// (prov.h): sign and verify of 32-byte values, and DigestSign and
// DigestVerify with SM3, where the provider hashes Z (from "distid"; none
// set means the empty identity, as the default provider) and the message
// itself and hands e to the library. Signatures are DER ECDSA-Sig-Value
// (at most 72 bytes); the library signs r || s.
//
// "distid" may come with the init call or later through the context's
// parameters, until the first message byte is hashed; identities longer
// than 8,190 bytes are refused.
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
#include "qlx_sm3.h"

namespace qlx::prov {
namespace {

// Signs and verifies SM2 signatures for OpenSSL, either on a ready 32-byte value or on a message
// it hashes with SM3 itself. An init call stores the key and loads it into the context's Sm2Run,
// which does the curve work in the chosen mode. For messages, DigestInit starts the digest, the
// first update or the final call feeds Z ahead of the data, and the final call turns the digest
// into e. Both routes then meet in SignDigest or VerifyDigest, which convert between DER and r ||
// s. The flags md_up and z_pending record how far a digest has come and decide when an identity
// may still change.
constexpr size_t kDigestLen = 32;

// State of one signature operation. It owns id and the running digest but not the key, which must
// outlive it: destroying run may park a signing record with that key.
struct SigCtx {
  explicit SigCtx(Mode m) : mode(m), run(m) { std::memset(&md, 0, sizeof md); }
  ~SigCtx() {
    // Only a running digest is cleaned up, so each path that ends or fails to start one must leave
    // md_up false.
    if (md_up) (void)qlx_sw_sm3_digest_cleanup(&md);
    OPENSSL_free(id);
  }
  Mode mode;
  const Sm2Key *key = nullptr;  // the operation's key (held by OpenSSL)
  Sm2Run run;
  uint8_t *id = nullptr;  // "distid" (id_len bytes)
  size_t id_len = 0;
  bool in_init = false;   // parameters of an init call are being applied
  bool z_pending = false; // DigestSign/Verify: Z not yet hashed
  bool md_up = false;     // md holds a running SM3
  QLX_SM3_DIGEST_CTX md;
};

template <Mode M>
void *NewCtx(void *, const char *) {
  return new (std::nothrow) SigCtx(M);
}

void FreeCtx(void *vctx) { delete static_cast<SigCtx *>(vctx); }

// Copies an operation in any state, even before a key is set. The copy's Sm2Run does not share
// engine parts with the source; it makes its own at its first request.
void *DupCtx(void *vsrc) {
  auto *s = static_cast<SigCtx *>(vsrc);
  auto *d = new (std::nothrow) SigCtx(s->mode);
  if (d == nullptr) return nullptr;
  d->key = s->key;
  d->z_pending = s->z_pending;
  // The context does not record whether it signs or verifies, so the copy gets d whenever the key
  // has one and can continue either way.
  bool ok = d->key == nullptr || d->run.SetKey(d->key, d->key->has_priv);
  if (ok && s->id_len > 0) {
    d->id = static_cast<uint8_t *>(OPENSSL_memdup(s->id, s->id_len));
    ok = d->id != nullptr;
    d->id_len = s->id_len;
  }
  if (ok && s->md_up) {
    d->md = s->md;
    // The structure copy brought over the source's engine pointers. They are cleared before the
    // duplicate call so that the two contexts do not end up releasing the same parts.
    d->md.sw_ctx = nullptr;
    d->md.ccp_ctx = nullptr;
    ok = qlx_sw_sm3_digest_dupctx(&d->md, &s->md) == 0;
    // Set only on success, so the delete below does not clean up a digest that was not duplicated.
    d->md_up = ok;
  }
  if (!ok) {
    delete d;
    return nullptr;
  }
  return d;
}

// Replaces the identity; a zero length clears it.
bool SetId(SigCtx *c, const OSSL_PARAM *p) {
  // With this fault on, an identity given outside an init call is reported as accepted but
  // dropped. It is the one use of in_init.
  if (Fault("distid-init-only") && !c->in_init) return true;
  const void *data = nullptr;
  size_t len = 0;
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &len) != 1 || len > mod::kSm2MaxIdLen) {
    QLX_LOG(QLX_LOG_ERR, "SM2 identity refused (at most %zu bytes)\n", mod::kSm2MaxIdLen);
    return false;
  }
  // This pair of flags means Z is already in the running digest, so a new identity could no longer
  // affect the signature. With no digest running, the identity is stored for a later one.
  if (!c->z_pending && c->md_up) {
    QLX_LOG(QLX_LOG_ERR, "SM2 identity set after the message began\n");
    return false;
  }
  uint8_t *copy = len > 0 ? static_cast<uint8_t *>(OPENSSL_memdup(data, len)) : nullptr;
  if (len > 0 && copy == nullptr) return false;
  // The old identity is released only once the copy exists, so a failed allocation leaves it in
  // place.
  OPENSSL_free(c->id);
  c->id = copy;
  c->id_len = len;
  return true;
}

// A null or empty name selects SM3 by default. The dotted form is SM3's object identifier.
bool IsSm3(const char *name) {
  return name == nullptr || name[0] == '\0' || OPENSSL_strcasecmp(name, "SM3") == 0 ||
         std::strcmp(name, "1.2.156.10197.1.401") == 0;
}

// Null parameters count as success, which lets the init calls pass on whatever they were given.
int SetCtxParams(void *vctx, const OSSL_PARAM params[]) {
  auto *c = static_cast<SigCtx *>(vctx);
  if (c == nullptr) return 0;
  if (params == nullptr) return 1;
  const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID);
  if (p != nullptr && !SetId(c, p)) return 0;
  p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
  const char *name = nullptr;
  if (p != nullptr && (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || !IsSm3(name))) {
    QLX_LOG(QLX_LOG_ERR, "SM2 signatures use SM3 only\n");
    return 0;
  }
  return 1;
}

const OSSL_PARAM kSettable[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
                                OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0), OSSL_PARAM_END};
const OSSL_PARAM *SettableCtxParams(void *, void *) { return kSettable; }

const OSSL_PARAM kGettable[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                OSSL_PARAM_size_t(OSSL_SIGNATURE_PARAM_DIGEST_SIZE, nullptr), OSSL_PARAM_END};
const OSSL_PARAM *GettableCtxParams(void *, void *) { return kGettable; }

// The answers are constants, so the context is not looked at.
int GetCtxParams(void *, OSSL_PARAM params[]) {
  OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
  if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, "SM3")) return 0;
  p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST_SIZE);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kDigestLen)) return 0;
  return 1;
}

int KeyInit(SigCtx *c, void *provkey, bool with_priv, const OSSL_PARAM params[]) {
  // A null key means reuse of the one from an earlier init. If there was none, SetKey refuses the
  // null pointer; it also refuses a key that lacks the needed half or whose point is off the
  // curve.
  if (provkey != nullptr) c->key = static_cast<const Sm2Key *>(provkey);
  if (!c->run.SetKey(c->key, with_priv)) {
    QLX_LOG(QLX_LOG_ERR, "no SM2 %s key\n", with_priv ? "private" : "public");
    return 0;
  }
  c->in_init = true;
  const int ok = SetCtxParams(c, params);
  c->in_init = false;
  return ok;
}

// ---- sign and verify of 32-byte values ----

int SignInit(void *vctx, void *provkey, const OSSL_PARAM params[]) {
  return KeyInit(static_cast<SigCtx *>(vctx), provkey, true, params);
}

int VerifyInit(void *vctx, void *provkey, const OSSL_PARAM params[]) {
  return KeyInit(static_cast<SigCtx *>(vctx), provkey, false, params);
}

int SignDigest(SigCtx *c, unsigned char *sig, size_t *siglen, size_t sigsize, const uint8_t e[32]) {
  uint8_t rs[64];
  // The signature is made before the buffer size is known to suffice, so a call with too small a
  // buffer still costs a full signing.
  const int rc = c->run.Sign(e, rs);
  if (rc != 0) {
    QLX_LOG(QLX_LOG_ERR, "SM2 sign failed (%d)\n", rc);
    return 0;
  }
  // With this fault on, the caller gets the 64 bytes of r || s in place of DER.
  if (Fault("raw-signature") && sigsize >= sizeof rs) {
    std::memcpy(sig, rs, sizeof rs);
    *siglen = sizeof rs;
    return 1;
  }
  // n goes in as the room available and comes back as the length written; *siglen changes only on
  // success.
  size_t n = sigsize;
  if (!mod::RsToDer(rs, sig, &n)) {
    QLX_LOG(QLX_LOG_ERR, "signature buffer of %zu bytes too small\n", sigsize);
    return 0;
  }
  *siglen = n;
  return 1;
}

// 1 valid, 0 invalid (also a malformed signature), -1 an error.
int VerifyDigest(SigCtx *c, const unsigned char *sig, size_t siglen, const uint8_t e[32]) {
  uint8_t rs[64];
  // A signature that does not parse is simply invalid, and the library is not called.
  if (!mod::DerToRs(sig, siglen, rs)) return 0;
  const int rc = c->run.Verify(e, rs);
  if (rc == 0) return 1;
  // These two results mean the signature does not match. Other nonzero results, such as the -22
  // from Sm2Run when an engine cannot be set up, are errors.
  if (rc == -1 || rc == -74) return 0;
  QLX_LOG(QLX_LOG_ERR, "SM2 verify failed (%d)\n", rc);
  return -1;
}

int Sign(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs, size_t tbslen) {
  auto *c = static_cast<SigCtx *>(vctx);
  // A size query: it returns the upper bound without signing. The real signature is often shorter,
  // as DER drops leading zero bytes of r and s.
  if (sig == nullptr) {
    *siglen = mod::kMaxDerSig;
    return 1;
  }
  if (tbs == nullptr || tbslen != kDigestLen) {
    QLX_LOG(QLX_LOG_ERR, "SM2 signs 32-byte values, not %zu bytes\n", tbslen);
    return 0;
  }
  return SignDigest(c, sig, siglen, sigsize, tbs);
}

int Verify(void *vctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs, size_t tbslen) {
  auto *c = static_cast<SigCtx *>(vctx);
  if (tbs == nullptr || tbslen != kDigestLen) {
    QLX_LOG(QLX_LOG_ERR, "SM2 verifies 32-byte values, not %zu bytes\n", tbslen);
    return 0;
  }
  return VerifyDigest(c, sig, siglen, tbs);
}

// ---- DigestSign and DigestVerify ----

int DigestInit(SigCtx *c, const char *mdname, void *provkey, bool with_priv, const OSSL_PARAM params[]) {
  if (!IsSm3(mdname)) {
    QLX_LOG(QLX_LOG_ERR, "SM2 signatures use SM3 only\n");
    return 0;
  }
  // A context may be initialized again at any point, so an unfinished digest is released first.
  // Clearing both flags then lets KeyInit apply a new identity, which SetId would refuse once Z
  // was hashed. An identity from an earlier init stays in force unless the parameters replace it.
  if (c->md_up) (void)qlx_sw_sm3_digest_cleanup(&c->md);
  c->md_up = c->z_pending = false;
  if (!KeyInit(c, provkey, with_priv, params)) return 0;
  std::memset(&c->md, 0, sizeof c->md);
  if (qlx_sw_sm3_digest_init(&c->md) != 0) return 0;
  // Set last: if anything above fails, md_up stays false and later updates and finals are refused.
  c->md_up = c->z_pending = true;
  return 1;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) into the message
// digest, once, before the first message byte.
bool FeedZ(SigCtx *c) {
  if (!c->md_up) return false;
  if (!c->z_pending) return true;
  const bool ignore_id = Fault("distid-ignored");
  // With the fault on, Z is computed as for an empty identity, whatever was set.
  const size_t id_len = ignore_id ? 0 : c->id_len;
  uint8_t entl[2], z[kDigestLen];
  // ENTL is the identity's length in bits, in two big-endian bytes: 16 bytes of identity give 128,
  // or 00 80.
  mod::Sm2Entl(id_len, entl);
  QLX_SM3_DIGEST_CTX zc;
  std::memset(&zc, 0, sizeof zc);
  bool ok = qlx_sw_sm3_digest_init(&zc) == 0;
  // Remembers that the Z digest was started, so it is cleaned up even if a later step fails and
  // clears ok.
  const bool up = ok;
  ok = ok && qlx_sw_sm3_digest_update(&zc, entl, 2) == 0 &&
       (id_len == 0 || qlx_sw_sm3_digest_update(&zc, c->id, id_len) == 0) &&
       qlx_sw_sm3_digest_update(&zc, mod::kSm2ZCurve, sizeof mod::kSm2ZCurve) == 0 &&
       qlx_sw_sm3_digest_update(&zc, c->key->pub, 64) == 0 && qlx_sw_sm3_digest_final(&zc, z) == 0;
  if (up) (void)qlx_sw_sm3_digest_cleanup(&zc);
  ok = ok && qlx_sw_sm3_digest_update(&c->md, z, sizeof z) == 0;
  // A failure leaves Z pending, so no message data can enter the digest without it.
  c->z_pending = !ok;
  return ok;
}

int DigestUpdate(void *vctx, const unsigned char *data, size_t len) {
  auto *c = static_cast<SigCtx *>(vctx);
  // Z goes in before the length is looked at, so even an empty update fixes the identity.
  if (!FeedZ(c)) return 0;
  if (len == 0) return 1;
  return data != nullptr && qlx_sw_sm3_digest_update(&c->md, data, len) == 0 ? 1 : 0;
}

// e = SM3(Z || M); the message digest is used up.
bool DigestE(SigCtx *c, uint8_t e[32]) {
  // Covers the empty message: with no update before the final call, Z is hashed here.
  if (!FeedZ(c)) return false;
  const bool ok = qlx_sw_sm3_digest_final(&c->md, e) == 0;
  (void)qlx_sw_sm3_digest_cleanup(&c->md);
  // A second final call or a further update now fails in FeedZ until the next init.
  c->md_up = false;
  return ok;
}

int DigestSignInit(void *vctx, const char *mdname, void *provkey, const OSSL_PARAM params[]) {
  return DigestInit(static_cast<SigCtx *>(vctx), mdname, provkey, true, params);
}

int DigestVerifyInit(void *vctx, const char *mdname, void *provkey, const OSSL_PARAM params[]) {
  return DigestInit(static_cast<SigCtx *>(vctx), mdname, provkey, false, params);
}

int DigestSignFinal(void *vctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
  auto *c = static_cast<SigCtx *>(vctx);
  // The size query returns before DigestE, so the digest is still intact for the real call that
  // follows.
  if (sig == nullptr) {
    *siglen = mod::kMaxDerSig;
    return 1;
  }
  uint8_t e[kDigestLen];
  if (!DigestE(c, e)) return 0;
  return SignDigest(c, sig, siglen, sigsize, e);
}

int DigestVerifyFinal(void *vctx, const unsigned char *sig, size_t siglen) {
  auto *c = static_cast<SigCtx *>(vctx);
  uint8_t e[kDigestLen];
  // A digest that cannot be finished is an error, not an invalid signature, hence -1. The digest
  // is used up even when the signature proves invalid.
  if (!DigestE(c, e)) return -1;
  const int r = VerifyDigest(c, sig, siglen, e);
  // With this fault on, an invalid signature is reported as -1; a valid one still gives 1.
  return r == 0 && Fault("minus-one") ? -1 : r;
}

#define QLX_FN(id, f) {id, reinterpret_cast<void (*)(void)>(f)}

// NewCtx<M> is the only entry that depends on the mode, which the context then carries. Signing
// and verifying share DigestUpdate, since both hash the message alike.
template <Mode M>
const OSSL_DISPATCH kSm2SigFunctions[] = {
    QLX_FN(OSSL_FUNC_SIGNATURE_NEWCTX, NewCtx<M>),
    QLX_FN(OSSL_FUNC_SIGNATURE_FREECTX, FreeCtx),
    QLX_FN(OSSL_FUNC_SIGNATURE_DUPCTX, DupCtx),
    QLX_FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, SignInit),
    QLX_FN(OSSL_FUNC_SIGNATURE_SIGN, Sign),
    QLX_FN(OSSL_FUNC_SIGNATURE_VERIFY_INIT, VerifyInit),
    QLX_FN(OSSL_FUNC_SIGNATURE_VERIFY, Verify),
    QLX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, DigestSignInit),
    QLX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, DigestUpdate),
    QLX_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, DigestSignFinal),
    QLX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, DigestVerifyInit),
    QLX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, DigestUpdate),
    QLX_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, DigestVerifyFinal),
    QLX_FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, GetCtxParams),
    QLX_FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, GettableCtxParams),
    QLX_FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, SetCtxParams),
    QLX_FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, SettableCtxParams),
    {0, nullptr}};

#undef QLX_FN

}  // namespace

// Null for a value outside the three modes.
const OSSL_DISPATCH *Sm2SignatureFunctions(Mode m) {
  switch (m) {
    case Mode::kSw:
      return kSm2SigFunctions<Mode::kSw>;
    case Mode::kCcp:
      return kSm2SigFunctions<Mode::kCcp>;
    case Mode::kAuto:
      return kSm2SigFunctions<Mode::kAuto>;
  }
  return nullptr;
}

}  // namespace qlx::prov
