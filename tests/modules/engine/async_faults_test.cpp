// labels: sim
// The engine's test copy and asynchronous jobs: the wait-context faults
// (two eventfds, none), a completion never delivered (only the bound ends
// the request), no stack to be had for a job's library calls (the request
// fails, nothing runs on the job's own stack), and the counts the copy prints at finish: every request
// delivered exactly once, also with four threads at once.
#include <stdlib.h>

#include <thread>

#include "tests/modules/engine/async_jobs.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_FAULTS_DIR));

class EngineAsyncFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SelectMode("use_ccp_all"));
    ASSERT_TRUE(SelectMode("use_notified_mode"));
    SetLatency(200);
  }
  void TearDown() override {
    unsetenv("QLX_ENGINE_FAULT");
    SetLatency(0);
  }
};

TEST_F(EngineAsyncFaults, WaitContextDescriptors) {
  const struct {
    const char *fault;
    int fds;
  } kCases[] = {{"", 1}, {"two_wait_fds", 2}, {"no_wait_fd", 0}};
  for (const auto &k : kCases) {
    SCOPED_TRACE(k.fault);
    setenv("QLX_ENGINE_FAULT", k.fault, 1);
    std::vector<JobWork> works = {Sm4Work(64, 1), Sm3Work(100, 2)};
    const JobRun run = RunJobs(works, false);
    EXPECT_EQ(run.max_fds, k.fds);
    EXPECT_EQ(run.min_fds, k.fds);
    // The results stay right: the driver waits on whatever it was given.
    for (const JobWork &w : works) EXPECT_EQ(w.result, 1);
  }
}

TEST_F(EngineAsyncFaults, CountsShowEachCompletionDeliveredOnce) {
  (void)FinishCounts();  // start from here
  const Counts before = FinishCounts();
  std::vector<std::vector<JobWork>> works(4);
  std::vector<JobRun> runs(4);
  for (uint32_t t = 0; t < 4; ++t)
    for (uint32_t i = 0; i < 12; ++i) works[t].push_back(i % 2 ? Sm4Work(128, 70 * t + i) : Sm3Work(70, 70 * t + i));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { runs[t] = RunJobs(works[t], t % 2 == 1); });
  for (auto &th : threads) th.join();
  int pauses = 0;
  for (size_t t = 0; t < 4; ++t) {
    pauses += runs[t].pauses;
    for (const JobWork &w : works[t]) EXPECT_EQ(w.result, 1);
  }
  const Counts after = FinishCounts();
  ASSERT_TRUE(before.ok && after.ok);
  const unsigned long long requests = after.requests - before.requests;
  EXPECT_GE(requests, 48u);
  EXPECT_EQ(after.deliveries - before.deliveries, requests);
  EXPECT_EQ(after.timeouts, before.timeouts);
  EXPECT_EQ(after.pauses - before.pauses, static_cast<unsigned long long>(pauses));
}

TEST_F(EngineAsyncFaults, NeverDeliveredEndsAtTheBound) {
  const Counts before = FinishCounts();
  setenv("QLX_ENGINE_FAULT", "never_deliver", 1);
  std::vector<JobWork> works = {Sm4Work(64, 5), Sm4Work(64, 6)};
  const JobRun run = RunJobs(works, false);
  EXPECT_FALSE(run.stuck);
  for (const JobWork &w : works) EXPECT_EQ(w.result, 0);
  const Counts after = FinishCounts();
  ASSERT_TRUE(before.ok && after.ok);
  EXPECT_EQ(after.timeouts - before.timeouts, 2u);
}

TEST_F(EngineAsyncFaults, NoStackForTheLibraryCallsFailsTheRequest) {
  setenv("QLX_ENGINE_FAULT", "no_big_stack", 1);
  std::vector<JobWork> works = {Sm4Work(64, 7), Sm3Work(100, 8)};
  ::testing::internal::CaptureStderr();
  const JobRun run = RunJobs(works, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(run.stuck);
  for (const JobWork &w : works) EXPECT_EQ(w.result, 0);
  EXPECT_NE(err.find("no stack for the request's library calls"), std::string::npos) << err;
  // Once a stack can be had again, the same work succeeds.
  unsetenv("QLX_ENGINE_FAULT");
  works = {Sm4Work(64, 7), Sm3Work(100, 8)};
  const JobRun again = RunJobs(works, false);
  EXPECT_FALSE(again.stuck);
  for (const JobWork &w : works) EXPECT_EQ(w.result, 1);
}

}  // namespace
}  // namespace qlx::test
