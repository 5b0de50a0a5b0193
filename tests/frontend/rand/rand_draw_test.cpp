// labels: sim
// The random-number service's draws on a simulated co-processor, counted by
// the simulator's TRNG read counter and checked byte for byte against the
// simulator's seeded generator: how many samples and reads a request takes
// and which bytes of them it delivers, a biased or stuck source ending in
// rejections, zero words ending a read, counted starts while drawing, a
// start while the last stop waits for a draw, four
// threads at once, and the rejection rates on the seeded source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/rand/rand_internal.h"
#include "qlx_ccp.h"
#include "qlx_ccp_rand.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "support/stderr_watch.h"
#include "support/text_count.h"
#include "tests/frontend/rand/rand_fixture.h"

namespace {

using qlx::test::CountOf;
using qlx::test::PrepareTallies;
using qlx::test::RandState;
using qlx::test::RandStateGuard;
using qlx::test::SimCcpCounter;
using qlx::test::SimMachine;

constexpr const char *kMachine =
    R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})";
constexpr uint64_t kShortWords = 768;   // 3,072 bytes
constexpr uint64_t kLongWords = 32768;  // 131,072 bytes

// The simulator's seeded source after "trng seed |seed|": splitmix64, each
// word bits 16 to 47 of an output, stored little-endian.
std::vector<uint8_t> SeededStream(uint64_t seed, size_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes + 4);
  uint64_t state = seed;
  while (out.size() < bytes) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const uint32_t w = static_cast<uint32_t>(z >> 16);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  out.resize(bytes);
  return out;
}

class RandDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(kMachine);
    ASSERT_EQ(qlx_ccp_init(0), 0);
    ASSERT_EQ(qlx_ccp_rand_init(), 1);
    started_ = true;
  }
  void TearDown() override {
    if (started_) (void)qlx_ccp_rand_destroy();
    qlx_ccp_destroy();
    m_.reset();
  }
  uint64_t Reads() const { return SimCcpCounter(*m_, 0, "trng_reads"); }
  // Clears every tally: the service judges as in a fresh process.
  static void FreshTallies() {
    PrepareTallies(0);
  }
  RandStateGuard guard_;
  std::unique_ptr<SimMachine> m_;
  bool started_ = false;
};

TEST_F(RandDraw, SamplesReadsAndBytesPerRequest) {
  PrepareTallies(1000000);  // every sample passes
  struct Case {
    int len;
    bool tested;
    uint64_t words;
  };
  const Case cases[] = {
      {124999, true, 50 * kShortWords}, {125000, true, kLongWords}, {2500, true, kShortWords},
      {2501, true, 2 * kShortWords},    {1, true, kShortWords},     {1024, false, 256},
      {1025, false, 257},               {3, false, 1},
  };
  uint64_t seed = 11;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + (c.tested ? " tested" : " untested"));
    ASSERT_EQ(m_->Ctl("ccp 0 trng seed " + std::to_string(++seed)), 0);
    const std::vector<uint8_t> stream = SeededStream(seed, c.words * 4);
    std::vector<uint8_t> buf(static_cast<size_t>(c.len) + 64, 0xA5);
    const RandState before = RandState::Now();
    const uint64_t r0 = Reads();
    ASSERT_EQ(c.tested ? qlx_ccp_rand_bytes_normal(buf.data(), c.len) : qlx_ccp_rand_bytes_perf(buf.data(), c.len), 1);
    EXPECT_EQ(Reads() - r0, c.words);
    // Short samples: the first 2,500 bytes of each 3,072 read; otherwise the
    // bytes as read.
    const bool short_samples = c.tested && c.len < 125000;
    for (size_t i = 0; i < static_cast<size_t>(c.len); ++i) {
      const size_t at = short_samples ? i / 2500 * 3072 + i % 2500 : i;
      ASSERT_EQ(buf[i], stream[at]) << "byte " << i;
    }
    for (size_t i = static_cast<size_t>(c.len); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "past the end " << i;
    if (c.tested) {
      const uint64_t samples = c.words / (short_samples ? kShortWords : kLongWords);
      EXPECT_EQ(short_samples ? g_total_count_20000 - before.total_20000 : g_total_count - before.total, samples);
    }
  }
  // qlx_ccp_rand_bytes follows the perf mode.
  struct Mode {
    int mode;
    uint64_t words;
  };
  for (const Mode &md : {Mode{1, 625}, Mode{0, kShortWords}}) {
    ccp_rand_set_perf_mode(md.mode);
    std::vector<uint8_t> buf(2500);
    const uint64_t r0 = Reads();
    EXPECT_EQ(qlx_ccp_rand_bytes(buf.data(), 2500), 1);
    EXPECT_EQ(Reads() - r0, md.words) << md.mode;
  }
}

TEST_F(RandDraw, BadSourcesEndInRejections) {
  const char *scripts[] = {"trng bias 0.6", "trng stuck 0x01010101 0x01010101"};
  for (const char *script : scripts) {
    SCOPED_TRACE(script);
    FreshTallies();
    ASSERT_EQ(m_->Ctl(std::string("ccp 0 ") + script), 0);
    const RandState before = RandState::Now();
    std::vector<uint8_t> buf(2500);
    const uint64_t r0 = Reads();
    EXPECT_EQ(qlx_ccp_rand_bytes_normal(buf.data(), 2500), 0);
    EXPECT_EQ(Reads() - r0, 11 * kShortWords);  // 11 samples, all rejected
    EXPECT_TRUE(RandState::Now().SameTallies(before));
    ASSERT_EQ(m_->Ctl("ccp 0 trng clear"), 0);
  }
}

TEST_F(RandDraw, ZeroWordsEndTheRequest) {
  PrepareTallies(1000000);
  struct Case {
    const char *func;
    int (*draw)(uint8_t *, int);
  };
  const Case cases[] = {{"qlx_ccp_rand_bytes_perf", qlx_ccp_rand_bytes_perf},
                        {"qlx_ccp_rand_bytes_normal", qlx_ccp_rand_bytes_normal}};
  for (const Case &c : cases) {
    ASSERT_EQ(m_->Ctl("ccp 0 trng zero 34"), 0);
    std::vector<uint8_t> buf(4096);
    const uint64_t r0 = Reads();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.draw(buf.data(), 4096), 0) << c.func;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Reads() - r0, 34u) << c.func;
    EXPECT_EQ(CountOf(err, "qlx ccp read hwrng fail"), 1u) << err;
    EXPECT_EQ(CountOf(err, std::string(c.func) + "("), 1u) << err;
  }
  std::vector<uint8_t> buf(64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_rand_bytes_perf(buf.data(), 0), 0);
  EXPECT_EQ(qlx_ccp_rand_bytes_normal(nullptr, 64), 0);
  EXPECT_EQ(CountOf(testing::internal::GetCapturedStderr(), "invalid parameter"), 2u);
}

// Two devices opened, one closed: the service goes on; the last close ends
// it and later draws refuse.
TEST_F(RandDraw, TwoStartsOneStop) {
  PrepareTallies(1000000);
  std::vector<uint8_t> buf(2500);
  ASSERT_EQ(qlx_ccp_rand_init(), 1);
  ASSERT_EQ(qlx_ccp_rand_destroy(), 1);
  EXPECT_EQ(qlx_ccp_rand_bytes_normal(buf.data(), 2500), 1);
  EXPECT_EQ(qlx_ccp_rand_bytes_perf(buf.data(), 2500), 1);
  ASSERT_EQ(qlx_ccp_rand_destroy(), 1);
  started_ = false;
  const uint64_t r0 = Reads();
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_rand_bytes_normal(buf.data(), 2500), 0);
  EXPECT_EQ(qlx_ccp_rand_bytes_perf(buf.data(), 2500), 0);
  EXPECT_EQ(qlx_ccp_rand_destroy(), 0);
  EXPECT_EQ(CountOf(testing::internal::GetCapturedStderr(), "random service not started"), 3u);
  EXPECT_EQ(Reads(), r0);
}

TEST_F(RandDraw, FourThreadsAtOnce) {
  PrepareTallies(1000000);
  const uint64_t r0 = Reads(), accepted0 = g_total_count_20000;
  constexpr int kThreads = 4, kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < kRounds; ++i) {
        failures += qlx_ccp_rand_bytes_normal(buf.data(), 2500) != 1;
        failures += qlx_ccp_rand_bytes_perf(buf.data(), 4096) != 1;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_total_count_20000 - accepted0, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(Reads() - r0, static_cast<uint64_t>(kThreads * kRounds) * (kShortWords + 1024));
}

// The perf mode changes while threads draw through qlx_ccp_rand_bytes
// (its reads and writes are atomic: the TSan build sees no race).
TEST_F(RandDraw, PerfModeChangesWhileDrawing) {
  PrepareTallies(1000000);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      std::vector<uint8_t> buf(2500);
      for (int i = 0; i < 10; ++i) failures += qlx_ccp_rand_bytes(buf.data(), 2500) != 1;
    });
  std::thread toggler([&] {
    for (int i = 0; !done.load(); ++i) {
      ccp_rand_set_perf_mode(i & 1);
      std::this_thread::yield();
    }
  });
  for (auto &th : threads) th.join();
  done = true;
  toggler.join();
  EXPECT_EQ(failures.load(), 0);
}

// Threads draw while starts come and go; the last stop waits for the draws
// in progress, later draws refuse, nothing else breaks.
TEST_F(RandDraw, StopsWhileDrawing) {
  PrepareTallies(1000000);
  constexpr int kThreads = 4;
  std::atomic<bool> last_stop{false};
  std::atomic<int> ok_before{0}, failed_before{0}, ok_after{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(2500);
      for (;;) {
        const bool stopped = last_stop.load();
        const int r = t % 2 ? qlx_ccp_rand_bytes_normal(buf.data(), 2500) : qlx_ccp_rand_bytes_perf(buf.data(), 2500);
        if (stopped) {
          ok_after += r;
          break;
        }
        (r == 1 ? ok_before : failed_before) += 1;
      }
    });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(qlx_ccp_rand_init(), 1);
    std::this_thread::yield();
    ASSERT_EQ(qlx_ccp_rand_destroy(), 1);
  }
  // At least one draw has completed while the service was up (waited for as
  // an event: a loaded machine may not have run the threads yet).
  for (int i = 0; i < 600000 && ok_before.load() == 0; ++i) usleep(100);
  EXPECT_EQ(qlx_ccp_rand_destroy(), 1);  // the last stop, draws still running
  started_ = false;
  last_stop = true;
  for (auto &th : threads) th.join();
  testing::internal::GetCapturedStderr();
  EXPECT_GT(ok_before.load(), 0);
  EXPECT_EQ(ok_after.load(), 0);
  EXPECT_EQ(g_total_count, 0u);  // the last stop reset the long tallies
}

// A start that comes while the last stop waits for a draw in progress (a
// hold on the service stands for it) returns 1 once that stop is over, and
// draws after it succeed.
TEST_F(RandDraw, StartDuringAPendingStop) {
  PrepareTallies(1000000);
  std::atomic<int> phase{0};
  std::atomic<bool> held{false}, start_done{false};
  int stop_rc = -1, start_rc = -1, draw_rc = -1;
  std::thread holder([&] {
    qlx::rand::RandUse use("holder");
    held = use.ok();
    phase = 1;
    while (phase.load() != 2) usleep(100);
  });
  while (phase.load() != 1) usleep(100);
  ASSERT_TRUE(held.load());
  std::thread stopper([&] { stop_rc = qlx_ccp_rand_destroy(); });
  for (int i = 0; i < 600000 && !qlx::rand::RandStopping(); ++i) usleep(100);
  EXPECT_TRUE(qlx::rand::RandStopping());  // the last stop waits for the hold
  {
    qlx::test::StderrWatch log;
    std::thread starter([&] {
      start_rc = qlx_ccp_rand_init();
      std::vector<uint8_t> buf(2500);
      draw_rc = qlx_ccp_rand_bytes_normal(buf.data(), 2500);
      start_done = true;
    });
    // Either the start returned at once, or it says it waits for the stop.
    for (int i = 0; i < 6000 && !start_done.load(); ++i)
      if (log.WaitFor("start waits for the pending stop", 10)) break;
    phase = 2;  // the draw in progress ends
    starter.join();
  }
  holder.join();
  stopper.join();
  EXPECT_EQ(stop_rc, 1);
  EXPECT_EQ(start_rc, 1);
  EXPECT_EQ(draw_rc, 1);  // the started service draws
}

// The seeded source through the tested path from fresh tallies: 20 requests
// of 124,999 bytes (1,000 accepted short samples) all succeed; under a
// third of the samples are rejected until 100 are accepted, under 5% after.
TEST_F(RandDraw, QualityOnTheSeededSource) {
  FreshTallies();
  ASSERT_EQ(m_->Ctl("ccp 0 trng seed 1"), 0);
  std::vector<uint8_t> buf(124999);
  uint64_t samples_first = 0, samples_rest = 0;
  for (int i = 0; i < 20; ++i) {
    const uint64_t r0 = Reads();
    ASSERT_EQ(qlx_ccp_rand_bytes_normal(buf.data(), 124999), 1) << "request " << i;
    (i < 2 ? samples_first : samples_rest) += (Reads() - r0) / kShortWords;
  }
  EXPECT_EQ(g_total_count_20000, 1000u);
  const uint64_t rejected_first = samples_first - 100, rejected_rest = samples_rest - 900;
  std::printf("rejected %llu of %llu samples until 100 accepted, %llu of %llu after\n",
              static_cast<unsigned long long>(rejected_first), static_cast<unsigned long long>(samples_first),
              static_cast<unsigned long long>(rejected_rest), static_cast<unsigned long long>(samples_rest));
  EXPECT_LT(3 * rejected_first, samples_first);
  EXPECT_LT(20 * rejected_rest, samples_rest);
}

}  // namespace
