// CTRU-768 message coding: bits of bytes, the E8 ([8,4,4] extended Hamming)
// encoder, and the block decoder against a brute-force nearest-codeword
// search over the 16 codewords.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ctru_naive.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace {

/* codeword of message bits m0..m3 as 0/1 per coordinate */
void codeword(int m, int c[8]) {
  const int m0 = m & 1, m1 = (m >> 1) & 1, m2 = (m >> 2) & 1, m3 = (m >> 3) & 1;
  const int w[8] = {m0, m0 ^ m3, m0 ^ m1, m0 ^ m1 ^ m3, m1 ^ m2, m1 ^ m2 ^ m3, m2, m2 ^ m3};
  std::memcpy(c, w, sizeof w);
}

TEST(CtruCodec, BitsAndEncoding) {
  uint8_t bytes[48], bits[384];
  for (int i = 0; i < 48; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  size_t nbits = 0, ncoef = 0;
  qlx::ctru::ctru_bytes_to_bits(bytes, 48, bits, &nbits);
  ASSERT_EQ(nbits, 384u);
  for (int i = 0; i < 384; ++i) ASSERT_EQ(bits[i], (bytes[i / 8] >> (i % 8)) & 1);
  int16_t coef[768];
  qlx::ctru::ctru_e8_encode(bits, nbits, coef, &ncoef);
  ASSERT_EQ(ncoef, 768u);
  for (int i = 0; i < 96; ++i) {
    int c[8];
    codeword(bits[4 * i] | bits[4 * i + 1] << 1 | bits[4 * i + 2] << 2 | bits[4 * i + 3] << 3, c);
    for (int k = 0; k < 8; ++k) ASSERT_EQ(coef[8 * i + k], 1729 * c[k]);
  }
  /* the 16 codewords are distinct and at distance >= 4 from each other */
  for (int a = 0; a < 16; ++a)
    for (int b = a + 1; b < 16; ++b) {
      int ca[8], cb[8], d = 0;
      codeword(a, ca);
      codeword(b, cb);
      for (int k = 0; k < 8; ++k) d += ca[k] != cb[k];
      EXPECT_GE(d, 4);
    }
}

TEST(CtruCodec, BlockDecoderIsNearestCodeword) {
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    int16_t v[8];
    const int m = static_cast<int>(naive::uni(0, 15));
    int c[8];
    codeword(m, c);
    /* a noisy codeword (scaled by 512) or an arbitrary block */
    const int noise = round % 4 == 0 ? 511 : static_cast<int>(naive::uni(0, 300));
    for (int k = 0; k < 8; ++k) {
      int x = c[k] * 512 + static_cast<int>(naive::uni(-noise, noise));
      x = ((x % 1024) + 1024) % 1024;
      v[k] = static_cast<int16_t>(x > 512 ? x - 1024 : x);
    }
    /* brute force: per coordinate the squared distance to 0 or to +-512 */
    int64_t best = -1, second = -1;
    int best_m = -1;
    for (int cand = 0; cand < 16; ++cand) {
      int cc[8];
      codeword(cand, cc);
      int64_t d = 0;
      for (int k = 0; k < 8; ++k) {
        const int64_t x = v[k];
        const int64_t y = cc[k] ? std::abs(x) - 512 : x;
        d += y * y;
      }
      if (best < 0 || d < best) {
        second = best;
        best = d;
        best_m = cand;
      } else if (second < 0 || d < second) {
        second = d;
      }
    }
    if (second == best) continue; /* ties: the rule is exercised below */
    uint8_t bits[4];
    qlx::ctru::ctru_e8_decode_block(v, bits);
    ASSERT_EQ(bits[0] | bits[1] << 1 | bits[2] << 2 | bits[3] << 3, best_m) << "round " << round;
    if (noise < 256) {
      ASSERT_EQ(best_m, m);
    }
    ++checked;
  }
  EXPECT_GT(checked, 19000);
}

TEST(CtruCodec, CosetDecoderTiesAndParity) {
  /* all zero: every pair prefers 0, even parity, distance 0 */
  int16_t z[8] = {};
  uint8_t bits[4];
  int32_t dist = -1;
  qlx::ctru::ctru_e8_decode_coset(512, z, bits, &dist);
  EXPECT_EQ(dist, 0);
  EXPECT_EQ(bits[0] | bits[1] | bits[2] | bits[3], 0);
  /* one pair at (512, 512), odd parity: the cheapest pair (lowest index on
   * equal costs) is flipped */
  int16_t one[8] = {512, 512, 0, 0, 0, 0, 0, 0};
  qlx::ctru::ctru_e8_decode_coset(512, one, bits, &dist);
  EXPECT_EQ(bits[0] | bits[1] | bits[2] | bits[3], 0); /* all costs equal: pair 0 flipped back */
  EXPECT_EQ(dist, 2 * 512 * 512);
  int16_t two[8] = {512, 512, 0, 300, 0, 0, 0, 0}; /* pair 1 is now the cheapest to flip */
  qlx::ctru::ctru_e8_decode_coset(512, two, bits, &dist);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 1);
  EXPECT_EQ(bits[2] | bits[3], 0);
  EXPECT_EQ(dist, 212 * 212 + 512 * 512);
  /* a block exactly between the code and its coset: ties choose the coset */
  int16_t mid[8] = {0, 256, 0, 256, 0, 256, 0, 256};
  qlx::ctru::ctru_e8_decode_block(mid, bits);
  EXPECT_EQ(bits[3], 1);
}

}  // namespace
