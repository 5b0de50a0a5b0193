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

// u > v for four-limb values (comparison from the top).
inline bool Greater4(const u64 *u, const u64 *v) {
  unsigned long long d;
  unsigned char b = _subborrow_u64(0, v[0], u[0], &d);
  b = _subborrow_u64(b, v[1], u[1], &d);
  b = _subborrow_u64(b, v[2], u[2], &d);
  b = _subborrow_u64(b, v[3], u[3], &d);
  return b != 0;
}

// x = (x - y) / 2 for x > y, four limbs.
inline void SubHalf4(u64 *x, const u64 *y) {
  unsigned long long d0, d1, d2, d3;
  unsigned char b = _subborrow_u64(0, x[0], y[0], &d0);
  b = _subborrow_u64(b, x[1], y[1], &d1);
  b = _subborrow_u64(b, x[2], y[2], &d2);
  (void)_subborrow_u64(b, x[3], y[3], &d3);
  x[0] = (d0 >> 1) | (d1 << 63);
  x[1] = (d1 >> 1) | (d2 << 63);
  x[2] = (d2 >> 1) | (d3 << 63);
  x[3] = d3 >> 1;
}

// x += y over n limbs of x and four of y.
template <int n>
inline void AddInto(u64 *x, const u64 *y) {
  unsigned long long s;
  unsigned char c = 0;
  for (int i = 0; i < n; ++i) {
    c = _addcarry_u64(c, x[i], i < 4 ? y[i] : 0, &s);
    x[i] = s;
  }
}

// x <<= 1 over n limbs.
template <int n>
inline void Double(u64 *x) {
  for (int i = n - 1; i > 0; --i) x[i] = (x[i] << 1) | (x[i - 1] >> 63);
  x[0] <<= 1;
}

}  // namespace

extern "C" QLX_EXPORT int _field_inv_apx_asm(uint64_t *r, int *rlen, uint64_t *a, const uint64_t *m) {
  u64 u[4] = {m[0], m[1], m[2], m[3]};
  u64 v[4] = {a[0], a[1], a[2], a[3]};
  u64 s[4] = {1, 0, 0, 0};
  u64 rr[5] = {r[0], r[1], r[2], r[3], r[4]};
  unsigned k = 0;
  // Invariant: r + s <= m, so s fits in four limbs and r in five.
  while ((v[0] | v[1] | v[2] | v[3]) != 0) {
    if ((u[0] & 1) == 0) {
      unsigned c = Ctz4(u);
      ShiftRight<4>(u, c);
      ShiftLeft<4>(s, c);
      k += c;
    } else if ((v[0] & 1) == 0) {
      unsigned c = Ctz4(v);
      ShiftRight<4>(v, c);
      ShiftLeft<5>(rr, c);
      k += c;
    } else if (Greater4(u, v)) {
      SubHalf4(u, v);
      AddInto<5>(rr, s);
      Double<4>(s);
      k += 1;
    } else {
      SubHalf4(v, u);
      AddInto<4>(s, rr);
      Double<5>(rr);
      k += 1;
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
