// The random-number service's judging rules, on seeded samples whose
// battery results the test reads first: the q binning, the uniformity rule
// (four q-values of a slot in one bin reject, three pass), the pass-rate rule
// around 100 accepted samples, check_random's choice of rate and its
// all-or-nothing commit, the lengths it refuses, and what a start and stop
// reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/rand/rand_internal.h"
#include "qlx_ccp_rand.h"
#include "support/text_count.h"
#include "tests/frontend/rand/rand_fixture.h"

namespace {

using qlx::test::CountOf;
using qlx::test::EvenRows;
using qlx::test::FindSample;
using qlx::test::LowSlots;
using qlx::test::RandState;
using qlx::test::RandStateGuard;
using qlx::test::Started;

constexpr unsigned kShortSlots = 23, kLongSlots = 27;

// A started service whose tallies are restored at the end.
class StartedService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.ok()); }
  RandStateGuard guard_;
  Started svc_;
};
using RandQualityCheck = StartedService;
using CheckRandom = StartedService;

TEST(RandQBin, Edges) {
  struct Case {
    double q;
    int bin;
  };
  const Case cases[] = {{0.0, 0},      {-0.5, 0},     {0.1, 0},       {0.100001, 0}, {0.1000015, 1},
                        {0.5, 4},      {0.9000011, 9}, {1.0, 9},      {1.000001, 9}, {1.0000015, -1},
                        {__builtin_nan(""), -1}};
  for (const Case &c : cases) EXPECT_EQ(qlx::rand::RandQBin(c.q), c.bin) << c.q;
}

// Tallies for one check: |prior| earlier q-values per slot, each in a bin
// other than the sample's own, except slot |target|, whose |prior| values
// all lie in the sample's own bin.
std::vector<uint64_t> PriorRows(const std::vector<double> &r, unsigned slots, unsigned target, unsigned prior) {
  std::vector<uint64_t> rows(QLX_RAND_SLOTS * QLX_RAND_BINS, 0);
  for (unsigned s = 0; s < slots; ++s) {
    const int own = qlx::rand::RandQBin(r[slots + s]);
    for (unsigned k = 0, b = 0; k < prior; ++b) {
      if (s == target) {
        rows[s * QLX_RAND_BINS + static_cast<unsigned>(own)] += 1;
        ++k;
      } else if (static_cast<int>(b) != own) {
        rows[s * QLX_RAND_BINS + b] += 1;
        ++k;
      }
    }
  }
  return rows;
}

TEST_F(RandQualityCheck, UniformityOfOneSlot) {
  std::vector<double> r;
  const auto sample = FindSample(2500, 20000, [](const auto &v) { return LowSlots(v, kShortSlots) == 0; }, &r);
  ASSERT_FALSE(sample.empty());
  struct Case {
    unsigned prior;  // earlier q-values in the target slot's bin
    int verdict;
  };
  const Case cases[] = {{3, 0}, {2, 1}};  // n = 4 in one bin: ~4.0e-5; n = 3: ~0.0014
  for (unsigned target : {0u, 22u}) {
    for (const Case &c : cases) {
      SCOPED_TRACE("slot " + std::to_string(target) + " prior " + std::to_string(c.prior));
      auto rows = PriorRows(r, kShortSlots, target, c.prior);
      uint64_t fails[QLX_RAND_SLOTS] = {};
      g_rand_pass_rate = 1.0;
      EXPECT_EQ(ccp_rand_quatity_check(sample.data(), 2500, 20000, fails, rows.data(), c.prior + 1), c.verdict);
      const int own = qlx::rand::RandQBin(r[kShortSlots + target]);
      EXPECT_EQ(rows[target * QLX_RAND_BINS + static_cast<unsigned>(own)], c.prior + 1);  // updated in place
    }
  }
}

// A short sample with exactly one slot (*low) whose p-value is below 0.01.
std::vector<uint8_t> OneLowShortSample(unsigned *low) {
  std::vector<double> r;
  auto sample = FindSample(2500, 20000, [](const auto &v) { return LowSlots(v, kShortSlots) == 1; }, &r);
  for (*low = 0; !sample.empty() && r[*low] >= 0.01;) ++*low;
  return sample;
}

TEST_F(RandQualityCheck, PassRateAround100Samples) {
  unsigned low = 0;
  const auto sample = OneLowShortSample(&low);
  ASSERT_FALSE(sample.empty());
  struct Case {
    uint64_t n, fails_before;
    double rate;
    int verdict;
  };
  const Case cases[] = {
      {100, 0, 0.987, 1},  {100, 1, 0.987, 0},  {101, 0, 0.987, 1}, {101, 1, 0.987, 0},
      {1000, 12, 0.987, 1}, {1000, 13, 0.987, 0}, {101, 0, 1.0, 0},  {5000, 0, 1.0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " fails " + std::to_string(c.fails_before) + " rate " +
                 std::to_string(c.rate));
    uint64_t rows[QLX_RAND_SLOTS][QLX_RAND_BINS];
    EvenRows(rows, c.n - 1);
    uint64_t fails[QLX_RAND_SLOTS] = {};
    fails[low] = c.fails_before;
    g_rand_pass_rate = c.rate;
    EXPECT_EQ(ccp_rand_quatity_check(sample.data(), 2500, 20000, fails, &rows[0][0], c.n), c.verdict);
    EXPECT_EQ(fails[low], c.fails_before + 1);
  }
}

TEST_F(RandQualityCheck, Refusals) {
  std::vector<uint8_t> sample = qlx::test::RandomBytes(131072, 7);
  uint64_t fails[QLX_RAND_SLOTS] = {};
  uint64_t rows[QLX_RAND_SLOTS * QLX_RAND_BINS] = {};
  struct Case {
    unsigned long len;
    unsigned nbits;
    uint64_t n;
  };
  const Case cases[] = {{2499, 20000, 1},     {124999, 1000000, 1}, {131071, 1048576, 1},
                        {131072, 20001, 1},   {131072, 0, 1},       {2500, 20000, 0}};
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccp_rand_quatity_check(sample.data(), c.len, c.nbits, fails, rows, c.n), 0) << c.len << " " << c.nbits;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "ccp_rand_quatity_check"), 1u) << err;
  }
  for (uint64_t v : fails) EXPECT_EQ(v, 0u);
  for (uint64_t v : rows) EXPECT_EQ(v, 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ccp_rand_quatity_check(nullptr, 2500, 20000, fails, rows, 1), 0);
  EXPECT_EQ(CountOf(testing::internal::GetCapturedStderr(), "invalid parameter"), 1u);

  const unsigned refused[] = {0, 1, 2499, 2501, 125000, 131071};
  for (unsigned len : refused) {
    const RandState before = RandState::Now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_random(sample.data(), len), 0) << len;
    EXPECT_EQ(CountOf(testing::internal::GetCapturedStderr(), "check_random"), 1u) << len;
    EXPECT_TRUE(RandState::Now().SameTallies(before)) << len;
  }
}

// Short samples: up to 100 accepted, a p-value below 0.01 rejects and
// changes nothing; from 101 on the same sample is accepted and counted.
TEST_F(CheckRandom, ShortRateAt100And101) {
  unsigned low = 0;
  const auto sample = OneLowShortSample(&low);
  ASSERT_FALSE(sample.empty());

  g_total_count_20000 = 100;
  std::memset(g_fail_count_20000, 0, sizeof g_fail_count_20000);
  EvenRows(g_F_20000, 100);
  RandState before = RandState::Now();
  EXPECT_EQ(check_random(sample.data(), 2500), 0);
  EXPECT_EQ(g_rand_pass_rate, 1.0);
  EXPECT_TRUE(RandState::Now().SameTallies(before));

  g_total_count_20000 = 101;
  EvenRows(g_F_20000, 101);
  before = RandState::Now();
  EXPECT_EQ(check_random(sample.data(), 2500), 1);
  EXPECT_EQ(g_rand_pass_rate, 0.987);
  EXPECT_EQ(g_total_count_20000, 102u);
  for (unsigned s = 0; s < QLX_RAND_SLOTS; ++s) {
    EXPECT_EQ(g_fail_count_20000[s], s == low ? 1u : 0u) << s;
    uint64_t sum = 0, sum_before = 0;
    for (unsigned b = 0; b < QLX_RAND_BINS; ++b) sum += g_F_20000[s][b], sum_before += before.f_20000[s][b];
    EXPECT_EQ(sum, sum_before + (s < kShortSlots ? 1 : 0)) << s;
  }
  // The long tallies are not touched by a short sample.
  EXPECT_EQ(g_total_count, before.total);
  EXPECT_EQ(std::memcmp(g_F_1000, before.f_1000, sizeof g_F_1000), 0);
}

// A long sample whose first 125,000 bytes are random and whose tail is zero
// passes the 1,000,000-bit set and fails the 1,048,576-bit set: nothing is
// committed.
TEST_F(CheckRandom, LongCommitsBothSetsOrNothing) {
  std::vector<double> r;
  auto sample = FindSample(131072, 1000000, [](const auto &v) { return LowSlots(v, kLongSlots) == 0; }, &r);
  ASSERT_FALSE(sample.empty());
  std::fill(sample.begin() + 125000, sample.end(), 0);

  g_total_count = 50;
  std::memset(g_fail_count_1000, 0, sizeof g_fail_count_1000);
  std::memset(g_fail_count_1024, 0, sizeof g_fail_count_1024);
  EvenRows(g_F_1000, 50);
  EvenRows(g_F_1024, 50);
  const RandState before = RandState::Now();

  // Each set on its own, on copies of the tallies.
  RandState copy = before;
  g_rand_pass_rate = 1.0;
  EXPECT_EQ(ccp_rand_quatity_check(sample.data(), sample.size(), 1000000, copy.fail_1000, &copy.f_1000[0][0], 51), 1);
  EXPECT_EQ(ccp_rand_quatity_check(sample.data(), sample.size(), 1048576, copy.fail_1024, &copy.f_1024[0][0], 51), 0);

  EXPECT_EQ(check_random(sample.data(), 131072), 0);
  EXPECT_TRUE(RandState::Now().SameTallies(before));

  // A sample random throughout whose two sets give no low p-value: accepted,
  // both sets committed.
  std::vector<uint8_t> good;
  {
    qlx::test::EnvFor env(1048576);
    ASSERT_TRUE(env.ok());
    for (uint32_t seed = 1; seed <= 100 && good.empty(); ++seed) {
      auto s = qlx::test::RandomBytes(131072, seed);
      if (LowSlots(qlx::test::RunSet(env.env(), s), kLongSlots) == 0) good = s;
    }
  }
  ASSERT_FALSE(good.empty());
  bool million_ok = false;
  {
    qlx::test::EnvFor env(1000000);
    ASSERT_TRUE(env.ok());
    million_ok = LowSlots(qlx::test::RunSet(env.env(), {good.begin(), good.begin() + 125000}), kLongSlots) == 0;
  }
  ASSERT_TRUE(million_ok) << "pick another seed range";
  EXPECT_EQ(check_random(good.data(), 131072), 1);
  EXPECT_EQ(g_total_count, 51u);
  for (unsigned s = 0; s < kLongSlots; ++s) {
    uint64_t a = 0, b = 0;
    for (unsigned k = 0; k < QLX_RAND_BINS; ++k) a += g_F_1000[s][k], b += g_F_1024[s][k];
    EXPECT_EQ(a, 51u) << s;
    EXPECT_EQ(b, 51u) << s;
  }
}

// Starts are counted: later starts and earlier stops change nothing; the
// last stop and the first start reset the long-sample count and tallies and
// the perf mode, never the 20,000-bit ones.
TEST(RandService, CountedStartsAndResets) {
  RandStateGuard guard;
  ASSERT_EQ(qlx_ccp_rand_init(), 1);
  EXPECT_EQ(g_rand_perf_mode, 1);
  EXPECT_EQ(g_rand_pass_rate, 0.987);
  EXPECT_EQ(g_total_count, 0u);
  g_total_count = 7;
  g_total_count_20000 = 9;
  g_F_1024[3][4] = 5;
  ccp_rand_set_perf_mode(0);
  ASSERT_EQ(qlx_ccp_rand_init(), 1);  // a second device opened
  EXPECT_EQ(g_total_count, 7u);
  EXPECT_EQ(g_rand_perf_mode, 0);
  ASSERT_EQ(qlx_ccp_rand_destroy(), 1);  // one of two closed
  EXPECT_EQ(g_total_count, 7u);
  EXPECT_EQ(g_F_1024[3][4], 5u);
  EXPECT_EQ(g_rand_perf_mode, 0);
  ASSERT_EQ(qlx_ccp_rand_destroy(), 1);  // the last one
  EXPECT_EQ(g_total_count, 0u);
  EXPECT_EQ(g_F_1024[3][4], 0u);
  EXPECT_EQ(g_rand_perf_mode, 1);
  EXPECT_EQ(g_total_count_20000, 9u);
  ASSERT_EQ(qlx_ccp_rand_init(), 1);
  EXPECT_EQ(g_total_count, 0u);
  EXPECT_EQ(g_total_count_20000, 9u);
  ASSERT_EQ(qlx_ccp_rand_destroy(), 1);
}

// While the service is stopped every function but the perf-mode setter
// refuses with a log line.
TEST(RandService, StoppedRefusesWithALogLine) {
  RandStateGuard guard;
  std::vector<uint8_t> buf(131072, 0);
  uint64_t fails[QLX_RAND_SLOTS] = {};
  uint64_t rows[QLX_RAND_SLOTS * QLX_RAND_BINS] = {};
  struct Case {
    const char *name;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"qlx_ccp_rand_destroy", [] { return qlx_ccp_rand_destroy(); }},
      {"qlx_ccp_rand_bytes_perf", [&] { return qlx_ccp_rand_bytes(buf.data(), 16); }},
      {"qlx_ccp_rand_bytes_perf", [&] { return qlx_ccp_rand_bytes_perf(buf.data(), 16); }},
      {"qlx_ccp_rand_bytes_normal", [&] { return qlx_ccp_rand_bytes_normal(buf.data(), 16); }},
      {"check_random", [&] { return check_random(buf.data(), 2500); }},
      {"ccp_rand_quatity_check", [&] { return ccp_rand_quatity_check(buf.data(), 2500, 20000, fails, rows, 1); }},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(), 0) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, c.name), 1u) << err;
    EXPECT_EQ(CountOf(err, "random service not started"), 1u) << err;
  }
  ccp_rand_set_perf_mode(0);
  EXPECT_EQ(g_rand_perf_mode, 0);
}

}  // namespace
