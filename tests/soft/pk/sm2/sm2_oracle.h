// sm2_oracle.h - OpenSSL helpers for the software SM2 tests: limb/BIGNUM
// conversion, the curve group and random values.
#ifndef QLX_TESTS_SOFT_PK_SM2_ORACLE_H
#define QLX_TESTS_SOFT_PK_SM2_ORACLE_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace sm2test

#endif
