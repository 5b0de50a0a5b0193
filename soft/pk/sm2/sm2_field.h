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

// fe_mul_asm: Montgomery product with MULX/ADCX/ADOX, word-serial: the
// first row is the plain product a_0 * b (nothing to add it to yet), each
// later row adds a_i * b into a six-word window, and after every row the
// low word q is folded with q * p formed from shifts (q * p / 2^64 adds q
// at words 1 and 4 and subtracts q << 32, q >> 32 at words 1..4); the
// window's registers rotate from row to row. Ends with one conditional
// subtraction of p. The two halves of q are formed by SHRD/SHLD into a
// cleared register: those run on another execution port than the
// carry-chain instructions (ADC/SBB/ADCX/ADOX and plain shifts share two
// ports, which bound this routine), about 5% off the product.
QLX_SM2_INLINE void fe_mul_asm(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 r0, r1, r2, r3, r4, r5, lo, hi, z, dx;
  __asm__ volatile(
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %[r0], %[r1]\n\t"
      "mulxq 8(%[b]), %[lo], %[r2]\n\t"
      "addq %[lo], %[r1]\n\t"
      "mulxq 16(%[b]), %[lo], %[r3]\n\t"
      "adcq %[lo], %[r2]\n\t"
      "mulxq 24(%[b]), %[lo], %[r4]\n\t"
      "adcq %[lo], %[r3]\n\t"
      "adcq $0, %[r4]\n\t"
      "movl $0, %k[r5]\n\t"
      "xorl %k[z], %k[z]\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[r0], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[r0], %[hi]\n\t"
      "addq %[r0], %[r1]\n\t"
      "adcq %[z], %[r2]\n\t"
      "adcq %[z], %[r3]\n\t"
      "adcq %[r0], %[r4]\n\t"
      "adcq %[z], %[r5]\n\t"
      "subq %[lo], %[r1]\n\t"
      "sbbq %[hi], %[r2]\n\t"
      "sbbq %[lo], %[r3]\n\t"
      "sbbq %[hi], %[r4]\n\t"
      "sbbq %[z], %[r5]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "xorl %k[z], %k[z]\n\t"
      "mulxq 0(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r1]\n\t"
      "adoxq %[hi], %[r2]\n\t"
      "mulxq 8(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r2]\n\t"
      "adoxq %[hi], %[r3]\n\t"
      "mulxq 16(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r3]\n\t"
      "adoxq %[hi], %[r4]\n\t"
      "mulxq 24(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r4]\n\t"
      "adoxq %[hi], %[r5]\n\t"
      "movq $0, %[r0]\n\t"
      "adcxq %[z], %[r5]\n\t"
      "adoxq %[z], %[r0]\n\t"
      "adcxq %[z], %[r0]\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[r1], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[r1], %[hi]\n\t"
      "addq %[r1], %[r2]\n\t"
      "adcq %[z], %[r3]\n\t"
      "adcq %[z], %[r4]\n\t"
      "adcq %[r1], %[r5]\n\t"
      "adcq %[z], %[r0]\n\t"
      "subq %[lo], %[r2]\n\t"
      "sbbq %[hi], %[r3]\n\t"
      "sbbq %[lo], %[r4]\n\t"
      "sbbq %[hi], %[r5]\n\t"
      "sbbq %[z], %[r0]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "xorl %k[z], %k[z]\n\t"
      "mulxq 0(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r2]\n\t"
      "adoxq %[hi], %[r3]\n\t"
      "mulxq 8(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r3]\n\t"
      "adoxq %[hi], %[r4]\n\t"
      "mulxq 16(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r4]\n\t"
      "adoxq %[hi], %[r5]\n\t"
      "mulxq 24(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r5]\n\t"
      "adoxq %[hi], %[r0]\n\t"
      "movq $0, %[r1]\n\t"
      "adcxq %[z], %[r0]\n\t"
      "adoxq %[z], %[r1]\n\t"
      "adcxq %[z], %[r1]\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[r2], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[r2], %[hi]\n\t"
      "addq %[r2], %[r3]\n\t"
      "adcq %[z], %[r4]\n\t"
      "adcq %[z], %[r5]\n\t"
      "adcq %[r2], %[r0]\n\t"
      "adcq %[z], %[r1]\n\t"
      "subq %[lo], %[r3]\n\t"
      "sbbq %[hi], %[r4]\n\t"
      "sbbq %[lo], %[r5]\n\t"
      "sbbq %[hi], %[r0]\n\t"
      "sbbq %[z], %[r1]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "xorl %k[z], %k[z]\n\t"
      "mulxq 0(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r3]\n\t"
      "adoxq %[hi], %[r4]\n\t"
      "mulxq 8(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r4]\n\t"
      "adoxq %[hi], %[r5]\n\t"
      "mulxq 16(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r5]\n\t"
      "adoxq %[hi], %[r0]\n\t"
      "mulxq 24(%[b]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[r0]\n\t"
      "adoxq %[hi], %[r1]\n\t"
      "movq $0, %[r2]\n\t"
      "adcxq %[z], %[r1]\n\t"
      "adoxq %[z], %[r2]\n\t"
      "adcxq %[z], %[r2]\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[r3], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[r3], %[hi]\n\t"
      "addq %[r3], %[r4]\n\t"
      "adcq %[z], %[r5]\n\t"
      "adcq %[z], %[r0]\n\t"
      "adcq %[r3], %[r1]\n\t"
      "adcq %[z], %[r2]\n\t"
      "subq %[lo], %[r4]\n\t"
      "sbbq %[hi], %[r5]\n\t"
      "sbbq %[lo], %[r0]\n\t"
      "sbbq %[hi], %[r1]\n\t"
      "sbbq %[z], %[r2]\n\t"
      "movq %[r4], %[lo]\n\t"
      "movq %[r5], %[hi]\n\t"
      "movq %[r0], %%rdx\n\t"
      "movq %[r1], %[r3]\n\t"
      "subq $-1, %[lo]\n\t"
      "movabsq $0xffffffff00000000, %[z]\n\t"
      "sbbq %[z], %[hi]\n\t"
      "sbbq $-1, %%rdx\n\t"
      "movabsq $0xfffffffeffffffff, %[z]\n\t"
      "sbbq %[z], %[r3]\n\t"
      "sbbq $0, %[r2]\n\t"
      "cmovcq %[r4], %[lo]\n\t"
      "cmovcq %[r5], %[hi]\n\t"
      "cmovcq %[r0], %%rdx\n\t"
      "cmovcq %[r1], %[r3]\n\t"
      "movq %[lo], 0(%[r])\n\t"
      "movq %[hi], 8(%[r])\n\t"
      "movq %%rdx, 16(%[r])\n\t"
      "movq %[r3], 24(%[r])\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [lo] "=&r"(lo), [hi] "=&r"(hi), [z] "=&r"(z), "=&d"(dx)
      : [a] "r"(a), [b] "r"(b), [r] "r"(r)
      : "cc", "memory");
}

// QLX_SM2_SQR8(A): the eight-limb square of the four limbs at operand A
// into t0..t7 (cross products once, then doubled in the ADCX chain while
// the diagonal squares go in through the ADOX chain, so that the two
// passes overlap instead of running one after the other), with lo and hi
// as scratch; rdx is clobbered.
#define QLX_SM2_SQR8(A) \
  "movq 0(%[" A "]), %%rdx\n\t"            \
  "mulxq 8(%[" A "]), %[t1], %[t2]\n\t"    \
  "mulxq 16(%[" A "]), %[lo], %[t3]\n\t"   \
  "addq %[lo], %[t2]\n\t"                  \
  "mulxq 24(%[" A "]), %[lo], %[t4]\n\t"   \
  "adcq %[lo], %[t3]\n\t"                  \
  "movq 8(%[" A "]), %%rdx\n\t"            \
  "mulxq 24(%[" A "]), %[lo], %[t5]\n\t"   \
  "adcq %[lo], %[t4]\n\t"                  \
  "movq 16(%[" A "]), %%rdx\n\t"           \
  "mulxq 24(%[" A "]), %[lo], %[t6]\n\t"   \
  "adcq %[lo], %[t5]\n\t"                  \
  "adcq $0, %[t6]\n\t"                     \
  "movq 8(%[" A "]), %%rdx\n\t"            \
  "mulxq 16(%[" A "]), %[lo], %[hi]\n\t"   \
  "addq %[lo], %[t3]\n\t"                  \
  "adcq %[hi], %[t4]\n\t"                  \
  "adcq $0, %[t5]\n\t"                     \
  "adcq $0, %[t6]\n\t"                     \
  "movq 0(%[" A "]), %%rdx\n\t"            \
  "mulxq %%rdx, %[t0], %[hi]\n\t"          \
  "xorl %k[t7], %k[t7]\n\t"                \
  "adcxq %[t1], %[t1]\n\t"                 \
  "adoxq %[hi], %[t1]\n\t"                 \
  "movq 8(%[" A "]), %%rdx\n\t"            \
  "mulxq %%rdx, %[lo], %[hi]\n\t"          \
  "adcxq %[t2], %[t2]\n\t"                 \
  "adoxq %[lo], %[t2]\n\t"                 \
  "adcxq %[t3], %[t3]\n\t"                 \
  "adoxq %[hi], %[t3]\n\t"                 \
  "movq 16(%[" A "]), %%rdx\n\t"           \
  "mulxq %%rdx, %[lo], %[hi]\n\t"          \
  "adcxq %[t4], %[t4]\n\t"                 \
  "adoxq %[lo], %[t4]\n\t"                 \
  "adcxq %[t5], %[t5]\n\t"                 \
  "adoxq %[hi], %[t5]\n\t"                 \
  "movq 24(%[" A "]), %%rdx\n\t"           \
  "mulxq %%rdx, %[lo], %[hi]\n\t"          \
  "adcxq %[t6], %[t6]\n\t"                 \
  "adoxq %[lo], %[t6]\n\t"                 \
  "adcxq %[t7], %[t7]\n\t"                 \
  "adoxq %[hi], %[t7]\n\t"

// fe_sqr_asm: Montgomery square: the eight-limb square (cross products
// once, doubled, plus the diagonal), the four shift-based reduction steps
// (q's halves by SHRD/SHLD, as in fe_mul_asm)
// on the low half in a rotating six-register window (its result is at most
// p), the high half added, and one conditional subtraction of p.
QLX_SM2_INLINE void fe_sqr_asm(u64 r[4], const u64 a[4]) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, dx;
  u64 w4 = reinterpret_cast<uintptr_t>(a);
  __asm__ volatile(
      QLX_SM2_SQR8("w4")
      "movq $0, %[w4]\n\t"
      "movq $0, %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[t0], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[t0], %[hi]\n\t"
      "addq %[t0], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "adcq %[t0], %[w4]\n\t"
      "adcq $0, %%rdx\n\t"
      "subq %[lo], %[t1]\n\t"
      "sbbq %[hi], %[t2]\n\t"
      "sbbq %[lo], %[t3]\n\t"
      "sbbq %[hi], %[w4]\n\t"
      "sbbq $0, %%rdx\n\t"
      "movq $0, %[t0]\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[t1], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[t1], %[hi]\n\t"
      "addq %[t1], %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      "adcq $0, %[w4]\n\t"
      "adcq %[t1], %%rdx\n\t"
      "adcq $0, %[t0]\n\t"
      "subq %[lo], %[t2]\n\t"
      "sbbq %[hi], %[t3]\n\t"
      "sbbq %[lo], %[w4]\n\t"
      "sbbq %[hi], %%rdx\n\t"
      "sbbq $0, %[t0]\n\t"
      "movq $0, %[t1]\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[t2], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[t2], %[hi]\n\t"
      "addq %[t2], %[t3]\n\t"
      "adcq $0, %[w4]\n\t"
      "adcq $0, %%rdx\n\t"
      "adcq %[t2], %[t0]\n\t"
      "adcq $0, %[t1]\n\t"
      "subq %[lo], %[t3]\n\t"
      "sbbq %[hi], %[w4]\n\t"
      "sbbq %[lo], %%rdx\n\t"
      "sbbq %[hi], %[t0]\n\t"
      "sbbq $0, %[t1]\n\t"
      "movq $0, %[t2]\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "shrdq $32, %[t3], %[lo]\n\t"
      "xorl %k[hi], %k[hi]\n\t"
      "shldq $32, %[t3], %[hi]\n\t"
      "addq %[t3], %[w4]\n\t"
      "adcq $0, %%rdx\n\t"
      "adcq $0, %[t0]\n\t"
      "adcq %[t3], %[t1]\n\t"
      "adcq $0, %[t2]\n\t"
      "subq %[lo], %[w4]\n\t"
      "sbbq %[hi], %%rdx\n\t"
      "sbbq %[lo], %[t0]\n\t"
      "sbbq %[hi], %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "addq %[w4], %[t4]\n\t"
      "adcq %%rdx, %[t5]\n\t"
      "adcq %[t0], %[t6]\n\t"
      "adcq %[t1], %[t7]\n\t"
      "adcq $0, %[t2]\n\t"
      "movq %[t4], %[lo]\n\t"
      "movq %[t5], %[hi]\n\t"
      "movq %[t6], %[t3]\n\t"
      "movq %[t7], %[w4]\n\t"
      "subq $-1, %[lo]\n\t"
      "movabsq $0xffffffff00000000, %%rdx\n\t"
      "sbbq %%rdx, %[hi]\n\t"
      "sbbq $-1, %[t3]\n\t"
      "movabsq $0xfffffffeffffffff, %%rdx\n\t"
      "sbbq %%rdx, %[w4]\n\t"
      "sbbq $0, %[t2]\n\t"
      "cmovcq %[t4], %[lo]\n\t"
      "cmovcq %[t5], %[hi]\n\t"
      "cmovcq %[t6], %[t3]\n\t"
      "cmovcq %[t7], %[w4]\n\t"
      "movq %[lo], 0(%[r])\n\t"
      "movq %[hi], 8(%[r])\n\t"
      "movq %[t3], 16(%[r])\n\t"
      "movq %[w4], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi),
        [w4] "+&r"(w4), "=&d"(dx)
      : [r] "r"(r)
      : "cc", "memory");
}

// fe_mul: Montgomery product r = a*b*2^-256 mod p.
QLX_SM2_INLINE void fe_mul(u64 r[4], const u64 a[4], const u64 b[4]) { fe_mul_asm(r, a, b); }

// fe_sqr: Montgomery square r = a^2*2^-256 mod p.
QLX_SM2_INLINE void fe_sqr(u64 r[4], const u64 a[4]) { fe_sqr_asm(r, a); }

// fe_add_asm, fe_sub_asm, fe_div2_asm: the same operations as below in
// straight-line assembly (no flag-to-register round trips).
QLX_SM2_INLINE void fe_add_asm(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t0, t1, t2, t3, u0, u1, u2, u3, c, k;
  __asm__ volatile(
      "movq 0(%[a]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "xorl %k[c], %k[c]\n\t"
      "addq 0(%[b]), %[t0]\n\t"
      "adcq 8(%[b]), %[t1]\n\t"
      "adcq 16(%[b]), %[t2]\n\t"
      "adcq 24(%[b]), %[t3]\n\t"
      "adcq $0, %[c]\n\t"
      "movq %[t0], %[u0]\n\t"
      "movq %[t1], %[u1]\n\t"
      "movq %[t2], %[u2]\n\t"
      "movq %[t3], %[u3]\n\t"
      "subq $-1, %[u0]\n\t"
      "movabsq $0xffffffff00000000, %[k]\n\t"
      "sbbq %[k], %[u1]\n\t"
      "sbbq $-1, %[u2]\n\t"
      "movabsq $0xfffffffeffffffff, %[k]\n\t"
      "sbbq %[k], %[u3]\n\t"
      "sbbq $0, %[c]\n\t"
      "cmovcq %[t0], %[u0]\n\t"
      "cmovcq %[t1], %[u1]\n\t"
      "cmovcq %[t2], %[u2]\n\t"
      "cmovcq %[t3], %[u3]\n\t"
      "movq %[u0], 0(%[r])\n\t"
      "movq %[u1], 8(%[r])\n\t"
      "movq %[u2], 16(%[r])\n\t"
      "movq %[u3], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [u0] "=&r"(u0),
        [u1] "=&r"(u1), [u2] "=&r"(u2), [u3] "=&r"(u3), [c] "=&r"(c), [k] "=&r"(k)
      : [a] "r"(a), [b] "r"(b), [r] "r"(r)
      : "cc", "memory");
}

QLX_SM2_INLINE void fe_sub_asm(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t0, t1, t2, t3, m, k, k1;
  __asm__ volatile(
      "movq 0(%[a]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "subq 0(%[b]), %[t0]\n\t"
      "sbbq 8(%[b]), %[t1]\n\t"
      "sbbq 16(%[b]), %[t2]\n\t"
      "sbbq 24(%[b]), %[t3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movabsq $0xffffffff00000000, %[k1]\n\t"
      "andq %[m], %[k1]\n\t"
      "movabsq $0xfffffffeffffffff, %[k]\n\t"
      "andq %[m], %[k]\n\t"
      "addq %[m], %[t0]\n\t"
      "adcq %[k1], %[t1]\n\t"
      "adcq %[m], %[t2]\n\t"
      "adcq %[k], %[t3]\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m),
        [k] "=&r"(k), [k1] "=&r"(k1)
      : [a] "r"(a), [b] "r"(b), [r] "r"(r)
      : "cc", "memory");
}

QLX_SM2_INLINE void fe_div2_asm(u64 r[4], const u64 a[4]) {
  u64 t0, t1, t2, t3, m, k, k1, c;
  __asm__ volatile(
      "movq 0(%[a]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "movq %[t0], %[m]\n\t"
      "andq $1, %[m]\n\t"
      "negq %[m]\n\t"
      "movabsq $0xffffffff00000000, %[k1]\n\t"
      "andq %[m], %[k1]\n\t"
      "movabsq $0xfffffffeffffffff, %[k]\n\t"
      "andq %[m], %[k]\n\t"
      "xorl %k[c], %k[c]\n\t"
      "addq %[m], %[t0]\n\t"
      "adcq %[k1], %[t1]\n\t"
      "adcq %[m], %[t2]\n\t"
      "adcq %[k], %[t3]\n\t"
      "adcq $0, %[c]\n\t"
      "shrdq $1, %[t1], %[t0]\n\t"
      "shrdq $1, %[t2], %[t1]\n\t"
      "shrdq $1, %[t3], %[t2]\n\t"
      "shrdq $1, %[c], %[t3]\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m),
        [k] "=&r"(k), [k1] "=&r"(k1), [c] "=&r"(c)
      : [a] "r"(a), [r] "r"(r)
      : "cc", "memory");
}

// fe_add: r = (a + b) mod p.
QLX_SM2_INLINE void fe_add(u64 r[4], const u64 a[4], const u64 b[4]) { fe_add_asm(r, a, b); }

// fe_sub: r = (a - b) mod p.
QLX_SM2_INLINE void fe_sub(u64 r[4], const u64 a[4], const u64 b[4]) { fe_sub_asm(r, a, b); }

// fe_div2: r = a/2 mod p.
QLX_SM2_INLINE void fe_div2(u64 r[4], const u64 a[4]) { fe_div2_asm(r, a); }

// fe_is_zero: 1 when all four limbs are zero.
QLX_SM2_INLINE int fe_is_zero(const u64 a[4]) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

}  // namespace qlx::sm2

#endif
