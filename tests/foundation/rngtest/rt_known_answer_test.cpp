// The battery against published results: SP 800-22's values for the first
// 1,000,000 bits of e (its data file: the binary expansion from the
// integer bits "10" on), generated here with OpenSSL BN by binary
// splitting, and SP 800-22's small worked examples.
#include <gtest/gtest.h>
#include <openssl/bn.h>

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
  for (int i = 0; i < RT_SLOTS_LONG; ++i) printf("slot %d p %.6f q %.6f\n", i, out[i], out[27 + i]);
  uint32_t rank[3];
  qlx::rt::RankClasses(f.env(), rank);
  printf("rank %u %u %u\n", rank[0], rank[1], rank[2]);
  uint32_t lc[7];
  qlx::rt::LcClasses(f.env(), 500, lc);
  for (auto c : lc) printf("%u ", c);
  printf("\n");
  qlx::rt::LcClasses(f.env(), 1000, lc);
  for (auto c : lc) printf("%u ", c);
  printf("\n");
}

}  // namespace
