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
// loose value, for any loose a, b. vt_add, vt_sub: (a +- b) mod p, loose.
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
  __asm__(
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
        [w5] "=&r"(w5), [lo] "=&r"(lo), [hi] "=&r"(hi), [k] "=&r"(k), "=&d"(dx),
        "=m"(*reinterpret_cast<u64(*)[4]>(r))
      : [a] "r"(a), [b] "r"(b), [r] "r"(r), "m"(*reinterpret_cast<const u64(*)[4]>(a)),
        "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
}

// vt_sqr: r = a^2*2^-256 mod p, loose.
QLX_SM2_INLINE void vt_sqr(u64 r[4], const u64 a[4]) { vt_mul(r, a, a); }

// vt_add: r = (a + b) mod p, loose. A carry out of 2^256 subtracts p;
// the second subtraction (needed only when a + b >= 2^256 + p) is behind a
// branch.
QLX_SM2_INLINE void vt_add(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t0, t1, t2, t3, m, k1, k3;
  __asm__(
      "movq 0(%[a]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "addq 0(%[b]), %[t0]\n\t"
      "adcq 8(%[b]), %[t1]\n\t"
      "adcq 16(%[b]), %[t2]\n\t"
      "adcq 24(%[b]), %[t3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movabsq $0xffffffff00000000, %[k1]\n\t"
      "andq %[m], %[k1]\n\t"
      "movabsq $0xfffffffeffffffff, %[k3]\n\t"
      "andq %[m], %[k3]\n\t"
      "subq %[m], %[t0]\n\t"
      "sbbq %[k1], %[t1]\n\t"
      "sbbq %[m], %[t2]\n\t"
      "sbbq %[k3], %[t3]\n\t"
      // m = -1 with no borrow: a + b - p is still at least 2^256.
      "adcq $0, %[m]\n\t"
      "jz 1f\n\t"
      "subq %[m], %[t0]\n\t"
      "sbbq %[k1], %[t1]\n\t"
      "sbbq %[m], %[t2]\n\t"
      "sbbq %[k3], %[t3]\n\t"
      "1:\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m),
        [k1] "=&r"(k1), [k3] "=&r"(k3), "=m"(*reinterpret_cast<u64(*)[4]>(r))
      : [a] "r"(a), [b] "r"(b), [r] "r"(r), "m"(*reinterpret_cast<const u64(*)[4]>(a)),
        "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
}

// vt_sub: r = (a - b) mod p, loose. A borrow adds p; the second addition
// (needed only when b - a > p) is behind a branch.
QLX_SM2_INLINE void vt_sub(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 t0, t1, t2, t3, m, k1, k3;
  __asm__(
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
      "movabsq $0xfffffffeffffffff, %[k3]\n\t"
      "andq %[m], %[k3]\n\t"
      "addq %[m], %[t0]\n\t"
      "adcq %[k1], %[t1]\n\t"
      "adcq %[m], %[t2]\n\t"
      "adcq %[k3], %[t3]\n\t"
      // m = -1 with no carry: a - b + p is still negative.
      "adcq $0, %[m]\n\t"
      "jz 1f\n\t"
      "addq %[m], %[t0]\n\t"
      "adcq %[k1], %[t1]\n\t"
      "adcq %[m], %[t2]\n\t"
      "adcq %[k3], %[t3]\n\t"
      "1:\n\t"
      "movq %[t0], 0(%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m),
        [k1] "=&r"(k1), [k3] "=&r"(k3), "=m"(*reinterpret_cast<u64(*)[4]>(r))
      : [a] "r"(a), [b] "r"(b), [r] "r"(r), "m"(*reinterpret_cast<const u64(*)[4]>(a)),
        "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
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

}  // namespace qlx::sm2

#endif
