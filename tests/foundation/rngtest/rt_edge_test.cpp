// Edge cases of the battery's tests: all-zero samples, single blocks of the
// linear-complexity test against a plain Berlekamp-Massey, the universal
// test's block counts, refused approximate-entropy lengths, the serial
// slots, and the two mended statistics (runs distribution's last class,
// the spectral test's n-point transform).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "foundation/rngtest/rt_internal.h"
#include "tests/foundation/rngtest/rt_fixture.h"

namespace {

using qlx::test::BitOf;
using qlx::test::EnvFor;
using qlx::test::RandomBytes;
using qlx::test::RunSet;
using qlx::test::SetBit;

TEST(RtEdge, AllZeroMillionBits) {
  EnvFor f(RT_BITS_MILLION);
  ASSERT_TRUE(f.ok());
  const std::vector<uint8_t> zeros(RT_BITS_MILLION / 8, 0);
  const auto out = RunSet(f.env(), zeros);
  uint32_t rank[3];
  qlx::rt::RankClasses(f.env(), rank);
  EXPECT_EQ(rank[2], 976u);  // every matrix has rank 0
  for (unsigned M : {500u, 1000u}) {
    uint32_t lc[7];
    qlx::rt::LcClasses(f.env(), M, lc);
    EXPECT_EQ(lc[0], RT_BITS_MILLION / M);  // complexity 0, T = -M / 2
  }
  for (int slot : {18, 23, 24, 25, 26}) EXPECT_LT(out[slot], 1e-10) << "slot " << slot;
}

// Counting tests on degenerate samples: half ones (frequency p 1, q 0.5),
// alternating bits (runs and 1-bit autocorrelation p near 0, A = n - 1
// far above and, for d = 2, A = 0 far below its mean), all ones (forward cumulative
// sums p 0, runs test p 0 rather than no number).
TEST(RtEdge, CountingTestsOnDegenerateSamples) {
  EnvFor f(RT_BITS_MILLION);
  ASSERT_TRUE(f.ok());
  const unsigned q0 = RT_SLOTS_LONG;
  std::vector<uint8_t> half(RT_BITS_MILLION / 8, 0);
  for (size_t i = 0; i < half.size(); i += 2) half[i] = 0xFF;
  auto out = RunSet(f.env(), half);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[q0 + 0], 0.5);
  const std::vector<uint8_t> alternating(RT_BITS_MILLION / 8, 0x55);
  out = RunSet(f.env(), alternating);
  EXPECT_EQ(f.env()->runs, static_cast<int32_t>(RT_BITS_MILLION));
  EXPECT_LT(out[8], 1e-10);
  EXPECT_LT(out[14], 1e-10);
  EXPECT_LT(out[q0 + 14], 1e-10);      // q = erfc(x) / 2 near 0 for x far above 0
  EXPECT_LT(out[15], 1e-10);
  EXPECT_GT(out[q0 + 15], 1 - 1e-10);  // and near 1 for x far below 0
  const std::vector<uint8_t> ones(RT_BITS_MILLION / 8, 0xFF);
  out = RunSet(f.env(), ones);
  EXPECT_EQ(out[19], 0.0);
  EXPECT_EQ(out[8], 0.0);
  EXPECT_EQ(out[q0 + 8], 0.0);
}

// PlainLinearComplexity: Berlekamp-Massey bit by bit.
int PlainLinearComplexity(const std::vector<uint8_t> &s, uint64_t start, unsigned M) {
  std::vector<int> c(M + 1, 0), b(M + 1, 0), t;
  c[0] = b[0] = 1;
  int L = 0, m = -1;
  for (int n = 0; n < static_cast<int>(M); ++n) {
    int d = static_cast<int>(BitOf(s, start + n));
    for (int i = 1; i <= L; ++i) d ^= c[i] & static_cast<int>(BitOf(s, start + n - i));
    if (d == 0) continue;
    t = c;
    for (int i = 0; i + n - m <= static_cast<int>(M); ++i) c[i + n - m] ^= b[i];
    if (2 * L <= n) {
      L = n + 1 - L;
      m = n;
      b = t;
    }
  }
  return L;
}

TEST(RtEdge, LinearComplexityMatchesThePlainAlgorithm) {
  EnvFor f(RT_BITS_MEBI);
  ASSERT_TRUE(f.ok());
  auto v = RandomBytes(RT_BITS_MEBI / 8, 11);
  // A few blocks of low complexity (a short recurrence) as well.
  for (uint64_t i = 20; i < 700; ++i) SetBit(v, 300000 + i, BitOf(v, 300000 + i - 7) ^ BitOf(v, 300000 + i - 20));
  rt_scan_sample(f.env(), v.data(), RT_BITS_MEBI / 8);
  std::mt19937 gen(3);
  std::vector<uint64_t> starts = {0, 1, 63, 64, 300000, RT_BITS_MEBI - 1000, RT_BITS_MEBI - 500};
  for (int i = 0; i < 30; ++i) starts.push_back(gen() % (RT_BITS_MEBI - 1000));
  for (uint64_t start : starts) {
    for (unsigned M : {13u, 100u, 500u, 1000u}) {
      if (start + M > RT_BITS_MEBI) continue;
      EXPECT_EQ(qlx::rt::LinearComplexity(f.env(), start, M), PlainLinearComplexity(v, start, M))
            << "start " << start << " M " << M;
    }
  }
}

// A block of zeros ending in a one has complexity M (class 6).
TEST(RtEdge, ZerosEndingInAOneHaveComplexityM) {
  EnvFor f(RT_BITS_MILLION);
  ASSERT_TRUE(f.ok());
  std::vector<uint8_t> v(RT_BITS_MILLION / 8, 0);
  SetBit(v, 499, 1);   // 500-bit block 0
  SetBit(v, 1999, 1);  // 1,000-bit block 1 (bits 1,000 .. 1,999)
  rt_scan_sample(f.env(), v.data(), RT_BITS_MILLION / 8);
  EXPECT_EQ(qlx::rt::LinearComplexity(f.env(), 0, 500), 500);
  EXPECT_EQ(qlx::rt::LinearComplexity(f.env(), 1000, 1000), 1000);
  uint32_t lc[7];
  qlx::rt::LcClasses(f.env(), 500, lc);
  EXPECT_EQ(lc[6], 2u);  // blocks 0 and 3 (bit 1,999 ends 500-bit block 3)
  qlx::rt::LcClasses(f.env(), 1000, lc);
  EXPECT_EQ(lc[6], 1u);
}

// The universal test reads n / 7 blocks: the last 4 bits of 1,048,576 and
// the last bit of 1,000,000 are not used, the bit before them is.
TEST(RtEdge, UniversalBlockCounts) {
  for (const auto &[n, unused] : {std::pair{RT_BITS_MEBI, 4u}, std::pair{RT_BITS_MILLION, 1u}}) {
    EnvFor f(n);
    ASSERT_TRUE(f.ok());
    auto v = RandomBytes(n / 8, n);
    double q;
    rt_scan_sample(f.env(), v.data(), n / 8);
    const double p0 = maurer_universal(f.env(), &q);
    for (unsigned i = 1; i <= unused; ++i) {
      auto w = v;
      SetBit(w, n - i, 1 - BitOf(w, n - i));
      rt_scan_sample(f.env(), w.data(), n / 8);
      EXPECT_EQ(maurer_universal(f.env(), &q), p0) << "n " << n << " bit " << n - i;
    }
    SetBit(v, n - unused - 1, 1 - BitOf(v, n - unused - 1));
    rt_scan_sample(f.env(), v.data(), n / 8);
    EXPECT_NE(maurer_universal(f.env(), &q), p0) << "n " << n;
  }
}

TEST(RtEdge, ApproximateEntropyRefusesOtherLengths) {
  const auto v = RandomBytes(2500, 5);
  for (unsigned m : {0u, 1u, 3u, 4u, 6u}) {
    double q = 0.25;
    EXPECT_EQ(approximate_entropy(20000, v.data(), m, &q), -1.0) << m;
    EXPECT_EQ(q, 0.25);
  }
  double q = -1;
  const double p = approximate_entropy(20000, v.data(), 2, &q);
  EXPECT_EQ(p, q);
  EXPECT_GT(p, 0.0);
}

// The serial slots hold min(P1, P2) and P2, with q-values P1 and P2, the
// same values the named functions give.
TEST(RtEdge, SerialSlots) {
  EnvFor f(RT_BITS_SHORT);
  ASSERT_TRUE(f.ok());
  // A sample with too few "111" patterns pulls P1 and P2 apart.
  auto v = RandomBytes(RT_BITS_SHORT / 8, 21);
  for (auto &b : v)
    if ((b & 0xE0) == 0xE0) b &= 0xBF;
  const auto out = RunSet(f.env(), v);
  const unsigned q0 = RT_SLOTS_SHORT;
  for (const auto &[slot, fn] : {std::pair{5u, &overlapping_subsequence_3}, std::pair{7u, &overlapping_subsequence_5}}) {
    double p2, q1, q2;
    const double p = fn(RT_BITS_SHORT, v.data(), &p2, &q1, &q2);
    EXPECT_NE(q1, q2);
    EXPECT_DOUBLE_EQ(out[slot], std::min(q1, q2));
    EXPECT_DOUBLE_EQ(out[slot], p);
    EXPECT_DOUBLE_EQ(out[slot + 1], p2);
    EXPECT_DOUBLE_EQ(out[q0 + slot], q1);
    EXPECT_DOUBLE_EQ(out[q0 + slot + 1], q2);
  }
}

// Runs of ones and of zeros in exactly the expected numbers: 2^(9-i) of
// each length i < 9 and 2 of length 9 or more, which class 9 expects as
// T / 2^9 (not T / 2^10), so the statistic is 0 and p exactly 1.
TEST(RtEdge, RunsDistributionLastClassExpectsTOver2PowK) {
  EnvFor f(RT_BITS_SHORT);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f.env()->rd_k, 9);
  // Pairs of runs (ones, then zeros) of each length i < 9, 2^(9-i) pairs;
  // then two pairs of long runs share the rest of the 20,000 bits.
  std::vector<unsigned> runs;
  for (unsigned i = 1; i < 9; ++i)
    for (unsigned c = 0; c < (1u << (9 - i)); ++c) runs.insert(runs.end(), {i, i});
  unsigned used = 0;
  for (unsigned l : runs) used += l;
  const unsigned rest = RT_BITS_SHORT - used;
  runs.insert(runs.end(), {rest / 4, rest / 4, rest / 4, rest - 3 * (rest / 4)});
  std::vector<uint8_t> v(RT_BITS_SHORT / 8, 0);
  uint64_t pos = 0;
  for (size_t i = 0; i < runs.size(); ++i)
    for (unsigned j = 0; j < runs[i]; ++j) SetBit(v, pos++, i % 2 == 0);
  ASSERT_EQ(pos, RT_BITS_SHORT);
  rt_scan_sample(f.env(), v.data(), RT_BITS_SHORT / 8);
  double q = -1;
  EXPECT_EQ(runs_distribution(f.env(), &q), 1.0);
  EXPECT_EQ(q, 1.0);
}

// The runs distribution of a random sample against runs counted bit by bit.
TEST(RtEdge, RunsDistributionOfARandomSample) {
  EnvFor f(RT_BITS_MEBI);
  ASSERT_TRUE(f.ok());
  const auto v = RandomBytes(RT_BITS_MEBI / 8, 17);
  const int k = f.env()->rd_k;
  std::vector<double> b(k + 1), g(k + 1);
  unsigned len = 1;
  for (unsigned i = 1; i <= RT_BITS_MEBI; ++i) {
    if (i < RT_BITS_MEBI && BitOf(v, i) == BitOf(v, i - 1)) {
      ++len;
      continue;
    }
    (BitOf(v, i - 1) ? b : g)[std::min<int>(static_cast<int>(len), k)] += 1;
    len = 1;
  }
  double t = 0, chi2 = 0;
  for (int i = 1; i <= k; ++i) t += b[i] + g[i];
  for (int i = 1; i <= k; ++i) {
    const double e = t / std::pow(2.0, i < k ? i + 1 : k);
    chi2 += (b[i] - e) * (b[i] - e) / e + (g[i] - e) * (g[i] - e) / e;
  }
  rt_scan_sample(f.env(), v.data(), RT_BITS_MEBI / 8);
  double q = -1;
  EXPECT_NEAR(runs_distribution(f.env(), &q), igamc(k - 1, chi2 / 2), 1e-12);
}

// The spectral test counts the moduli of an n-point transform, checked by
// a direct DFT of a 20,000-bit sample (a padded transform counts other
// moduli).
TEST(RtEdge, SpectralTestTransformsNPoints) {
  EnvFor f(RT_BITS_SHORT);
  ASSERT_TRUE(f.ok());
  const unsigned n = RT_BITS_SHORT;
  const auto v = RandomBytes(n / 8, 99);
  std::vector<double> x(n), cs(n), sn(n);
  for (unsigned i = 0; i < n; ++i) {
    x[i] = BitOf(v, i) ? 1.0 : -1.0;
    cs[i] = std::cos(2 * M_PI * i / n);
    sn[i] = std::sin(2 * M_PI * i / n);
  }
  const double t = std::sqrt(std::log(20.0) * n);
  int64_t n1 = 0;
  for (unsigned k = 0; k + 1 < n / 2; ++k) {
    double re = 0, im = 0;
    uint64_t idx = 0;
    for (unsigned i = 0; i < n; ++i, idx += k) {
      const uint64_t r = idx % n;
      re += x[i] * cs[r];
      im -= x[i] * sn[r];
    }
    n1 += std::hypot(re, im) < t;
  }
  const double d = (n1 - 0.95 * n / 2) / std::sqrt(0.95 * 0.05 * n / 3.8) / std::sqrt(2.0);
  rt_scan_sample(f.env(), v.data(), n / 8);
  double q = -1;
  EXPECT_NEAR(discrete_fourier_transform(f.env(), &q), std::erfc(std::fabs(d)), 1e-12);
  EXPECT_NEAR(q, std::erfc(d) / 2, 1e-12);
}

}  // namespace
