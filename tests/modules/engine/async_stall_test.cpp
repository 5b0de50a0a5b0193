// labels: sim
// A stalled queue: the engine's jobs fail within the 10-second bound
// instead of waiting for ever, and once the queue runs again new jobs
// succeed (the given-up requests are collected and their DMA chunks given
// back on the way).
#include "tests/modules/engine/async_jobs.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));


TEST(EngineAsyncStall, StalledQueueFailsItsJobsWithinTheBound) {
  ASSERT_TRUE(SelectMode("use_ccp_all"));
  ASSERT_TRUE(SelectMode("use_notified_mode"));
  for (int q = 0; q < 5; ++q) ASSERT_EQ(EngineEnv::Machine().Ctl("ccp 0 stall " + std::to_string(q)), 0);
  std::vector<JobWork> works;
  for (uint32_t i = 0; i < 4; ++i) works.push_back(i % 2 ? Sm4Work(64, 40 + i) : Sm3Work(200, 50 + i));
  const JobRun run = RunJobs(works, false);
  EXPECT_FALSE(run.stuck);
  EXPECT_EQ(run.finished, 4);
  for (const JobWork &w : works) {
    EXPECT_GT(w.pauses, 0);
    EXPECT_EQ(w.result, 0);  // the operation failed, and said so
  }
  for (int q = 0; q < 5; ++q) ASSERT_EQ(EngineEnv::Machine().Ctl("ccp 0 unstall " + std::to_string(q)), 0);
  std::vector<JobWork> again = MixedWorks(60);
  const JobRun run2 = RunJobs(again, false);
  EXPECT_FALSE(run2.stuck);
  for (const JobWork &w : again) EXPECT_EQ(w.result, 1);
}

}  // namespace
}  // namespace qlx::test
