// rand_fixture.h - helpers for the random-number service's tests: a guard
// that restores every exported tally (and the pass rate and perf mode) when
// the test ends, tallies prepared so that every sample passes, a started
// service for a scope, and samples of a seeded generator picked by their
// battery results.
#ifndef QLX_TESTS_FRONTEND_RAND_RAND_FIXTURE_H
#define QLX_TESTS_FRONTEND_RAND_RAND_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "qlx_ccp_rand.h"
#include "tests/foundation/rngtest/rt_fixture.h"

namespace qlx::test {

// All the service's process-wide tallies and settings.
struct RandState {
  uint64_t total = 0, total_20000 = 0;
  uint64_t fail_1000[QLX_RAND_SLOTS], fail_1024[QLX_RAND_SLOTS], fail_20000[QLX_RAND_SLOTS];
  uint64_t f_1000[QLX_RAND_SLOTS][QLX_RAND_BINS], f_1024[QLX_RAND_SLOTS][QLX_RAND_BINS],
      f_20000[QLX_RAND_SLOTS][QLX_RAND_BINS];
  double pass_rate = 0;
  int perf_mode = 0;

  static RandState Now() {
    RandState s;
    s.total = g_total_count;
    s.total_20000 = g_total_count_20000;
    std::memcpy(s.fail_1000, g_fail_count_1000, sizeof s.fail_1000);
    std::memcpy(s.fail_1024, g_fail_count_1024, sizeof s.fail_1024);
    std::memcpy(s.fail_20000, g_fail_count_20000, sizeof s.fail_20000);
    std::memcpy(s.f_1000, g_F_1000, sizeof s.f_1000);
    std::memcpy(s.f_1024, g_F_1024, sizeof s.f_1024);
    std::memcpy(s.f_20000, g_F_20000, sizeof s.f_20000);
    s.pass_rate = g_rand_pass_rate;
    s.perf_mode = g_rand_perf_mode;
    return s;
  }
  void Restore() const {
    g_total_count = total;
    g_total_count_20000 = total_20000;
    std::memcpy(g_fail_count_1000, fail_1000, sizeof fail_1000);
    std::memcpy(g_fail_count_1024, fail_1024, sizeof fail_1024);
    std::memcpy(g_fail_count_20000, fail_20000, sizeof fail_20000);
    std::memcpy(g_F_1000, f_1000, sizeof f_1000);
    std::memcpy(g_F_1024, f_1024, sizeof f_1024);
    std::memcpy(g_F_20000, f_20000, sizeof f_20000);
    g_rand_pass_rate = pass_rate;
    g_rand_perf_mode = perf_mode;
  }
  // The tallies (not the pass rate or perf mode) equal those of |o|.
  bool SameTallies(const RandState &o) const {
    return total == o.total && total_20000 == o.total_20000 &&
           std::memcmp(fail_1000, o.fail_1000, sizeof fail_1000) == 0 &&
           std::memcmp(fail_1024, o.fail_1024, sizeof fail_1024) == 0 &&
           std::memcmp(fail_20000, o.fail_20000, sizeof fail_20000) == 0 &&
           std::memcmp(f_1000, o.f_1000, sizeof f_1000) == 0 && std::memcmp(f_1024, o.f_1024, sizeof f_1024) == 0 &&
           std::memcmp(f_20000, o.f_20000, sizeof f_20000) == 0;
  }
};

// Restores the state at the end of the scope (also when the test fails).
class RandStateGuard {
 public:
  RandStateGuard() : saved_(RandState::Now()) {}
  ~RandStateGuard() { saved_.Restore(); }
  RandStateGuard(const RandStateGuard &) = delete;
  RandStateGuard &operator=(const RandStateGuard &) = delete;

 private:
  RandState saved_;
};

// Histogram rows of |count| entries each, spread as evenly as ten bins allow.
inline void EvenRows(uint64_t (*rows)[QLX_RAND_BINS], uint64_t count) {
  for (unsigned s = 0; s < QLX_RAND_SLOTS; ++s)
    for (unsigned b = 0; b < QLX_RAND_BINS; ++b) rows[s][b] = count / 10 + (b < count % 10 ? 1 : 0);
}

// Tallies of |count| accepted samples of each kind, none with a low
// p-value, q-values spread evenly (|count| large: every sample passes).
inline void PrepareTallies(uint64_t count) {
  g_total_count = g_total_count_20000 = count;
  std::memset(g_fail_count_1000, 0, sizeof g_fail_count_1000);
  std::memset(g_fail_count_1024, 0, sizeof g_fail_count_1024);
  std::memset(g_fail_count_20000, 0, sizeof g_fail_count_20000);
  EvenRows(g_F_1000, count);
  EvenRows(g_F_1024, count);
  EvenRows(g_F_20000, count);
}

// Started: the service started for the scope.
class Started {
 public:
  Started() : ok_(qlx_ccp_rand_init() == 1) {}
  ~Started() {
    if (ok_) (void)qlx_ccp_rand_destroy();
  }
  Started(const Started &) = delete;
  Started &operator=(const Started &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// A sample of |nbytes| seeded bytes whose battery results (p then q, for
// |nbits|) satisfy |want|; the first such among seeds 1, 2, ... (at most
// 500 tried). Results go to *results.
inline std::vector<uint8_t> FindSample(size_t nbytes, unsigned nbits,
                                       const std::function<bool(const std::vector<double> &)> &want,
                                       std::vector<double> *results) {
  EnvFor env(nbits);
  EXPECT_TRUE(env.ok());
  for (uint32_t seed = 1; seed <= 500 && env.ok(); ++seed) {
    std::vector<uint8_t> s = RandomBytes(nbytes, seed);
    std::vector<uint8_t> head(s.begin(), s.begin() + nbits / 8);
    std::vector<double> r = RunSet(env.env(), head);
    if (want(r)) {
      *results = r;
      return s;
    }
  }
  ADD_FAILURE() << "no seeded sample has the wanted results";
  return {};
}

// Number of slots with p below 0.01.
inline unsigned LowSlots(const std::vector<double> &r, unsigned slots) {
  unsigned n = 0;
  for (unsigned i = 0; i < slots; ++i) n += r[i] < 0.01;
  return n;
}

}  // namespace qlx::test

#endif
