// CTRU-768 Montgomery, determinant, inversion, multiplication-matrix and
// coefficient kernels against exact modular references.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "ctru_naive.h"
#include "platform/cpu.h"
#include "qlx_ctru.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace {

using naive::kQ;
using naive::md;

// Holds one value in all sixteen lanes, the form in which the kernels take their constants.
struct V16 {
  int16_t v[16];
  explicit V16(int16_t x) {
    for (auto &e : v) e = x;
  }
};
// 12929 is the inverse of q modulo 2^16: 3457 * 12929 = 682 * 65536 + 1. The two must change
// together, or the Montgomery reduction no longer cancels the low 16 bits.
const V16 kQv(3457), kQinvV(12929);

int64_t rinvq() { return naive::rinv(kQ); }

TEST(CtruMont, LaneProductIsExactMontgomeryProduct) {
  for (int round = 0; round < 2000; ++round) {
    int16_t a[16], b[16], out[16];
    for (int j = 0; j < 16; ++j) {
      /* |a b| < 2^15 q keeps the result in (-q, q) */
      a[j] = static_cast<int16_t>(naive::uni(-32768, 32767));
      b[j] = static_cast<int16_t>(naive::uni(-3456, 3456));
    }
    _ctru_mul_asm(a, b, kQv.v, kQinvV.v, out);
    for (int j = 0; j < 16; ++j) {
      // The product carries a factor 2^-16, so the reference is multiplied by the inverse of 2^16.
      // Both sides go through md because the kernel may return a negative representative.
      ASSERT_EQ(md(out[j], kQ), md(int64_t{a[j]} * b[j] % kQ * rinvq(), kQ));
      ASSERT_LT(std::abs(out[j]), kQ);
    }
  }
}

TEST(CtruMont, OtherOddModuliWithTheirInverse) {
  // For these moduli the inverse is 2 - p: p * (2 - p) = 1 - (p - 1)^2, and p - 1 is a multiple of
  // 512, so its square vanishes modulo 2^16.
  const struct { int16_t p, pinv; } mods[] = {{26113, -26111}, {32257, -32255}};
  for (auto m : mods) {
    for (int round = 0; round < 500; ++round) {
      const int16_t a = static_cast<int16_t>(naive::uni(-m.p / 2, m.p / 2));
      const int16_t b = static_cast<int16_t>(naive::uni(-m.p / 2, m.p / 2));
      const int16_t r = qlx::ctru::mont(a, b, m.p, m.pinv);
      ASSERT_EQ(md(r, m.p), md(int64_t{a} * b % m.p * naive::rinv(m.p), m.p));
    }
  }
}

/* determinant mod q by elimination */
int64_t det_mod_q(std::vector<std::vector<int64_t>> a) {
  const int n = static_cast<int>(a.size());
  int64_t det = 1;
  for (int c = 0; c < n; ++c) {
    int piv = -1;
    for (int r = c; r < n; ++r)
      if (md(a[r][c], kQ) != 0) {
        piv = r;
        break;
      }
    // No usable pivot means the columns are dependent modulo q, so the determinant is 0. Going on
    // would require inverting 0.
    if (piv < 0) return 0;
    if (piv != c) {
      std::swap(a[piv], a[c]);
      // A row swap changes the sign of the determinant; the reduction below brings the value back
      // into range.
      det = -det;
    }
    det = md(det * a[c][c], kQ);
    const int64_t iv = naive::inv(md(a[c][c], kQ), kQ);
    for (int r = c + 1; r < n; ++r) {
      const int64_t f = md(a[r][c], kQ) * iv % kQ;
      for (int k = c; k < n; ++k) a[r][k] = md(a[r][k] - f * md(a[c][k], kQ), kQ);
    }
  }
  return md(det, kQ);
}

TEST(CtruDet, Order6MatchesEliminationForBothVariants) {
  for (int round = 0; round < 40; ++round) {
    // Sixteen matrices are interleaved: entry (r, c) of lane j is at 16 * (6 * r + c) + j.
    alignas(32) int16_t m[36 * 16];
    for (auto &e : m) e = static_cast<int16_t>(naive::uni(-3456, 3456));
    alignas(32) int16_t w1[50 * 16], w2[50 * 16];
    const uint64_t z1 = qlx::ctru::determinant_order_6_ref(m, kQv.v, kQinvV.v, w1);
    const uint64_t z2 = qlx::ctru::determinant_order_6_avx2(m, kQv.v, kQinvV.v, w2);
    EXPECT_EQ(z1, z2);
    // Only the first 16 words of the work area are compared; they hold the sixteen determinants.
    ASSERT_EQ(0, std::memcmp(w1, w2, 32));
    for (int j = 0; j < 16; ++j) {
      std::vector<std::vector<int64_t>> a(6, std::vector<int64_t>(6));
      for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) a[r][c] = m[16 * (6 * r + c) + j];
      /* five nested Montgomery products: det * 2^-80 */
      const int64_t want = det_mod_q(a) * naive::pw(rinvq(), 5, kQ) % kQ;
      ASSERT_EQ(md(w1[j], kQ), want) << "lane " << j;
      // The result is reduced only loosely, to less than 6q = 20742 in size, which still fits
      // int16_t. The inversion test below takes its inputs from this range.
      ASSERT_LT(std::abs(w1[j]), 6 * kQ);
    }
  }
}

TEST(CtruDet, DiagonalIdentityAndZeroLane) {
  alignas(32) int16_t m[36 * 16] = {};
  for (int d = 0; d < 6; ++d)
    for (int j = 0; j < 16; ++j) m[16 * (7 * d) + j] = 3310;
  // Entry (d, d) has index 6d + d = 7d. 3310 is 2^16 mod q, the Montgomery form of 1. Six such
  // factors with five factors 2^-16 leave 2^16, so the determinant is 3310 again.
  alignas(32) int16_t w[50 * 16];
  EXPECT_EQ(_determinant_order_6_asm(m, kQv.v, kQinvV.v, w), 0u);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(md(w[j], kQ), 3310);
  m[16 * 14 + 5] = 0; /* entry (2,2), lane 5 */
  EXPECT_NE(_determinant_order_6_asm(m, kQv.v, kQinvV.v, w), 0u);
  // The reference returns a mask with one bit per lane whose determinant is 0 modulo q, here lane
  // 5 and so the value 32. For the assembly entry point the test asks only for a nonzero result.
  EXPECT_EQ(qlx::ctru::determinant_order_6_ref(m, kQv.v, kQinvV.v, w), 1u << 5);
}

TEST(CtruDet, ZeroModQIsDetectedEvenWhenNotExactlyZero) {
  /* a determinant congruent to 0 but represented as +-q, 2q ... */
  const int16_t det[16] = {0, 3457, -3457, 6914, 1, -1, 3456, 10371, 0, 0, 0, 0, 0, 0, 0, 5};
  // Lanes 0 to 3 and 7 to 14 hold multiples of q, among them 10371 = 3 * 3457. Their bits add up
  // to 0x000F + 0x0080 + 0x7F00; lanes 4, 5, 6 and 15 stay clear.
  EXPECT_EQ(qlx::ctru::ctru_det_zero_mod_q(det), 0x7F8Fu);
}

TEST(CtruDetInv, InverseInMontgomeryForm) {
  int16_t x[16], out[16];
  for (int round = 0; round < 200; ++round) {
    for (int j = 0; j < 16; ++j) {
      // Multiples of q have no inverse, so they are drawn again.
      do x[j] = static_cast<int16_t>(naive::uni(-6 * kQ + 1, 6 * kQ - 1));
      while (md(x[j], kQ) == 0);
    }
    _det_inv_asm(x, kQv.v, kQinvV.v, out);
    // For x = aR the result is a^-1 * R, which makes the product R^2 modulo q. The Montgomery form
    // of 1 is therefore its own inverse.
    for (int j = 0; j < 16; ++j) ASSERT_EQ(md(int64_t{out[j]} * x[j], kQ), naive::pw(naive::kR, 2, kQ)) << x[j];
  }
  const V16 one(3310), zero(0);
  _det_inv_asm(one.v, kQv.v, kQinvV.v, out);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(md(out[j], kQ), 3310);
  _det_inv_asm(zero.v, kQv.v, kQinvV.v, out);
  // Zero maps to exactly 0 and raises no error, so a caller has to detect singular lanes through
  // the determinant's mask.
  for (int j = 0; j < 16; ++j) EXPECT_EQ(out[j], 0);
}

TEST(CtruMatrix, MultiplicationMatrixOfRandomElement) {
  alignas(32) int16_t F[768];
  for (auto &e : F) e = static_cast<int16_t>(naive::uni(-3456, 3456));
  alignas(32) int16_t m[36 * 16];
  for (int w = 0; w < 8; ++w) {
    // w selects 16 of the 128 slots, and the root tables must be advanced by the same 16 * w, or
    // the slots would be paired with the wrong zeta.
    _construct_denominator_matrix_6_asm(kQv.v, F, w, ctru_point_roots + 16 * w, ctru_point_roots_qinv + 16 * w, m);
    for (int j = 0; j < 16; ++j) {
      const int i = 16 * w + j;
      const int64_t z = naive::zeta(i);
      for (int c = 0; c < 6; ++c) {
        /* column c: coordinates of a * X^c mod X^6 - zeta, times R */
        int64_t col[6];
        for (int r = 0; r < 6; ++r) {
          // Multiplying by X^c moves coordinate src to row src + c; past row 5 it wraps and gains
          // a factor zeta. For c = 1, row 0 takes coordinate 5 times zeta.
          const int src = r - c;
          const int64_t a = md(F[128 * (src >= 0 ? src : src + 6) + i], kQ);
          col[r] = src >= 0 ? a : a * z % kQ;
        }
        for (int r = 0; r < 6; ++r) {
          const int16_t got = m[16 * (6 * r + c) + j];
          // Entries carry a factor R, the form the determinant kernel works on.
          ASSERT_EQ(md(got, kQ), col[r] * naive::kR % kQ) << "w " << w << " r " << r << " c " << c;
          ASSERT_LT(std::abs(got), kQ);
        }
      }
    }
  }
}

TEST(CtruMatrix, ElementOneGivesMontgomeryIdentity) {
  alignas(32) int16_t F[768] = {};
  // Coordinate 0 of all 128 slots is set to 1 and the rest stay 0, so multiplication leaves any
  // element unchanged and the matrix is the identity, with 3310 for 1.
  for (int i = 0; i < 128; ++i) F[i] = 1;
  alignas(32) int16_t m[36 * 16];
  _construct_denominator_matrix_6_asm(kQv.v, F, 3, ctru_point_roots + 48, ctru_point_roots_qinv + 48, m);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c)
      for (int j = 0; j < 16; ++j) EXPECT_EQ(md(m[16 * (6 * r + c) + j], kQ), r == c ? 3310 : 0);
}

TEST(CtruCoeff, MaskCentreAndAdd) {
  const V16 mask(1023), mod(1024);
  struct Case {
    // Masking gives 0..1023, and centring gives -511..512, with the half value 512 kept positive:
    // 512 stays and 513 becomes -511.
    int16_t in, masked, centred;
  } cases[] = {{512, 512, 512}, {513, 513, -511}, {1023, 1023, -1}, {-1, 1023, -1}, {1024, 0, 0}, {0, 0, 0},
               {-32768, 0, 0},  {32767, 1023, -1}};
  alignas(32) int16_t p[768], c[768];
  for (int i = 0; i < 768; ++i) p[i] = cases[i % 8].in;
  std::memcpy(c, p, sizeof p);
  _poly_768_coefficient_mod_asm(p, mask.v, mod.v);
  _poly_768_coefficient_mod_pm_asm(c, mask.v, mod.v);
  for (int i = 0; i < 768; ++i) {
    ASSERT_EQ(p[i], cases[i % 8].masked) << cases[i % 8].in;
    ASSERT_EQ(c[i], cases[i % 8].centred) << cases[i % 8].in;
  }
  alignas(32) int16_t a[768], b[768], s[768];
  for (int i = 0; i < 768; ++i) {
    a[i] = static_cast<int16_t>(naive::uni(-32768, 32767));
    b[i] = static_cast<int16_t>(naive::uni(-32768, 32767));
  }
  _poly_768_add_asm(a, b, s);
  // Sums wrap modulo 2^16, which does no harm to later reduction modulo 1024, as 1024 divides
  // 2^16.
  for (int i = 0; i < 768; ++i) ASSERT_EQ(s[i], static_cast<int16_t>(static_cast<uint16_t>(a[i] + b[i])));
  _poly_768_add_asm(a, b, a); /* in place */
  ASSERT_EQ(0, std::memcmp(a, s, sizeof s));
}

TEST(CtruCoeff, RingReductionModulo1024) {
  struct Edge {
    int pos;
    int16_t val;
    int out_pos[2];
    int16_t out_val[2];
  } edges[] = {{768, 1, {0, 384}, {-1, 1}}, {1152, 1, {0, -1}, {-1, 0}}, {1535, 2, {383, -1}, {-2, 0}}};
  for (const auto &e : edges) {
    alignas(32) int16_t in[1536] = {}, out[768];
    in[e.pos] = e.val;
    _poly_mod_asm(in, out);
    for (int k = 0; k < 768; ++k) {
      int16_t want = 0;
      for (int t = 0; t < 2; ++t)
        if (e.out_pos[t] == k) want = e.out_val[t];
      ASSERT_EQ(out[k], want) << "edge " << e.pos << " k " << k;
    }
  }
  /* random: against the exact ring reduction */
  alignas(32) int16_t in[1536], out[768];
  std::vector<int64_t> c(1536);
  for (int i = 0; i < 1536; ++i) c[i] = in[i] = static_cast<int16_t>(naive::uni(-32768, 32767));
  c[1535] = in[1535] = 0; /* a product has degree <= 1534 */
  _poly_mod_asm(in, out);
  c.resize(1535);
  const auto r = naive::ring_reduce(c);
  for (int k = 0; k < 768; ++k) {
    const int64_t m = md(r[k], 1024);
    // The exact reference is brought into -511..512, the range the kernel returns.
    ASSERT_EQ(out[k], m > 512 ? m - 1024 : m) << k;
  }
}

}  // namespace

namespace {

/* the register forms, called from code compiled for AVX2 */
extern "C" __attribute__((target("avx2"))) __m256i _ctru_mont_mul_asm(__m256i a, __m256i b, __m256i q, __m256i qinv);
extern "C" __attribute__((target("avx2"))) __m256i _ctru_mont_mul_fast_asm(__m256i a, __m256i b, __m256i bq,
                                                                           __m256i q);
// The AVX2 target is set on this function alone, so the rest of the file can be compiled for a
// plain CPU. Arrays at the interface keep vector registers out of the caller.
__attribute__((target("avx2"))) void reg_products(const int16_t *a, const int16_t *b, int16_t *r1, int16_t *r2) {
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b));
  const __m256i q = _mm256_set1_epi16(3457), qinv = _mm256_set1_epi16(12929);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(r1), _ctru_mont_mul_asm(va, vb, q, qinv));
  // The fast form takes b * qinv, low 16 bits per lane, worked out beforehand. This saves a
  // multiplication when one b serves several products.
  const __m256i bq = _mm256_mullo_epi16(vb, qinv);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(r2), _ctru_mont_mul_fast_asm(va, vb, bq, q));
}

TEST(CtruMont, RegisterFormsMatchExactProduct) {
  // The check must come before reg_products, whose instructions would fault on a CPU without AVX2.
  if (!qlx_plat_cpu_has(QLX_CPU_AVX2)) GTEST_SKIP() << "no AVX2 here";
  for (int round = 0; round < 500; ++round) {
    int16_t a[16], b[16], r1[16], r2[16];
    for (int j = 0; j < 16; ++j) {
      a[j] = static_cast<int16_t>(naive::uni(-32768, 32767));
      b[j] = static_cast<int16_t>(naive::uni(-3456, 3456));
    }
    reg_products(a, b, r1, r2);
    for (int j = 0; j < 16; ++j) {
      // The two forms must agree bit for bit and not just modulo q, so one can replace the other
      // without changing later ranges.
      ASSERT_EQ(r1[j], r2[j]);
      ASSERT_EQ(md(r1[j], kQ), md(int64_t{a[j]} * b[j] % kQ * naive::rinv(kQ), kQ));
    }
  }
}

}  // namespace
