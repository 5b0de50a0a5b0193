// sm2_point_avx2.cpp - Jacobian point doubling and addition on Montgomery
// coordinates, and the two scalar multipliers: variable base (width-5 NAF
// over eight cached odd multiples) and fixed base (signed 13-bit digits over
// the exported Table, one window per digit, no doublings). Contracts in
// qlx_sm2.h.
#include <stdlib.h>
#include <string.h>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_internal.h"

using namespace qlx::sm2;

namespace {

constexpr u64 kOne[4] = {1, 0, 0, 0};

inline void Copy4(u64 *r, const u64 *a) { memcpy(r, a, 32); }

inline void SetInfinity(sm2_jpoint *r) {
  memset(r, 0, sizeof *r);
  r->X.limb[0] = 1;
  r->Y.limb[0] = 1;
}

// Double: r = 2a for a with Z != 0 (a = -3 formulas); r may be a.
inline void DoubleNonZero(sm2_jpoint *r, const sm2_jpoint *a) {
  // Independent products sit next to each other so that the processor can
  // overlap them, and the small multiples are formed off the longest chain.
  u64 z2[4], t1[4], t2[4], t3[4], m[4], y2[4], t[4], s[4], s2[4], y4[4], x3[4];
  fe_add(y2, a->Y.limb, a->Y.limb);    // 2Y
  fe_sqr(z2, a->Z.limb);               // Z^2
  fe_sqr(t, y2);                       // 4Y^2
  fe_sub(t1, a->X.limb, z2);
  fe_add(t2, a->X.limb, z2);
  fe_add(t3, t2, t2);
  fe_add(t3, t3, t2);                  // 3 (X + Z^2)
  fe_mul(s, t, a->X.limb);             // S = 4XY^2
  fe_mul(r->Z.limb, y2, a->Z.limb);    // Z3 = 2YZ
  fe_mul(m, t1, t3);                   // M = 3 (X - Z^2)(X + Z^2)
  fe_sqr(y4, t);                       // 16Y^4
  fe_add(s2, s, s);
  fe_div2(y4, y4);                     // 8Y^4
  fe_sqr(x3, m);
  fe_sub(x3, x3, s2);                  // X3 = M^2 - 2S
  fe_sub(t, s, x3);
  fe_mul(t, t, m);
  fe_sub(r->Y.limb, t, y4);            // Y3 = M (S - X3) - 8Y^4
  Copy4(r->X.limb, x3);
}

// MixedAdd: acc += (x2, y2) with Z2 = R mod p (affine, Montgomery form).
inline void MixedAdd(sm2_jpoint *acc, const u64 *x2, const u64 *y2) {
  if (fe_is_zero(acc->Z.limb)) {
    Copy4(acc->X.limb, x2);
    Copy4(acc->Y.limb, y2);
    Copy4(acc->Z.limb, sm2r);
    return;
  }
  u64 zz[4], zzz[4], u2[4], s2[4], h[4], rr[4];
  fe_sqr(zz, acc->Z.limb);
  fe_mul(u2, x2, zz);
  fe_mul(zzz, zz, acc->Z.limb);
  fe_mul(s2, y2, zzz);
  fe_sub(h, u2, acc->X.limb);
  fe_sub(rr, s2, acc->Y.limb);
  if (fe_is_zero(h)) {
    if (fe_is_zero(rr)) {
      sm2_jpoint t;
      Copy4(t.X.limb, x2);
      Copy4(t.Y.limb, y2);
      Copy4(t.Z.limb, sm2r);
      DoubleNonZero(acc, &t);
    } else {
      SetInfinity(acc);
    }
    return;
  }
  u64 hh[4], hhh[4], v[4], x3[4], t[4];
  fe_mul(acc->Z.limb, acc->Z.limb, h);  // Z3 = Z1 H
  fe_sqr(hh, h);
  fe_mul(hhh, hh, h);
  fe_mul(v, acc->X.limb, hh);           // X1 H^2
  fe_sqr(x3, rr);
  fe_sub(x3, x3, v);
  fe_sub(x3, x3, v);
  fe_sub(x3, x3, hhh);                  // X3 = R^2 - 2 X1 H^2 - H^3
  fe_sub(t, v, x3);
  fe_mul(t, t, rr);
  fe_mul(v, acc->Y.limb, hhh);
  fe_sub(acc->Y.limb, t, v);            // Y3 = R (X1 H^2 - X3) - Y1 H^3
  Copy4(acc->X.limb, x3);
}

// AddCached: r = a + b (b with Z^2, Z^3 kept); b's Y may be replaced by
// ny (its negation) when ny != NULL. r may be a.
inline void AddCached(sm2_jpoint *r, const sm2_jpoint *a, const sm2_jpoint_cached *b,
                      const u64 *ny) {
  const u64 *by = ny ? ny : b->Y.limb;
  if (fe_is_zero(a->Z.limb)) {
    Copy4(r->X.limb, b->X.limb);
    Copy4(r->Y.limb, by);
    Copy4(r->Z.limb, b->Z.limb);
    return;
  }
  if (fe_is_zero(b->Z.limb)) {
    if (r != a) *r = *a;
    return;
  }
  u64 z1z1[4], z1z1z1[4], u1[4], u2[4], s1[4], s2[4], h[4], rr[4];
  fe_mul(u1, a->X.limb, b->Z2.limb);
  fe_sqr(z1z1, a->Z.limb);
  fe_mul(u2, b->X.limb, z1z1);
  fe_mul(s1, a->Y.limb, b->Z3.limb);
  fe_mul(z1z1z1, z1z1, a->Z.limb);
  fe_mul(s2, by, z1z1z1);
  fe_sub(h, u2, u1);
  fe_sub(rr, s2, s1);
  if (fe_is_zero(h) && fe_is_zero(rr)) {
    DoubleNonZero(r, a);
    return;
  }
  u64 hh[4], hhh[4], v[4], x3[4], t[4];
  fe_mul(t, a->Z.limb, b->Z.limb);
  fe_mul(r->Z.limb, t, h);              // Z3 = Z1 Z2 H
  fe_sqr(hh, h);
  fe_mul(hhh, hh, h);
  fe_mul(v, u1, hh);                    // U1 H^2
  fe_sqr(x3, rr);
  fe_sub(x3, x3, hhh);
  fe_sub(x3, x3, v);
  fe_sub(x3, x3, v);                    // X3 = R^2 - H^3 - 2 U1 H^2
  fe_sub(t, v, x3);
  fe_mul(t, t, rr);
  fe_mul(v, s1, hhh);
  fe_sub(r->Y.limb, t, v);              // Y3 = R (U1 H^2 - X3) - S1 H^3
  Copy4(r->X.limb, x3);
}

// FromMont: r = Jacobian a converted to plain form (multiplication by 1).
inline void FromMont(sm2_jpoint *r, const sm2_jpoint *a) {
  fe_mul(r->X.limb, a->X.limb, kOne);
  fe_mul(r->Y.limb, a->Y.limb, kOne);
  fe_mul(r->Z.limb, a->Z.limb, kOne);
}

}  // namespace

extern "C" {

QLX_EXPORT void sm2_jpoint_double(sm2_jpoint *r, const sm2_jpoint *a) {
  if (fe_is_zero(a->Z.limb)) {
    SetInfinity(r);
    return;
  }
  DoubleNonZero(r, a);
}

QLX_EXPORT void sm2_jpoint_add(sm2_jpoint *r, const sm2_jpoint *a, const sm2_jpoint_cached *b) {
  AddCached(r, a, b, nullptr);
}

QLX_EXPORT int sm2_point_mul(sm2_jpoint *r, const uint64_t *k, int klen, const sm2_mp *P) {
  auto *tab = static_cast<sm2_jpoint_cached *>(malloc(8 * sizeof(sm2_jpoint_cached)));
  if (tab == nullptr) return -1;
  static_assert(8 * sizeof(sm2_jpoint_cached) == 1600, "variable-base table size");
  memset(tab, 0, 8 * sizeof(sm2_jpoint_cached));
  fe_mul(tab[0].X.limb, P[0].limb, sm2r2);
  fe_mul(tab[0].Y.limb, P[1].limb, sm2r2);
  Copy4(tab[0].Z.limb, sm2r);
  Copy4(tab[0].Z2.limb, sm2r);
  Copy4(tab[0].Z3.limb, sm2r);

  // Width-5 NAF, least significant digit first, over a fixed 257 steps and
  // without branches on the scalar's bits: an odd value gives d = value mod
  // 32, taken as d - 32 above 16, and value - d (d sign-extended) goes on;
  // an even value gives 0. Then the value is halved.
  int naf[257];
  const int nd = 257;
  u64 w[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < klen && i < 4; ++i) w[i] = k[i];
  for (int i = 0; i < nd; ++i) {
    u64 odd = 0 - (w[0] & 1);
    u64 m5 = w[0] & 31;
    u64 big = (16 - m5) >> 63;               // 1 when m5 > 16
    u64 dv = (m5 - (big << 5)) & odd;        // two's complement digit
    u64 ext = 0 - (dv >> 63);                // its sign extension
    unsigned long long t;
    unsigned char b = _subborrow_u64(0, w[0], dv, &t);
    w[0] = t;
    for (int j = 1; j < 5; ++j) {
      b = _subborrow_u64(b, w[j], ext, &t);
      w[j] = t;
    }
    naf[i] = static_cast<int>(static_cast<int64_t>(dv));
    for (int j = 0; j < 4; ++j) w[j] = (w[j] >> 1) | (w[j + 1] << 63);
    w[4] >>= 1;
  }

  // 2P with its Z^2 and Z^3; entry i = (2i + 1) P.
  sm2_jpoint_cached two;
  memset(&two, 0, sizeof two);
  {
    sm2_jpoint p1;
    memcpy(&p1, &tab[0], sizeof p1);
    sm2_jpoint d2;
    sm2_jpoint_double(&d2, &p1);
    memcpy(&two, &d2, sizeof d2);
    fe_sqr(two.Z2.limb, two.Z.limb);
    fe_mul(two.Z3.limb, two.Z2.limb, two.Z.limb);
  }
  for (int i = 1; i < 8; ++i) {
    sm2_jpoint prev, next;
    memcpy(&prev, &tab[i - 1], sizeof prev);
    AddCached(&next, &prev, &two, nullptr);
    memcpy(&tab[i], &next, sizeof next);
    fe_sqr(tab[i].Z2.limb, tab[i].Z.limb);
    fe_mul(tab[i].Z3.limb, tab[i].Z2.limb, tab[i].Z.limb);
  }

  sm2_jpoint acc;
  SetInfinity(&acc);
  static const u64 kZero[4] = {0, 0, 0, 0};
  for (int i = nd - 1; i >= 0; --i) {
    sm2_jpoint_double(&acc, &acc);
    int d = naf[i];
    if (d == 0) continue;
    // |d| and the sign by masks; the negated Y is always formed.
    int sgn = d >> 31;
    const sm2_jpoint_cached *e = &tab[(((d ^ sgn) - sgn) - 1) / 2];
    u64 ny[4], y[4];
    fe_sub(ny, kZero, e->Y.limb);
    u64 m = 0 - static_cast<u64>(sgn & 1);
    for (int j = 0; j < 4; ++j) y[j] = (e->Y.limb[j] & ~m) | (ny[j] & m);
    AddCached(&acc, &acc, e, y);
  }
  FromMont(r, &acc);
  Wipe(naf, sizeof naf);
  Wipe(w, sizeof w);
  Wipe(&acc, sizeof acc);
  Wipe(tab, 8 * sizeof(sm2_jpoint_cached));
  free(tab);
  return 0;
}

QLX_EXPORT int sm2_point_mul_base(sm2_jpoint *r, const uint64_t *k, int klen) {
  // Signed 13-bit digits, least significant first: h = value mod 8192;
  // h <= 4096 gives digit h, otherwise h - 8192 (a borrow into the next
  // window). Computed without branches on the digit values.
  int dig[33];
  u64 w[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < klen && i < 4; ++i) w[i] = k[i];
  int nd = 0;
  u64 carry = 0;
  for (int i = 0; i < 20; ++i) {
    unsigned bit = 13u * static_cast<unsigned>(i);
    unsigned li = bit >> 6, sh = bit & 63;
    u64 lo = w[li] >> sh;
    u64 hi = (sh > 51 && li + 1 < 5) ? (w[li + 1] << (64 - sh)) : 0;
    u64 h = ((lo | hi) & 8191) + carry;  // 0 .. 8192
    u64 neg = (4096 - h) >> 63;          // 1 when h > 4096
    dig[i] = static_cast<int>(static_cast<int64_t>(h) - static_cast<int64_t>(neg << 13));
    carry = neg;
    nd = i + 1;
  }
  // A scalar below 2^256 leaves at most 9 bits (plus a carry) for the top
  // window, which therefore never borrows: 20 digits cover it.
  (void)carry;

  // Start the table loads early: the entries are spread over 5 MiB.
  for (int i = 0; i < nd; ++i) {
    int d = dig[i];
    int a = d < 0 ? -d : d;
    if (a != 0) {
      const u64 *e = Table + 8 * (4096 * i + a - 1);
      __builtin_prefetch(e);
      __builtin_prefetch(e + 7);
    }
  }
  sm2_jpoint acc;
  SetInfinity(&acc);
  static const u64 kZero[4] = {0, 0, 0, 0};
  for (int i = nd - 1; i >= 0; --i) {
    int d = dig[i];
    if (d == 0) continue;
    int a = d < 0 ? -d : d;
    const u64 *e = Table + 8 * (4096 * i + a - 1);
    u64 y[4], ny[4];
    Copy4(y, e + 4);
    fe_sub(ny, kZero, y);
    u64 m = 0 - static_cast<u64>(d < 0);
    for (int j = 0; j < 4; ++j) y[j] = (y[j] & ~m) | (ny[j] & m);
    MixedAdd(&acc, e, y);
    Wipe(y, sizeof y);
  }
  FromMont(r, &acc);
  Wipe(dig, sizeof dig);
  Wipe(w, sizeof w);
  Wipe(&acc, sizeof acc);
  return 0;
}

}  // extern "C"
