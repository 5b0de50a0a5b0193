// expand_mat and challenge against their documented streams, rebuilt from
// OpenSSL's SM3.
#include <gtest/gtest.h>

#include <algorithm>

#include "oracle.h"
#include "pqkit/aigis2.h"
#include "qlx_aigis.h"
#include "soft/pk/aigis/aigis_internal.h"

namespace {

using namespace aigis_oracle;

// One polynomial of A by the documented rule.
std::vector<uint32_t> ModelPoly(const std::vector<uint8_t> &rho, uint8_t rs, bool *appended) {
  // The stream input is |rho|, the seed byte and a counter byte that starts at 0.
  std::vector<uint8_t> in = rho;
  in.push_back(rs);
  in.push_back(0);
  // 1008 bytes give 336 candidates of 3 bytes each.
  auto buf = Expand(in, 1008);
  std::vector<uint32_t> out;
  size_t p = 0;
  *appended = false;
  while (out.size() < 256) {
    // |p| moves in steps of 3, so 753 is the first position that passes: 251 candidates read and
    // exactly 225 accepted. The 168 new bytes go to the end of the buffer, behind what is still
    // unread.
    if (out.size() == 225 && !*appended && p >= 751) {
      in.back() = 1;
      auto more = Expand(in, 168);
      buf.insert(buf.end(), more.begin(), more.end());
      *appended = true;
    }
    // Little-endian, with the top 2 of 24 bits dropped: bytes 01 02 03 give 197121. Values from kQ
    // up are skipped, not reduced.
    const uint32_t t = (buf[p] | buf[p + 1] << 8 | buf[p + 2] << 16) & 0x3FFFFF;
    p += 3;
    if (t < kQ) out.push_back(t);
  }
  return out;
}

TEST(AigisExpand, MatrixFollowsItsStreamAndStaysBelowQ) {
  int appended_polys = 0;
  for (uint8_t s : {1, 2, 3, 4}) {
    std::vector<uint8_t> rho(32);
    for (int i = 0; i < 32; ++i) rho[i] = static_cast<uint8_t>(s * 17 + i);
    aigis_polyvecl mat[5];
    expand_mat(mat, rho.data());
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 4; ++c) {
        bool appended;
        // Row in the low four bits, column above: row 2, column 1 gives 18.
        const auto want = ModelPoly(rho, static_cast<uint8_t>(r + 16 * c), &appended);
        appended_polys += appended;
        for (int i = 0; i < 256; ++i) {
          ASSERT_LT(mat[r].vec[c].coeffs[i], AIGIS2_Q);
          ASSERT_EQ(mat[r].vec[c].coeffs[i], want[i]) << r << "," << c << " " << i;
        }
      }
  }
  // The seed byte of row 4, column 3 is 52: covered above; at least some
  // polynomials needed the second stream.
  EXPECT_GT(appended_polys, 0);
}

TEST(AigisExpand, ChallengeHasWeight60AndFollowsItsStream) {
  // Block 136 is the real one; the shorter ones make the stream run out so
  // that the regeneration with counter bytes 1, 2, ... is exercised.
  for (int round = 0; round < 24; ++round) {
    const size_t block = round < 20 ? 136 : (round == 20 ? 9 : round == 21 ? 16 : round == 22 ? 40 : 60);
    uint8_t mu[48];
    for (int i = 0; i < 48; ++i) mu[i] = static_cast<uint8_t>(round * 13 + i);
    aigis_polyveck w1;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 256; ++j) w1.vec[i].coeffs[j] = static_cast<uint32_t>((i * 7 + j * round) % 6);
    aigis_poly c, c2;
    if (block == 136) {
      challenge(&c, mu, &w1);
      challenge(&c2, mu, &w1);
      EXPECT_EQ(memcmp(&c, &c2, sizeof c), 0);
    } else {
      qlx::aigis::challenge_blocks(&c, mu, &w1, block);
    }

    // Model: the 529-byte input with the packed w1 (3 bits per value).
    std::vector<uint8_t> in(mu, mu + 48);
    for (int i = 0; i < 5; ++i) {
      uint8_t packed[96] = {};
      // Value j starts at bit 3j, so value 3 fills bits 1 to 3 of byte 1; 256 values take 96
      // bytes.
      for (int j = 0; j < 256; ++j)
        for (int b = 0; b < 3; ++b)
          if ((w1.vec[i].coeffs[j] >> b) & 1) packed[(3 * j + b) / 8] |= uint8_t(1 << ((3 * j + b) % 8));
      in.insert(in.end(), packed, packed + 96);
    }
    in.push_back(0);
    ASSERT_EQ(in.size(), 529u);
    const auto head = Expand(in, 8);
    uint64_t signs = 0;
    for (int b = 0; b < 8; ++b) signs |= uint64_t{head[b]} << (8 * b);
    auto buf = Expand(in, block);
    int regenerations = 0;
    std::vector<uint32_t> want(256, 0);
    // The first 8 bytes served as signs, so indexes start after them; a regenerated block is read
    // from 0.
    size_t pos = 8;
    for (unsigned j = 196; j < 256; ++j) {
      unsigned f;
      do {
        if (pos >= block) {
          ++in.back();
          buf = Expand(in, block);
          pos = 0;
          ++regenerations;
        }
        // A byte above j is rejected: 200 is refused at j = 196 but accepted at j = 200.
        f = buf[pos++];
      } while (f > j);
      // Position j is still 0 here, so moving the old value there and setting f adds exactly one
      // non-zero coefficient per step, 60 in all.
      want[j] = want[f];
      want[f] = (signs & 1) ? AIGIS2_Q - 1 : 1;
      signs >>= 1;
    }
    int weight = 0;
    for (int j = 0; j < 256; ++j) {
      ASSERT_EQ(c.coeffs[j], want[j]) << round << " " << j;
      if (c.coeffs[j] != 0) {
        ++weight;
        ASSERT_TRUE(c.coeffs[j] == 1 || c.coeffs[j] == AIGIS2_Q - 1);
      }
    }
    EXPECT_EQ(weight, 60);
    if (block < 136) {
      // Certain even for block 60: 52 bytes remain after the signs, but 60 indexes are needed.
      EXPECT_GT(regenerations, 0) << block;
    }
  }
}

}  // namespace
