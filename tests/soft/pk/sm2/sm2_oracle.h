// sm2_oracle.h - OpenSSL helpers for the software SM2 tests: limb/BIGNUM
// conversion, the curve group and random values.
#ifndef QLX_TESTS_SOFT_PK_SM2_ORACLE_H
#define QLX_TESTS_SOFT_PK_SM2_ORACLE_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sm2test {

struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct Oracle {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *n = BN_new();
  Oracle() {
    EC_GROUP_get_curve(g, p, nullptr, nullptr, ctx);
    BN_copy(n, EC_GROUP_get0_order(g));
  }
  ~Oracle() {
    BN_free(p);
    BN_free(n);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
  }
};

inline Bn FromLimbs(const uint64_t *a, int len) {
  unsigned char be[64] = {};
  for (int i = 0; i < len; ++i) {
    for (int j = 0; j < 8; ++j) be[64 - 8 * i - 1 - j] = static_cast<unsigned char>(a[i] >> (8 * j));
  }
  return Bn(BN_bin2bn(be, 64, nullptr));
}

// Limbs of b (which must fit in |len| limbs); unused limbs zero.
inline void ToLimbs(const BIGNUM *b, uint64_t *a, int len) {
  unsigned char be[64] = {};
  BN_bn2binpad(b, be, 8 * len);
  for (int i = 0; i < len; ++i) {
    uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | be[8 * (len - 1 - i) + j];
    a[i] = w;
  }
}

// Affine x, y of the Jacobian point (X, Y, Z) given as plain limbs
// (x = X/Z^2, y = Y/Z^3 mod p); false at infinity (Z = 0).
inline bool JacobianAffine(const Oracle &o, const uint64_t X[4], const uint64_t Y[4], const uint64_t Z[4],
                           BIGNUM *x, BIGNUM *y) {
  Bn bx = FromLimbs(X, 4), by = FromLimbs(Y, 4), bz = FromLimbs(Z, 4);
  if (BN_is_zero(bz.get())) return false;
  Bn zi(BN_new()), z2(BN_new()), z3(BN_new());
  BN_mod_inverse(zi.get(), bz.get(), o.p, o.ctx);
  BN_mod_sqr(z2.get(), zi.get(), o.p, o.ctx);
  BN_mod_mul(z3.get(), z2.get(), zi.get(), o.p, o.ctx);
  BN_mod_mul(x, bx.get(), z2.get(), o.p, o.ctx);
  BN_mod_mul(y, by.get(), z3.get(), o.p, o.ctx);
  return true;
}

inline Bn Hex(const char *h) {
  BIGNUM *b = nullptr;
  BN_hex2bn(&b, h);
  return Bn(b);
}

inline Bn RandBelow(const BIGNUM *m) {
  Bn r(BN_new());
  BN_rand_range(r.get(), m);
  return r;
}

inline bool LimbsEq(const uint64_t *a, const BIGNUM *b, int len = 4) {
  uint64_t t[8] = {};
  ToLimbs(b, t, len);
  for (int i = 0; i < len; ++i) {
    if (a[i] != t[i]) return false;
  }
  return true;
}

inline std::string HexOf(const BIGNUM *b) {
  char *s = BN_bn2hex(b);
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

// An OpenSSL SM2 key from a raw private key d (32 bytes) and public key
// x || y (64 bytes); d may be NULL for a public key alone.
inline EVP_PKEY *OsslKey(const uint8_t *d, const uint8_t pub[64]) {
  uint8_t enc[65];
  enc[0] = 0x04;
  memcpy(enc + 1, pub, 64);
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, enc, sizeof enc);
  BIGNUM *priv = nullptr;
  if (d != nullptr) {
    priv = BN_bin2bn(d, 32, nullptr);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  }
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY *k = nullptr;
  if (EVP_PKEY_fromdata_init(c) == 1) {
    EVP_PKEY_fromdata(c, &k, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(priv);
  return k;
}

// A fresh key pair from OpenSSL as raw bytes.
inline void OsslKeyPair(uint8_t d[32], uint8_t pub[64]) {
  EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  BIGNUM *priv = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
  BN_bn2binpad(priv, d, 32);
  uint8_t enc[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, enc, sizeof enc, &len);
  memcpy(pub, enc + 1, 64);
  BN_free(priv);
  EVP_PKEY_free(k);
}

// Raw r || s from a DER signature and back.
inline bool DerToRaw(const uint8_t *der, size_t len, uint8_t raw[64]) {
  const unsigned char *q = der;
  ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(len));
  if (s == nullptr) return false;
  BN_bn2binpad(ECDSA_SIG_get0_r(s), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), raw + 32, 32);
  ECDSA_SIG_free(s);
  return true;
}

inline std::vector<uint8_t> RawToDer(const uint8_t raw[64]) {
  ECDSA_SIG *s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char *der = nullptr;
  int n = i2d_ECDSA_SIG(s, &der);
  std::vector<uint8_t> v(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return v;
}

// DER of the ciphertext SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING,
// C2 OCTET STRING } and the raw C1 || C3 || C2.
inline void DerPutLen(std::vector<uint8_t> &v, size_t n) {
  if (n < 128) {
    v.push_back(static_cast<uint8_t>(n));
  } else {
    int bytes = 0;
    for (size_t t = n; t; t >>= 8) ++bytes;
    v.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
}

inline void DerPut(std::vector<uint8_t> &v, uint8_t tag, const uint8_t *p, size_t n) {
  v.push_back(tag);
  DerPutLen(v, n);
  v.insert(v.end(), p, p + n);
}

inline void DerPutInt(std::vector<uint8_t> &v, const uint8_t be[32]) {
  size_t i = 0;
  while (i < 31 && be[i] == 0) ++i;
  std::vector<uint8_t> x;
  if (be[i] & 0x80) x.push_back(0);
  x.insert(x.end(), be + i, be + 32);
  DerPut(v, 0x02, x.data(), x.size());
}

inline std::vector<uint8_t> RawCtToDer(const uint8_t *ct, size_t len) {
  std::vector<uint8_t> body;
  DerPutInt(body, ct);
  DerPutInt(body, ct + 32);
  DerPut(body, 0x04, ct + 64, 32);
  DerPut(body, 0x04, ct + 96, len - 96);
  std::vector<uint8_t> v;
  DerPut(v, 0x30, body.data(), body.size());
  return v;
}

// Reads one TLV at *p (bounded by end); false on malformed input.
inline bool DerGet(const uint8_t *&p, const uint8_t *end, uint8_t tag, const uint8_t **val,
                   size_t *n) {
  if (end - p < 2 || *p != tag) return false;
  ++p;
  size_t len = *p++;
  if (len & 0x80) {
    int bytes = static_cast<int>(len & 0x7f);
    len = 0;
    for (int i = 0; i < bytes; ++i) {
      if (p >= end) return false;
      len = (len << 8) | *p++;
    }
  }
  if (static_cast<size_t>(end - p) < len) return false;
  *val = p;
  *n = len;
  p += len;
  return true;
}

inline bool DerCtToRaw(const uint8_t *der, size_t len, std::vector<uint8_t> &raw) {
  const uint8_t *p = der, *end = der + len, *seq, *v;
  size_t n, sn;
  if (!DerGet(p, end, 0x30, &seq, &sn)) return false;
  p = seq;
  end = seq + sn;
  raw.assign(96, 0);
  for (int i = 0; i < 2; ++i) {
    if (!DerGet(p, end, 0x02, &v, &n)) return false;
    while (n > 32 && *v == 0) ++v, --n;
    if (n > 32) return false;
    memcpy(raw.data() + 32 * i + (32 - n), v, n);
  }
  if (!DerGet(p, end, 0x04, &v, &n) || n != 32) return false;
  memcpy(raw.data() + 64, v, 32);
  if (!DerGet(p, end, 0x04, &v, &n)) return false;
  raw.insert(raw.end(), v, v + n);
  return true;
}

// HmacSm3: HMAC-SM3 of the concatenated pieces under a 32-byte key, by
// OpenSSL's EVP_MAC.
inline std::vector<uint8_t> HmacSm3(const std::vector<uint8_t> &key,
                                    const std::vector<std::vector<uint8_t>> &pieces) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  OSSL_PARAM ps[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SM3"), 0),
                     OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(32);
  size_t len = 0;
  EVP_MAC_init(c, key.data(), key.size(), ps);
  for (const auto &p : pieces) EVP_MAC_update(c, p.data(), p.size());
  EVP_MAC_final(c, out.data(), &len, out.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}

// Rfc6979Sm3: the nonce of RFC 6979 (3.2 with 3.6's additional data) with
// HMAC-SM3 for the 32-byte secret x and message value msg (h1 = msg mod
// n); the additional data is the four words rnd, each big-endian, rnd[0]
// first, then the 32-bit big-endian counter.
inline Bn Rfc6979Sm3(const Oracle &o, const uint8_t x[32], const uint8_t msg[32],
                     const uint64_t rnd[4], uint32_t counter) {
  std::vector<uint8_t> X(x, x + 32), H(32), extra;
  Bn h(BN_bin2bn(msg, 32, nullptr));
  BN_nnmod(h.get(), h.get(), o.n, o.ctx);
  BN_bn2binpad(h.get(), H.data(), 32);
  for (int i = 0; i < 4; ++i) {
    for (int j = 7; j >= 0; --j) extra.push_back(static_cast<uint8_t>(rnd[i] >> (8 * j)));
  }
  for (int j = 3; j >= 0; --j) extra.push_back(static_cast<uint8_t>(counter >> (8 * j)));
  std::vector<uint8_t> V(32, 0x01), K(32, 0x00);
  K = HmacSm3(K, {V, {0x00}, X, H, extra});
  V = HmacSm3(K, {V});
  K = HmacSm3(K, {V, {0x01}, X, H, extra});
  V = HmacSm3(K, {V});
  for (;;) {
    V = HmacSm3(K, {V});
    Bn k(BN_bin2bn(V.data(), 32, nullptr));
    if (!BN_is_zero(k.get()) && BN_cmp(k.get(), o.n) < 0) return k;
    K = HmacSm3(K, {V, {0x00}});
    V = HmacSm3(K, {V});
  }
}

}  // namespace sm2test

#endif
