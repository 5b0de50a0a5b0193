// The 32x32 binary matrix rank test.
#include <cstring>
#include <utility>

#include "foundation/rngtest/rt_internal.h"

namespace qlx::rt {

// Ranks the sample's 32x32 bit matrices and turns the counts per rank class into a p-value. Rank32
// eliminates over GF(2) on a copy of the rows, lowest bit first; a column without a pivot leaves
// rank unchanged.
int Rank32(const uint32_t rows[32]) {
  uint32_t m[32];
  std::memcpy(m, rows, sizeof m);
  int rank = 0, missing = 0;
  for (int c = 0; c < 32; ++c) {
    const uint32_t bit = 1u << c;
    int p = rank;
    while (p < 32 && (m[p] & bit) == 0) ++p;
    if (p == 32) {
      if (++missing == 2) return 30;  // rank 30 or less: classed at once
      continue;
    }
    std::swap(m[rank], m[p]);
    for (int r = rank + 1; r < 32; ++r)
      if (m[r] & bit) m[r] ^= m[rank];
    ++rank;
  }
  return rank;
}

void RankClasses(const rt_test_env *env, uint32_t counts[3]) {
  counts[0] = counts[1] = counts[2] = 0;
  for (uint32_t j = 0; j < env->matrix_count; ++j) {
    uint32_t rows[32];
    for (int r = 0; r < 32; ++r) {
      uint32_t w;
      // Matrix j takes 128 sample bytes and each row four: j = 2, r = 3 starts at byte 268.
      std::memcpy(&w, env->sample + 128 * j + 4 * r, 4);
      rows[r] = __builtin_bswap32(w);
    }
    const int rank = Rank32(rows);
    ++counts[rank == 32 ? 0 : rank == 31 ? 1 : 2];
  }
}

double RankPValue(const rt_test_env *env) {
  uint32_t counts[3];
  RankClasses(env, counts);
  // With a first argument of 1, igamc reduces to exp(-x).
  return igamc(1.0, ChiSquare(counts, env->rank_expected, 3) / 2);
}

}  // namespace qlx::rt
