// run_benchmark with loops of the test's own, no engine: a direct call,
// jobs woken through their wait descriptors, jobs without one, a job that
// never completes (ends at the select bound), a wait context with two
// descriptors, failing jobs, and missing poll functions (only this process
// ends).
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/async.h>

#include <vector>

#include "tools/benchrun/bench_state.h"
#include "tools/benchrun/loops.h"

namespace {

loopargs_t *Record(void *args) { return *static_cast<loopargs_t **>(args); }

const int kKey1 = 0, kKey2 = 0;

// Gives the job's wait context eventfd |n| (key kKey1 or kKey2); made on
// first use, closed by the wait context.
int WaitFd(int n) {
  ASYNC_WAIT_CTX *w = ASYNC_get_wait_ctx(ASYNC_get_current_job());
  const void *key = n == 1 ? &kKey1 : &kKey2;
  OSSL_ASYNC_FD fd = -1;
  void *custom = nullptr;
  if (ASYNC_WAIT_CTX_get_fd(w, key, &fd, &custom) == 1) return fd;
  fd = eventfd(0, EFD_NONBLOCK);
  ASYNC_WAIT_CTX_set_wait_fd(w, key, fd, nullptr, [](ASYNC_WAIT_CTX *, const void *, OSSL_ASYNC_FD f, void *) { close(f); });
  return fd;
}

void Wake(int fd) {
  const uint64_t one = 1;
  EXPECT_EQ(write(fd, &one, sizeof one), 8);
}

void Drain(int fd) {
  uint64_t v = 0;
  (void)!read(fd, &v, sizeof v);
}

// Three operations, each paused once and woken at once through its fd.
int ThreeWoken(void *args) {
  (void)Record(args);
  for (int i = 0; i < 3; ++i) {
    const int fd = WaitFd(1);
    Wake(fd);
    ASYNC_pause_job();
    Drain(fd);
  }
  return 3;
}

// Three operations, each paused once with no descriptor at all.
int ThreeFdless(void *) {
  for (int i = 0; i < 3; ++i) ASYNC_pause_job();
  return 3;
}

// Pauses on a descriptor nobody writes until `run` is 0.
int Never(void *) {
  const int fd = WaitFd(1);
  while (Running() != 0) ASYNC_pause_job();
  Drain(fd);
  return 1;
}

int TwoFds(void *) {
  WaitFd(1);
  WaitFd(2);
  while (Running() != 0) ASYNC_pause_job();
  return 1;
}

int FailsAtOnce(void *) { return -1; }

int FailsAfterPause(void *args) {
  Wake(WaitFd(1));
  ASYNC_pause_job();
  return Record(args)->testnum == 1 ? -1 : 5;
}

int Direct(void *args) { return Record(args)->testnum + 40; }

class JobRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    proactive_poll = 0;
    e = nullptr;
    run.store(1);
  }
  void TearDown() override {
    Free();
    async_select_bound_s = 30;
  }
  void Free() {
    for (auto &r : recs_) ASYNC_WAIT_CTX_free(r.wait_ctx);
    recs_.clear();
  }
  // |n| fresh records with their wait contexts.
  loopargs_t *Records(int n) {
    Free();
    recs_.assign(static_cast<size_t>(n), loopargs_t{});
    for (int i = 0; i < n; ++i) {
      recs_[static_cast<size_t>(i)].wait_ctx = ASYNC_WAIT_CTX_new();
      recs_[static_cast<size_t>(i)].testnum = i;
    }
    return recs_.data();
  }
  std::vector<loopargs_t> recs_;
};

TEST_F(JobRunner, NoJobsIsADirectCall) {
  loopargs_t *r = Records(1);
  r[0].testnum = 2;
  EXPECT_EQ(run_benchmark(0, Direct, r), 42);
  EXPECT_EQ(r[0].inprogress_job, nullptr);
}

TEST_F(JobRunner, JobsSumTheirCounts) {
  for (int jobs : {1, 8, 64}) {
    for (auto loop : {ThreeWoken, ThreeFdless}) {
      loopargs_t *r = Records(jobs);
      EXPECT_EQ(run_benchmark(jobs, loop, r), 3 * jobs) << jobs;
      for (int i = 0; i < jobs; ++i) EXPECT_EQ(r[i].inprogress_job, nullptr);
    }
  }
}

TEST_F(JobRunner, FailingJobsGiveMinusOne) {
  loopargs_t *r = Records(4);
  EXPECT_EQ(run_benchmark(4, FailsAtOnce, r), -1);
  r = Records(4);
  EXPECT_EQ(run_benchmark(4, FailsAfterPause, r), -1);  // the other three still finish
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i].inprogress_job, nullptr);
}

TEST_F(JobRunner, NeverCompletingJobEndsAtTheBound) {
  async_select_bound_s = 1;
  loopargs_t *r = Records(2);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_benchmark(2, Never, r), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failure in the select\n"), std::string::npos);
  // Let the paused jobs end.
  run.store(0);
  for (int i = 0; i < 2; ++i) {
    int ret = 0;
    ASSERT_NE(r[i].inprogress_job, nullptr);
    EXPECT_EQ(ASYNC_start_job(&r[i].inprogress_job, r[i].wait_ctx, &ret, Never, nullptr, 0), ASYNC_FINISH);
    EXPECT_EQ(ret, 1);
  }
}

TEST_F(JobRunner, TwoDescriptorsAreRefused) {
  async_select_bound_s = 1;
  loopargs_t *r = Records(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_benchmark(1, TwoFds, r), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Too many fds in ASYNC_WAIT_CTX\n"), std::string::npos);
  run.store(0);
  int ret = 0;
  EXPECT_EQ(ASYNC_start_job(&r[0].inprogress_job, r[0].wait_ctx, &ret, TwoFds, nullptr, 0), ASYNC_FINISH);
}

TEST_F(JobRunner, MissingPollFunctionsEndOnlyThisProcess) {
  proactive_poll = 1;  // no engine gives no poll functions
  loopargs_t *r = Records(1);
  EXPECT_EXIT(run_benchmark(0, Direct, r), ::testing::ExitedWithCode(1),
              "get proactive-poll func failed !\n.*get get-ready-job func failed !\n");
  EXPECT_EXIT(run_benchmark(1, Direct, r), ::testing::ExitedWithCode(1), "get proactive-poll func failed !");
}

}  // namespace
