// sm2_curve.cpp - the on-curve test used by the operations (plain-form
// values; see sm2_internal.h).
#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

int OnCurve(const uint64_t x[4], const uint64_t y[4]) {
  if (Cmp4(x, sm2p) >= 0 || Cmp4(y, sm2p) >= 0) return 0;
  uint64_t y2[4], x2[4], x3[4], t[4];
  int len;
  sm2_mp_sqr_mod_p(y2, &len, y, 4);
  sm2_mp_sqr_mod_p(x2, &len, x, 4);
  sm2_mp_mul_mod_p(x3, &len, x2, 4, x, 4);
  _field_sub_asm(x3, x3, x);
  _field_sub_asm(x3, x3, x);
  _field_sub_asm(x3, x3, x);
  _field_add_asm(t, x3, sm2b);
  return Cmp4(t, y2) == 0 ? 1 : 0;
}

}  // namespace qlx::sm2
