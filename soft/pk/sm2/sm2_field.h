// sm2_field.h - inline arithmetic modulo the SM2 prime p (internal).
//
// Four little-endian 64-bit limbs per value. The Montgomery routines use
// R = 2^256 and the shape of p = 2^256 - 2^224 - 2^96 + 2^64 - 1, for which
// -p^-1 = 1 (mod 2^64): each reduction word is the low word itself and q*p
// is formed from shifts. Every routine returns a fully reduced value for
// operands below p, lets the result alias an operand, and runs without
// branches on the operand values. Included by the kernel and point files,
// which are compiled with BMI2/ADX so the products become MULX.
#ifndef QLX_SOFT_PK_SM2_FIELD_H
#define QLX_SOFT_PK_SM2_FIELD_H

#include <immintrin.h>
#include <stdint.h>

namespace qlx::sm2 {

using u64 = uint64_t;
using u128 = unsigned __int128;

inline constexpr u64 kP0 = 0xffffffffffffffffULL;
inline constexpr u64 kP1 = 0xffffffff00000000ULL;
inline constexpr u64 kP2 = 0xffffffffffffffffULL;
inline constexpr u64 kP3 = 0xfffffffeffffffffULL;

#define QLX_SM2_INLINE static inline __attribute__((always_inline))

// mul_lohi: the 128-bit product a*b as (hi, lo).
QLX_SM2_INLINE u64 mul_lohi(u64 a, u64 b, u64 *hi) {
  u128 x = static_cast<u128>(a) * b;
  *hi = static_cast<u64>(x >> 64);
  return static_cast<u64>(x);
}

// fe_cond_sub_p: r = t - p when t (with carry word t4) >= p, else t.
QLX_SM2_INLINE void fe_cond_sub_p(u64 r[4], u64 t0, u64 t1, u64 t2, u64 t3, u64 t4) {
  unsigned long long d0, d1, d2, d3, dummy;
  unsigned char b = _subborrow_u64(0, t0, kP0, &d0);
  b = _subborrow_u64(b, t1, kP1, &d1);
  b = _subborrow_u64(b, t2, kP2, &d2);
  b = _subborrow_u64(b, t3, kP3, &d3);
  b = _subborrow_u64(b, t4, 0, &dummy);
  // b set: t < p, keep t.
  u64 keep = 0 - static_cast<u64>(b);
  r[0] = (t0 & keep) | (d0 & ~keep);
  r[1] = (t1 & keep) | (d1 & ~keep);
  r[2] = (t2 & keep) | (d2 & ~keep);
  r[3] = (t3 & keep) | (d3 & ~keep);
}

// redc_step: adds q*p*2^(64i) to the window t[0..5] (t[0] = the word of
// weight 2^(64i), which becomes zero and is dropped by the caller).
// q*p/2^64 relative to t[1] is V = q*(2^192 - 2^160 - 2^32 + 1), a
// four-limb value: [q, 0, 0, q] - [q<<32, q>>32, q<<32, q>>32].
QLX_SM2_INLINE void redc_step(u64 &t1, u64 &t2, u64 &t3, u64 &t4, u64 &t5, u64 q) {
  u64 lo = q << 32, hi = q >> 32;
  unsigned long long v0, v1, v2, v3;
  unsigned char b = _subborrow_u64(0, q, lo, &v0);
  b = _subborrow_u64(b, 0, hi, &v1);
  b = _subborrow_u64(b, 0, lo, &v2);
  (void)_subborrow_u64(b, q, hi, &v3);
  unsigned long long s1, s2, s3, s4, s5;
  unsigned char c = _addcarry_u64(0, t1, v0, &s1);
  c = _addcarry_u64(c, t2, v1, &s2);
  c = _addcarry_u64(c, t3, v2, &s3);
  c = _addcarry_u64(c, t4, v3, &s4);
  (void)_addcarry_u64(c, t5, 0, &s5);
  t1 = s1;
  t2 = s2;
  t3 = s3;
  t4 = s4;
  t5 = s5;
}

// fe_redc: r = t * 2^-256 mod p for an eight-limb t < p * 2^256, fully
// reduced. With kAnyInput, any eight-limb t is accepted (one more
// conditional subtraction).
template <bool kAnyInput = false>
QLX_SM2_INLINE void fe_redc(u64 r[4], const u64 t[8]) {
  u64 a0 = t[0], a1 = t[1], a2 = t[2], a3 = t[3], a4 = t[4], a5 = t[5], a6 = t[6], a7 = t[7];
  u64 a8 = 0;
  // Step i reduces word i; the carry out of word i+4 lands in word i+5.
  u64 c5 = 0;
  redc_step(a1, a2, a3, a4, c5, a0);
  {
    unsigned long long s5, s6, s7, s8;
    unsigned char c = _addcarry_u64(0, a5, c5, &s5);
    c = _addcarry_u64(c, a6, 0, &s6);
    c = _addcarry_u64(c, a7, 0, &s7);
    (void)_addcarry_u64(c, a8, 0, &s8);
    a5 = s5, a6 = s6, a7 = s7, a8 = s8;
  }
  u64 c6 = 0;
  redc_step(a2, a3, a4, a5, c6, a1);
  {
    unsigned long long s6, s7, s8;
    unsigned char c = _addcarry_u64(0, a6, c6, &s6);
    c = _addcarry_u64(c, a7, 0, &s7);
    (void)_addcarry_u64(c, a8, 0, &s8);
    a6 = s6, a7 = s7, a8 = s8;
  }
  u64 c7 = 0;
  redc_step(a3, a4, a5, a6, c7, a2);
  {
    unsigned long long s7, s8;
    unsigned char c = _addcarry_u64(0, a7, c7, &s7);
    (void)_addcarry_u64(c, a8, 0, &s8);
    a7 = s7, a8 = s8;
  }
  u64 c8 = 0;
  redc_step(a4, a5, a6, a7, c8, a3);
  a8 += c8;
  fe_cond_sub_p(r, a4, a5, a6, a7, a8);
  if constexpr (kAnyInput) fe_cond_sub_p(r, r[0], r[1], r[2], r[3], 0);
}

// mul4x4: t = a*b, eight limbs (operand scanning).
QLX_SM2_INLINE void mul4x4(u64 t[8], const u64 a[4], const u64 b[4]) {
  u64 b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
  u64 r0, r1, r2, r3, r4, h;
  {
    u64 a0 = a[0];
    u64 h0, h1, h2, h3;
    r0 = mul_lohi(a0, b0, &h0);
    u64 l1 = mul_lohi(a0, b1, &h1);
    u64 l2 = mul_lohi(a0, b2, &h2);
    u64 l3 = mul_lohi(a0, b3, &h3);
    unsigned long long s1, s2, s3, s4;
    unsigned char c = _addcarry_u64(0, l1, h0, &s1);
    c = _addcarry_u64(c, l2, h1, &s2);
    c = _addcarry_u64(c, l3, h2, &s3);
    (void)_addcarry_u64(c, h3, 0, &s4);
    r1 = s1, r2 = s2, r3 = s3, r4 = s4;
  }
  t[0] = r0;
  u64 acc[4] = {r1, r2, r3, r4};
  for (int i = 1; i < 4; ++i) {
    u64 ai = a[i];
    u64 h0, h1, h2, h3;
    u64 l0 = mul_lohi(ai, b0, &h0);
    u64 l1 = mul_lohi(ai, b1, &h1);
    u64 l2 = mul_lohi(ai, b2, &h2);
    u64 l3 = mul_lohi(ai, b3, &h3);
    // acc + [l0, l1+h0, l2+h1, l3+h2, h3]
    unsigned long long m1, m2, m3, m4;
    unsigned char c = _addcarry_u64(0, l1, h0, &m1);
    c = _addcarry_u64(c, l2, h1, &m2);
    c = _addcarry_u64(c, l3, h2, &m3);
    (void)_addcarry_u64(c, h3, 0, &m4);
    unsigned long long s0, s1, s2, s3, s4;
    c = _addcarry_u64(0, acc[0], l0, &s0);
    c = _addcarry_u64(c, acc[1], m1, &s1);
    c = _addcarry_u64(c, acc[2], m2, &s2);
    c = _addcarry_u64(c, acc[3], m3, &s3);
    (void)_addcarry_u64(c, m4, 0, &s4);
    t[i] = s0;
    acc[0] = s1, acc[1] = s2, acc[2] = s3, acc[3] = s4;
  }
  t[4] = acc[0];
  t[5] = acc[1];
  t[6] = acc[2];
  t[7] = acc[3];
  (void)h;
}

// sqr4: t = a^2, eight limbs (cross products doubled).
QLX_SM2_INLINE void sqr4(u64 t[8], const u64 a[4]) {
  u64 a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  u64 h01, h02, h03, h12, h13, h23;
  u64 l01 = mul_lohi(a0, a1, &h01);
  u64 l02 = mul_lohi(a0, a2, &h02);
  u64 l03 = mul_lohi(a0, a3, &h03);
  u64 l12 = mul_lohi(a1, a2, &h12);
  u64 l13 = mul_lohi(a1, a3, &h13);
  u64 l23 = mul_lohi(a2, a3, &h23);
  // Cross sum c1..c6 (weights 1..6).
  unsigned long long c1 = l01, c2, c3, c4, c5, c6, c7;
  unsigned char c = _addcarry_u64(0, h01, l02, &c2);
  c = _addcarry_u64(c, h02, l03, &c3);
  c = _addcarry_u64(c, h03, l13, &c4);
  c = _addcarry_u64(c, h13, l23, &c5);
  (void)_addcarry_u64(c, h23, 0, &c6);
  c = _addcarry_u64(0, c3, l12, &c3);
  c = _addcarry_u64(c, c4, h12, &c4);
  c = _addcarry_u64(c, c5, 0, &c5);
  (void)_addcarry_u64(c, c6, 0, &c6);
  // Double.
  c7 = c6 >> 63;
  c6 = (c6 << 1) | (c5 >> 63);
  c5 = (c5 << 1) | (c4 >> 63);
  c4 = (c4 << 1) | (c3 >> 63);
  c3 = (c3 << 1) | (c2 >> 63);
  c2 = (c2 << 1) | (c1 >> 63);
  c1 = c1 << 1;
  u64 s0h, s1h, s2h, s3h;
  u64 s0 = mul_lohi(a0, a0, &s0h);
  u64 s1 = mul_lohi(a1, a1, &s1h);
  u64 s2 = mul_lohi(a2, a2, &s2h);
  u64 s3 = mul_lohi(a3, a3, &s3h);
  unsigned long long o1, o2, o3, o4, o5, o6, o7;
  t[0] = s0;
  c = _addcarry_u64(0, c1, s0h, &o1);
  c = _addcarry_u64(c, c2, s1, &o2);
  c = _addcarry_u64(c, c3, s1h, &o3);
  c = _addcarry_u64(c, c4, s2, &o4);
  c = _addcarry_u64(c, c5, s2h, &o5);
  c = _addcarry_u64(c, c6, s3, &o6);
  (void)_addcarry_u64(c, c7, s3h, &o7);
  t[1] = o1, t[2] = o2, t[3] = o3, t[4] = o4, t[5] = o5, t[6] = o6, t[7] = o7;
}

// fe_mul: Montgomery product r = a*b*2^-256 mod p.
QLX_SM2_INLINE void fe_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t[8];
  mul4x4(t, a, b);
  fe_redc(r, t);
}

// fe_sqr: Montgomery square r = a^2*2^-256 mod p.
QLX_SM2_INLINE void fe_sqr(u64 r[4], const u64 a[4]) {
  u64 t[8];
  sqr4(t, a);
  fe_redc(r, t);
}

// fe_add: r = (a + b) mod p.
QLX_SM2_INLINE void fe_add(u64 r[4], const u64 a[4], const u64 b[4]) {
  unsigned long long s0, s1, s2, s3;
  unsigned char c = _addcarry_u64(0, a[0], b[0], &s0);
  c = _addcarry_u64(c, a[1], b[1], &s1);
  c = _addcarry_u64(c, a[2], b[2], &s2);
  c = _addcarry_u64(c, a[3], b[3], &s3);
  fe_cond_sub_p(r, s0, s1, s2, s3, c);
}

// fe_sub: r = (a - b) mod p.
QLX_SM2_INLINE void fe_sub(u64 r[4], const u64 a[4], const u64 b[4]) {
  unsigned long long d0, d1, d2, d3;
  unsigned char bw = _subborrow_u64(0, a[0], b[0], &d0);
  bw = _subborrow_u64(bw, a[1], b[1], &d1);
  bw = _subborrow_u64(bw, a[2], b[2], &d2);
  bw = _subborrow_u64(bw, a[3], b[3], &d3);
  u64 m = 0 - static_cast<u64>(bw);
  unsigned long long s0, s1, s2, s3;
  unsigned char c = _addcarry_u64(0, d0, kP0 & m, &s0);
  c = _addcarry_u64(c, d1, kP1 & m, &s1);
  c = _addcarry_u64(c, d2, kP2 & m, &s2);
  (void)_addcarry_u64(c, d3, kP3 & m, &s3);
  r[0] = s0, r[1] = s1, r[2] = s2, r[3] = s3;
}

// fe_div2: r = a/2 mod p.
QLX_SM2_INLINE void fe_div2(u64 r[4], const u64 a[4]) {
  u64 m = 0 - (a[0] & 1);
  unsigned long long s0, s1, s2, s3;
  unsigned char c = _addcarry_u64(0, a[0], kP0 & m, &s0);
  c = _addcarry_u64(c, a[1], kP1 & m, &s1);
  c = _addcarry_u64(c, a[2], kP2 & m, &s2);
  c = _addcarry_u64(c, a[3], kP3 & m, &s3);
  r[0] = (s0 >> 1) | (s1 << 63);
  r[1] = (s1 >> 1) | (s2 << 63);
  r[2] = (s2 >> 1) | (s3 << 63);
  r[3] = (s3 >> 1) | (static_cast<u64>(c) << 63);
}

// fe_is_zero: 1 when all four limbs are zero.
QLX_SM2_INLINE int fe_is_zero(const u64 a[4]) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

}  // namespace qlx::sm2

#endif
