// sm2_curve.cpp - affine conversion and the on-curve test used by the
// operations (plain-form values; see sm2_internal.h).
#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

// Jacobian to affine with one inversion: x = X/Z^2, y = Y/Z^3. Infinity (Z = 0) or a failed
// inversion returns -1 with x and y unwritten.
int ToAffine(const sm2_jpoint *P, uint64_t x[4], uint64_t y[4]) {
  if (IsZero4(P->Z.limb)) return -1;
  uint64_t z[5], zi[5], z2[4], t[4];
  int len;
  for (int i = 0; i < 4; ++i) z[i] = P->Z.limb[i];
  z[4] = 0;
  if (sm2_mp_inv_mod(zi, &len, z, _compute_len_asm(z) == 1 && z[0] == 1 ? 1 : 4, sm2p) != 0) {
    return -1;
  }
  sm2_mp_sqr_mod_p(z2, &len, zi, 4);
  sm2_mp_mul_mod_p(x, &len, P->X.limb, 4, z2, 4);
  if (y != nullptr) {
    // t becomes Z^-3 from the Z^-2 already at hand; a null y skips both products.
    sm2_mp_mul_mod_p(t, &len, z2, 4, zi, 4);
    sm2_mp_mul_mod_p(y, &len, P->Y.limb, 4, t, 4);
  }
  Wipe(zi, sizeof zi);
  Wipe(z2, sizeof z2);
  Wipe(t, sizeof t);
  return 0;
}

int OnCurve(const uint64_t x[4], const uint64_t y[4]) {
  // Coordinates of p or more are refused, not reduced, so x + p can't pass as x.
  if (Cmp4(x, sm2p) >= 0 || Cmp4(y, sm2p) >= 0) return 0;
  uint64_t y2[4], x2[4], x3[4], t[4];
  int len;
  sm2_mp_sqr_mod_p(y2, &len, y, 4);
  sm2_mp_sqr_mod_p(x2, &len, x, 4);
  sm2_mp_mul_mod_p(x3, &len, x2, 4, x, 4);
  // Three subtractions give x^3 - 3x without another product.
  _field_sub_asm(x3, x3, x);
  _field_sub_asm(x3, x3, x);
  _field_sub_asm(x3, x3, x);
  _field_add_asm(t, x3, sm2b);
  return Cmp4(t, y2) == 0 ? 1 : 0;
}

}  // namespace qlx::sm2
