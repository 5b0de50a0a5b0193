// sm2_verify_avx2.cpp - the combined multiplication s*G + t*P used by
// signature verification. Everything here works on public values (the
// signature, the digest and the public key), so it runs in variable time:
// the variable-base part skips zero digits of a width-5 NAF recoded with
// early exits, the odd multiples of P are added with branches on the digit
// sign, and the fixed-base part adds Table entries straight into the same
// accumulator, so the result stays in Montgomery form and needs no second
// point addition or conversion. Doubling uses the a = -3 formulas. The
// coordinates are loose field values (sm2_field_vt.h: below 2^256, not
// necessarily below p), brought to canonical form only for the final x
// check and the plain-form result. Contracts in sm2_internal.h.
#include <string.h>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_field_vt.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_vt_point.h"

namespace qlx::sm2 {
namespace {

using vt::AddAffine;
using vt::AddBase;
using vt::AddCached;
using vt::Cached;
using vt::Copy4;
using vt::Dbl;
using vt::Eq4;
using vt::Jac;
using vt::kMaxDigits;
using vt::kOddMultiples;
using vt::kOne;
using vt::kZero;
using vt::RecodeBase;
using vt::Wnaf;

// Precompute: tab[i] = (2i + 1) P for the Montgomery-form affine P.
void Precompute(Cached tab[kOddMultiples], const u64 px[4], const u64 py[4]) {
  Cached &p1 = tab[0];
  Copy4(p1.X, px);
  Copy4(p1.Y, py);
  Copy4(p1.Z, sm2r);
  Copy4(p1.Z2, sm2r);
  Copy4(p1.Z3, sm2r);
  vt_sub(p1.NY, kZero, py);
  Jac two;
  Copy4(two.X, px);
  Copy4(two.Y, py);
  Copy4(two.Z, sm2r);
  Dbl(&two, &two);
  Cached c2;
  vt::CachedOf(&c2, two);
  for (int i = 1; i < kOddMultiples; ++i) {
    Jac acc;
    Copy4(acc.X, tab[i - 1].X);
    Copy4(acc.Y, tab[i - 1].Y);
    Copy4(acc.Z, tab[i - 1].Z);
    AddCached(&acc, &c2, false);
    vt::CachedOf(&tab[i], acc);
  }
}

// Montgomery-form Jacobian s*G + t*P for a plain affine P.
void DoubleMulMont(Jac *acc, const u64 s[4], const u64 t[4], const u64 px[4], const u64 py[4]) {
  memset(acc, 0, sizeof *acc);
  int dig[SM2_TABLE_WINDOWS];
  RecodeBase(dig, s);
  int naf[kMaxDigits];
  int top = Wnaf(naf, t);
  if (top > 0) {
    u64 mx[4], my[4];
    vt_mul(mx, px, sm2r2);
    vt_mul(my, py, sm2r2);
    Cached tab[kOddMultiples];
    Precompute(tab, mx, my);
    for (int i = top - 1; i >= 0; --i) {
      if (!fe_is_zero(acc->Z)) Dbl(acc, acc);
      int d = naf[i];
      if (d == 1 || d == -1) {
        // P itself is affine: the cheaper mixed addition.
        AddAffine(acc, tab[0].X, d > 0 ? tab[0].Y : tab[0].NY);
      } else if (d > 0) {
        AddCached(acc, &tab[(d - 1) >> 1], false);
      } else if (d < 0) {
        AddCached(acc, &tab[(-d - 1) >> 1], true);
      }
    }
  }
  AddBase(acc, dig);
}

}  // namespace

void DoubleMulVartime(sm2_jpoint *r, const uint64_t s[4], const uint64_t t[4],
                      const uint64_t px[4], const uint64_t py[4]) {
  Jac acc;
  DoubleMulMont(&acc, s, t, px, py);
  vt::ToPlain(r, &acc);
}

int VerifyDoubleMul(const uint64_t s[4], const uint64_t t[4], const uint64_t px[4],
                    const uint64_t py[4], const uint64_t w[4]) {
  Jac acc;
  DoubleMulMont(&acc, s, t, px, py);
  return vt::XMatches(&acc, w);
}

namespace vt {

int XMatches(const Jac *acc, const u64 w[4]) {
  if (fe_is_zero(acc->Z)) return 0;
  // x = X / Z^2 equals w (or w + n) exactly when X = w Z^2, all in
  // Montgomery form; both sides are brought to canonical values first.
  u64 z2[4], wm[4], c[4], x[4];
  vt_sqr(z2, acc->Z);
  vt_canon(x, acc->X);
  vt_mul(wm, w, sm2r2);
  vt_mul(c, wm, z2);
  vt_canon(c, c);
  if (Eq4(c, x)) return 1;
  u64 wn[4];
  unsigned char cy = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned long long s;
    cy = _addcarry_u64(cy, w[i], sm2n[i], &s);
    wn[i] = s;
  }
  if (cy == 0 && Cmp4(wn, sm2p) < 0) {
    vt_mul(wm, wn, sm2r2);
    vt_mul(c, wm, z2);
    vt_canon(c, c);
    if (Eq4(c, x)) return 1;
  }
  return 0;
}

void ToPlain(sm2_jpoint *r, const Jac *acc) {
  memset(r, 0, sizeof *r);
  fe_mul(r->X.limb, acc->X, kOne);
  fe_mul(r->Y.limb, acc->Y, kOne);
  fe_mul(r->Z.limb, acc->Z, kOne);
}

}  // namespace vt

}  // namespace qlx::sm2
