// labels: sim
// A request that no scheduler call took within the bound (its ring had no
// room the whole time: the test copy's no_ring_room) fails, and is gone
// for good: once the rings have room again, the next scheduler call of the
// same thread must not submit it (its record points into the caller's
// context, freed when the job failed). Two threads at once, one waiting on
// the jobs' eventfds, one driving them proactively; each then runs the
// mixed table of checks on the same thread, every result right, no
// submission of a forgotten request logged.
#include <stdio.h>
#include <stdlib.h>

#include <barrier>
#include <thread>

#include "support/stderr_watch.h"
#include "tests/modules/engine/async_jobs.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_FAULTS_DIR));

TEST(EngineAsyncUnscheduled, GivenUpBeforeSchedulingIsNeverSubmittedLater) {
  ASSERT_TRUE(SelectMode("use_ccp_all"));
  ASSERT_TRUE(SelectMode("use_notified_mode"));
  const Counts before = FinishCounts();
  setenv("QLX_ENGINE_FAULT", "no_ring_room", 1);
  struct Side {
    bool proactive;
    std::vector<JobWork> failing, after;
    JobRun run1, run2;
  } sides[2] = {{false, {}, {}, {}, {}}, {true, {}, {}, {}, {}}};
  for (uint32_t s = 0; s < 2; ++s) {
    sides[s].failing = {Sm4Work(64, 90 + s), Sm3Work(100, 92 + s), Sm4Work(4096, 94 + s)};
    sides[s].after = MixedWorks(300 + 50 * s);
  }
  // Both threads give their requests up; the fault is lifted between the
  // two phases, while each thread keeps its own rings.
  std::barrier sync(3);
  StderrWatch watch;
  std::vector<std::thread> threads;
  for (Side &side : sides)
    threads.emplace_back([&] {
      side.run1 = RunJobs(side.failing, side.proactive);
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      side.run2 = RunJobs(side.after, side.proactive);
    });
  sync.arrive_and_wait();
  unsetenv("QLX_ENGINE_FAULT");
  sync.arrive_and_wait();
  for (auto &th : threads) th.join();
  fprintf(stderr, "unscheduled: runs over\n");
  ASSERT_TRUE(watch.WaitFor("unscheduled: runs over"));
  const std::string err = watch.Text();
  for (const Side &side : sides) {
    SCOPED_TRACE(side.proactive ? "proactive" : "notified");
    EXPECT_FALSE(side.run1.stuck);
    for (const JobWork &w : side.failing) {
      EXPECT_TRUE(w.finished);
      EXPECT_EQ(w.result, 0);  // the operation failed, and said so
    }
    EXPECT_FALSE(side.run2.stuck);
    for (const JobWork &w : side.after) EXPECT_EQ(w.result, 1);
  }
  EXPECT_EQ(err.find("Invalid"), std::string::npos) << err;
  EXPECT_EQ(err.find("submit of ctx"), std::string::npos) << err;
  const Counts after = FinishCounts();
  ASSERT_TRUE(before.ok && after.ok);
  EXPECT_EQ(after.timeouts - before.timeouts, 6u);
}

}  // namespace
}  // namespace qlx::test
