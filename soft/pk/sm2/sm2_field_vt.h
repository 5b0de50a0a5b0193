// sm2_field_vt.h - loose-form arithmetic modulo the SM2 prime p for the
// verification path (internal; public data only).
//
// A loose value is any four-limb integer below 2^256; it stands for its
// residue modulo p. Because p is only about 2^224 below 2^256, keeping
// values below 2^256 instead of below p lets every routine end with a
// cheap fold of the 2^256 carry (adding 2^256 - p) instead of a full
// comparison with p. Canonical values (below p) are loose values, so the
// fixed-base Table and the results of sm2_field.h mix freely with these.
//
// vt_mul/vt_sqr are Montgomery products (R = 2^256): a*b*2^-256 mod p as a
// loose value, for any loose a, b. vt_add, vt_sub: (a +- b) mod p, loose;
// vr_add, vr_sub do the same on values held in registers (Fe4).
// vt_canon gives the canonical value, vt_is_zero tests the residue.
//
// The add and subtract routines take a rarely-used second fold behind a
// branch (when both operands are within 2^224 of 2^256), so their time
// depends on the values: use them only on public data. Results may alias
// operands. Included by files compiled with BMI2/ADX.
#ifndef QLX_SOFT_PK_SM2_FIELD_VT_H
#define QLX_SOFT_PK_SM2_FIELD_VT_H

#include <stdint.h>

#include "soft/pk/sm2/sm2_field.h"

namespace qlx::sm2 {

// One row of the product: W0..W4 += a[AOFF/8] * b, W5 (a free register)
// becomes the new top word.
#define QLX_VT_ROW(AOFF, W0, W1, W2, W3, W4, W5)     \
  "xorl %k[" W5 "], %k[" W5 "]\n\t"                  \
  "movq " AOFF "(%[a]), %%rdx\n\t"                   \
  "mulxq 0(%[b]), %[lo], %[hi]\n\t"                  \
  "adcxq %[lo], %[" W0 "]\n\t"                       \
  "adoxq %[hi], %[" W1 "]\n\t"                       \
  "mulxq 8(%[b]), %[lo], %[hi]\n\t"                  \
  "adcxq %[lo], %[" W1 "]\n\t"                       \
  "adoxq %[hi], %[" W2 "]\n\t"                       \
  "mulxq 16(%[b]), %[lo], %[hi]\n\t"                 \
  "adcxq %[lo], %[" W2 "]\n\t"                       \
  "adoxq %[hi], %[" W3 "]\n\t"                       \
  "mulxq 24(%[b]), %[lo], %[hi]\n\t"                 \
  "adcxq %[lo], %[" W3 "]\n\t"                       \
  "adoxq %[hi], %[" W4 "]\n\t"                       \
  "adcxq %[" W5 "], %[" W4 "]\n\t"                   \
  "adoxq %[" W5 "], %[" W5 "]\n\t"                   \
  "adcq $0, %[" W5 "]\n\t"

// One reduction step on the window W0..W5 with q = W0 (-p^-1 = 1 mod
// 2^64): adds q*p, which clears W0; relative to W1 that is
// [q - (q << 32), -(q >> 32), -(q << 32), q - (q >> 32)].
#define QLX_VT_RED(W0, W1, W2, W3, W4, W5)           \
  "shlxq %[k], %[" W0 "], %[lo]\n\t"                 \
  "shrxq %[k], %[" W0 "], %[hi]\n\t"                 \
  "addq %[" W0 "], %[" W1 "]\n\t"                    \
  "adcq $0, %[" W2 "]\n\t"                           \
  "adcq $0, %[" W3 "]\n\t"                           \
  "adcq %[" W0 "], %[" W4 "]\n\t"                    \
  "adcq $0, %[" W5 "]\n\t"                           \
  "subq %[lo], %[" W1 "]\n\t"                        \
  "sbbq %[hi], %[" W2 "]\n\t"                        \
  "sbbq %[lo], %[" W3 "]\n\t"                        \
  "sbbq %[hi], %[" W4 "]\n\t"                        \
  "sbbq $0, %[" W5 "]\n\t"

// vt_mul: r = a*b*2^-256 mod p, loose, for loose a and b. The window stays
// below 2^257 before each row, and the final value below 2^256 + p, so one
// fold of the carry word (adding 2^256 - p = 2^224 + 2^96 - 2^64 + 1)
// brings it below 2^256. No branches.
QLX_SM2_INLINE void vt_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 w0, w1, w2, w3, w4, w5, lo, hi, k, dx;
  __asm__ volatile(
      "movl $32, %k[k]\n\t"
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %[w0], %[w1]\n\t"
      "mulxq 8(%[b]), %[lo], %[w2]\n\t"
      "addq %[lo], %[w1]\n\t"
      "mulxq 16(%[b]), %[lo], %[w3]\n\t"
      "adcq %[lo], %[w2]\n\t"
      "mulxq 24(%[b]), %[lo], %[w4]\n\t"
      "adcq %[lo], %[w3]\n\t"
      "adcq $0, %[w4]\n\t"
      "xorl %k[w5], %k[w5]\n\t"
      QLX_VT_RED("w0", "w1", "w2", "w3", "w4", "w5")
      QLX_VT_ROW("8", "w1", "w2", "w3", "w4", "w5", "w0")
      QLX_VT_RED("w1", "w2", "w3", "w4", "w5", "w0")
      QLX_VT_ROW("16", "w2", "w3", "w4", "w5", "w0", "w1")
      QLX_VT_RED("w2", "w3", "w4", "w5", "w0", "w1")
      QLX_VT_ROW("24", "w3", "w4", "w5", "w0", "w1", "w2")
      QLX_VT_RED("w3", "w4", "w5", "w0", "w1", "w2")
      // Result w4, w5, w0, w1 with carry word w2 (0 or 1).
      "shlxq %[k], %[w2], %[hi]\n\t"
      "movq %[hi], %[lo]\n\t"
      "subq %[w2], %[lo]\n\t"
      "addq %[w2], %[w4]\n\t"
      "adcq %[lo], %[w5]\n\t"
      "adcq $0, %[w0]\n\t"
      "adcq %[hi], %[w1]\n\t"
      "movq %[w4], 0(%[r])\n\t"
      "movq %[w5], 8(%[r])\n\t"
      "movq %[w0], 16(%[r])\n\t"
      "movq %[w1], 24(%[r])\n\t"
      : [w0] "=&r"(w0), [w1] "=&r"(w1), [w2] "=&r"(w2), [w3] "=&r"(w3), [w4] "=&r"(w4),
        [w5] "=&r"(w5), [lo] "=&r"(lo), [hi] "=&r"(hi), [k] "=&r"(k), "=&d"(dx)
      : [a] "r"(a), [b] "r"(b), [r] "r"(r)
      // Memory as a clobber, not as operands: unoptimised builds give each
      // memory operand an address register of its own, and thirteen
      // registers are all there is beside the frame pointer.
      : "cc", "memory");
}

// One reduction step of the square's low half: q = W0, window W1..W5
// (W4, W5 start at zero); q << 32 and q >> 32 come from one rotation.
#define QLX_VT_SRED(W0, W1, W2, W3, W4, W5)          \
  "rorxq $32, %[" W0 "], %[lo]\n\t"                  \
  "movl %k[lo], %k[hi]\n\t"                          \
  "subq %[hi], %[lo]\n\t"                            \
  "addq %[" W0 "], %[" W1 "]\n\t"                    \
  "adcq $0, %[" W2 "]\n\t"                           \
  "adcq $0, %[" W3 "]\n\t"                           \
  "adcq %[" W0 "], %[" W4 "]\n\t"                    \
  "adcq $0, %[" W5 "]\n\t"                           \
  "subq %[lo], %[" W1 "]\n\t"                        \
  "sbbq %[hi], %[" W2 "]\n\t"                        \
  "sbbq %[lo], %[" W3 "]\n\t"                        \
  "sbbq %[hi], %[" W4 "]\n\t"                        \
  "sbbq $0, %[" W5 "]\n\t"

// vt_sqr: r = a^2*2^-256 mod p, loose, for a loose a: the eight-limb
// square from ten products (cross products once, doubled, plus the
// diagonal), the low half reduced on its own (at most p), the high half
// added, and the same carry fold as vt_mul. No branches.
QLX_SM2_INLINE void vt_sqr(u64 r[4], const u64 a[4]) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, dx;
  const u64 *ap = a;
  __asm__ volatile(
      QLX_SM2_SQR8("ap")
      // The operand is no longer read: its register and rdx extend the
      // reduction window.
      "xorl %%edx, %%edx\n\t"
      "xorl %k[ap], %k[ap]\n\t"
      QLX_VT_SRED("t0", "t1", "t2", "t3", "rdx_", "ap")
      "xorl %k[t0], %k[t0]\n\t"
      QLX_VT_SRED("t1", "t2", "t3", "rdx_", "ap", "t0")
      "xorl %k[t1], %k[t1]\n\t"
      QLX_VT_SRED("t2", "t3", "rdx_", "ap", "t0", "t1")
      "xorl %k[t2], %k[t2]\n\t"
      QLX_VT_SRED("t3", "rdx_", "ap", "t0", "t1", "t2")
      // Low half reduced: rdx, ap, t0, t1 (t2 = 0); add the high half.
      "addq %%rdx, %[t4]\n\t"
      "adcq %[ap], %[t5]\n\t"
      "adcq %[t0], %[t6]\n\t"
      "adcq %[t1], %[t7]\n\t"
      "adcq $0, %[t2]\n\t"
      "movq %[t2], %[hi]\n\t"
      "shlq $32, %[hi]\n\t"
      "movq %[hi], %[lo]\n\t"
      "subq %[t2], %[lo]\n\t"
      "addq %[t2], %[t4]\n\t"
      "adcq %[lo], %[t5]\n\t"
      "adcq $0, %[t6]\n\t"
      "adcq %[hi], %[t7]\n\t"
      "movq %[t4], 0(%[r])\n\t"
      "movq %[t5], 8(%[r])\n\t"
      "movq %[t6], 16(%[r])\n\t"
      "movq %[t7], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi),
        [ap] "+&r"(ap), [rdx_] "=&d"(dx)
      : [r] "r"(r)
      // All thirteen free registers are taken (also with a frame pointer),
      // so memory is described by a clobber rather than by operands (and
      // the block is volatile: its register outputs are all scratch).
      : "cc", "memory");
}

// Fe4: a loose value held in four registers, for chains of additions and
// subtractions that should not pass through memory.
struct Fe4 {
  u64 v0, v1, v2, v3;
};

QLX_SM2_INLINE Fe4 vr_load(const u64 a[4]) { return Fe4{a[0], a[1], a[2], a[3]}; }

QLX_SM2_INLINE void vr_store(u64 r[4], Fe4 a) {
  r[0] = a.v0;
  r[1] = a.v1;
  r[2] = a.v2;
  r[3] = a.v3;
}

// vr_add: (a + b) mod p, loose. A carry out of 2^256 subtracts p; the
// second subtraction (needed only when a + b >= 2^256 + p) is behind a
// branch.
QLX_SM2_INLINE Fe4 vr_add(Fe4 a, Fe4 b) {
  u64 m, k1, k3;
  __asm__(
      "addq %[b0], %[a0]\n\t"
      "adcq %[b1], %[a1]\n\t"
      "adcq %[b2], %[a2]\n\t"
      "adcq %[b3], %[a3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movabsq $0xffffffff00000000, %[k1]\n\t"
      "andq %[m], %[k1]\n\t"
      "movabsq $0xfffffffeffffffff, %[k3]\n\t"
      "andq %[m], %[k3]\n\t"
      "subq %[m], %[a0]\n\t"
      "sbbq %[k1], %[a1]\n\t"
      "sbbq %[m], %[a2]\n\t"
      "sbbq %[k3], %[a3]\n\t"
      // m = -1 with no borrow: a + b - p is still at least 2^256.
      "adcq $0, %[m]\n\t"
      "jz 1f\n\t"
      "subq %[m], %[a0]\n\t"
      "sbbq %[k1], %[a1]\n\t"
      "sbbq %[m], %[a2]\n\t"
      "sbbq %[k3], %[a3]\n\t"
      "1:\n\t"
      : [a0] "+&r"(a.v0), [a1] "+&r"(a.v1), [a2] "+&r"(a.v2), [a3] "+&r"(a.v3), [m] "=&r"(m),
        [k1] "=&r"(k1), [k3] "=&r"(k3)
      : [b0] "r"(b.v0), [b1] "r"(b.v1), [b2] "r"(b.v2), [b3] "r"(b.v3)
      : "cc");
  return a;
}

// vr_sub: (a - b) mod p, loose. A borrow adds p; the second addition
// (needed only when b - a > p) is behind a branch.
QLX_SM2_INLINE Fe4 vr_sub(Fe4 a, Fe4 b) {
  u64 m, k1, k3;
  __asm__(
      "subq %[b0], %[a0]\n\t"
      "sbbq %[b1], %[a1]\n\t"
      "sbbq %[b2], %[a2]\n\t"
      "sbbq %[b3], %[a3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movabsq $0xffffffff00000000, %[k1]\n\t"
      "andq %[m], %[k1]\n\t"
      "movabsq $0xfffffffeffffffff, %[k3]\n\t"
      "andq %[m], %[k3]\n\t"
      "addq %[m], %[a0]\n\t"
      "adcq %[k1], %[a1]\n\t"
      "adcq %[m], %[a2]\n\t"
      "adcq %[k3], %[a3]\n\t"
      // m = -1 with no carry: a - b + p is still negative.
      "adcq $0, %[m]\n\t"
      "jz 1f\n\t"
      "addq %[m], %[a0]\n\t"
      "adcq %[k1], %[a1]\n\t"
      "adcq %[m], %[a2]\n\t"
      "adcq %[k3], %[a3]\n\t"
      "1:\n\t"
      : [a0] "+&r"(a.v0), [a1] "+&r"(a.v1), [a2] "+&r"(a.v2), [a3] "+&r"(a.v3), [m] "=&r"(m),
        [k1] "=&r"(k1), [k3] "=&r"(k3)
      : [b0] "r"(b.v0), [b1] "r"(b.v1), [b2] "r"(b.v2), [b3] "r"(b.v3)
      : "cc");
  return a;
}

// vt_add, vt_sub: the same on values in memory.
QLX_SM2_INLINE void vt_add(u64 r[4], const u64 a[4], const u64 b[4]) {
  vr_store(r, vr_add(vr_load(a), vr_load(b)));
}

QLX_SM2_INLINE void vt_sub(u64 r[4], const u64 a[4], const u64 b[4]) {
  vr_store(r, vr_sub(vr_load(a), vr_load(b)));
}

// vt_div2: r = a/2 mod p, loose: (a + p)/2 for odd a is below 2^256.
QLX_SM2_INLINE void vt_div2(u64 r[4], const u64 a[4]) { fe_div2_asm(r, a); }

// vt_canon: r = a mod p (a loose, so at most one subtraction).
QLX_SM2_INLINE void vt_canon(u64 r[4], const u64 a[4]) {
  fe_cond_sub_p(r, a[0], a[1], a[2], a[3], 0);
}

// vt_is_zero: 1 when the loose a is 0 mod p (that is, 0 or p).
QLX_SM2_INLINE int vt_is_zero(const u64 a[4]) {
  if ((a[0] | a[1] | a[2] | a[3]) == 0) return 1;
  return a[0] == kP0 && a[1] == kP1 && a[2] == kP2 && a[3] == kP3;
}

#undef QLX_VT_ROW
#undef QLX_VT_RED
#undef QLX_VT_SRED

}  // namespace qlx::sm2

#endif
