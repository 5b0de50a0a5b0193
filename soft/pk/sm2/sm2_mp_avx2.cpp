// sm2_mp_avx2.cpp - multi-limb integer routines on plain values: product,
// Barrett reduction and subtraction modulo n, reduction, squaring and
// product modulo p, and inversion modulo p or n. Contracts in qlx_sm2.h.
#include <string.h>

#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_internal.h"

using namespace qlx::sm2;

namespace {

// mu = floor(2^512 / n), five limbs.
constexpr u64 kMu[5] = {0x12ac6361f15149a0ULL, 0x8dfc2096fa323c01ULL, 0x0000000100000001ULL,
                        0x0000000100000001ULL, 0x0000000000000001ULL};

// MulAny: r (an + bn limbs) = a * b, column by column with a three-word
// accumulator.
void MulAny(u64 *r, const u64 *a, int an, const u64 *b, int bn) {
  u64 c0 = 0, c1 = 0, c2 = 0;
  int cols = an + bn - 1;
  for (int col = 0; col < cols; ++col) {
    int lo = col - (bn - 1);
    if (lo < 0) lo = 0;
    int hi = col < an - 1 ? col : an - 1;
    for (int i = lo; i <= hi; ++i) {
      u128 x = static_cast<u128>(a[i]) * b[col - i];
      unsigned long long s;
      unsigned char c = _addcarry_u64(0, c0, static_cast<u64>(x), &s);
      c0 = s;
      c = _addcarry_u64(c, c1, static_cast<u64>(x >> 64), &s);
      c1 = s;
      c2 += c;
    }
    r[col] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[cols] = c0;
}

// Count of significant limbs of an n-limb value (at least 1).
int Len(const u64 *a, int n) {
  while (n > 1 && a[n - 1] == 0) --n;
  return n;
}

// a >= b for n-limb values.
bool GreaterEq(const u64 *a, const u64 *b, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// r = a - b over n limbs; returns the borrow.
unsigned char SubN(u64 *r, const u64 *a, const u64 *b, int n) {
  unsigned char bw = 0;
  for (int i = 0; i < n; ++i) {
    unsigned long long d;
    bw = _subborrow_u64(bw, a[i], b[i], &d);
    r[i] = d;
  }
  return bw;
}

// r = a + b over n limbs; returns the carry.
unsigned char AddN(u64 *r, const u64 *a, const u64 *b, int n) {
  unsigned char c = 0;
  for (int i = 0; i < n; ++i) {
    unsigned long long s;
    c = _addcarry_u64(c, a[i], b[i], &s);
    r[i] = s;
  }
  return c;
}

// MontReduceFull: x (eight limbs, x < m * 2^256) becomes x * 2^-256 mod m in
// its low four limbs, with the full 256-bit constant mi = -m^-1 mod 2^256.
void MontReduceFull(u64 x[8], const u64 m[4], const u64 mi[4]) {
  u64 q[8];
  MulAny(q, x, 4, mi, 4);  // only the low four limbs are used
  u64 qm[8];
  MulAny(qm, q, 4, m, 4);
  u64 s[9];
  unsigned char c = AddN(s, x, qm, 8);
  s[8] = c;
  // s is a multiple of 2^256; s / 2^256 < 2m.
  u64 t[5] = {s[4], s[5], s[6], s[7], s[8]};
  u64 m5[5] = {m[0], m[1], m[2], m[3], 0};
  if (GreaterEq(t, m5, 5)) SubN(t, t, m5, 5);
  for (int i = 0; i < 4; ++i) x[i] = t[i];
  for (int i = 4; i < 8; ++i) x[i] = 0;
  Wipe(q, sizeof q);
  Wipe(qm, sizeof qm);
  Wipe(s, sizeof s);
  Wipe(t, sizeof t);
}

}  // namespace

extern "C" {

QLX_EXPORT void sm2_mp_mul(uint64_t *r, int *rlen, const uint64_t *a, int alen, const uint64_t *b,
                           int blen) {
  if (alen == 4 && blen == 4) {
    mul4x4(r, a, b);
  } else {
    MulAny(r, a, alen, b, blen);
  }
  int n = alen + blen;
  *rlen = r[n - 1] == 0 ? n - 1 : n;
}

QLX_EXPORT void sm2_mp_mod_n(uint64_t *r, int *rlen, const uint64_t *a, int alen) {
  if (alen < 4 || (alen == 4 && !GreaterEq(a, sm2n, 4))) {
    for (int i = 0; i < alen; ++i) r[i] = a[i];
    *rlen = alen;
    return;
  }
  // Barrett reduction, base 2^64, k = 4.
  int q1n = alen - 3;
  u64 q2[10];
  MulAny(q2, a + 3, q1n, kMu, 5);
  int q2n = q1n + 5;
  int q3n = q2n - 5;
  const u64 *q3 = q2 + 5;
  u64 r2full[9];
  MulAny(r2full, q3, q3n, sm2n, 4);
  u64 r1[5] = {0, 0, 0, 0, 0}, r2[5] = {0, 0, 0, 0, 0};
  int w = alen < 5 ? alen : 5;
  for (int i = 0; i < w; ++i) r1[i] = a[i];
  int r2n = q3n + 4 < 5 ? q3n + 4 : 5;
  for (int i = 0; i < r2n; ++i) r2[i] = r2full[i];
  // r = r1 - r2 modulo 2^(64 * w): adding 2^(64 * w) when r1 < r2.
  u64 t[5];
  SubN(t, r1, r2, 5);
  for (int i = w; i < 5; ++i) t[i] = 0;
  u64 n5[5] = {sm2n[0], sm2n[1], sm2n[2], sm2n[3], 0};
  while (GreaterEq(t, n5, 5)) SubN(t, t, n5, 5);
  for (int i = 0; i < 4; ++i) r[i] = t[i];
  *rlen = Len(r, 4);
  Wipe(q2, sizeof q2);
  Wipe(r2full, sizeof r2full);
  Wipe(r1, sizeof r1);
  Wipe(r2, sizeof r2);
  Wipe(t, sizeof t);
}

QLX_EXPORT void sm2_mp_sub_mod_n(uint64_t *r, int *rlen, const uint64_t *a, int alen,
                                 const uint64_t *b, int blen) {
  u64 x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
  for (int i = 0; i < alen && i < 4; ++i) x[i] = a[i];
  for (int i = 0; i < blen && i < 4; ++i) y[i] = b[i];
  if (GreaterEq(x, y, 4)) {
    SubN(r, x, y, 4);
  } else {
    u64 nb[4];
    SubN(nb, sm2n, y, 4);
    AddN(r, x, nb, 4);
    Wipe(nb, sizeof nb);
  }
  *rlen = Len(r, 4);
  Wipe(x, sizeof x);
  Wipe(y, sizeof y);
}

QLX_EXPORT void sm2_mp_mod_p(uint64_t *r, int *rlen, const uint64_t *a) {
  // a * 2^-256 mod p by one reduction, then back by a Montgomery product
  // with R^2: (a * 2^-256) * 2^512 * 2^-256 = a (mod p).
  u64 t[4];
  fe_redc<true>(t, a);
  fe_mul(r, t, sm2r2);
  *rlen = 4;
  Wipe(t, sizeof t);
}

QLX_EXPORT void sm2_mp_sqr_mod_p(uint64_t *r, int *rlen, const uint64_t *a, int alen) {
  u64 t[8];
  if (alen == 4) {
    sqr4(t, a);
  } else {
    memset(t, 0, sizeof t);
    MulAny(t, a, alen, a, alen);
  }
  sm2_mp_mod_p(r, rlen, t);
  Wipe(t, sizeof t);
}

QLX_EXPORT void sm2_mp_mul_mod_p(uint64_t *r, int *rlen, const uint64_t *a, int alen,
                                 const uint64_t *b, int blen) {
  u64 t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int tl;
  sm2_mp_mul(t, &tl, a, alen, b, blen);
  sm2_mp_mod_p(r, rlen, t);
  Wipe(t, sizeof t);
}

QLX_EXPORT int sm2_mp_inv_mod(uint64_t *r, int *rlen, uint64_t *a, int alen, const uint64_t *m) {
  for (int i = 0; i < 5; ++i) r[i] = 0;
  if (alen == 1 && a[0] == 1) {
    r[0] = 1;
    *rlen = 1;
    a[0] = 0;
    return 0;
  }
  u64 x[4] = {0, 0, 0, 0};
  for (int i = 0; i < alen && i < 4; ++i) x[i] = a[i];
  int xl;
  int k = _field_inv_apx_asm(r, &xl, x, m);
  for (int i = 0; i < alen && i < 4; ++i) a[i] = 0;
  // T = r * 2^(512 - k), below m * 2^256 since k >= 256 and r < m.
  u64 T[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  unsigned sh = static_cast<unsigned>(512 - k);
  unsigned w = sh >> 6, b = sh & 63;
  for (int i = 0; i < 4; ++i) {
    unsigned j = static_cast<unsigned>(i) + w;
    if (j < 8) T[j] |= b ? r[i] << b : r[i];
    if (b && j + 1 < 8) T[j + 1] |= r[i] >> (64 - b);
  }
  const u64 *mi;
  if (Cmp4(m, sm2p) == 0) {
    mi = sm2pi;
  } else if (Cmp4(m, sm2n) == 0) {
    mi = sm2ni;
  } else {
    Wipe(T, sizeof T);
    for (int i = 0; i < 5; ++i) r[i] = 0;
    return -1;
  }
  MontReduceFull(T, m, mi);
  MontReduceFull(T, m, mi);
  for (int i = 0; i < 4; ++i) r[i] = T[i];
  *rlen = 4;
  Wipe(T, sizeof T);
  return 0;
}

}  // extern "C"
