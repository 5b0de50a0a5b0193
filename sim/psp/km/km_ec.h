// km_ec.h - the SM2 curve for the simulated firmware's public-key commands
// (OpenSSL's EC arithmetic only).
#ifndef QLX_SIM_PSP_KM_KM_EC_H
#define QLX_SIM_PSP_KM_KM_EC_H

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstring>

namespace qlx::sim::psp::km {

struct Ec {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *bn = BN_CTX_new();
  Ec() = default;
  Ec(const Ec &) = delete;
  Ec &operator=(const Ec &) = delete;
  ~Ec() {
    BN_CTX_free(bn);
    EC_GROUP_free(g);
  }
  // Xy: the affine coordinates of |p| as 64 bytes.
  bool Xy(const EC_POINT *p, uint8_t *xy) {
    uint8_t o[65];
    return EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, o, sizeof o, bn) == 65 &&
           (std::memcpy(xy, o + 1, 64), true);
  }
  // Point: x and y (32 bytes each) into |p|; false when off the curve or at
  // infinity.
  bool Point(const uint8_t *x, const uint8_t *y, EC_POINT *p) {
    uint8_t o[65] = {4};
    std::memcpy(o + 1, x, 32);
    std::memcpy(o + 33, y, 32);
    return EC_POINT_oct2point(g, p, o, sizeof o, bn) == 1 && EC_POINT_is_on_curve(g, p, bn) == 1 &&
           EC_POINT_is_at_infinity(g, p) == 0;
  }
};

}  // namespace qlx::sim::psp::km

#endif
