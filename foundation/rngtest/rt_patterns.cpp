// Overlapping-pattern tests over the circular sequence: serial (m = 3, 5)
// and approximate entropy (m = 2, 5).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "foundation/log.h"
#include "foundation/rngtest/rt_internal.h"
#include "foundation/rngtest/rt_sets.h"

namespace qlx::rt {

// Counts overlapping bit patterns of a sequence closed into a ring and derives serial and
// approximate-entropy p-values from them. Each entry point validates its arguments, counts the
// widest patterns in a single pass, and folds that table down to the shorter widths. The
// statistics need only those tables and n, so the shared environment plays no part. Folding is
// exact because on a ring every width has n patterns, one per starting position.
void CircularCounts(const uint8_t *s, uint64_t n, unsigned width, uint32_t *counts) {
  const uint32_t mask = (1u << width) - 1;
  std::fill(counts, counts + (1u << width), 0u);
  if (n == 0) return;
  uint32_t w = 0;
  // Preloads the first width - 1 bits without counting; i % n wraps when the sequence is shorter
  // than that.
  for (unsigned i = 0; i + 1 < width; ++i) w = (w << 1) | Bit(s, i % n);
  // Whole bytes first, then the bits of a last partial byte and the wrap.
  uint64_t i = width - 1;
  // i is the last bit of the window. For width 3 it starts at 2, and this loop counts six windows
  // before reaching the byte boundary at 8.
  for (; i < n && (i & 7) != 0; ++i) {
    w = ((w << 1) | Bit(s, i)) & mask;
    ++counts[w];
  }
  for (; i + 8 <= n; i += 8) {
    const unsigned byte = s[i >> 3];
    for (int j = 7; j >= 0; --j) {
      w = ((w << 1) | ((byte >> j) & 1u)) & mask;
      ++counts[w];
    }
  }
  // Ends after exactly n windows. With n = 20,000 and width 5, the last four windows take in s[0]
  // to s[3] again.
  for (; i < n + width - 1; ++i) {
    w = ((w << 1) | Bit(s, i % n)) & mask;
    ++counts[w];
  }
}

void MarginalCounts(const uint32_t *wide, unsigned width, uint32_t *narrow) {
  // Patterns 2x and 2x + 1 extend x by a 0 or a 1: the count of 101 is that of 1010 plus that of
  // 1011.
  for (uint32_t x = 0; x < (1u << (width - 1)); ++x) narrow[x] = wide[2 * x] + wide[2 * x + 1];
}

namespace {

// SumSquares: 2^width times the sum of the squared counts (exact).
int64_t ScaledSumSquares(const uint32_t *counts, unsigned width) {
  // The squares sum to at most n^2, so 1,048,576 bits at width 5 stay within 2^45.
  int64_t sum = 0;
  for (uint32_t x = 0; x < (1u << width); ++x) sum += static_cast<int64_t>(counts[x]) * counts[x];
  return sum << width;
}

}  // namespace

SerialResult SerialFromCounts(uint64_t n, unsigned m, const uint32_t *cm, const uint32_t *cm1,
                              const uint32_t *cm2) {
  // n psi^2_j = 2^j sum c^2 - n^2; the n^2 terms cancel in both differences,
  // so the statistics are formed exactly in integers.
  const int64_t sm = ScaledSumSquares(cm, m);
  const int64_t sm1 = ScaledSumSquares(cm1, m - 1);
  // For m = 2 the shorter pattern is empty and occurs n times, so its sum is n^2 and cm2 is not
  // read.
  const int64_t sm2 = m >= 3 ? ScaledSumSquares(cm2, m - 2) : static_cast<int64_t>(n * n);
  const double nn = static_cast<double>(n);
  const double del1 = static_cast<double>(sm - sm1) / nn;
  const double del2 = static_cast<double>(sm - 2 * sm1 + sm2) / nn;
  SerialResult r;
  // The shape arguments are 2 and 1 for m = 3, and 8 and 4 for m = 5.
  r.p1 = igamc(std::ldexp(1.0, static_cast<int>(m) - 2), del1 / 2);
  r.p2 = igamc(std::ldexp(1.0, static_cast<int>(m) - 3), del2 / 2);
  return r;
}

double ApEnFromCounts(uint64_t n, unsigned m, const uint32_t *cm, const uint32_t *cm1) {
  const double nn = static_cast<double>(n);
  // Absent patterns are skipped because 0 times log 0 would yield a NaN.
  auto phi = [nn](const uint32_t *c, unsigned width) {
    double sum = 0.0;
    for (uint32_t x = 0; x < (1u << width); ++x)
      if (c[x] > 0) sum += c[x] * std::log(c[x] / nn);
    return sum / nn;
  };
  const double apen = phi(cm, m) - phi(cm1, m + 1);
  // Perfectly even counts give phi values of -m ln 2 and -(m + 1) ln 2, so apen is ln 2 and chi2
  // is 0.
  const double chi2 = 2.0 * nn * (std::log(2.0) - apen);
  return igamc(std::ldexp(1.0, static_cast<int>(m) - 1), chi2 / 2);
}

}  // namespace qlx::rt

namespace {

double Serial(int n, const uint8_t *sample, unsigned m, double *p2, double *q1, double *q2) {
  if (n <= 0 || sample == nullptr || p2 == nullptr || q1 == nullptr || q2 == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    if (p2 != nullptr) *p2 = 0;
    if (q1 != nullptr) *q1 = 0;
    if (q2 != nullptr) *q2 = 0;
    return 0;
  }
  // Sized for m = 5, the largest value passed in; a larger m would overrun all three tables.
  uint32_t cm[32], cm1[16], cm2[8];
  qlx::rt::CircularCounts(sample, static_cast<uint64_t>(n), m, cm);
  qlx::rt::MarginalCounts(cm, m, cm1);
  qlx::rt::MarginalCounts(cm1, m - 1, cm2);
  const qlx::rt::SerialResult r = qlx::rt::SerialFromCounts(static_cast<uint64_t>(n), m, cm, cm1, cm2);
  *p2 = r.p2;
  *q1 = r.p1;
  *q2 = r.p2;
  // Returns the smaller p-value; the caller gets the first one through q1 and the second through
  // p2 and q2.
  return std::min(r.p1, r.p2);
}

}  // namespace

extern "C" {

double overlapping_subsequence_3(int n, const uint8_t *sample, double *p2, double *q1, double *q2) {
  return Serial(n, sample, 3, p2, q1, q2);
}

double overlapping_subsequence_5(int n, const uint8_t *sample, double *p2, double *q1, double *q2) {
  return Serial(n, sample, 5, p2, q1, q2);
}

double approximate_entropy(int n, const uint8_t *sample, unsigned m, double *q) {
  // An unsupported m returns -1 and leaves *q untouched, unlike the other bad arguments, which
  // return 0. It also bounds the tables below, 2^6 and 2^5 entries for m = 5.
  if (m != 2 && m != 5) return -1.0;
  if (n <= 0 || sample == nullptr || q == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    if (q != nullptr) *q = 0;
    return 0;
  }
  uint32_t cm1[64], cm[32];
  qlx::rt::CircularCounts(sample, static_cast<uint64_t>(n), m + 1, cm1);
  qlx::rt::MarginalCounts(cm1, m + 1, cm);
  const double p = qlx::rt::ApEnFromCounts(static_cast<uint64_t>(n), m, cm, cm1);
  *q = p;
  return p;
}

}  // extern "C"
