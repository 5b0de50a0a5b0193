// sm2_kernels_avx2.cpp - the exported four-limb kernels: Montgomery
// multiplication and squaring, addition, subtraction and halving modulo p,
// the limb counter and the almost-inverse. Contracts in qlx_sm2.h.
#include "soft/pk/sm2/sm2_field.h"
#include "soft/pk/sm2/sm2_internal.h"

#include "qlx_sm2.h"

using namespace qlx::sm2;

extern "C" {

QLX_EXPORT void _mont_mul_asm(uint64_t *r, const uint64_t *a, const uint64_t *b) { fe_mul(r, a, b); }

QLX_EXPORT void _mont_sqr_asm(uint64_t *r, const uint64_t *a) { fe_sqr(r, a); }

QLX_EXPORT void _field_add_asm(uint64_t *r, const uint64_t *a, const uint64_t *b) { fe_add(r, a, b); }

QLX_EXPORT void _field_sub_asm(uint64_t *r, const uint64_t *a, const uint64_t *b) { fe_sub(r, a, b); }

QLX_EXPORT void _field_div2_asm(uint64_t *r, const uint64_t *a) { fe_div2(r, a); }

QLX_EXPORT int _compute_len_asm(const uint64_t *a) {
  if (a[3] != 0) return 4;
  if (a[2] != 0) return 3;
  if (a[1] != 0) return 2;
  return 1;
}

}  // extern "C"

namespace {

// Shifts x (n limbs) right by c bits, 0 < c < 64*n.
template <int n>
inline void ShiftRight(u64 *x, unsigned c) {
  unsigned w = c >> 6, b = c & 63;
  for (int i = 0; i < n; ++i) {
    unsigned j = static_cast<unsigned>(i) + w;
    u64 lo = j < static_cast<unsigned>(n) ? x[j] : 0;
    u64 hi = j + 1 < static_cast<unsigned>(n) ? x[j + 1] : 0;
    x[i] = b ? (lo >> b) | (hi << (64 - b)) : lo;
  }
}

// Shifts x (n limbs) left by c bits; bits above n limbs are dropped (the
// almost-inverse's invariant keeps them zero).
template <int n>
inline void ShiftLeft(u64 *x, unsigned c) {
  unsigned w = c >> 6, b = c & 63;
  for (int i = n - 1; i >= 0; --i) {
    int j = i - static_cast<int>(w);
    u64 hi = j >= 0 ? x[j] : 0;
    u64 lo = j - 1 >= 0 ? x[j - 1] : 0;
    x[i] = b ? (hi << b) | (lo >> (64 - b)) : hi;
  }
}

// Trailing zero bits of a non-zero four-limb value.
inline unsigned Ctz4(const u64 *x) {
  if (x[0]) return static_cast<unsigned>(__builtin_ctzll(x[0]));
  if (x[1]) return 64 + static_cast<unsigned>(__builtin_ctzll(x[1]));
  if (x[2]) return 128 + static_cast<unsigned>(__builtin_ctzll(x[2]));
  return 192 + static_cast<unsigned>(__builtin_ctzll(x[3]));
}

// x >>= c over four limbs, any 0 < c < 256 (the common c < 64 inline).
inline void ShiftRightSmall(u64 *x, unsigned c) {
  if (c >= 64) {
    ShiftRight<4>(x, c);
    return;
  }
  x[0] = (x[0] >> c) | (x[1] << (64 - c));
  x[1] = (x[1] >> c) | (x[2] << (64 - c));
  x[2] = (x[2] >> c) | (x[3] << (64 - c));
  x[3] >>= c;
}

// x <<= c over five limbs, any 0 < c < 320.
inline void ShiftLeftSmall(u64 *x, unsigned c) {
  if (c >= 64) {
    ShiftLeft<5>(x, c);
    return;
  }
  x[4] = (x[4] << c) | (x[3] >> (64 - c));
  x[3] = (x[3] << c) | (x[2] >> (64 - c));
  x[2] = (x[2] << c) | (x[1] >> (64 - c));
  x[1] = (x[1] << c) | (x[0] >> (64 - c));
  x[0] <<= c;
}

// x += y over five limbs.
inline void AddTo5(u64 *x, const u64 *y) {
  unsigned long long t;
  unsigned char c = _addcarry_u64(0, x[0], y[0], &t);
  x[0] = t;
  c = _addcarry_u64(c, x[1], y[1], &t);
  x[1] = t;
  c = _addcarry_u64(c, x[2], y[2], &t);
  x[2] = t;
  c = _addcarry_u64(c, x[3], y[3], &t);
  x[3] = t;
  (void)_addcarry_u64(c, x[4], y[4], &t);
  x[4] = t;
}

}  // namespace

extern "C" QLX_EXPORT int _field_inv_apx_asm(uint64_t *r, int *rlen, uint64_t *a, const uint64_t *m) {
  u64 u[4] = {m[0], m[1], m[2], m[3]};
  u64 v[4] = {a[0], a[1], a[2], a[3]};
  u64 s[5] = {1, 0, 0, 0, 0};
  u64 rr[5] = {r[0], r[1], r[2], r[3], r[4]};
  unsigned k = 0;
  // Kaliski's first phase. u = m is odd; an even v first loses its trailing
  // zeros (r is shifted with it). From then on both are odd at the top of
  // each round, and one round does what the bit-serial steps do between two
  // subtractions: the larger of u, v (v on a tie) becomes |u - v| without
  // all its c trailing zeros, r + s goes to the subtracted side's partner,
  // the other of r, s is shifted left by c, and k grows by c. Invariant:
  // r + s <= m, so s fits in four limbs and r in five.
  if ((v[0] | v[1] | v[2] | v[3]) != 0 && (v[0] & 1) == 0) {
    unsigned c = Ctz4(v);
    ShiftRight<4>(v, c);
    ShiftLeft<5>(rr, c);
    k += c;
  }
  while ((v[0] | v[1] | v[2] | v[3]) != 0) {
    unsigned long long d[4];
    unsigned char b = _subborrow_u64(0, u[0], v[0], &d[0]);
    b = _subborrow_u64(b, u[1], v[1], &d[1]);
    b = _subborrow_u64(b, u[2], v[2], &d[2]);
    b = _subborrow_u64(b, u[3], v[3], &d[3]);
    bool zero = (d[0] | d[1] | d[2] | d[3]) == 0;
    if (!b && !zero) {
      // u > v: u = (u - v) >> c, r = r + s, s = s << c.
      unsigned c = Ctz4(reinterpret_cast<const u64 *>(d));
      for (int i = 0; i < 4; ++i) u[i] = d[i];
      ShiftRightSmall(u, c);
      AddTo5(rr, s);
      ShiftLeftSmall(s, c);
      k += c;
    } else {
      // v >= u: v = (v - u) >> c, s = s + r, r = r << c (c = 1 when equal).
      unsigned long long e[4];
      unsigned char bb = _subborrow_u64(0, v[0], u[0], &e[0]);
      bb = _subborrow_u64(bb, v[1], u[1], &e[1]);
      bb = _subborrow_u64(bb, v[2], u[2], &e[2]);
      (void)_subborrow_u64(bb, v[3], u[3], &e[3]);
      unsigned c = zero ? 1 : Ctz4(reinterpret_cast<const u64 *>(e));
      for (int i = 0; i < 4; ++i) v[i] = e[i];
      if (!zero) ShiftRightSmall(v, c);
      AddTo5(s, rr);
      ShiftLeftSmall(rr, c);
      k += c;
    }
  }
  // r >= m: subtract m once; then r = m - r.
  unsigned long long d[4];
  unsigned char b = _subborrow_u64(0, rr[0], m[0], &d[0]);
  b = _subborrow_u64(b, rr[1], m[1], &d[1]);
  b = _subborrow_u64(b, rr[2], m[2], &d[2]);
  b = _subborrow_u64(b, rr[3], m[3], &d[3]);
  if (rr[4] != 0 || b == 0) {
    for (int i = 0; i < 4; ++i) rr[i] = d[i];
  }
  b = _subborrow_u64(0, m[0], rr[0], &d[0]);
  b = _subborrow_u64(b, m[1], rr[1], &d[1]);
  b = _subborrow_u64(b, m[2], rr[2], &d[2]);
  (void)_subborrow_u64(b, m[3], rr[3], &d[3]);
  for (int i = 0; i < 4; ++i) r[i] = d[i];
  r[4] = 0;
  for (int i = 0; i < 4; ++i) a[i] = 0;
  *rlen = _compute_len_asm(r);
  qlx::sm2::Wipe(u, sizeof u);
  qlx::sm2::Wipe(s, sizeof s);
  qlx::sm2::Wipe(rr, sizeof rr);
  qlx::sm2::Wipe(d, sizeof d);
  return static_cast<int>(k);
}
