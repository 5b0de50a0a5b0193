// ecdsa_ref.h - P-256 ECDSA through OpenSSL for the co-processor ECC tests:
// keys from x || y (and d), signatures as r || s, 32-byte big-endian each.
#ifndef QLX_TESTS_SUPPORT_ECDSA_REF_H
#define QLX_TESTS_SUPPORT_ECDSA_REF_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <cstdint>

namespace qlx::test {

// An OpenSSL P-256 key from x || y and, when given, d.
inline EC_KEY *EcdsaKey(const uint8_t pub[64], const uint8_t *d) {
  EC_KEY *k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM *x = BN_bin2bn(pub, 32, nullptr), *y = BN_bin2bn(pub + 32, 32, nullptr);
  EC_KEY_set_public_key_affine_coordinates(k, x, y);
  if (d != nullptr) {
    BIGNUM *p = BN_bin2bn(d, 32, nullptr);
    EC_KEY_set_private_key(k, p);
    BN_clear_free(p);
  }
  BN_free(x);
  BN_free(y);
  return k;
}

// OpenSSL's verdict on r || s over the 32-byte digest e.
inline bool OsslEcdsaVerify(const uint8_t pub[64], const uint8_t e[32], const uint8_t rs[64]) {
  EC_KEY *k = EcdsaKey(pub, nullptr);
  ECDSA_SIG *s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  const bool ok = ECDSA_do_verify(e, 32, s, k) == 1;
  ECDSA_SIG_free(s);
  EC_KEY_free(k);
  return ok;
}

// OpenSSL's signature r || s of the 32-byte digest e under d.
inline void OsslEcdsaSign(const uint8_t d[32], const uint8_t pub[64], const uint8_t e[32], uint8_t rs[64]) {
  EC_KEY *k = EcdsaKey(pub, d);
  ECDSA_SIG *s = ECDSA_do_sign(e, 32, k);
  BN_bn2binpad(ECDSA_SIG_get0_r(s), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), rs + 32, 32);
  ECDSA_SIG_free(s);
  EC_KEY_free(k);
}

}  // namespace qlx::test

#endif
