// prov_sm2_key.cpp - checks and derivation of SM2 key parts (see
// prov_sm2_key.h), on OpenSSL's arithmetic for the SM2 curve.
#include "modules/provider/prov_sm2_key.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

namespace qlx::prov {
namespace {

// n - 2 of the SM2 curve, big-endian.
constexpr uint8_t kNMinus2[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                  0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x21};

// The group, made once per call: cheap next to the point arithmetic.
struct Group {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  ~Group() { EC_GROUP_free(g); }
};

}  // namespace

bool Sm2PubOnCurve(const uint8_t pub[64]) {
  Group grp;
  EC_POINT *pt = grp.g != nullptr ? EC_POINT_new(grp.g) : nullptr;
  uint8_t buf[65];
  buf[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::memcpy(buf + 1, pub, 64);
  // oct2point refuses a point that is not on the curve.
  const bool ok = pt != nullptr && EC_POINT_oct2point(grp.g, pt, buf, sizeof buf, nullptr) == 1 &&
                  EC_POINT_is_on_curve(grp.g, pt, nullptr) == 1 && EC_POINT_is_at_infinity(grp.g, pt) == 0;
  EC_POINT_free(pt);
  return ok;
}

bool Sm2PrivInRange(const uint8_t d[32]) {
  // borrow of (n - 2) - d: 0 exactly when d <= n - 2; nonzero: d != 0.
  unsigned borrow = 0, any = 0;
  for (int i = 31; i >= 0; --i) {
    const unsigned diff = static_cast<unsigned>(kNMinus2[i]) - d[i] - borrow;
    borrow = (diff >> 8) & 1u;
    any |= d[i];
  }
  const unsigned nonzero = (any + 0xffu) >> 8;  // 1 when any byte is set
  return (nonzero & (borrow ^ 1u)) == 1u;
}

bool Sm2PubOf(const uint8_t d[32], uint8_t pub[64]) {
  if (!Sm2PrivInRange(d)) return false;
  Group grp;
  BIGNUM *k = BN_secure_new();
  EC_POINT *pt = grp.g != nullptr ? EC_POINT_new(grp.g) : nullptr;
  uint8_t buf[65];
  bool ok = k != nullptr && pt != nullptr && BN_bin2bn(d, 32, k) != nullptr;
  if (ok) BN_set_flags(k, BN_FLG_CONSTTIME);
  ok = ok && EC_POINT_mul(grp.g, pt, k, nullptr, nullptr, nullptr) == 1 &&
       EC_POINT_point2oct(grp.g, pt, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, nullptr) == sizeof buf;
  if (ok) std::memcpy(pub, buf + 1, 64);
  BN_clear_free(k);
  EC_POINT_free(pt);
  return ok;
}

}  // namespace qlx::prov
