// ec_mul_ossl.h - OpenSSL's EC_POINT_mul as the oracle of the co-processor
// point multiplications: k*G and l*P on a named curve with 32-byte
// big-endian scalars and x || y points.
#ifndef QLX_TESTS_SIM_EC_MUL_OSSL_H
#define QLX_TESTS_SIM_EC_MUL_OSSL_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdint>

namespace ectest {

// out = s * (P, or G when p is null); false when P is not on the curve.
inline bool OsslMul(int nid, const uint8_t s[32], const uint8_t *p, uint8_t out[64]) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
  BN_CTX *bc = BN_CTX_new();
  BIGNUM *k = BN_bin2bn(s, 32, nullptr), *x = BN_new(), *y = BN_new();
  EC_POINT *in = EC_POINT_new(g), *r = EC_POINT_new(g);
  bool ok = g != nullptr && bc != nullptr;
  if (ok && p != nullptr) {
    BN_bin2bn(p, 32, x);
    BN_bin2bn(p + 32, 32, y);
    ok = EC_POINT_set_affine_coordinates(g, in, x, y, bc) == 1;
  }
  if (ok) ok = EC_POINT_mul(g, r, p == nullptr ? k : nullptr, p == nullptr ? nullptr : in,
                            p == nullptr ? nullptr : k, bc) == 1;
  if (ok) ok = EC_POINT_get_affine_coordinates(g, r, x, y, bc) == 1;
  if (ok) ok = BN_bn2binpad(x, out, 32) == 32 && BN_bn2binpad(y, out + 32, 32) == 32;
  EC_POINT_free(in);
  EC_POINT_free(r);
  BN_free(k);
  BN_free(x);
  BN_free(y);
  BN_CTX_free(bc);
  EC_GROUP_free(g);
  return ok;
}

// a * b mod n of the curve (32-byte big-endian each).
inline bool OsslMulModN(int nid, const uint8_t a[32], const uint8_t b[32], uint8_t out[32]) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
  BN_CTX *bc = BN_CTX_new();
  BIGNUM *x = BN_bin2bn(a, 32, nullptr), *y = BN_bin2bn(b, 32, nullptr), *r = BN_new();
  bool ok = BN_mod_mul(r, x, y, EC_GROUP_get0_order(g), bc) == 1 && BN_bn2binpad(r, out, 32) == 32;
  BN_free(x);
  BN_free(y);
  BN_free(r);
  BN_CTX_free(bc);
  EC_GROUP_free(g);
  return ok;
}

}  // namespace ectest

#endif
