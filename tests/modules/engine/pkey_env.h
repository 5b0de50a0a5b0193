// pkey_env.h - SM2 and P-256 keys and EVP_PKEY calls shared by the
// engine's public-key tests. Contexts made with engine NULL are OpenSSL's
// own (the tests never register the engine's public-key methods).
#ifndef QLX_TESTS_MODULES_ENGINE_PKEY_ENV_H
#define QLX_TESTS_MODULES_ENGINE_PKEY_ENV_H

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "tests/modules/engine/engine_env.h"

namespace qlx::test {

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key on curve |nid| from the private key |seed| picks (d = random mod
// n, never 0), with its public point.
inline Pkey MakeKey(int nid, uint32_t seed) {
  EC_KEY *ec = EC_KEY_new_by_curve_name(nid);
  const EC_GROUP *g = EC_KEY_get0_group(ec);
  const Bytes raw = Pattern(32, seed);
  BIGNUM *d = BN_bin2bn(raw.data(), 32, nullptr);
  BN_CTX *bn = BN_CTX_new();
  BN_nnmod(d, d, EC_GROUP_get0_order(g), bn);
  BN_CTX_free(bn);
  if (BN_is_zero(d)) BN_one(d);
  EC_POINT *pub = EC_POINT_new(g);
  EC_POINT_mul(g, pub, d, nullptr, nullptr, nullptr);
  EC_KEY_set_private_key(ec, d);
  EC_KEY_set_public_key(ec, pub);
  EVP_PKEY *p = EVP_PKEY_new();
  EVP_PKEY_set1_EC_KEY(p, ec);
  EC_KEY_free(ec);
  EC_POINT_free(pub);
  BN_free(d);
  return Pkey(p);
}

// EVP_PKEY_sign of a digest with engine |e| (NULL: OpenSSL). Empty on a
// failure.
inline Bytes PkeySign(EVP_PKEY *key, ENGINE *e, const Bytes &dgst) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, e);
  size_t len = 0;
  bool ok = c != nullptr && EVP_PKEY_sign_init(c) > 0 && EVP_PKEY_sign(c, nullptr, &len, dgst.data(), dgst.size()) > 0;
  Bytes sig(len);
  ok = ok && EVP_PKEY_sign(c, sig.data(), &len, dgst.data(), dgst.size()) > 0;
  EVP_PKEY_CTX_free(c);
  if (!ok) return {};
  sig.resize(len);
  return sig;
}

// EVP_PKEY_verify's answer (1 valid, 0 invalid, negative error).
inline int PkeyVerify(EVP_PKEY *key, ENGINE *e, const Bytes &sig, const Bytes &dgst) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, e);
  int rc = c != nullptr && EVP_PKEY_verify_init(c) > 0 ? EVP_PKEY_verify(c, sig.data(), sig.size(), dgst.data(), dgst.size()) : -9;
  EVP_PKEY_CTX_free(c);
  return rc;
}

// EVP_PKEY_encrypt (enc) or EVP_PKEY_decrypt with a size query first.
inline Bytes PkeyCrypt(EVP_PKEY *key, ENGINE *e, bool enc, const Bytes &in) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, e);
  size_t len = 0;
  auto op = enc ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  bool ok = c != nullptr && (enc ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c)) > 0 &&
            op(c, nullptr, &len, in.data(), in.size()) > 0;
  Bytes out(len);
  ok = ok && op(c, out.data(), &len, in.data(), in.size()) > 0;
  EVP_PKEY_CTX_free(c);
  if (!ok) return {};
  out.resize(len);
  return out;
}

// DigestSign (sig empty) or DigestVerify of |msg| with SM3 and identity
// |id| (nullptr: none set). Sign: the signature, empty on a failure.
// Verify: {1} valid, {0} otherwise.
inline Bytes Sm2DigestSignVerify(EVP_PKEY *key, ENGINE *e, const Bytes *id, const Bytes &msg, const Bytes &sig) {
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(key, e);
  EVP_MD_CTX *mc = EVP_MD_CTX_new();
  bool ok = pc != nullptr && mc != nullptr;
  ok = ok && (id == nullptr || EVP_PKEY_CTX_set1_id(pc, id->data(), id->size()) > 0);
  if (ok) EVP_MD_CTX_set_pkey_ctx(mc, pc);
  Bytes out;
  if (sig.empty()) {
    size_t len = 0;
    ok = ok && EVP_DigestSignInit(mc, nullptr, EVP_sm3(), e, key) == 1 &&
         EVP_DigestSign(mc, nullptr, &len, msg.data(), msg.size()) == 1;
    out.resize(len);
    ok = ok && EVP_DigestSign(mc, out.data(), &len, msg.data(), msg.size()) == 1;
    out.resize(ok ? len : 0);
  } else {
    ok = ok && EVP_DigestVerifyInit(mc, nullptr, EVP_sm3(), e, key) == 1 &&
         EVP_DigestVerify(mc, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    out = {static_cast<uint8_t>(ok ? 1 : 0)};
  }
  EVP_MD_CTX_free(mc);
  EVP_PKEY_CTX_free(pc);
  return out;
}

}  // namespace qlx::test

#endif
