// The two test sets: scan, backward excursion, then every test into its
// slot (p-values first, q-values after).
#include <cmath>

#include "foundation/log.h"
#include "foundation/rngtest/rt_internal.h"
#include "foundation/rngtest/rt_sets.h"

namespace {

using qlx::rt::PQ;

// Runs a battery of tests on one sample and writes the p-values and q-values to a flat array. Both
// entry points check the environment, scan the sample into it and then run the tests, which read
// that shared state; Slots places each result. The group helpers take a first slot number because
// the two sets put the same groups at different positions.
class Slots {
 public:
  Slots(double *out, unsigned count) : out_(out), count_(count) {}
  void Set(unsigned slot, PQ v) {
    // A statistic that came out as no number must fail its slot, not pass
    // every comparison against a bound.
    if (std::isnan(v.p) || std::isnan(v.q)) {
      QLX_LOG(QLX_LOG_ERR, "slot %u: no number\n", slot);
      v = PQ{0, 0};
    }
    out_[slot] = v.p;
    // With count_ 27, slot 3 goes to out[3] and out[30]; a count_ below the set's slot number
    // would make the two halves overlap.
    out_[count_ + slot] = v.q;
  }
  void Set(unsigned slot, double p) { Set(slot, PQ{p, p}); }

 private:
  double *out_;
  unsigned count_;
};

// PatternTests: serial m = 3, 5 into four slots from |first| and
// approximate entropy m = 2, 5 into two slots from |apen|, all from one
// count of the circular 6-bit patterns.
void PatternTests(const rt_test_env *env, Slots &slots, unsigned first, unsigned apen) {
  // Circular counting starts a pattern of each length at every bit, so summing out one bit of the
  // 6-bit counts gives the exact 5-bit counts, and so on down to c1; the sample is counted only
  // once.
  uint32_t c6[64], c5[32], c4[16], c3[8], c2[4], c1[2];
  qlx::rt::CircularCounts(env->sample, env->n, 6, c6);
  qlx::rt::MarginalCounts(c6, 6, c5);
  qlx::rt::MarginalCounts(c5, 5, c4);
  qlx::rt::MarginalCounts(c4, 4, c3);
  qlx::rt::MarginalCounts(c3, 3, c2);
  qlx::rt::MarginalCounts(c2, 2, c1);
  const auto s3 = qlx::rt::SerialFromCounts(env->n, 3, c3, c2, c1);
  const auto s5 = qlx::rt::SerialFromCounts(env->n, 5, c5, c4, c3);
  // The smaller value becomes p while q keeps P1: P1 = 0.3 and P2 = 0.02 store p 0.02 and q 0.3
  // here, then 0.02 twice in the next slot.
  slots.Set(first, PQ{std::min(s3.p1, s3.p2), s3.p1});
  slots.Set(first + 1, PQ{s3.p2, s3.p2});
  slots.Set(first + 2, PQ{std::min(s5.p1, s5.p2), s5.p1});
  slots.Set(first + 3, PQ{s5.p2, s5.p2});
  slots.Set(apen, qlx::rt::ApEnFromCounts(env->n, 2, c2, c3));
  slots.Set(apen + 1, qlx::rt::ApEnFromCounts(env->n, 5, c5, c6));
}

// RunTests: runs, runs distribution, longest runs of ones and zeros and
// binary derivation k = 3, 7 into six slots from |first|.
void RunTests(rt_test_env *env, Slots &slots, unsigned first) {
  // Only receives the second result of runs_distribution; the double overload of Set writes the
  // returned p as q as well.
  double q;
  slots.Set(first, qlx::rt::Runs(env));
  slots.Set(first + 1, runs_distribution(env, &q));
  slots.Set(first + 2, qlx::rt::LongestRunOnes(env));
  slots.Set(first + 3, qlx::rt::LongestRunZeros(env));
  slots.Set(first + 4, qlx::rt::BinaryDerivation(env, 3));
  slots.Set(first + 5, qlx::rt::BinaryDerivation(env, 7));
}

void CumulativeSums(const rt_test_env *env, Slots &slots, unsigned first) {
  double q;
  slots.Set(first, cumulative_sums(env->n, env->fwd_excursion, &q, env->sqrt_n));
  slots.Set(first + 1, cumulative_sums(env->n, env->bwd_excursion, &q, env->sqrt_n));
}

bool Ready(const rt_test_env *env, const double *out, const uint8_t *sample, bool is_long) {
  const bool length_ok = env != nullptr && (is_long ? env->n == RT_BITS_MILLION || env->n == RT_BITS_MEBI
                                                    : env->n == RT_BITS_SHORT);
  // A null env makes length_ok false, so shifted[0] is not read through it.
  if (!length_ok || out == nullptr || sample == nullptr || (is_long && env->shifted[0] == nullptr)) {
    QLX_LOG(QLX_LOG_ERR, "environment not built for this set\n");
    return false;
  }
  return true;
}

void Scan(rt_test_env *env, const uint8_t *sample) {
  rt_scan_sample(env, sample, env->nbytes);
  // Must follow the scan, as it works from env; CumulativeSums later reads the stored value.
  env->bwd_excursion = qlx::rt::BackwardExcursion(env);
}

}  // namespace

extern "C" {

int do_rt_check(rt_test_env *env, double *out, const uint8_t *sample) {
  if (!Ready(env, out, sample, true)) return 0;
  Scan(env, sample);
  Slots slots(out, RT_SLOTS_LONG);
  double q;
  slots.Set(0, qlx::rt::Frequency(env));
  slots.Set(1, qlx::rt::BlockFrequency(env));
  slots.Set(2, qlx::rt::Poker(env, 4));
  slots.Set(3, qlx::rt::Poker(env, 8));
  // Fills slots 4 to 7 and 21 to 22; RunTests then fills 8 to 13.
  PatternTests(env, slots, 4, 21);
  RunTests(env, slots, 8);
  slots.Set(14, qlx::rt::Autocorrelation(env, 1));
  slots.Set(15, qlx::rt::Autocorrelation(env, 2));
  slots.Set(16, qlx::rt::Autocorrelation(env, 8));
  slots.Set(17, qlx::rt::Autocorrelation(env, 16));
  slots.Set(18, qlx::rt::RankPValue(env));
  CumulativeSums(env, slots, 19);
  slots.Set(23, qlx::rt::LcPValue(env, 500));
  slots.Set(24, qlx::rt::LcPValue(env, 1000));
  double p = maurer_universal(env, &q);
  slots.Set(25, PQ{p, q});
  p = discrete_fourier_transform(env, &q);
  slots.Set(26, PQ{p, q});
  return 1;
}

int do_rt_check_20000(rt_test_env *env, double *out, const uint8_t *sample) {
  if (!Ready(env, out, sample, false)) return 0;
  Scan(env, sample);
  Slots slots(out, RT_SLOTS_SHORT);
  double q;
  slots.Set(0, qlx::rt::Frequency(env));
  slots.Set(1, qlx::rt::BlockFrequency(env));
  slots.Set(2, qlx::rt::Poker(env, 2));
  slots.Set(3, qlx::rt::Poker(env, 4));
  slots.Set(4, qlx::rt::Poker(env, 8));
  // Here the pattern group lands on slots 5 to 8 and 20 to 21, and the runs group on 9 to 14.
  PatternTests(env, slots, 5, 20);
  RunTests(env, slots, 9);
  slots.Set(15, qlx::rt::Autocorrelation(env, 2));
  slots.Set(16, qlx::rt::Autocorrelation(env, 8));
  slots.Set(17, qlx::rt::Autocorrelation(env, 16));
  CumulativeSums(env, slots, 18);
  const double p = discrete_fourier_transform(env, &q);
  slots.Set(22, PQ{p, q});
  return 1;
}

}  // extern "C"
