// sm2_vt_point.h - variable-time point arithmetic of the verification path
// (internal; public data only). Jacobian points in Montgomery form with
// loose coordinates (sm2_field_vt.h); doubling uses the a = -3 formulas.
// Beside the formulas: the width-5 NAF recoding and the fixed-base part
// over Table, shared by the verification with and without a per-key table
// of multiples. Included by files compiled with BMI2/ADX.
#ifndef QLX_SOFT_PK_SM2_VT_POINT_H
#define QLX_SOFT_PK_SM2_VT_POINT_H

#include <string.h>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_field_vt.h"

namespace qlx::sm2::vt {

constexpr int kWnafWidth = 5;
constexpr int kOddMultiples = 1 << (kWnafWidth - 2);  // P, 3P, ..., 15P
constexpr int kMaxDigits = 258;
constexpr u64 kZero[4] = {0, 0, 0, 0};
constexpr u64 kOne[4] = {1, 0, 0, 0};

struct Jac {
  u64 X[4], Y[4], Z[4];
};

// An odd multiple with its Z^2, Z^3 and negated Y kept beside it.
struct Cached {
  u64 X[4], Y[4], NY[4], Z[4], Z2[4], Z3[4];
};

inline void Copy4(u64 *r, const u64 *a) { memcpy(r, a, 32); }

inline bool Eq4(const u64 *a, const u64 *b) {
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// Dbl: r = 2a (a = -3): M = 3 (X - Z^2)(X + Z^2), Z3 = 2Y Z,
// S = (2Y)^2 X, X3 = M^2 - 2S, Y3 = M (S - X3) - ((2Y)^2)^2 / 2. Four
// products and four squares; the short sums stay in registers. A point at
// infinity (Z = 0) stays at infinity. r may be a.
inline void Dbl(Jac *r, const Jac *a) {
  u64 z2[4], t1[4], t3[4], m[4], y2[4], t[4], s[4], y4[4], x3[4];
  vt_add(y2, a->Y, a->Y);   // 2Y
  vt_sqr(z2, a->Z);
  vt_sqr(t, y2);            // 4Y^2
  {
    Fe4 x = vr_load(a->X), z = vr_load(z2);
    vr_store(t1, vr_sub(x, z));
    Fe4 u = vr_add(x, z);
    vr_store(t3, vr_add(vr_add(u, u), u));  // 3 (X + Z^2)
  }
  vt_mul(s, t, a->X);       // S = 4XY^2
  vt_mul(r->Z, y2, a->Z);   // Z3 = 2YZ
  vt_mul(m, t1, t3);        // M
  vt_sqr(y4, t);            // 16Y^4
  vt_div2(y4, y4);          // 8Y^4
  vt_sqr(x3, m);
  {
    Fe4 sv = vr_load(s);
    Fe4 x = vr_sub(vr_sub(vr_load(x3), sv), sv);  // X3 = M^2 - 2S
    vr_store(r->X, x);
    vr_store(t, vr_sub(sv, x));
  }
  vt_mul(t, t, m);
  vt_sub(r->Y, t, y4);      // Y3 = M (S - X3) - 8Y^4
}

// AddCached: acc += b (or -b when neg). acc may be at infinity; b is finite.
inline void AddCached(Jac *acc, const Cached *b, bool neg) {
  const u64 *by = neg ? b->NY : b->Y;
  if (fe_is_zero(acc->Z)) {
    Copy4(acc->X, b->X);
    Copy4(acc->Y, by);
    Copy4(acc->Z, b->Z);
    return;
  }
  u64 z1z1[4], z1z1z1[4], u1[4], u2[4], s1[4], s2[4], h[4], rr[4];
  vt_sqr(z1z1, acc->Z);
  vt_mul(u1, acc->X, b->Z2);
  vt_mul(s1, acc->Y, b->Z3);
  vt_mul(u2, b->X, z1z1);
  vt_mul(z1z1z1, z1z1, acc->Z);
  vt_sub(h, u2, u1);
  vt_mul(s2, by, z1z1z1);
  vt_sub(rr, s2, s1);
  if (vt_is_zero(h)) {
    if (vt_is_zero(rr)) {
      Dbl(acc, acc);
    } else {
      memset(acc, 0, sizeof *acc);
    }
    return;
  }
  u64 hh[4], hhh[4], v[4], x3[4], t[4];
  vt_mul(t, acc->Z, b->Z);
  vt_sqr(hh, h);
  vt_mul(acc->Z, t, h);   // Z3 = Z1 Z2 H
  vt_mul(hhh, hh, h);
  vt_mul(v, u1, hh);      // U1 H^2
  vt_sqr(x3, rr);
  vt_mul(s1, s1, hhh);    // S1 H^3
  {
    Fe4 vv = vr_load(v);
    Fe4 x = vr_sub(vr_sub(vr_sub(vr_load(x3), vr_load(hhh)), vv), vv);
    vr_store(x3, x);      // X3 = R^2 - H^3 - 2 U1 H^2
    vr_store(t, vr_sub(vv, x));
  }
  vt_mul(t, t, rr);
  vt_sub(acc->Y, t, s1);  // Y3 = R (U1 H^2 - X3) - S1 H^3
  Copy4(acc->X, x3);
}

// AddAffine: acc += (x2, y2) with Z2 = 1 (Montgomery form).
inline void AddAffine(Jac *acc, const u64 *x2, const u64 *y2) {
  if (fe_is_zero(acc->Z)) {
    Copy4(acc->X, x2);
    Copy4(acc->Y, y2);
    Copy4(acc->Z, sm2r);
    return;
  }
  u64 zz[4], zzz[4], u2[4], s2[4], h[4], rr[4];
  vt_sqr(zz, acc->Z);
  vt_mul(u2, x2, zz);
  vt_mul(zzz, zz, acc->Z);
  vt_sub(h, u2, acc->X);
  vt_mul(s2, y2, zzz);
  vt_sub(rr, s2, acc->Y);
  if (vt_is_zero(h)) {
    if (vt_is_zero(rr)) {
      Jac t;
      Copy4(t.X, x2);
      Copy4(t.Y, y2);
      Copy4(t.Z, sm2r);
      Dbl(acc, &t);
    } else {
      memset(acc, 0, sizeof *acc);
    }
    return;
  }
  u64 hh[4], hhh[4], v[4], x3[4], t[4];
  vt_sqr(hh, h);
  vt_mul(acc->Z, acc->Z, h);  // Z3 = Z1 H
  vt_mul(hhh, hh, h);
  vt_mul(v, acc->X, hh);      // X1 H^2
  vt_sqr(x3, rr);
  vt_mul(t, acc->Y, hhh);     // Y1 H^3
  {
    Fe4 vv = vr_load(v);
    Fe4 x = vr_sub(vr_sub(vr_sub(vr_load(x3), vv), vv), vr_load(hhh));
    vr_store(x3, x);            // X3 = R^2 - 2 X1 H^2 - H^3
    vr_store(v, vr_sub(vv, x));
  }
  vt_mul(v, v, rr);
  vt_sub(acc->Y, v, t);       // Y3 = R (X1 H^2 - X3) - Y1 H^3
  Copy4(acc->X, x3);
}

// Bits [pos, pos + count) of the five-limb k (count <= 31).
inline u64 GetBits(const u64 k[5], int pos, int count) {
  int li = pos >> 6, sh = pos & 63;
  u64 v = k[li] >> sh;
  if (sh + count > 64 && li + 1 < 5) v |= k[li + 1] << (64 - sh);
  return v & ((u64{1} << count) - 1);
}

// Wnaf: width-5 NAF digits of k < 2^bits (bits <= 256), naf[i] the digit
// of weight 2^i (odd values in -15 .. 15 or 0); naf[0 .. bits] are written.
// Returns the number of digit positions used (the top non-zero digit's
// index + 1, at most bits + 1), 0 for k = 0.
inline int Wnaf(int naf[kMaxDigits], const u64 k4[4], int bits = 256) {
  u64 k[5] = {k4[0], k4[1], k4[2], k4[3], 0};
  memset(naf, 0, sizeof(int) * (bits + 1));
  int bit = 0, last = 0;
  u64 carry = 0;
  const int kBits = bits + 1;
  while (bit < kBits) {
    if (GetBits(k, bit, 1) == carry) {
      ++bit;
      continue;
    }
    int now = kWnafWidth;
    if (now > kBits - bit) now = kBits - bit;
    u64 word = GetBits(k, bit, now) + carry;
    carry = (word >> (kWnafWidth - 1)) & 1;
    int64_t d = static_cast<int64_t>(word) - static_cast<int64_t>(carry << kWnafWidth);
    naf[bit] = static_cast<int>(d);
    last = bit + 1;
    bit += now;
  }
  return last;
}

// AddAffineSigned: acc += e, or -e when neg, for an affine entry e = x
// then y (eight limbs).
inline void AddAffineSigned(Jac *acc, const u64 *e, bool neg) {
  if (!neg) {
    AddAffine(acc, e, e + 4);
    return;
  }
  u64 ny[4];
  vt_sub(ny, kZero, e + 4);
  AddAffine(acc, e, ny);
}

// CachedOf: a Jacobian point with its Z^2, Z^3 and -Y.
inline void CachedOf(Cached *c, const Jac &a) {
  Copy4(c->X, a.X);
  Copy4(c->Y, a.Y);
  Copy4(c->Z, a.Z);
  vt_sub(c->NY, kZero, a.Y);
  vt_sqr(c->Z2, a.Z);
  vt_mul(c->Z3, c->Z2, a.Z);
}

// RecodeBase: the signed 13-bit digits of s, one per Table window, and a
// prefetch of each entry used (issued before the variable-base part, whose
// run time hides the loads from the 5 MiB table).
inline void RecodeBase(int dig[SM2_TABLE_WINDOWS], const u64 s[4]) {
  u64 k[5] = {s[0], s[1], s[2], s[3], 0};
  u64 carry = 0;
  for (int i = 0; i < SM2_TABLE_WINDOWS; ++i) {
    u64 h = GetBits(k, 13 * i, 13) + carry;  // 0 .. 8192
    carry = h > 4096 ? 1 : 0;
    dig[i] = static_cast<int>(static_cast<int64_t>(h) - static_cast<int64_t>(carry << 13));
    if (dig[i] != 0) {
      int a = dig[i] < 0 ? -dig[i] : dig[i];
      const u64 *e = Table + 8 * (SM2_TABLE_ENTRIES * i + a - 1);
      __builtin_prefetch(e);
      __builtin_prefetch(e + 7);
    }
  }
}

// AddBase: acc += s*G over Table, from the digits of RecodeBase.
inline void AddBase(Jac *acc, const int dig[SM2_TABLE_WINDOWS]) {
  for (int i = SM2_TABLE_WINDOWS - 1; i >= 0; --i) {
    int d = dig[i];
    if (d == 0) continue;
    int a = d < 0 ? -d : d;
    AddAffineSigned(acc, Table + 8 * (SM2_TABLE_ENTRIES * i + a - 1), d < 0);
  }
}

// XMatches: 1 when acc is finite and its affine x equals w, or w + n when
// w + n < p (w below n); otherwise 0. No inversion: X is compared with
// w Z^2.
int XMatches(const Jac *acc, const u64 w[4]);

// ToPlain: the plain-form Jacobian point of acc (Z = 0 at infinity).
void ToPlain(sm2_jpoint *r, const Jac *acc);

}  // namespace qlx::sm2::vt

#endif
