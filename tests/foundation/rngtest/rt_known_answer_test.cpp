// The battery against published results: SP 800-22's values for the first
// 1,000,000 bits of e (its data file: the binary expansion from the
// integer bits "10" on), generated here with OpenSSL BN by binary
// splitting, and SP 800-22's small worked examples.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/rngtest/rt_internal.h"
#include "tests/foundation/rngtest/rt_fixture.h"

namespace {

using qlx::test::EnvFor;
using qlx::test::RunSet;

struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// SumTerms: P / Q = sum over k = a + 1 .. b of a! / k!, Q = (a + 1) ... b.
void SumTerms(unsigned a, unsigned b, Bn &p, Bn &q, BN_CTX *ctx) {
  if (b == a + 1) {
    p.reset(BN_new());
    q.reset(BN_new());
    ASSERT_TRUE(BN_set_word(p.get(), 1) && BN_set_word(q.get(), b));
    return;
  }
  const unsigned m = (a + b) / 2;
  Bn p1, q1, p2, q2;
  SumTerms(a, m, p1, q1, ctx);
  SumTerms(m, b, p2, q2, ctx);
  p.reset(BN_new());
  q.reset(BN_new());
  ASSERT_TRUE(BN_mul(p.get(), p1.get(), q2.get(), ctx));
  ASSERT_TRUE(BN_add(p.get(), p.get(), p2.get()));
  ASSERT_TRUE(BN_mul(q.get(), q1.get(), q2.get(), ctx));
}

// EBits: the first |nbits| bits of e in binary ("10.1011..."), most
// significant bit first.
std::vector<uint8_t> EBits(unsigned nbits) {
  std::vector<uint8_t> out(nbits / 8);
  BN_CTX *ctx = BN_CTX_new();
  Bn p, q;
  SumTerms(0, 80000, p, q, ctx);  // 80,000! > 2^1,000,000 by far
  Bn num(BN_new()), quo(BN_new());
  // floor(e 2^(nbits - 2)) = floor((Q + P) 2^(nbits - 2) / Q).
  EXPECT_TRUE(BN_add(num.get(), q.get(), p.get()));
  EXPECT_TRUE(BN_lshift(num.get(), num.get(), static_cast<int>(nbits) - 2));
  EXPECT_TRUE(BN_div(quo.get(), nullptr, num.get(), q.get(), ctx));
  EXPECT_EQ(BN_num_bits(quo.get()), static_cast<int>(nbits));
  EXPECT_EQ(BN_bn2binpad(quo.get(), out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
  BN_CTX_free(ctx);
  return out;
}

const std::vector<uint8_t> &E() {
  static const std::vector<uint8_t> e = EBits(RT_BITS_MILLION);
  return e;
}

TEST(RtKnownAnswer, EBitsStartAsPublished) {
  // e = 2.b7e151628aed2a6abf7158809cf4f3c7... (hexadecimal).
  const auto &e = E();
  std::vector<uint8_t> frac(16);
  for (int i = 0; i < 16; ++i) frac[i] = static_cast<uint8_t>((e[i] << 2) | (e[i + 1] >> 6));
  const uint8_t want[16] = {0xb7, 0xe1, 0x51, 0x62, 0x8a, 0xed, 0x2a, 0x6a,
                            0xbf, 0x71, 0x58, 0x80, 0x9c, 0xf4, 0xf3, 0xc7};
  EXPECT_EQ(e[0] >> 6, 2);
  EXPECT_EQ(0, std::memcmp(frac.data(), want, 16));
}

TEST(RtKnownAnswer, EOfSp80022) {
  EnvFor f(RT_BITS_MILLION);
  ASSERT_TRUE(f.ok());
  const auto out = RunSet(f.env(), E());
  EXPECT_NEAR(out[0], 0.953749, 1e-6);   // frequency
  EXPECT_NEAR(out[8], 0.561917, 1e-6);   // runs
  EXPECT_NEAR(out[19], 0.669886, 1e-6);  // cumulative sums forward
  EXPECT_NEAR(out[20], 0.724265, 1e-6);  // backward
  EXPECT_NEAR(out[25], 0.282568, 1e-6);  // universal
}

// Rank and linear complexity classify the e blocks as SP 800-22 does; the
// p-values differ from SP's only by the expected counts: exact class
// probabilities for the rank (SP 0.306156), 0.010417 for SP's 0.01047 in
// the first linear-complexity class (SP 0.826335 for M = 500, 0.845406 in
// SP's worked example for M = 1,000).
TEST(RtKnownAnswer, ERankAndLinearComplexityClasses) {
  EnvFor f(RT_BITS_MILLION);
  ASSERT_TRUE(f.ok());
  const auto out = RunSet(f.env(), E());
  uint32_t rank[3];
  qlx::rt::RankClasses(f.env(), rank);
  EXPECT_EQ(rank[0], 280u);
  EXPECT_EQ(rank[1], 581u);
  EXPECT_EQ(rank[2], 115u);
  EXPECT_NEAR(out[18], 0.307543, 1e-6);
  struct Case {
    unsigned M, slot;
    uint32_t classes[7];
    double p;
  } const cases[] = {{500, 23, {21, 52, 250, 1006, 492, 135, 44}, 0.826194},
                     {1000, 24, {11, 31, 116, 501, 258, 57, 26}, 0.844721}};
  for (const auto &c : cases) {
    uint32_t got[7];
    qlx::rt::LcClasses(f.env(), c.M, got);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], c.classes[i]) << "M " << c.M << " class " << i;
    EXPECT_NEAR(out[c.slot], c.p, 1e-6) << "M " << c.M;
    EXPECT_EQ(out[c.slot], out[RT_SLOTS_LONG + c.slot]);
  }
}

std::vector<uint8_t> FromText(const char *bits, size_t nbytes) {
  std::vector<uint8_t> s(nbytes);
  for (size_t i = 0; bits[i] != 0; ++i) qlx::test::SetBit(s, i, bits[i] == '1');
  return s;
}

// SP 800-22's serial example: 0011011101, m = 3.
TEST(RtKnownAnswer, SerialWorkedExample) {
  const auto s = FromText("0011011101", 2);
  double p2 = -1, q1 = -1, q2 = -1;
  const double p = overlapping_subsequence_3(10, s.data(), &p2, &q1, &q2);
  EXPECT_NEAR(q1, 0.808792, 1e-6);
  EXPECT_NEAR(q2, 0.670320, 1e-6);
  EXPECT_EQ(p2, q2);
  EXPECT_EQ(p, q2);  // min(P1, P2)
}

// SP 800-22's cumulative-sums example: 1011010111, forward excursion 4
// (published as 0.4116588, six digits agree).
TEST(RtKnownAnswer, CumulativeSumsWorkedExample) {
  double q = -1;
  EXPECT_NEAR(cumulative_sums(10, 4, &q, std::sqrt(10.0)), 0.411659, 1e-6);
  EXPECT_NEAR(q, 0.411659, 1e-6);
}

// SP 800-22's linear-complexity example: 1101011110001 has complexity 4.
TEST(RtKnownAnswer, LinearComplexityWorkedExample) {
  EnvFor f(RT_BITS_MILLION);
  ASSERT_TRUE(f.ok());
  const auto s = FromText("1101011110001", RT_BITS_MILLION / 8);
  rt_scan_sample(f.env(), s.data(), f.env()->nbytes);
  EXPECT_EQ(qlx::rt::LinearComplexity(f.env(), 0, 13), 4);
}

}  // namespace
