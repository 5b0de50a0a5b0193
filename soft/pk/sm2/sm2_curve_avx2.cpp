// sm2_curve_avx2.cpp - the on-curve test used by the operations (plain-form
// values; see sm2_internal.h), in Montgomery products: with R = 2^256,
// y^2 = x^3 - 3x + b (mod p) is tested as
//   mont(mont(y, y), 1) == mont(mont(x, x) - 3/R, x) + b/R^2
// (both sides the equation's terms divided by R^2), four products and no
// conversion into or out of the Montgomery form.
#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_internal.h"

namespace qlx::sm2 {

namespace {
// 3 * R^-1 and b * R^-2 modulo p.
constexpr u64 kThreeOverR[4] = {0xffffffeb0000000eULL, 0xfffffff900000012ULL, 0xfffffff400000008ULL,
                                0xfffffff300000011ULL};
constexpr u64 kBOverR2[4] = {0x46446ab50f04bf56ULL, 0x7b0db259fc364c60ULL, 0x61bf2008e1d778d9ULL,
                             0xa1ae98c85dc18ab1ULL};
constexpr u64 kOne[4] = {1, 0, 0, 0};
}  // namespace

int OnCurve(const uint64_t x[4], const uint64_t y[4]) {
  if (Cmp4(x, sm2p) >= 0 || Cmp4(y, sm2p) >= 0) return 0;
  u64 lhs[4], rhs[4];
  fe_sqr(lhs, y);
  fe_mul(lhs, lhs, kOne);
  fe_sqr(rhs, x);
  fe_sub(rhs, rhs, kThreeOverR);
  fe_mul(rhs, rhs, x);
  fe_add(rhs, rhs, kBOverR2);
  return Cmp4(lhs, rhs) == 0 ? 1 : 0;
}

}  // namespace qlx::sm2
