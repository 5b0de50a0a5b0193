// The battery's environment: its constants for the three lengths, refused
// lengths, the one-pass scan against a bit-by-bit walk and its edge cases,
// and the 64 shifted copies against the bits read one by one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "foundation/rngtest/rt_internal.h"
#include "tests/foundation/rngtest/rt_fixture.h"
#include "tests/support/text_count.h"

namespace {

using qlx::test::BitOf;
using qlx::test::EnvFor;
using qlx::test::RandomBytes;

// Expected values for one sample length. The counts are whole blocks only, rounded down, and
// univ_K is what remains of univ_blocks after the 1,280 initialisation blocks: 2,857 - 1,280 =
// 1,577 for 20,000 bits.
struct Lengths {
  unsigned n;
  int32_t k;
  unsigned lr_blocks;
  double lr_first;
  unsigned matrices, lc500, lc1000;
  int32_t univ_blocks, univ_K;
};

// The scan tests loop over this table too, so a row added here must also fit the block sizes
// WalkBits picks from n.
const Lengths kLengths[] = {
    {20000, 9, 156, 156 * 0.1174, 19, 40, 20, 2857, 1577},
    {1000000, 15, 100, 100 * 0.086632, 976, 2000, 1000, 142857, 141577},
    {1048576, 15, 104, 104 * 0.086632, 1024, 2097, 1048, 149796, 148516},
};

TEST(RtEnv, ConstantsForTheThreeLengths) {
  for (const auto &c : kLengths) {
    EnvFor f(c.n);
    ASSERT_TRUE(f.ok()) << c.n;
    const rt_test_env *e = f.env();
    EXPECT_EQ(e->n, c.n);
    EXPECT_EQ(e->nbytes, c.n / 8);
    EXPECT_DOUBLE_EQ(e->sqrt_n, std::sqrt(c.n));
    EXPECT_DOUBLE_EQ(e->sqrt_2n, std::sqrt(2.0 * c.n));
    EXPECT_EQ(e->rd_k, c.k) << c.n;
    EXPECT_DOUBLE_EQ(e->lr_expected[0], c.lr_first);
    // The seventh class has no expected count at 20,000 bits, and must have one at both longer
    // lengths.
    EXPECT_EQ(e->lr_expected[6] == 0, c.n == 20000);
    EXPECT_EQ(e->matrix_count, c.matrices);
    EXPECT_DOUBLE_EQ(e->rank_expected[0], c.matrices * 0.2888);
    EXPECT_DOUBLE_EQ(e->rank_expected[1], c.matrices * 0.5776);
    EXPECT_DOUBLE_EQ(e->rank_expected[2], c.matrices * 0.1336);
    EXPECT_EQ(e->lc_offset[0], -250.0);
    EXPECT_EQ(e->lc_offset[1], -500.0);
    EXPECT_DOUBLE_EQ(e->lc_expected_500[3], c.lc500 * 0.5);
    EXPECT_DOUBLE_EQ(e->lc_expected_1000[0], c.lc1000 * 0.010417);
    EXPECT_EQ(e->univ_L, 7);
    EXPECT_EQ(e->univ_blocks, c.univ_blocks);
    EXPECT_EQ(e->univ_Q, 1280);
    EXPECT_EQ(e->univ_K, c.univ_K);
    // Maurer's c and the scale from their defining formulas.
    const double K = c.univ_K;
    const double cc = 0.7 - 0.8 / 7 + (4 + 32.0 / 7) * std::pow(K, -3.0 / 7) / 15;
    EXPECT_NEAR(e->univ_c, cc, 1e-12);
    EXPECT_NEAR(e->univ_scale, cc * std::sqrt(3.125 / K) * std::sqrt(2.0), 1e-12);
    // For 20,000 bits this is sqrt(2.9957 * 20,000), about 244.8.
    EXPECT_NEAR(e->dft_threshold, std::sqrt(std::log(1 / 0.05) * c.n), 1e-6);
    EXPECT_DOUBLE_EQ(e->dft_n0, 0.95 * c.n / 2);
    EXPECT_NEAR(e->dft_scale, std::sqrt(2.0) * std::sqrt(0.95 * 0.05 * c.n / 3.8), 1e-9);
    const long page = sysconf(_SC_PAGESIZE);
    for (auto *buf : e->shifted) {
      ASSERT_NE(buf, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % page, 0u);
    }
  }
}

TEST(RtEnv, OtherLengthsAreRefused) {
  // 20,008 is a whole number of bytes just above a supported length, so it shows that the length
  // must match exactly.
  for (unsigned n : {0u, 1000u, 20008u, 2000000u}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt_env_init(n), 0) << n;
    EXPECT_EQ(qlx::test::CountOf(testing::internal::GetCapturedStderr(), "unsupported sequence length"), 1u);
    // The instance is shared by the whole process, so a refused length must leave it empty, with
    // no buffers and n = 0.
    EXPECT_EQ(get_rt_inst()->shifted[0], nullptr);
    EXPECT_EQ(get_rt_inst()->n, 0u);
  }
}

// Calls init and fini directly instead of through EnvFor, because it needs a second init with no
// fini between and a fini on an already released environment.
TEST(RtEnv, FiniTwiceAndInitAgain) {
  ASSERT_EQ(rt_env_init(RT_BITS_MILLION), 1);
  ASSERT_EQ(rt_env_init(RT_BITS_SHORT), 1);  // rebuilds, the first buffers freed
  EXPECT_EQ(get_rt_inst()->n, RT_BITS_SHORT);
  rt_env_fini();
  for (auto *buf : get_rt_inst()->shifted) EXPECT_EQ(buf, nullptr);
  rt_env_fini();
}

// Walk: the scan's fields from the bits one by one.
struct Walk {
  // runs starts at 1 because the first bit opens a run and WalkBits adds one only where a bit
  // differs from the one before it.
  int32_t ones = 0, s = 0, runs = 1, fwd = 0, bwd = 0;
  double bf = 0;
  std::vector<int32_t> longest;
  uint32_t pat2[4] = {}, pat4[16] = {}, pat8[256] = {};
};

Walk WalkBits(const std::vector<uint8_t> &v, unsigned n) {
  Walk w;
  const bool is_long = n != 20000;
  const unsigned bf_m = is_long ? 10000 : 1000, lr_m = is_long ? 10000 : 128;
  int32_t block_ones = 0, run = 0, best = 0;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned b = BitOf(v, i);
    w.ones += b;
    w.s += b ? 1 : -1;
    w.fwd = std::max(w.fwd, std::abs(w.s));
    if (i > 0 && b != BitOf(v, i - 1)) ++w.runs;
    block_ones += b;
    // Each complete block adds the square of its share of ones minus 0.5, so 600 ones in a
    // 1,000-bit block add 0.01.
    if ((i + 1) % bf_m == 0 && i < n / bf_m * bf_m) {
      w.bf += std::pow(block_ones / static_cast<double>(bf_m) - 0.5, 2);
      block_ones = 0;
    }
    run = b ? run + 1 : 0;
    best = std::max(best, run);
    if ((i + 1) % lr_m == 0) {
      if (i < n / lr_m * lr_m) w.longest.push_back(best);
      // The current run is cleared along with the best one, so a run across a block edge is split:
      // 12 ones before the edge and 8 after count as 12 and 8, not 20.
      run = best = 0;
    }
  }
  int32_t t = 0;
  // The test comes before the decrement, so the unsigned index reaches bit 0 and stops without
  // wrapping.
  for (unsigned i = n; i-- > 0;) {
    t += BitOf(v, i) ? 1 : -1;
    w.bwd = std::max(w.bwd, std::abs(t));
  }
  // Patterns are aligned and do not overlap: a byte gives one 8-bit, two 4-bit and four 2-bit
  // counts. 0xB4 counts pat4[11] and pat4[4], and each pat2 entry once.
  for (unsigned i = 0; i < n / 8; ++i) {
    ++w.pat8[v[i]];
    ++w.pat4[v[i] >> 4];
    ++w.pat4[v[i] & 15];
    for (int sh = 0; sh < 8; sh += 2) ++w.pat2[(v[i] >> sh) & 3];
  }
  return w;
}

void ExpectScan(const rt_test_env *e, const Walk &w) {
  EXPECT_EQ(e->ones, w.ones);
  EXPECT_EQ(e->walk_end, w.s);
  EXPECT_EQ(e->runs, w.runs);
  EXPECT_EQ(e->fwd_excursion, w.fwd);
  EXPECT_EQ(qlx::rt::BackwardExcursion(e), w.bwd);
  EXPECT_NEAR(e->bf_sum, w.bf, 1e-9);
  for (size_t b = 0; b < w.longest.size(); ++b) EXPECT_EQ(e->longest_ones[b], w.longest[b]) << b;
  // Entries past the last whole block must read 0, not values left from elsewhere.
  for (size_t b = w.longest.size(); b < RT_LONGEST_RUN_BLOCKS_MAX; ++b) EXPECT_EQ(e->longest_ones[b], 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e->pat2[i], w.pat2[i]);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(e->pat4[i], w.pat4[i]);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(e->pat8[i], w.pat8[i]);
}

TEST(RtEnvScan, MatchesABitByBitWalk) {
  for (const auto &c : kLengths) {
    EnvFor f(c.n);
    ASSERT_TRUE(f.ok());
    // Random bytes with long runs spliced in, so runs cross byte and block
    // edges.
    auto v = RandomBytes(c.n / 8, c.n);
    // Bytes 1,249 to 1,254 are bits 9,992 to 10,039, so this run puts 8 ones before the edge at
    // bit 10,000 and 40 after it. The size check drops offset 5,000 for the 2,500-byte sample.
    for (unsigned at : {100u, 1240u, 1249u, 5000u})
      for (unsigned i = at; i < at + 6 && i < v.size(); ++i) v[i] = 0xFF;
    rt_scan_sample(f.env(), v.data(), c.n / 8);
    SCOPED_TRACE(c.n);
    // The environment keeps the caller's pointer, so the vector has to outlive every use of the
    // scanned sample.
    EXPECT_EQ(f.env()->sample, v.data());
    ExpectScan(f.env(), WalkBits(v, c.n));
  }
}

TEST(RtEnvScan, AllOnes) {
  for (const auto &c : kLengths) {
    EnvFor f(c.n);
    ASSERT_TRUE(f.ok());
    const std::vector<uint8_t> v(c.n / 8, 0xFF);
    rt_scan_sample(f.env(), v.data(), c.n / 8);
    EXPECT_EQ(f.env()->ones, static_cast<int32_t>(c.n));
    EXPECT_EQ(f.env()->walk_end, static_cast<int32_t>(c.n));
    EXPECT_EQ(f.env()->runs, 1);
    // The walk never turns back, so its excursion reaches the largest possible value, n.
    EXPECT_EQ(f.env()->fwd_excursion, static_cast<int32_t>(c.n));
  }
}

TEST(RtEnvScan, AlternatingBits) {
  for (const auto &c : kLengths) {
    EnvFor f(c.n);
    ASSERT_TRUE(f.ok());
    const std::vector<uint8_t> v(c.n / 8, 0x55);  // 0, 1, 0, 1, ...
    rt_scan_sample(f.env(), v.data(), c.n / 8);
    EXPECT_EQ(f.env()->runs, static_cast<int32_t>(c.n));
    // The walk goes -1, 0, -1, 0 and so on, never further than 1 from the start.
    EXPECT_EQ(f.env()->fwd_excursion, 1);
    EXPECT_EQ(f.env()->walk_end, 0);
  }
}

// 1,048,576 bits: 104 blocks of 10,000 bits; the last 8,576 bits count
// for neither the longest runs nor the block frequencies.
TEST(RtEnvScan, MebiTailIsIgnoredByTheBlockStatistics) {
  EnvFor f(RT_BITS_MEBI);
  ASSERT_TRUE(f.ok());
  std::vector<uint8_t> v(RT_BITS_MEBI / 8, 0);
  for (size_t i = 130000; i < v.size(); ++i) v[i] = 0xFF;  // the tail: bits 1,040,000 on
  rt_scan_sample(f.env(), v.data(), RT_BITS_MEBI / 8);
  for (int b = 0; b < RT_LONGEST_RUN_BLOCKS_MAX; ++b) EXPECT_EQ(f.env()->longest_ones[b], 0) << b;
  // An all-zero block adds (0 - 0.5)^2 = 0.25, so the sum is 26; a 105th block would change it.
  EXPECT_DOUBLE_EQ(f.env()->bf_sum, 104 * 0.25);
  // The total of ones still covers the tail: 1,072 bytes of 8 ones.
  EXPECT_EQ(f.env()->ones, 8576);
  // One more one, the last bit of block 103, shows there.
  v[129999] = 0x01;
  rt_scan_sample(f.env(), v.data(), RT_BITS_MEBI / 8);
  // The tail's ones follow this bit directly, so a run carried over the block edge would give more
  // than 1.
  EXPECT_EQ(f.env()->longest_ones[103], 1);
}

TEST(RtEnvScan, WrongLengthCollectsNothing) {
  EnvFor f(RT_BITS_SHORT);
  ASSERT_TRUE(f.ok());
  const std::vector<uint8_t> v(RT_BITS_SHORT / 8, 0xFF);
  testing::internal::CaptureStderr();
  // The buffer is all ones, so reading even part of it before the refusal would leave a nonzero
  // count.
  rt_scan_sample(f.env(), v.data(), 100);
  EXPECT_EQ(qlx::test::CountOf(testing::internal::GetCapturedStderr(), "sample of 100 bytes"), 1u);
  EXPECT_EQ(f.env()->ones, 0);
  EXPECT_EQ(f.env()->sample, nullptr);
}

// Copy k, word j, bit t is s[n - 64 - 64j - k + t] (0 before s[0]), the
// word stored most significant byte first.
TEST(RtEnvCopies, MatchTheBitsReadOneByOne) {
  for (unsigned n : {RT_BITS_MILLION, RT_BITS_MEBI}) {
    EnvFor f(n);
    ASSERT_TRUE(f.ok());
    const auto v = RandomBytes(n / 8, n + 1);
    rt_scan_sample(f.env(), v.data(), n / 8);
    const uint64_t words = n / 64;
    // Low words hold the end of the sample and the last word its start, where a shift runs past
    // s[0]; the random picks cover the middle.
    std::vector<uint64_t> js = {0, 1, 2, words / 2, words - 2, words - 1};
    std::mt19937 gen(7);
    for (int i = 0; i < 40; ++i) js.push_back(gen() % words);
    for (unsigned k = 0; k < 64; ++k) {
      for (uint64_t j : js) {
        const uint8_t *p = f.env()->shifted[k] + 8 * j;
        for (unsigned t = 0; t < 64; ++t) {
          // Signed arithmetic is needed because the index can fall below 0: in the last word with
          // k = 5, t = 2 gives -3, which must read as 0, and t = 5 gives s[0].
          const int64_t i = static_cast<int64_t>(n) - 64 - 64 * static_cast<int64_t>(j) - k + t;
          const unsigned want = i < 0 ? 0 : BitOf(v, static_cast<uint64_t>(i));
          // Bit t counts from the word's least significant end, which is in the last byte: t = 10
          // is bit 2 of p[6].
          const unsigned got = (p[7 - t / 8] >> (t % 8)) & 1u;
          // ASSERT stops at the first mismatch; one wrong shift could otherwise print thousands of
          // failures.
          ASSERT_EQ(got, want) << "n " << n << " copy " << k << " word " << j << " bit " << t;
        }
      }
    }
  }
}

TEST(RtEnv, ByteOneCount) {
  // Checks the table for every byte value against the compiler's own bit count.
  for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(g_byte_one_count[v], __builtin_popcount(v)) << v;
}

}  // namespace
