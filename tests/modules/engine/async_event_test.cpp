// labels: sim
// The engine's jobs on a machine with mediated devices: event completion
// (the queues' interrupt eventfds), notified completion beside it, and a
// fork child that runs jobs again (it claims mediated devices of its own).
#include <sys/wait.h>
#include <unistd.h>

#include "tests/modules/engine/async_jobs.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(MdevMachine(), QLX_ENGINES_DIR));

uint64_t Irqs() { return SimCcpCounter(EngineEnv::Machine(), 0, "irqs") + SimCcpCounter(EngineEnv::Machine(), 1, "irqs"); }

const char *const kCompletion[] = {"use_event_mode", "use_notified_mode"};

// 0 when every work finished right after pausing.
int Verdict(const std::vector<JobWork> &works, const JobRun &run) {
  int bad = run.stuck || run.failed != 0 || run.max_fds != 1 ? 1 : 0;
  for (const JobWork &w : works) bad |= w.result != 1 || w.pauses == 0 ? 2 : 0;
  return bad;
}

TEST(EngineAsyncMdev, EachCompletionModeEqualsOpenSsl) {
  ASSERT_TRUE(SelectMode("use_ccp_all"));
  SetLatency(200);
  for (const char *mode : kCompletion) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    std::vector<JobWork> works = MixedWorks(21);
    for (uint32_t i = 0; i < 16; ++i) works.push_back(Sm4Work(64, 300 + i));
    const uint64_t irqs0 = Irqs();
    EXPECT_EQ(Verdict(works, RunJobs(works, false)), 0);
    // Event mode asks the devices for interrupts; notified mode never does.
    if (std::string(mode) == "use_event_mode") EXPECT_GT(Irqs(), irqs0);
    else EXPECT_EQ(Irqs(), irqs0);
  }
  SetLatency(0);
  ASSERT_TRUE(SelectMode("use_notified_mode"));
}

uint64_t Notifies() {
  return SimCcpCounter(EngineEnv::Machine(), 0, "notifies") + SimCcpCounter(EngineEnv::Machine(), 1, "notifies");
}

// 64 jobs of one thread in event mode: their requests go out in few
// scheduler calls, and each call asks for one interrupt (the request it
// queued last), not one per request; every job still wakes on it.
TEST(EngineAsyncMdev, EventJobsAskForOneInterruptPerBatch) {
  ASSERT_TRUE(SelectMode("use_ccp_all"));
  ASSERT_TRUE(SelectMode("use_event_mode"));
  SetLatency(200);
  std::vector<JobWork> works;
  for (uint32_t i = 0; i < 64; ++i) works.push_back(i % 4 == 3 ? Sm3Work(64, 600 + i) : Sm4Work(64, 500 + i));
  const uint64_t irqs0 = Irqs(), notifies0 = Notifies();
  EXPECT_EQ(Verdict(works, RunJobs(works, false)), 0);
  EXPECT_GT(Irqs(), irqs0);
  const uint64_t notifies = Notifies() - notifies0;
  EXPECT_GE(notifies, 1u);
  EXPECT_LE(notifies, 16u);  // SM3 takes two requests: at most a few batches each way
  SetLatency(0);
  ASSERT_TRUE(SelectMode("use_notified_mode"));
}

// ThreadSanitizer cannot start threads in the child of a multi-threaded
// process: there the child drives its jobs proactively (no poll thread).
#ifdef QLX_SANITIZER_TSAN
constexpr bool kChildProactive = true;
#else
constexpr bool kChildProactive = false;
#endif

TEST(EngineAsyncMdev, ForkChildRunsJobsAgain) {
  ASSERT_TRUE(SelectMode("use_ccp_all"));
  ASSERT_TRUE(SelectMode("use_event_mode"));
  SetLatency(200);  // every request outlasts its job's way to the pause
  std::vector<JobWork> works = MixedWorks(5);
  ASSERT_EQ(Verdict(works, RunJobs(works, false)), 0);  // the poll thread runs in the parent
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<JobWork> child = MixedWorks(6);
    _exit(Verdict(child, RunJobs(child, kChildProactive, 30000)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent goes on with its own poll thread.
  works = MixedWorks(7);
  EXPECT_EQ(Verdict(works, RunJobs(works, false)), 0);
  SetLatency(0);
  ASSERT_TRUE(SelectMode("use_notified_mode"));
}

}  // namespace
}  // namespace qlx::test
