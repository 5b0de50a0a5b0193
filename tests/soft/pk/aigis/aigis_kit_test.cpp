// The in-house kit against plain arithmetic: transform products against a
// schoolbook negacyclic product, transform values against direct
// evaluation at the documented points, hint recovery, samplers against the
// documented rules over OpenSSL's SM3, and strict unpacking.
#include <gtest/gtest.h>

#include <random>

#include "oracle.h"
#include "pqkit/aigis2.h"

namespace {

using namespace aigis_oracle;

// Each test passes a generator with a fixed seed, so the same inputs come back on every run.
// Coefficients fall in [0, bound): the default bound gives reduced values, and a bound of 5 gives
// 0..4.
aigis_poly RandomPoly(std::mt19937_64 &g, uint32_t bound = AIGIS2_Q) {
  aigis_poly p;
  for (auto &c : p.coeffs) c = static_cast<uint32_t>(g() % bound);
  return p;
}

// c = a * b mod (x^256 + 1, q).
aigis_poly Schoolbook(const aigis_poly &a, const aigis_poly &b) {
  std::vector<uint64_t> acc(256, 0);
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      // With reduced inputs both factors are below 2^22, so the product stays below 2^44 and fits
      // 64 bits before the reduction.
      const uint64_t p = uint64_t{a.coeffs[i]} * b.coeffs[j] % kQ;
      const int k = i + j;
      // Since x^256 = -1, a term of degree 256 or more wraps round with its sign changed: i = 255,
      // j = 1 gives k = 256 and subtracts p from acc[0]. Adding kQ first keeps the unsigned
      // difference from going below zero.
      if (k < 256)
        acc[k] = (acc[k] + p) % kQ;
      else
        acc[k - 256] = (acc[k - 256] + kQ - p) % kQ;
    }
  aigis_poly c;
  for (int i = 0; i < 256; ++i) c.coeffs[i] = static_cast<uint32_t>(acc[i]);
  return c;
}

// Any Montgomery factors in the pointwise step and in the inverse transform have to cancel between
// the two, because the chain must return a * b itself. The comparison is on exact values, not
// modulo q, so the result must also come back fully reduced.
TEST(AigisKit, TransformProductIsTheNegacyclicProduct) {
  std::mt19937_64 g(1);
  for (int round = 0; round < 6; ++round) {
    aigis_poly a = RandomPoly(g), b = RandomPoly(g);
    if (round == 1) b = RandomPoly(g, 5);  // small secrets
    // q - 1 is the largest reduced value and stands for -1; placing it at both ends puts extreme
    // terms on either side of the wrap at degree 256.
    if (round == 2) a.coeffs[0] = a.coeffs[255] = AIGIS2_Q - 1;
    const aigis_poly want = Schoolbook(a, b);
    aigis_poly ah = a, bh = b, c;
    pqmagic_aigis_sig2_std_poly_ntt(&ah);
    pqmagic_aigis_sig2_std_poly_ntt(&bh);
    pqmagic_aigis_sig2_std_poly_pointwise_invmontgomery(&c, &ah, &bh);
    pqmagic_aigis_sig2_std_poly_invntt_montgomery(&c);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(c.coeffs[i], want.coeffs[i]) << round << " " << i;
  }
}

TEST(AigisKit, ForwardTransformEvaluatesAtTheDocumentedPoints) {
  std::mt19937_64 g(2);
  const aigis_poly a = RandomPoly(g);
  aigis_poly ah = a;
  pqmagic_aigis_sig2_std_poly_ntt(&ah);
  // The points come in bit-reversed order: index 0 is evaluated at zeta^1, while index 1 has
  // brv8(1) = 128 and is evaluated at zeta^257. Code that mixes transform values with its own
  // evaluations must use the same order.
  for (unsigned i = 0; i < 256; ++i) {
    ASSERT_LT(ah.coeffs[i], AIGIS2_Q);
    ASSERT_EQ(ah.coeffs[i], Eval(a.coeffs, Point(i))) << i;
  }
}

TEST(AigisKit, AccumulatedProductWithPlainTransformValues) {
  // A row of plain transform-domain values times a vector, as key
  // generation uses them: the result evaluates to sum A_j(x_i) s_j(x_i).
  std::mt19937_64 g(3);
  aigis_polyvecl row, s, sh;
  // The row is random data taken directly as transform values, so it is never passed through the
  // forward transform; only the copy of s is.
  for (auto &p : row.vec) p = RandomPoly(g);
  for (auto &p : s.vec) p = RandomPoly(g, 9);
  sh = s;
  pqmagic_aigis_sig2_std_polyvecl_ntt(&sh);
  aigis_poly t;
  pqmagic_aigis_sig2_std_polyvecl_pointwise_acc_invmontgomery(&t, &row, &sh);
  pqmagic_aigis_sig2_std_poly_invntt_montgomery(&t);
  // t is back in coefficient form, so evaluating it at Point(i) must reproduce slot i of the
  // accumulated sum. Steps of 17 sample 16 slots, from 0 to 255.
  for (unsigned i = 0; i < 256; i += 17) {
    const uint64_t x = Point(i);
    uint64_t want = 0;
    for (int j = 0; j < 4; ++j) want = (want + uint64_t{row.vec[j].coeffs[i]} * Eval(s.vec[j].coeffs, x)) % kQ;
    ASSERT_EQ(Eval(t.coeffs, x), want) << i;
  }
}

// High part by definition: the multiple of 2 gamma2 nearest to r (ties
// down), with the top multiple q - 1 folded to 0.
uint32_t HighBits(uint64_t r) {
  const uint64_t alpha = 2 * AIGIS2_GAMMA2;
  // Adding gamma2 - 1 rather than gamma2 sends ties down: r = gamma2 gives 0 and r = gamma2 + 1
  // gives 1.
  uint64_t r1 = (r + AIGIS2_GAMMA2 - 1) / alpha;
  // Six multiples of alpha make q - 1, which is congruent to -1, so it belongs with high part 0
  // and low part -1. Without the fold the high part would have a seventh value.
  return r1 == 6 ? 0 : static_cast<uint32_t>(r1);
}

TEST(AigisKit, DecomposeMatchesDefinitionAndHintsRecoverHighBits) {
  std::mt19937_64 g(4);
  aigis_polyveck a, b, h, a1, a0, w1;
  for (int i = 0; i < 5; ++i) {
    a.vec[i] = RandomPoly(g);
    for (auto &c : b.vec[i].coeffs) {
      // s is drawn from [-gamma2, gamma2] and stored as a residue. The bound matters because a
      // hint can move the high part by just one step, which is enough only while |b| <= gamma2.
      const int64_t s = static_cast<int64_t>(g() % (2 * AIGIS2_GAMMA2 + 1)) - AIGIS2_GAMMA2;
      c = static_cast<uint32_t>((s + static_cast<int64_t>(kQ)) % kQ);
    }
  }
  // Edge values around the fold and the rounding boundaries.
  const uint32_t edges[] = {0, 1, AIGIS2_GAMMA2, AIGIS2_GAMMA2 + 1, 2 * AIGIS2_GAMMA2, AIGIS2_Q - 1,
                            AIGIS2_Q - AIGIS2_GAMMA2, AIGIS2_Q - AIGIS2_GAMMA2 - 1};
  // These overwrite the first eight random coefficients. For example q - gamma2 folds to high part
  // 0, while its neighbour q - gamma2 - 1 is a tie that rounds down to 5.
  for (size_t e = 0; e < sizeof edges / sizeof edges[0]; ++e) a.vec[0].coeffs[e] = edges[e];
  pqmagic_aigis_sig2_std_polyveck_decompose(&a1, &a0, &a);
  // The hint is made from a and b together, but use_hint sees just a and the hint. It still has to
  // arrive at the high part of a + b, which is how a verifier gets by without knowing b.
  const unsigned n = pqmagic_aigis_sig2_std_polyveck_make_hint(&h, &a, &b);
  pqmagic_aigis_sig2_std_polyveck_use_hint(&w1, &a, &h);
  unsigned ones = 0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 256; ++j) {
      const uint64_t r = a.vec[i].coeffs[j];
      ASSERT_EQ(a1.vec[i].coeffs[j], HighBits(r)) << r;
      // a = a1 * alpha + a0 (mod q), |a0| <= gamma2.
      const uint64_t back = (uint64_t{a1.vec[i].coeffs[j]} * 2 * AIGIS2_GAMMA2 + a0.vec[i].coeffs[j]) % kQ;
      ASSERT_EQ(back, r);
      const uint32_t lo = a0.vec[i].coeffs[j];
      // A negative low part is stored as q - |a0|, so the allowed residues form two bands, one at
      // each end of [0, q).
      ASSERT_TRUE(lo <= AIGIS2_GAMMA2 || lo >= AIGIS2_Q - AIGIS2_GAMMA2) << lo;
      const uint32_t target = HighBits((r + b.vec[i].coeffs[j]) % kQ);
      ASSERT_EQ(w1.vec[i].coeffs[j], target) << r << " + " << b.vec[i].coeffs[j];
      ones += h.vec[i].coeffs[j];
    }
  // The return value of make_hint has to equal the number of set hints, since callers can use it
  // as a count without scanning h.
  EXPECT_EQ(n, ones);
}

TEST(AigisKit, Power2RoundSplitsExactly) {
  std::mt19937_64 g(5);
  aigis_polyveck t, t1, t0;
  for (auto &p : t.vec) p = RandomPoly(g);
  // These three sit on the split's limits. q - 1 gives t1 = 236 and t0 = 4096; 8192 stays whole as
  // t0 with t1 = 0; 8193 rounds up to t1 = 1 with t0 = -8191.
  t.vec[0].coeffs[0] = AIGIS2_Q - 1;
  t.vec[0].coeffs[1] = 8192;
  t.vec[0].coeffs[2] = 8193;
  pqmagic_aigis_sig2_std_polyveck_power2round(&t1, &t0, &t);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 256; ++j) {
      ASSERT_LE(t1.vec[i].coeffs[j], 236u);
      const int64_t lo = t0.vec[i].coeffs[j] > kQ / 2 ? int64_t(t0.vec[i].coeffs[j]) - int64_t(kQ)
                                                      : int64_t(t0.vec[i].coeffs[j]);
      ASSERT_GT(lo, -8192);
      ASSERT_LE(lo, 8192);
      // The equality holds over plain integers, with no reduction modulo q, so t can be rebuilt
      // from the two halves without a wrap.
      ASSERT_EQ((int64_t(t1.vec[i].coeffs[j]) << 14) + lo, int64_t(t.vec[i].coeffs[j]));
    }
}

// The samplers' streams, rebuilt from OpenSSL's SM3 with the documented rules.
std::vector<uint8_t> Seed(size_t n, uint8_t s) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(s * 31 + i * 7);
  return v;
}

// Maps a residue to the representative nearest zero, so q - 1 becomes -1. The samplers store
// negative values as residues, while the expected lists hold signed ones.
int64_t Centred(uint32_t c) { return c > kQ / 2 ? int64_t(c) - int64_t(kQ) : int64_t(c); }

TEST(AigisKit, Eta1SamplerFollowsItsStream) {
  for (uint8_t nonce : {0, 3, 200}) {
    auto seed = Seed(32, nonce);
    std::vector<uint8_t> in = seed;
    in.push_back(nonce);
    in.push_back(0);
    const auto buf = Expand(in, 272);
    std::vector<int64_t> want;
    // The low nibble of each byte is used before the high one. Dropping 15 leaves 15 values, three
    // for each result in -2..2, so none is favoured. Byte 0x7F yields one value: 15 is skipped and
    // 7 gives 2 - 7 % 5 = 0.
    for (size_t p = 0; want.size() < 256; ++p)
      for (int t : {buf[p] & 15, buf[p] >> 4})
        if (t < 15 && want.size() < 256) want.push_back(2 - t % 5);
    aigis_poly a;
    pqmagic_aigis_sig2_std_poly_uniform_eta1(&a, seed.data(), nonce);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Centred(a.coeffs[i]), want[i]) << i;
  }
}

TEST(AigisKit, Eta2SamplerTakesTheSecondStreamWhenTheFirstIsSlow) {
  int appended = 0, not_appended = 0;
  for (int nonce = 0; nonce < 40; ++nonce) {
    auto seed = Seed(32, static_cast<uint8_t>(nonce + 1));
    std::vector<uint8_t> in = seed;
    in.push_back(static_cast<uint8_t>(nonce));
    in.push_back(0);
    auto buf = Expand(in, 272);
    std::vector<int64_t> want;
    size_t p = 0;
    auto take = [&](size_t upto) {
      // A byte counts as used once its low nibble is taken. If the value that reaches upto comes
      // from a low nibble, the high nibble of that byte is lost, and the next call starts at the
      // following byte.
      for (; want.size() < upto && p < buf.size(); ++p)
        for (int t : {buf[p] & 15, buf[p] >> 4})
          if (t <= 8 && want.size() < upto) want.push_back(4 - t);
    };
    take(223);
    ASSERT_EQ(want.size(), 223u);
    // The choice is made after exactly 223 values. At most 84 bytes left of 272 means at least 188
    // were used, and then 136 bytes are appended from a second stream whose last input byte is 1
    // instead of 0. Moving this check changes which bytes give the last 33 values.
    if (buf.size() - p <= 84) {
      in.back() = 1;
      auto more = Expand(in, 136);
      buf.insert(buf.end(), more.begin(), more.end());
      ++appended;
    } else {
      ++not_appended;
    }
    take(256);
    ASSERT_EQ(want.size(), 256u);
    aigis_poly a;
    pqmagic_aigis_sig2_std_poly_uniform_eta2(&a, seed.data(), static_cast<uint8_t>(nonce));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Centred(a.coeffs[i]), want[i]) << nonce << " " << i;
  }
  // Both branches must have occurred among the 40 nonces, or one of the two paths would pass
  // without having been tested.
  EXPECT_GT(appended, 0);
  EXPECT_GT(not_appended, 0);
}

TEST(AigisKit, Gamma1SamplerFollowsItsStream) {
  for (uint16_t nonce : {0, 4, 65535}) {
    auto seed = Seed(80, static_cast<uint8_t>(nonce));
    std::vector<uint8_t> in = seed;
    // The 16-bit nonce enters low byte first. With 65535 both bytes are 0xFF, so a sampler that
    // dropped the high byte would fail here.
    in.push_back(static_cast<uint8_t>(nonce));
    in.push_back(static_cast<uint8_t>(nonce >> 8));
    const auto buf = Expand(in, 680);
    std::vector<int64_t> want;
    for (size_t p = 0; want.size() < 256; p += 9) {
      // Nine bytes hold four little-endian 18-bit fields, 72 bits in total, which is more than a
      // 64-bit word can take.
      unsigned __int128 bits = 0;  // 72 bits
      for (int b = 0; b < 9; ++b) bits |= static_cast<unsigned __int128>(buf[p + b]) << (8 * b);
      for (int k = 0; k < 4 && want.size() < 256; ++k) {
        const int64_t t = static_cast<int64_t>((bits >> (18 * k)) & 0x3FFFF);
        // Only t = 262143 is rejected. The rest map to 131071 - t, from 131071 at t = 0 down to
        // -131071 at t = 262142, which is symmetric about zero.
        if (t <= 2 * 131072 - 2) want.push_back(131071 - t);
      }
    }
    aigis_poly a;
    pqmagic_aigis_sig2_std_poly_uniform_gamma1m1(&a, seed.data(), nonce);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Centred(a.coeffs[i]), want[i]) << i;
  }
}

TEST(AigisKit, StrictUnpackingRefusesFieldsThePackersNeverWrite) {
  // Public key: t1 above 236.
  uint8_t pk[AIGIS2_PUBLICKEYBYTES] = {};
  uint8_t rho[32];
  aigis_polyveck t1;
  EXPECT_EQ(pqmagic_aigis_sig2_std_unpack_pk(rho, &t1, pk), 0);
  // Each t1 coefficient takes one byte after the 32 bytes of rho, so this is coefficient 188 of
  // the third polynomial. 237 is one above the largest value Power2Round produces.
  pk[32 + 700] = 237;
  EXPECT_EQ(pqmagic_aigis_sig2_std_unpack_pk(rho, &t1, pk), -1);

  // Secret key: s1 field 5, s2 field 9.
  std::vector<uint8_t> sk(AIGIS2_SECRETKEYBYTES, 0);
  uint8_t seeds[112];
  aigis_polyvecl s1;
  aigis_polyveck s2, t0;
  EXPECT_EQ(pqmagic_aigis_sig2_std_unpack_sk(seeds, &s1, &s2, &t0, sk.data()), 0);
  sk[112] = 5;
  EXPECT_EQ(pqmagic_aigis_sig2_std_unpack_sk(seeds, &s1, &s2, &t0, sk.data()), -1);
  // The first bad field is cleared again, so that the next refusal can come only from s2.
  sk[112] = 0;
  // s2 starts after the 112 seed bytes and the 384 bytes of s1. The high nibble of its byte 3 is
  // field 7, which becomes 9, one above the permitted 8.
  sk[112 + 384 + 3] = 0x90;
  EXPECT_EQ(pqmagic_aigis_sig2_std_unpack_sk(seeds, &s1, &s2, &t0, sk.data()), -1);
}

}  // namespace
