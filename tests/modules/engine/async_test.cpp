// labels: sim
// The engine's co-processor requests inside OpenSSL ASYNC jobs on a
// vfio-pci machine: notified and proactive completion, 64 jobs on one
// thread, a job left paused while the others run, four threads at once,
// more threads one after another than the library has pool slots; results
// against OpenSSL's own.
#include <thread>

#include "ccp/async/ccp_async.h"
#include "tests/modules/engine/async_jobs.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

class EngineAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SelectMode("use_ccp_all"));
    ASSERT_TRUE(SelectMode("use_notified_mode"));
  }
  void TearDown() override { SetLatency(0); }
};

void ExpectAllRight(const std::vector<JobWork> &works, const JobRun &run) {
  EXPECT_FALSE(run.stuck);
  EXPECT_EQ(run.failed, 0);
  EXPECT_EQ(run.finished, static_cast<int>(works.size()));
  for (size_t i = 0; i < works.size(); ++i) {
    EXPECT_EQ(works[i].result, 1) << "work " << i;
    EXPECT_GT(works[i].pauses, 0) << "work " << i << " never paused";
  }
}

TEST_F(EngineAsync, NotifiedJobsPauseAndEqualOpenSsl) {
  SetLatency(200);
  std::vector<JobWork> works = MixedWorks(1);
  const JobRun run = RunJobs(works, false);
  ExpectAllRight(works, run);
  EXPECT_EQ(run.max_fds, 1);
  EXPECT_EQ(run.min_fds, 1);
}

TEST_F(EngineAsync, ProactiveJobsEqualOpenSsl) {
  SetLatency(200);
  // Fetching the functions makes the fetching thread proactive: a thread of
  // its own.
  std::vector<JobWork> works = MixedWorks(2);
  JobRun run;
  std::thread([&] { run = RunJobs(works, true); }).join();
  ExpectAllRight(works, run);
}

TEST_F(EngineAsync, OutsideAJobRunsSynchronously) {
  JobWork w = Sm4Work(4096, 3);
  EXPECT_EQ(w.fn(), 1);
  JobWork h = HmacWork(100, 4);
  EXPECT_EQ(h.fn(), 1);
}

TEST_F(EngineAsync, SixtyFourJobsOnOneThread) {
  SetLatency(200);
  std::vector<JobWork> works;
  for (uint32_t i = 0; i < 64; ++i) works.push_back(i % 2 ? Sm4Work(64, 100 + i) : Sm3Work(64, 200 + i));
  const JobRun run = RunJobs(works, false);
  ExpectAllRight(works, run);
}

// The first job of a thread to pause schedules the requests that the
// thread's other jobs queue meanwhile. An application that leaves it
// paused does not hold theirs: they finish first (notified and proactive
// completion), then the first one does.
TEST_F(EngineAsync, JobsLeftPausedHoldNoOtherRequests) {
  SetLatency(50);
  for (bool proactive : {false, true}) {
    SCOPED_TRACE(proactive ? "proactive" : "notified");
    std::vector<JobWork> works;
    for (uint32_t i = 0; i < 9; ++i) works.push_back(i % 2 ? Sm4Work(64, 700 + i) : Sm3Work(64, 800 + i));
    JobRun run;
    // A thread of its own (proactive for good once it fetched the functions).
    std::thread([&] { run = RunJobs(works, proactive, 30000, 1); }).join();
    ExpectAllRight(works, run);
  }
}

TEST_F(EngineAsync, FourThreadsLoseNothing) {
  SetLatency(200);
  std::vector<std::vector<JobWork>> works(4);
  std::vector<JobRun> runs(4);
  for (uint32_t t = 0; t < 4; ++t)
    for (uint32_t i = 0; i < 16; ++i)
      works[t].push_back(i % 4 == 0   ? Sm4Work(256, 1000 * t + i)
                         : i % 4 == 1 ? Sm3Work(100, 1000 * t + i)
                         : i % 4 == 2 ? HmacWork(64, 1000 * t + i)
                                      : Sm2Work(Sm2Op::kSign, 32, 1000 * t + i));
  std::vector<std::thread> threads;
  // Two select-driven threads and two proactive ones.
  for (size_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { runs[t] = RunJobs(works[t], t >= 2); });
  for (auto &th : threads) th.join();
  for (size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    ExpectAllRight(works[t], runs[t]);
  }
}

// Each thread's pool goes with the thread: threads started one after
// another, more of them than there are pool slots, all still run their
// jobs asynchronously.
TEST_F(EngineAsync, PoolsGoWithTheirThreads) {
  SetLatency(50);
  const uint32_t n = CCP_ASYNC_MAX_THREADS + 8;
  uint32_t synchronous = 0, wrong = 0;
  for (uint32_t i = 0; i < n && wrong == 0; ++i) {
    std::vector<JobWork> works = {Sm3Work(64, 3000 + i)};
    JobRun run;
    std::thread([&] { run = RunJobs(works, false); }).join();
    if (run.stuck || works[0].result != 1) ++wrong;
    if (works[0].pauses == 0) ++synchronous;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(synchronous, 0u) << "threads whose job found no pool slot";
}

}  // namespace
}  // namespace qlx::test
