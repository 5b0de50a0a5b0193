// sm2_point_avx2.cpp - Jacobian point doubling and addition on Montgomery
// coordinates, and the two scalar multipliers, both constant-time in the
// scalar: variable base (regular signed width-5 digits over sixteen cached
// odd multiples, every digit added, each table entry read by a masked scan
// of the whole table) and fixed base (signed 7- and 6-bit digits over the
// exported Table, no doublings, each window's candidates scanned whole
// from a contiguous copy).
// Contracts in qlx_sm2.h.
#include <initializer_list>
#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_ct.h"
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

// ---- constant-time pieces ----

// A cached table entry of the variable-base multiplier.
struct alignas(32) CtEntry {
  u64 X[4], Y[4], Z[4], Z2[4], Z3[4];
};
constexpr int kVarEntries = 16;  // odd multiples 1P .. 31P
constexpr int kVarDigits = 52;   // width 5; the top digit is always 1

// JacAdd: (X3, Y3, Z3) = a + b for Jacobian a and cached b, by the general
// formulas only; *same is all ones when H = R = 0 (a = b: the result is
// then meaningless), and a = -b gives Z3 = 0. Outputs may alias a.
inline void JacAdd(u64 X3[4], u64 Y3[4], u64 Z3[4], const u64 X1[4], const u64 Y1[4],
                   const u64 Z1[4], const CtEntry &b, const u64 by[4], u64 *same) {
  u64 z1z1[4], z1z1z1[4], u1[4], u2[4], s1[4], s2[4], h[4], rr[4];
  fe_mul(u1, X1, b.Z2);
  fe_sqr(z1z1, Z1);
  fe_mul(u2, b.X, z1z1);
  fe_mul(s1, Y1, b.Z3);
  fe_mul(z1z1z1, z1z1, Z1);
  fe_mul(s2, by, z1z1z1);
  fe_sub(h, u2, u1);
  fe_sub(rr, s2, s1);
  *same = MaskIsZero4(h) & MaskIsZero4(rr);
  u64 hh[4], hhh[4], v[4], x3[4], t[4];
  fe_mul(t, Z1, b.Z);
  fe_mul(Z3, t, h);
  fe_sqr(hh, h);
  fe_mul(hhh, hh, h);
  fe_mul(v, u1, hh);
  fe_sqr(x3, rr);
  fe_sub(x3, x3, hhh);
  fe_sub(x3, x3, v);
  fe_sub(x3, x3, v);
  fe_sub(t, v, x3);
  fe_mul(t, t, rr);
  fe_mul(v, s1, hhh);
  fe_sub(Y3, t, v);
  Copy4(X3, x3);
}

// ScanVar: the entry idx (0 .. 15) of tab, read by touching every entry.
inline void ScanVar(CtEntry *out, const CtEntry *tab, u64 idx) {
  __m256i acc[5];
  for (auto &a : acc) a = _mm256_setzero_si256();
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(idx));
  for (int j = 0; j < kVarEntries; ++j) {
    const __m256i m = _mm256_cmpeq_epi64(_mm256_set1_epi64x(j), want);
    const __m256i *e = reinterpret_cast<const __m256i *>(&tab[j]);
    for (int q = 0; q < 5; ++q) acc[q] = _mm256_or_si256(acc[q], _mm256_and_si256(_mm256_load_si256(e + q), m));
  }
  __m256i *o = reinterpret_cast<__m256i *>(out);
  for (int q = 0; q < 5; ++q) _mm256_store_si256(o + q, acc[q]);
}

// ScanTable: x, y of the Table entry first + stride*(want-1) for want in
// 1 .. count, every candidate read; want 0 gives zeros.
inline void ScanTable(u64 x[4], u64 y[4], const u64 *first, size_t stride, int count, u64 want) {
  // Two candidates per round (count is even), the candidate numbers kept
  // in a vector that steps by two, into two pairs of accumulators.
  __m256i ax = _mm256_setzero_si256(), ay = _mm256_setzero_si256();
  __m256i bx = _mm256_setzero_si256(), by = _mm256_setzero_si256();
  const __m256i w = _mm256_set1_epi64x(static_cast<long long>(want));
  const __m256i two = _mm256_set1_epi64x(2);
  __m256i ja = _mm256_set1_epi64x(1), jb = _mm256_set1_epi64x(2);
  const u64 *e = first;
  for (int j = 1; j <= count; j += 2, e += 2 * stride) {
    const __m256i ma = _mm256_cmpeq_epi64(ja, w), mb = _mm256_cmpeq_epi64(jb, w);
    ja = _mm256_add_epi64(ja, two);
    jb = _mm256_add_epi64(jb, two);
    ax = _mm256_or_si256(ax, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(e)), ma));
    ay = _mm256_or_si256(ay, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + 4)), ma));
    bx = _mm256_or_si256(bx, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + stride)), mb));
    by = _mm256_or_si256(by, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(e + stride + 4)), mb));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(x), _mm256_or_si256(ax, bx));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(y), _mm256_or_si256(ay, by));
}

// The candidates of the fixed-base digits, copied once from Table into one
// contiguous block (read-only afterwards) so that the scans read
// consecutive lines: per window, entries 1 .. 64 (the 7-bit digit) then
// entries 128, 256, .. 4096 (the 6-bit digit). 120 KiB.
constexpr int kBaseCands = 96;
struct alignas(64) BaseCopy {
  u64 e[SM2_TABLE_WINDOWS][kBaseCands][8];
};
BaseCopy g_base_copy;

const BaseCopy &Candidates() {
  static const bool filled = [] {
    for (int w = 0; w < SM2_TABLE_WINDOWS; ++w) {
      for (int j = 0; j < kBaseCands; ++j) {
        int d = j < 64 ? j + 1 : 128 * (j - 63);
        memcpy(g_base_copy.e[w][j], Table + 8 * (4096 * static_cast<size_t>(w) + d - 1), 64);
      }
    }
    return true;
  }();
  (void)filled;
  return g_base_copy;
}

// LoadScalar: k (klen limbs, at most four read) reduced modulo n.
inline void LoadScalar(u64 out[4], const uint64_t *k, int klen) {
  u64 w[4] = {0, 0, 0, 0};
  for (int i = 0; i < klen && i < 4; ++i) w[i] = k[i];
  ScReduce(out, w);
  Wipe(w, sizeof w);
}

// Bits: the c bits of k from bit pos (public pos and c), zero above 2^256.
inline u64 Bits(const u64 k[4], unsigned pos, unsigned c) {
  unsigned li = pos >> 6, sh = pos & 63;
  u64 lo = li < 4 ? k[li] >> sh : 0;
  u64 hi = (sh != 0 && li + 1 < 4) ? k[li + 1] << (64 - sh) : 0;
  return (lo | hi) & ((1ULL << c) - 1);
}

// SignedDigit: v (0 .. 2^c) as a digit in (-2^(c-1), 2^(c-1)]: the
// magnitude, a mask for the sign, and the carry into the next window.
inline void SignedDigit(u64 v, unsigned c, u64 *mag, u64 *neg, u64 *carry) {
  u64 half = 1ULL << (c - 1);
  u64 big = (half - v) >> 63;  // 1 when v > half
  u64 d = v - (big << c);      // two's complement
  u64 s = 0 - big;
  *mag = (d ^ s) - s;
  *neg = s;
  *carry = big;
}

// FinishPoint: r = the Montgomery-form acc in plain form; Z = 0 gives
// (1, 1, 0).
inline void FinishPoint(sm2_jpoint *r, const u64 X[4], const u64 Y[4], const u64 Z[4]) {
  u64 inf = MaskIsZero4(Z), x[4], y[4];
  Select4(x, inf, sm2r, X);
  Select4(y, inf, sm2r, Y);
  memset(r, 0, sizeof *r);
  fe_mul(r->X.limb, x, kOne);
  fe_mul(r->Y.limb, y, kOne);
  fe_mul(r->Z.limb, Z, kOne);
  Wipe(x, sizeof x);
  Wipe(y, sizeof y);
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
  auto *tab = static_cast<CtEntry *>(aligned_alloc(32, kVarEntries * sizeof(CtEntry)));
  if (tab == nullptr) return -1;
  // Entry i = (2i + 1) P, Jacobian with Z^2 and Z^3. P is public.
  fe_mul(tab[0].X, P[0].limb, sm2r2);
  fe_mul(tab[0].Y, P[1].limb, sm2r2);
  Copy4(tab[0].Z, sm2r);
  Copy4(tab[0].Z2, sm2r);
  Copy4(tab[0].Z3, sm2r);
  CtEntry two;
  {
    sm2_jpoint p1, d2;
    memset(&p1, 0, sizeof p1);
    Copy4(p1.X.limb, tab[0].X);
    Copy4(p1.Y.limb, tab[0].Y);
    Copy4(p1.Z.limb, tab[0].Z);
    DoubleNonZero(&d2, &p1);
    Copy4(two.X, d2.X.limb);
    Copy4(two.Y, d2.Y.limb);
    Copy4(two.Z, d2.Z.limb);
    fe_sqr(two.Z2, two.Z);
    fe_mul(two.Z3, two.Z2, two.Z);
  }
  for (int i = 1; i < kVarEntries; ++i) {
    u64 same;
    JacAdd(tab[i].X, tab[i].Y, tab[i].Z, tab[i - 1].X, tab[i - 1].Y, tab[i - 1].Z, two, two.Y,
           &same);
    fe_sqr(tab[i].Z2, tab[i].Z);
    fe_mul(tab[i].Z3, tab[i].Z2, tab[i].Z);
  }

  // The scalar modulo n; an even value is replaced by n minus it (odd) and
  // the result negated at the end. Regular recoding of the odd value:
  // digit_i = (v mod 64) - 32, odd in -31 .. 31, v = (v - digit_i) / 32;
  // after 51 digits v is 1.
  u64 w[4], nk[4];
  LoadScalar(w, k, klen);
  u64 even = (w[0] & 1) - 1;
  (void)Sub4(nk, sm2n, w);
  Select4(w, even, nk, w);
  uint8_t idx[kVarDigits], neg[kVarDigits];
  for (int i = 0; i < kVarDigits - 1; ++i) {
    u64 d = (w[0] & 63) - 32;  // two's complement
    u64 s = 0 - (d >> 63);
    u64 mag = (d ^ s) - s;
    idx[i] = static_cast<uint8_t>((mag - 1) >> 1);
    neg[i] = static_cast<uint8_t>(s & 1);
    // w -= d (d sign-extended), then w >>= 5.
    unsigned long long t;
    unsigned char b = _subborrow_u64(0, w[0], d, &t);
    w[0] = t;
    for (int j = 1; j < 4; ++j) {
      b = _subborrow_u64(b, w[j], s, &t);
      w[j] = t;
    }
    for (int j = 0; j < 3; ++j) w[j] = (w[j] >> 5) | (w[j + 1] << 59);
    w[3] >>= 5;
  }

  // acc = P (the top digit), then per digit: five doublings and one
  // addition. The partial multiples stay below n and never meet the added
  // point or its negation, except in the last addition, where a = b is
  // caught by a masked doubling and a = -b gives Z = 0 by the formulas.
  u64 X[4], Y[4], Z[4];
  Copy4(X, tab[0].X);
  Copy4(Y, tab[0].Y);
  Copy4(Z, tab[0].Z);
  static const u64 kZero[4] = {0, 0, 0, 0};
  CtEntry e;
  sm2_jpoint a;
  memset(&a, 0, sizeof a);
  for (int i = kVarDigits - 2; i >= 0; --i) {
    Copy4(a.X.limb, X);
    Copy4(a.Y.limb, Y);
    Copy4(a.Z.limb, Z);
    for (int s = 0; s < 5; ++s) DoubleNonZero(&a, &a);
    ScanVar(&e, tab, idx[i]);
    u64 ny[4], m = 0 - static_cast<u64>(neg[i]);
    fe_sub(ny, kZero, e.Y);
    Select4(ny, m, ny, e.Y);
    u64 same;
    JacAdd(X, Y, Z, a.X.limb, a.Y.limb, a.Z.limb, e, ny, &same);
    if (i == 0) {
      sm2_jpoint dbl;
      DoubleNonZero(&dbl, &a);
      Select4(X, same, dbl.X.limb, X);
      Select4(Y, same, dbl.Y.limb, Y);
      Select4(Z, same, dbl.Z.limb, Z);
      Wipe(&dbl, sizeof dbl);
    }
  }
  Wipe(&a, sizeof a);
  u64 ny[4];
  fe_sub(ny, kZero, Y);
  Select4(Y, even, ny, Y);
  FinishPoint(r, X, Y, Z);
  Wipe(idx, sizeof idx);
  Wipe(neg, sizeof neg);
  Wipe(w, sizeof w);
  Wipe(nk, sizeof nk);
  Wipe(&e, sizeof e);
  Wipe(X, sizeof X);
  Wipe(Y, sizeof Y);
  Wipe(Z, sizeof Z);
  Wipe(tab, kVarEntries * sizeof(CtEntry));
  free(tab);
  return 0;
}

QLX_EXPORT int sm2_point_mul_base(sm2_jpoint *r, const uint64_t *k, int klen) {
  // The scalar modulo n, cut into 40 signed digits: each 13-bit window w of
  // Table into a 7-bit digit at bit 13w (entries 1 .. 64 of the window) and
  // a 6-bit digit at bit 13w + 7 (entries 128, 256, .. 4096). The top digit
  // is at most 4 and never carries.
  u64 w[4];
  LoadScalar(w, k, klen);
  u64 X[4], Y[4], Z[4] = {0, 0, 0, 0};
  Copy4(X, sm2r);
  Copy4(Y, sm2r);
  static const u64 kZero[4] = {0, 0, 0, 0};
  u64 x2[4], y2[4], ny[4], zz[4], zzz[4], u2[4], s2[4], h[4], rr[4], hh[4], hhh[4], v[4], x3[4],
      y3[4], z3[4], t[4];
  u64 carry = 0;
  const BaseCopy &cands = Candidates();
  for (int win = 0; win < SM2_TABLE_WINDOWS; ++win) {
    for (int half = 0; half < 2; ++half) {
      const unsigned c = half == 0 ? 7 : 6;
      const unsigned pos = 13u * static_cast<unsigned>(win) + (half == 0 ? 0 : 7);
      u64 mag, negm;
      SignedDigit(Bits(w, pos, c) + carry, c, &mag, &negm, &carry);
      const u64 *first = cands.e[win][half == 0 ? 0 : 64];
      ScanTable(x2, y2, first, 8, half == 0 ? 64 : 32, mag);
      fe_sub(ny, kZero, y2);
      Select4(y2, negm, ny, y2);
      // Mixed addition by the general formulas; the partial sum is below
      // 2^pos in size and the added multiple at least 2^pos, so they meet
      // (mod n) only in the last window, where a masked doubling covers it.
      fe_sqr(zz, Z);
      fe_mul(u2, x2, zz);
      fe_mul(zzz, zz, Z);
      fe_mul(s2, y2, zzz);
      fe_sub(h, u2, X);
      fe_sub(rr, s2, Y);
      u64 same = MaskIsZero4(h) & MaskIsZero4(rr);
      fe_mul(z3, Z, h);
      fe_sqr(hh, h);
      fe_mul(hhh, hh, h);
      fe_mul(v, X, hh);
      fe_sqr(x3, rr);
      fe_sub(x3, x3, v);
      fe_sub(x3, x3, v);
      fe_sub(x3, x3, hhh);
      fe_sub(t, v, x3);
      fe_mul(t, t, rr);
      fe_mul(v, Y, hhh);
      fe_sub(y3, t, v);
      u64 inf = MaskIsZero4(Z);
      if (win == SM2_TABLE_WINDOWS - 1 && half == 1) {
        sm2_jpoint p2, dbl;
        Copy4(p2.X.limb, x2);
        Copy4(p2.Y.limb, y2);
        Copy4(p2.Z.limb, sm2r);
        DoubleNonZero(&dbl, &p2);
        u64 m = same & ~inf;
        Select4(x3, m, dbl.X.limb, x3);
        Select4(y3, m, dbl.Y.limb, y3);
        Select4(z3, m, dbl.Z.limb, z3);
        Wipe(&p2, sizeof p2);
        Wipe(&dbl, sizeof dbl);
      }
      // At infinity the sum is the table point; a zero digit adds nothing.
      Select4(x3, inf, x2, x3);
      Select4(y3, inf, y2, y3);
      Select4(z3, inf, sm2r, z3);
      u64 nz = 0 - ((mag | (0 - mag)) >> 63);
      Select4(X, nz, x3, X);
      Select4(Y, nz, y3, Y);
      Select4(Z, nz, z3, Z);
    }
  }
  FinishPoint(r, X, Y, Z);
  for (u64 *p : {x2, y2, ny, zz, zzz, u2, s2, h, rr, hh, hhh, v, x3, y3, z3, t}) Wipe(p, 32);
  Wipe(w, sizeof w);
  Wipe(X, sizeof X);
  Wipe(Y, sizeof Y);
  Wipe(Z, sizeof Z);
  return 0;
}

}  // extern "C"
