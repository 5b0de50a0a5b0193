// prov_pkey_checks.h - SM2 and Aigis of the qlx provider through OpenSSL
// alone, against OpenSSL's default provider: key pairs crossing both ways,
// raw and digest signatures both ways, encryption both ways, key checks,
// tampered ciphertexts and long identities. Shared by the software tests
// and the simulated-machine tests; each check returns "" when all went as
// expected, else a description of the first difference.
#ifndef QLX_TESTS_MODULES_PROV_PKEY_CHECKS_H
#define QLX_TESTS_MODULES_PROV_PKEY_CHECKS_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "tests/modules/prov_support.h"

namespace qlx::test {

// Side: one provider in one library context, with its property query.
struct Side {
  OSSL_LIB_CTX *lib;
  std::string query;
  bool qlx;
  const char *name() const { return qlx ? "qlx" : "default"; }
};

inline Side QlxSide(OSSL_LIB_CTX *lib, const char *mode) { return Side{lib, Query(mode), true}; }
inline Side DefaultSide(OSSL_LIB_CTX *lib) { return Side{lib, "provider=default", false}; }

struct Key {
  EVP_PKEY *k = nullptr;
  Key() = default;
  explicit Key(EVP_PKEY *p) : k(p) {}
  Key(Key &&o) noexcept : k(o.k) { o.k = nullptr; }
  Key &operator=(Key &&o) noexcept {
    std::swap(k, o.k);
    return *this;
  }
  ~Key() { EVP_PKEY_free(k); }
};

struct PkeyCtx {
  EVP_PKEY_CTX *c;
  explicit PkeyCtx(EVP_PKEY_CTX *p) : c(p) {}
  ~PkeyCtx() { EVP_PKEY_CTX_free(c); }
};

inline Key GenKey(const Side &s, const char *type = "SM2") {
  PkeyCtx g(EVP_PKEY_CTX_new_from_name(s.lib, type, s.query.c_str()));
  EVP_PKEY *k = nullptr;
  if (g.c == nullptr || EVP_PKEY_keygen_init(g.c) <= 0 || EVP_PKEY_generate(g.c, &k) <= 0) return Key();
  return Key(k);
}

// Key from a parameter list, imported by |s|'s key management.
inline Key FromData(const Side &s, OSSL_PARAM *params, const char *type = "SM2") {
  PkeyCtx c(EVP_PKEY_CTX_new_from_name(s.lib, type, s.query.c_str()));
  EVP_PKEY *k = nullptr;
  if (c.c == nullptr || EVP_PKEY_fromdata_init(c.c) <= 0 || EVP_PKEY_fromdata(c.c, &k, EVP_PKEY_KEYPAIR, params) <= 0)
    return Key();
  return Key(k);
}

// The key pair as the exporting provider lists it, read by |to|.
inline Key Transfer(const Key &from, const Side &to) {
  OSSL_PARAM *p = nullptr;
  if (from.k == nullptr || EVP_PKEY_todata(from.k, EVP_PKEY_KEYPAIR, &p) != 1) return Key();
  Key k = FromData(to, p);
  OSSL_PARAM_free(p);
  return k;
}

// SM2 key parameters from raw parts: "group" "SM2", "pub" 04 || x || y,
// "priv" d.
inline Key Sm2FromParts(const Side &s, const std::vector<uint8_t> &pub65, const std::vector<uint8_t> &d) {
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  BIGNUM *bn = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub65.data(), pub65.size());
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, bn);
  OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
  Key k = FromData(s, p);
  OSSL_PARAM_free(p);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  return k;
}

// A part of the key pair as the provider exports it ("pub" or "priv",
// the latter as 32 bytes); empty when it is not there.
inline std::vector<uint8_t> KeyPart(const Key &k, const char *name) {
  OSSL_PARAM *p = nullptr;
  std::vector<uint8_t> v;
  if (k.k == nullptr || EVP_PKEY_todata(k.k, EVP_PKEY_KEYPAIR, &p) != 1) return v;
  const OSSL_PARAM *e = OSSL_PARAM_locate_const(p, name);
  const void *data = nullptr;
  size_t n = 0;
  BIGNUM *bn = nullptr;
  if (e != nullptr && e->data_type == OSSL_PARAM_OCTET_STRING && OSSL_PARAM_get_octet_string_ptr(e, &data, &n) == 1) {
    v.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + n);
  } else if (e != nullptr && OSSL_PARAM_get_BN(e, &bn) == 1) {
    v.resize(32);
    if (BN_bn2binpad(bn, v.data(), 32) != 32) v.clear();
  }
  BN_free(bn);
  OSSL_PARAM_free(p);
  return v;
}
inline std::vector<uint8_t> PubOf(const Key &k) { return KeyPart(k, OSSL_PKEY_PARAM_PUB_KEY); }
inline std::vector<uint8_t> PrivOf(const Key &k) { return KeyPart(k, OSSL_PKEY_PARAM_PRIV_KEY); }

// ---- single operations ----

inline std::vector<uint8_t> RawSign(const Side &s, const Key &k, const std::vector<uint8_t> &tbs, size_t bufsize = 72) {
  PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(s.lib, k.k, s.query.c_str()));
  std::vector<uint8_t> sig(bufsize);
  size_t n = sig.size();
  if (c.c == nullptr || EVP_PKEY_sign_init(c.c) <= 0 || EVP_PKEY_sign(c.c, sig.data(), &n, tbs.data(), tbs.size()) <= 0)
    return {};
  sig.resize(n);
  return sig;
}

inline int RawVerify(const Side &s, const Key &k, const std::vector<uint8_t> &sig, const std::vector<uint8_t> &tbs) {
  PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(s.lib, k.k, s.query.c_str()));
  if (c.c == nullptr || EVP_PKEY_verify_init(c.c) <= 0) return -100;
  return EVP_PKEY_verify(c.c, sig.data(), sig.size(), tbs.data(), tbs.size());
}

// How a digest signature is run: the identity with the init call or
// afterwards, the message in one call or random pieces.
struct DigestWay {
  bool id_at_init = false;
  bool pieces = false;
};

inline OSSL_PARAM *IdParams(const std::vector<uint8_t> &id) {
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_DIST_ID, id.data(), id.size());
  OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
  OSSL_PARAM_BLD_free(b);
  return p;
}

// Digest-sign (|sig| non-null) or -verify: the result of the final call
// (sign: 1 success), -100 when a set-up call failed.
inline int DigestRun(const Side &s, const Key &k, const std::vector<uint8_t> &id, const std::vector<uint8_t> &msg,
                     DigestWay way, std::vector<uint8_t> *sig, const std::vector<uint8_t> *verify_sig) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  OSSL_PARAM *p = IdParams(id);
  EVP_PKEY_CTX *pc = nullptr;
  const bool at_init = way.id_at_init && s.qlx;  // the default provider of 3.0 takes it afterwards only
  int r = -100;
  const bool inited =
      sig != nullptr ? EVP_DigestSignInit_ex(md, &pc, "SM3", s.lib, s.query.c_str(), k.k, at_init ? p : nullptr) == 1
                     : EVP_DigestVerifyInit_ex(md, &pc, "SM3", s.lib, s.query.c_str(), k.k, at_init ? p : nullptr) == 1;
  if (inited && (at_init || EVP_PKEY_CTX_set_params(pc, p) == 1)) {
    bool ok = true;
    if (way.pieces) {
      size_t at = 0;
      for (size_t n : Pieces(msg.size(), -1)) {
        ok = ok && (sig != nullptr ? EVP_DigestSignUpdate(md, msg.data() + at, n)
                                   : EVP_DigestVerifyUpdate(md, msg.data() + at, n)) == 1;
        at += n;
      }
    }
    if (ok && sig != nullptr) {
      sig->assign(128, 0);
      size_t n = sig->size();
      r = way.pieces ? EVP_DigestSignFinal(md, sig->data(), &n)
                     : EVP_DigestSign(md, sig->data(), &n, msg.data(), msg.size());
      sig->resize(r == 1 ? n : 0);
    } else if (ok) {
      r = way.pieces ? EVP_DigestVerifyFinal(md, verify_sig->data(), verify_sig->size())
                     : EVP_DigestVerify(md, verify_sig->data(), verify_sig->size(), msg.data(), msg.size());
    }
  }
  OSSL_PARAM_free(p);
  EVP_MD_CTX_free(md);
  return r;
}

inline std::vector<uint8_t> Encrypt(const Side &s, const Key &k, const std::vector<uint8_t> &msg) {
  PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(s.lib, k.k, s.query.c_str()));
  size_t n = 0;
  if (c.c == nullptr || EVP_PKEY_encrypt_init(c.c) <= 0 ||
      EVP_PKEY_encrypt(c.c, nullptr, &n, msg.data(), msg.size()) <= 0)
    return {};
  std::vector<uint8_t> ct(n);
  if (EVP_PKEY_encrypt(c.c, ct.data(), &n, msg.data(), msg.size()) <= 0) return {};
  ct.resize(n);
  return ct;
}

struct Decrypted {
  int rc = -100;
  std::vector<uint8_t> out;
};

// Decryption into a buffer of the size the size query gave (|fill| bytes
// beforehand); out keeps the whole buffer when the call failed.
inline Decrypted Decrypt(const Side &s, const Key &k, const std::vector<uint8_t> &ct, uint8_t fill = 0xA5) {
  Decrypted d;
  PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(s.lib, k.k, s.query.c_str()));
  size_t n = 0;
  if (c.c == nullptr || EVP_PKEY_decrypt_init(c.c) <= 0) return d;
  if ((d.rc = EVP_PKEY_decrypt(c.c, nullptr, &n, ct.data(), ct.size())) <= 0) {
    n = ct.size();  // a refused size query: decrypt into a buffer as big as the input
  }
  d.out.assign(n, fill);
  size_t got = n;
  d.rc = EVP_PKEY_decrypt(c.c, d.out.data(), &got, ct.data(), ct.size());
  if (d.rc == 1) d.out.resize(got);
  return d;
}

// ---- the interoperation table ----

inline const size_t kSm2EncLengths[] = {1, 3, 8, 17, 32, 63, 259, 1024, 4100, 16385, 20480};

// Key pairs, raw signatures, digest signatures and encryption between |a|
// and |b|, in the direction a -> b (a makes the key, signs, encrypts).
inline std::string Sm2OneWay(const Side &a, const Side &b, int digest_rounds) {
  const std::string dir = std::string(a.name()) + "->" + b.name();
  Key ka = GenKey(a);
  if (ka.k == nullptr) return dir + ": key generation";
  {
    PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(a.lib, ka.k, a.query.c_str()));
    if (c.c == nullptr || EVP_PKEY_check(c.c) != 1) return dir + ": check of a generated key";
  }
  Key kb = Transfer(ka, b);
  if (kb.k == nullptr) return dir + ": key import";
  if (PubOf(ka) != PubOf(kb) || PubOf(ka).size() != 65 || PrivOf(ka) != PrivOf(kb) || PrivOf(ka).empty())
    return dir + ": the key pair changed in transfer";
  if (EVP_PKEY_get_bits(ka.k) != 256 || EVP_PKEY_get_security_bits(ka.k) != 128 || EVP_PKEY_get_size(ka.k) != 72)
    return dir + ": key sizes";
  // Raw signatures of 32-byte values; a different value is rejected.
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint8_t> v = RandomBytes(32);
    std::vector<uint8_t> w = v;
    w[RandomBelow(32)] ^= static_cast<uint8_t>(1 + RandomBelow(255));
    const std::vector<uint8_t> sig = RawSign(a, ka, v);
    if (sig.empty() || sig.size() > 72) return dir + ": raw sign";
    if (RawVerify(b, kb, sig, v) != 1) return dir + ": raw signature not verified";
    if (RawVerify(b, kb, sig, w) != 0) return dir + ": raw signature of another value accepted";
  }
  // Digest signatures with random identities given either way.
  for (int i = 0; i < digest_rounds; ++i) {
    const size_t id_len = i == 0 ? 0 : i == 1 ? 1024 : RandomBelow(1025);
    const std::vector<uint8_t> id = RandomBytes(id_len), msg = RandomBytes(1 + RandomBelow(4096));
    const DigestWay sw{(i & 1) != 0, (i & 2) != 0}, vw{(i & 4) != 0, (i & 2) == 0};
    std::vector<uint8_t> sig;
    if (DigestRun(a, ka, id, msg, sw, &sig, nullptr) != 1 || sig.size() > 72)
      return dir + ": digest sign, identity of " + std::to_string(id_len);
    if (DigestRun(b, kb, id, msg, vw, nullptr, &sig) != 1)
      return dir + ": digest signature not verified, identity of " + std::to_string(id_len);
    std::vector<uint8_t> changed = msg;
    changed[RandomBelow(changed.size())] += 1;
    if (DigestRun(b, kb, id, changed, vw, nullptr, &sig) != 0)
      return dir + ": digest signature of a changed message not refused with 0";
  }
  // Encryption: the reader decrypts what the other wrote.
  for (size_t len : kSm2EncLengths) {
    const std::vector<uint8_t> m = RandomBytes(len);
    const std::vector<uint8_t> ct = Encrypt(a, ka, m);
    if (ct.empty()) return dir + ": encryption of " + std::to_string(len);
    const Decrypted d = Decrypt(b, kb, ct);
    if (d.rc != 1 || d.out != m) return dir + ": decryption of " + std::to_string(len);
  }
  return "";
}

// Sm2Interop: both directions between the qlx provider in |mode| (in
// library context |q|) and a fresh default provider.
inline std::string Sm2Interop(OSSL_LIB_CTX *q, const char *mode, int digest_rounds = 12) {
  LoadedLib def("default");
  if (!def.ok()) return "default provider";
  const Side x = QlxSide(q, mode), d = DefaultSide(def.lib());
  std::string r = Sm2OneWay(x, d, digest_rounds);
  if (r.empty()) r = Sm2OneWay(d, x, digest_rounds);
  return r.empty() ? "" : std::string(mode) + ": " + r;
}

// ---- key checks and tampering ----

// n - 1 of the SM2 curve; G and -G = (n - 1) G.
inline std::vector<uint8_t> Sm2NMinus1() {
  return {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x22};
}

inline std::vector<uint8_t> Sm2PointOf(const std::vector<uint8_t> &d) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *pt = EC_POINT_new(g);
  BIGNUM *bn = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  std::vector<uint8_t> out(65);
  if (EC_POINT_mul(g, pt, bn, nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) != 65)
    out.clear();
  BN_free(bn);
  EC_POINT_free(pt);
  EC_GROUP_free(g);
  return out;
}

inline int CheckKey(const Side &s, const Key &k) {
  if (k.k == nullptr) return -100;
  PkeyCtx c(EVP_PKEY_CTX_new_from_pkey(s.lib, k.k, s.query.c_str()));
  return c.c == nullptr ? -100 : EVP_PKEY_check(c.c);
}

// EVP_PKEY_check of imported pairs: a good pair passes; d = 0, d = n - 1,
// a point off the curve and a mismatched pair are refused.
inline std::string Sm2KeyCheckTable(OSSL_LIB_CTX *q, const char *mode) {
  const Side x = QlxSide(q, mode);
  Key good = GenKey(x), other = GenKey(x);
  const std::vector<uint8_t> d = PrivOf(good), pub = PubOf(good);
  std::vector<uint8_t> off = pub;
  off[64] ^= 1;
  const struct {
    const char *what;
    std::vector<uint8_t> pub, d;
    int want;
  } cases[] = {{"a good pair", pub, d, 1},
               {"d = 0", Sm2PointOf({1}), std::vector<uint8_t>(32, 0), 0},
               {"d = n - 1", Sm2PointOf(Sm2NMinus1()), Sm2NMinus1(), 0},
               {"a point off the curve", off, d, 0},
               {"a mismatched pair", PubOf(other), d, 0}};
  for (const auto &c : cases) {
    Key k = Sm2FromParts(x, c.pub, c.d);
    if (k.k == nullptr) return std::string(mode) + ": import of " + c.what;
    const int got = CheckKey(x, k);
    if ((c.want == 1) != (got == 1)) return std::string(mode) + ": check of " + c.what + " gave " + std::to_string(got);
  }
  // No operation takes a public point off the curve.
  Key k = Sm2FromParts(x, off, d);
  const std::vector<uint8_t> v = RandomBytes(32);
  if (!Encrypt(x, k, v).empty() || !RawSign(x, k, v).empty() || RawVerify(x, k, RawSign(x, good, v), v) > 0)
    return std::string(mode) + ": an operation took a point off the curve";
  return "";
}

// Offsets of the contents of the four elements of a DER ciphertext.
struct CtParts {
  size_t x = 0, y = 0, c3 = 0, c2 = 0;
  bool ok = false;
};

inline CtParts ParseCt(const std::vector<uint8_t> &ct) {
  CtParts p;
  size_t at = 0;
  auto header = [&](uint8_t tag, size_t *len) {
    if (at + 2 > ct.size() || ct[at] != tag) return false;
    size_t n = ct[at + 1];
    at += 2;
    if (n & 0x80) {
      const size_t bytes = n & 0x7f;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | ct[at++];
    }
    *len = n;
    return true;
  };
  size_t n = 0;
  if (!header(0x30, &n)) return p;
  size_t *where[] = {&p.x, &p.y, &p.c3, &p.c2};
  const uint8_t tags[] = {0x02, 0x02, 0x04, 0x04};
  for (int i = 0; i < 4; ++i) {
    if (!header(tags[i], &n)) return p;
    *where[i] = at + n - 1;  // the last content byte
    at += n;
  }
  p.ok = at == ct.size();
  return p;
}

// Decryption of each tampered part fails with 0 and writes nothing.
inline std::string Sm2TamperTable(OSSL_LIB_CTX *q, const char *mode) {
  LoadedLib def("default");
  const Side x = QlxSide(q, mode), d = DefaultSide(def.lib());
  Key kx = GenKey(x);
  Key kd = Transfer(kx, d);
  const std::vector<uint8_t> msg = RandomBytes(100);
  const std::vector<uint8_t> ct = Encrypt(d, kd, msg);
  const CtParts p = ParseCt(ct);
  if (!p.ok) return "the default provider's ciphertext did not parse";
  auto flip = [&](size_t at) {
    std::vector<uint8_t> t = ct;
    t[at] ^= 0x01;
    return t;
  };
  std::vector<uint8_t> trailing = ct, cut = ct, tag = ct;
  trailing.push_back(0);
  cut.pop_back();
  tag[0] = 0x31;
  const struct {
    const char *what;
    std::vector<uint8_t> ct;
  } cases[] = {{"C1", flip(p.x)},      {"C3", flip(p.c3)}, {"C2", flip(p.c2)}, {"DER trailing byte", trailing},
               {"DER cut short", cut}, {"DER tag", tag}};
  for (const auto &c : cases) {
    const Decrypted r = Decrypt(x, kx, c.ct);
    if (r.rc != 0) return std::string(mode) + ": tampered " + c.what + " gave " + std::to_string(r.rc);
    for (uint8_t b : r.out)
      if (b != 0xA5) return std::string(mode) + ": tampered " + c.what + " wrote to the output";
  }
  const Decrypted good = Decrypt(x, kx, ct);
  if (good.rc != 1 || good.out != msg) return std::string(mode) + ": the untampered ciphertext";
  return "";
}

// Identities of 8,190 bytes sign and verify both ways; 8,191 bytes are
// refused by both providers.
inline std::string Sm2LongIdCheck(OSSL_LIB_CTX *q, const char *mode) {
  LoadedLib def("default");
  const Side x = QlxSide(q, mode), d = DefaultSide(def.lib());
  Key kx = GenKey(x);
  Key kd = Transfer(kx, d);
  const std::vector<uint8_t> id = RandomBytes(8190), msg = RandomBytes(300);
  for (bool at_init : {false, true}) {
    std::vector<uint8_t> sig;
    if (DigestRun(x, kx, id, msg, {at_init, false}, &sig, nullptr) != 1 ||
        DigestRun(d, kd, id, msg, {}, nullptr, &sig) != 1)
      return std::string(mode) + ": 8190-byte identity, qlx signs";
    if (DigestRun(d, kd, id, msg, {}, &sig, nullptr) != 1 ||
        DigestRun(x, kx, id, msg, {at_init, true}, nullptr, &sig) != 1)
      return std::string(mode) + ": 8190-byte identity, default signs";
  }
  const std::vector<uint8_t> longer = RandomBytes(8191);
  for (const Side *s : {&x, &d})
    for (bool at_init : {false, true}) {
      const Key &k = s == &x ? kx : kd;
      if (!s->qlx && at_init) continue;
      std::vector<uint8_t> sig;
      // qlx refuses the identity itself, the default provider when it
      // computes Z; either way no signature comes out.
      if (DigestRun(*s, k, longer, msg, {at_init, false}, &sig, nullptr) == 1 || !sig.empty() ||
          (s->qlx && DigestRun(*s, k, longer, msg, {at_init, false}, &sig, nullptr) != -100))
        return std::string(mode) + ": 8191-byte identity taken by " + s->name();
    }
  return "";
}

// ---- Aigis ----

// |rounds| signatures, each checked whole, with a message byte changed and
// with a signature byte changed.
inline std::string AigisCheck(OSSL_LIB_CTX *q, int rounds = 3) {
  const Side x = QlxSide(q, "sw");
  Key k = GenKey(x, "Aigis");
  if (k.k == nullptr) return "Aigis key generation";
  for (int i = 0; i < rounds; ++i) {
    const std::vector<uint8_t> msg = RandomBytes(32);
    const std::vector<uint8_t> sig = RawSign(x, k, msg, 3078);
    if (sig.size() != 2445) return "Aigis signature of " + std::to_string(sig.size()) + " bytes";
    if (RawVerify(x, k, sig, msg) != 1) return "Aigis signature not verified";
    std::vector<uint8_t> m2 = msg, s2 = sig;
    m2[RandomBelow(32)] += 1;
    s2[RandomBelow(sig.size())] ^= 0x10;
    if (RawVerify(x, k, sig, m2) != 0) return "Aigis signature of a changed message not refused with 0";
    if (RawVerify(x, k, s2, msg) != 0) return "Aigis changed signature not refused with 0";
  }
  for (const char *mode : {"ccp", "auto"}) {
    EVP_SIGNATURE *s = EVP_SIGNATURE_fetch(q, "Aigis", Query(mode).c_str());
    EVP_KEYMGMT *m = EVP_KEYMGMT_fetch(q, "Aigis", Query(mode).c_str());
    const bool found = s != nullptr || m != nullptr;
    EVP_SIGNATURE_free(s);
    EVP_KEYMGMT_free(m);
    if (found) return std::string("Aigis found with ") + mode;
  }
  return "";
}

}  // namespace qlx::test

#endif
