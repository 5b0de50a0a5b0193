// The counting tests: frequency, block frequency, poker, runs, runs
// distribution, longest runs of ones and zeros, binary derivation,
// autocorrelation and cumulative sums. Most read the counts of the scan
// (rt_env.cpp); the others make one pass of their own.
#include <cmath>

#include "foundation/log.h"
#include "foundation/rngtest/rt_internal.h"
#include "foundation/rngtest/rt_sets.h"

namespace qlx::rt {

namespace {

bool IsLong(const rt_test_env *env) { return env->n == RT_BITS_MILLION || env->n == RT_BITS_MEBI; }

PQ Normal(double x) { return PQ{NormalP(x), NormalQ(x)}; }

PQ Chi(double p) { return PQ{p, p}; }

// LongestRunClass: the class of a block's longest run (seven classes from
// <= 10 for the long lengths, six from <= 4 for 20,000 bits).
unsigned LongestRunClass(const rt_test_env *env, int32_t run) {
  const int32_t low = IsLong(env) ? 10 : 4;
  const int32_t top = IsLong(env) ? 6 : 5;
  if (run <= low) return 0;
  return static_cast<unsigned>(std::min(run - low, top));
}

PQ LongestRunP(const rt_test_env *env, const uint32_t *classes) {
  const double chi2 = ChiSquare(classes, env->lr_expected, 7);
  return Chi(igamc(IsLong(env) ? 3.0 : 2.5, chi2 / 2));
}

unsigned LongestRunBlockBytes(const rt_test_env *env) { return IsLong(env) ? 1250 : 16; }

}  // namespace

PQ Frequency(const rt_test_env *env) { return Normal(env->walk_end / env->sqrt_2n); }

PQ BlockFrequency(const rt_test_env *env) {
  const unsigned M = IsLong(env) ? 10000 : 1000;
  const unsigned blocks = env->n / M;
  return Chi(igamc(blocks / 2.0, 2.0 * M * env->bf_sum));
}

PQ Poker(const rt_test_env *env, unsigned m) {
  const uint32_t *c = m == 2 ? env->pat2 : m == 4 ? env->pat4 : env->pat8;
  const int64_t N = env->n / m;
  int64_t sum = 0;
  for (uint32_t i = 0; i < (1u << m); ++i) sum += static_cast<int64_t>(c[i]) * c[i];
  // chi^2 = (2^m / N) sum c^2 - N, its numerator formed exactly.
  const double chi2 = static_cast<double>((sum << m) - N * N) / static_cast<double>(N);
  return Chi(igamc(((1u << m) - 1) / 2.0, chi2 / 2));
}

PQ Runs(const rt_test_env *env) {
  const double n = env->n;
  const double pi = env->ones / n;
  const double v = pi * (1 - pi);
  return Normal((env->runs - 2 * n * v) / (2 * env->sqrt_2n * v));
}

PQ LongestRunOnes(const rt_test_env *env) {
  uint32_t classes[7] = {};
  const unsigned blocks = env->nbytes / LongestRunBlockBytes(env);
  for (unsigned b = 0; b < blocks && b < RT_LONGEST_RUN_BLOCKS_MAX; ++b)
    ++classes[LongestRunClass(env, env->longest_ones[b])];
  return LongestRunP(env, classes);
}

PQ LongestRunZeros(const rt_test_env *env) {
  uint32_t classes[7] = {};
  const unsigned bytes = LongestRunBlockBytes(env);
  const unsigned blocks = env->nbytes / bytes;
  for (unsigned b = 0; b < blocks; ++b) {
    int32_t run = 0, best = 0;
    for (unsigned i = b * bytes; i < (b + 1) * bytes; ++i) {
      const unsigned z = ~env->sample[i] & 0xFFu;
      if (z == 0xFF) {
        run += 8;
        continue;
      }
      const ByteWalk &w = kByteWalk[z];
      best = std::max({best, run + w.lead1, static_cast<int32_t>(w.max1)});
      run = w.trail1;
    }
    ++classes[LongestRunClass(env, std::max(best, run))];
  }
  return LongestRunP(env, classes);
}

PQ BinaryDerivation(const rt_test_env *env, unsigned k) {
  const uint64_t n = env->n;
  const uint64_t len = n - k;  // e_0 .. e_{n-k-1}
  int64_t ones = 0;
  for (uint64_t pos = 0; pos < len; pos += 64) {
    uint64_t x = 0;
    for (unsigned j = 0; j <= k; ++j) x ^= BitsAt(env->sample, n, pos + j);
    if (len - pos < 64) x &= ~0ULL << (64 - (len - pos));
    ones += __builtin_popcountll(x);
  }
  const double s = static_cast<double>(2 * ones - static_cast<int64_t>(len));
  return Normal(s / std::sqrt(2.0 * static_cast<double>(len)));
}

PQ Autocorrelation(const rt_test_env *env, unsigned d) {
  const uint64_t n = env->n;
  const uint64_t len = n - d;
  int64_t a = 0;
  for (uint64_t pos = 0; pos < len; pos += 64) {
    uint64_t x = BitsAt(env->sample, n, pos) ^ BitsAt(env->sample, n, pos + d);
    if (len - pos < 64) x &= ~0ULL << (64 - (len - pos));
    a += __builtin_popcountll(x);
  }
  const double half = static_cast<double>(len) / 2;
  return Normal(2 * (static_cast<double>(a) - half) / std::sqrt(2.0 * static_cast<double>(len)));
}

int32_t BackwardExcursion(const rt_test_env *env) {
  // Walking from the last bit, the partial sums are S_n - S_j for j = n - 1
  // down to 0, so the excursion is the larger distance from S_n to the
  // highest and lowest forward partial sums S_0 .. S_n.
  int32_t s = 0, hi = 0, lo = 0;
  for (uint32_t i = 0; i < env->nbytes; ++i) {
    const unsigned v = env->sample[i];
    hi = std::max(hi, s + kByteWalk[v].max_pre);
    lo = std::min(lo, s + kByteWalk[v].min_pre);
    s += 2 * g_byte_one_count[v] - 8;
  }
  return std::max(s - lo, hi - s);
}

}  // namespace qlx::rt

namespace {

// Phi: the standard normal distribution function.
double Phi(double t) {
  return t > 0 ? (std::erf(t / std::sqrt(2.0)) + 1) / 2 : (1 - std::erf(-t / std::sqrt(2.0))) / 2;
}

}  // namespace

extern "C" {

double cumulative_sums(unsigned n, int z, double *q, double sqrt_n) {
  if (z <= 0 || n == 0 || !(sqrt_n > 0)) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    if (q != nullptr) *q = 0;
    return 0;
  }
  const int64_t r = n / static_cast<unsigned>(z);
  const double w = z / sqrt_n;
  double sum1 = 0.0, sum2 = 0.0;
  for (int64_t k = (1 - r) / 4; k <= (r - 1) / 4; ++k)
    sum1 += Phi((4 * k + 1) * w) - Phi((4 * k - 1) * w);
  for (int64_t k = (-3 - r) / 4; k <= (r - 1) / 4; ++k)
    sum2 += Phi((4 * k + 3) * w) - Phi((4 * k + 1) * w);
  const double p = 1.0 - sum1 + sum2;
  if (q != nullptr) *q = p;
  return p;
}

double runs_distribution(rt_test_env *env, double *q) {
  const int32_t k = env != nullptr ? env->rd_k : 0;
  if (env == nullptr || env->sample == nullptr || k < 2 || q == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "invalid parameter\n");
    if (q != nullptr) *q = 0;
    return 0;
  }
  // b[i], g[i]: runs of ones, zeros of length i (class k: k or more).
  double b[64] = {}, g[64] = {};
  auto count = [&](unsigned value, int64_t len) { (value ? b : g)[len < k ? len : k] += 1; };
  // Runs end where a bit differs from the one before: walk those changes
  // 64 bits at a time.
  const uint8_t *s = env->sample;
  const uint64_t n = env->n;
  unsigned cur = s[0] >> 7;
  int64_t len = 0;
  for (uint64_t pos = 0; pos < n; pos += 64) {
    const uint64_t w = qlx::rt::BitsAt(s, n, pos);
    const unsigned valid = n - pos < 64 ? static_cast<unsigned>(n - pos) : 64;
    uint64_t change = w ^ ((w >> 1) | (static_cast<uint64_t>(cur) << 63));
    if (valid < 64) change &= ~0ULL << (64 - valid);
    unsigned done = 0;
    while (change != 0) {
      const unsigned z = static_cast<unsigned>(__builtin_clzll(change));
      count(cur, len + (z - done));
      cur ^= 1;
      len = 0;
      done = z;
      change &= ~(1ULL << (63 - z));
    }
    len += valid - done;
  }
  count(cur, len);
  double t = 0;
  for (int32_t i = 1; i <= k; ++i) t += b[i] + g[i];
  double v = 0;
  for (int32_t i = 1; i <= k; ++i) {
    // A run is of length i with probability 2^-i and of length k or more
    // with 2^-(k-1); half the runs are of ones.
    const double e = t / std::ldexp(1.0, i < k ? i + 1 : k);
    v += (b[i] - e) * (b[i] - e) / e + (g[i] - e) * (g[i] - e) / e;
  }
  const double p = igamc(k - 1, v / 2);
  *q = p;
  return p;
}

}  // extern "C"
