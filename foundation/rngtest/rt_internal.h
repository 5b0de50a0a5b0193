// rt_internal.h - the battery's private helpers and the steps of the test
// sets that tests reach directly (class counts, single blocks).
#ifndef QLX_FOUNDATION_RNGTEST_RT_INTERNAL_H
#define QLX_FOUNDATION_RNGTEST_RT_INTERNAL_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "foundation/rngtest/rt_env.h"

namespace qlx::rt {

// Per-byte walk summary, bits most significant first: the highest and
// lowest of the walk after 1..8 bits, the leading and trailing runs of ones
// and the longest run of ones inside the byte.
struct ByteWalk {
  int8_t max_pre, min_pre;
  uint8_t lead1, trail1, max1;
};

constexpr std::array<ByteWalk, 256> MakeByteWalk() {
  std::array<ByteWalk, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    int s = 0, hi = -8, lo = 8, run = 0, best = 0, lead = 0;
    bool leading = true;
    for (int j = 7; j >= 0; --j) {
      const bool one = (v >> j) & 1;
      s += one ? 1 : -1;
      hi = std::max(hi, s);
      lo = std::min(lo, s);
      run = one ? run + 1 : 0;
      best = std::max(best, run);
      if (leading && one) ++lead;
      else leading = false;
    }
    t[v] = ByteWalk{static_cast<int8_t>(hi), static_cast<int8_t>(lo), static_cast<uint8_t>(lead),
                    static_cast<uint8_t>(run), static_cast<uint8_t>(best)};
  }
  return t;
}

// kByteWalk: the summary of every byte value.
extern const std::array<ByteWalk, 256> kByteWalk;

// BitsAt: the 64 sequence bits s[pos .. pos + 63] of an nbits-bit sample,
// s[pos] in bit 63, bits at or past nbits read as 0.
inline uint64_t BitsAt(const uint8_t *s, uint64_t nbits, uint64_t pos) {
  if (pos >= nbits) return 0;
  const uint64_t byte = pos >> 3;
  const unsigned sh = pos & 7;
  const uint64_t nbytes = (nbits + 7) >> 3;
  uint64_t w;
  if (byte + 9 <= nbytes) {
    uint64_t raw;
    std::memcpy(&raw, s + byte, 8);
    w = __builtin_bswap64(raw);
    if (sh != 0) w = (w << sh) | (s[byte + 8] >> (8 - sh));
  } else {
    w = 0;
    for (unsigned i = 0; i < 8; ++i) w |= static_cast<uint64_t>(byte + i < nbytes ? s[byte + i] : 0) << (56 - 8 * i);
    const unsigned next = byte + 8 < nbytes ? s[byte + 8] : 0;
    if (sh != 0) w = (w << sh) | (next >> (8 - sh));
  }
  const uint64_t left = nbits - pos;
  if (left < 64) w &= ~0ULL << (64 - left);
  return w;
}

// Bit: sequence bit s[i].
inline unsigned Bit(const uint8_t *s, uint64_t i) { return (s[i >> 3] >> (7 - (i & 7))) & 1u; }

// ShiftedWord: word j of shifted copy k, read as an integer.
inline uint64_t ShiftedWord(const rt_test_env *env, unsigned k, uint64_t j) {
  uint64_t raw;
  std::memcpy(&raw, env->shifted[k] + 8 * j, 8);
  return __builtin_bswap64(raw);
}

// ChiSquare: sum of (observed - expected)^2 / expected over the classes
// whose expected count is positive.
template <typename T>
double ChiSquare(const T *observed, const double *expected, unsigned classes) {
  double chi2 = 0.0;
  for (unsigned i = 0; i < classes; ++i) {
    if (!(expected[i] > 0)) continue;
    const double d = static_cast<double>(observed[i]) - expected[i];
    chi2 += d * d / expected[i];
  }
  return chi2;
}

// NormalP / NormalQ: the p-value erfc(|x|) and q-value erfc(x) / 2 of a
// normal statistic x (already divided by sqrt 2).
double NormalP(double x);
double NormalQ(double x);

// RankClasses: counts of the n / 1,024 32x32 matrices of rank 32, 31 and 30
// or less.
void RankClasses(const rt_test_env *env, uint32_t counts[3]);
// Rank32: the GF(2) rank of 32 rows of 32 bits, stopped at the second
// deficiency (so a result below 30 means "30 or less").
int Rank32(const uint32_t rows[32]);

// LinearComplexity: the linear complexity of the M-bit block starting at
// sequence bit |start| (M <= 1,024), by the word-parallel Berlekamp-Massey
// algorithm over the shifted copies (long lengths only).
int LinearComplexity(const rt_test_env *env, uint64_t start, unsigned M);
// LcClasses: the seven class counts of the n / M blocks.
void LcClasses(const rt_test_env *env, unsigned M, uint32_t counts[7]);
// LcPValue: the linear-complexity p-value for M = 500 or 1,000.
double LcPValue(const rt_test_env *env, unsigned M);
// RankPValue: the matrix-rank p-value.
double RankPValue(const rt_test_env *env);

// CircularCounts: counts[v] of the 2^width overlapping width-bit patterns
// (first bit most significant) at all n starting positions of the circular
// sequence; width 1 to 16. counts must hold 2^width entries.
void CircularCounts(const uint8_t *s, uint64_t n, unsigned width, uint32_t *counts);

// PQ: a slot's p-value and q-value.
struct PQ {
  double p, q;
};

// The counting tests of the scanned sample (see rt_sets.h for the slots).
PQ Frequency(const rt_test_env *env);
PQ BlockFrequency(const rt_test_env *env);
PQ Poker(const rt_test_env *env, unsigned m);  // m = 2, 4, 8
PQ Runs(const rt_test_env *env);
PQ LongestRunOnes(const rt_test_env *env);
PQ LongestRunZeros(const rt_test_env *env);
PQ BinaryDerivation(const rt_test_env *env, unsigned k);
PQ Autocorrelation(const rt_test_env *env, unsigned d);
// BackwardExcursion: max |S| of the walk read from the last bit.
int32_t BackwardExcursion(const rt_test_env *env);

// MarginalCounts: the (width - 1)-bit counts of the prefixes of the
// width-bit patterns (circular counts stay circular).
void MarginalCounts(const uint32_t *wide, unsigned width, uint32_t *narrow);

// SerialFromCounts: P1 and P2 of the serial test for m (3 or 5) from the
// circular m-, (m - 1)- and (m - 2)-bit counts of n bits.
struct SerialResult {
  double p1, p2;
};
SerialResult SerialFromCounts(uint64_t n, unsigned m, const uint32_t *cm, const uint32_t *cm1,
                              const uint32_t *cm2);

// ApEnFromCounts: the approximate-entropy p-value for m from the circular
// m- and (m + 1)-bit counts of n bits.
double ApEnFromCounts(uint64_t n, unsigned m, const uint32_t *cm, const uint32_t *cm1);

}  // namespace qlx::rt

#endif
