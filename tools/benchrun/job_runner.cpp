// run_benchmark: a loop on this thread or as OpenSSL asynchronous jobs.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/select.h>

#include "tools/benchrun/loops.h"
#include "tools/test_util/harness_log.h"

int async_select_bound_s = 30;

namespace {

using PollFn = void (*)(void);
using ReadyFn = ASYNC_JOB *(*)(void);
using LoopFn = int (*)(void *);

struct JobTally {
  int total = 0;
  int in_progress = 0;
  bool error = false;
};

// The sum of two counts, at most INT_MAX.
int Add(int a, int b) { return b > INT_MAX - a ? INT_MAX : a + b; }

// Books one resumption's outcome |rc| (ASYNC_*) with the loop's |result|;
// a finished or failed job is no longer in progress. Returns true when the
// job ended.
bool Book(JobTally &t, int rc, int result) {
  switch (rc) {
    case ASYNC_PAUSE: return false;
    case ASYNC_FINISH:
      if (result == -1) t.error = true;
      else t.total = Add(t.total, result);
      break;
    default:
      HARNESS_LOG(HARNESS_LOG_ERR, "Failure in the job\n");
      t.error = true;
      break;
  }
  --t.in_progress;
  return true;
}

// The single wait descriptor of |la|'s job into *fd (-1 when it has none);
// false when it has more than one or they cannot be read.
bool JobFd(const loopargs_t &la, OSSL_ASYNC_FD *fd, size_t *num) {
  *fd = -1;
  if (!ASYNC_WAIT_CTX_get_all_fds(la.wait_ctx, nullptr, num) || *num > 1) return false;
  if (*num == 1 && !ASYNC_WAIT_CTX_get_all_fds(la.wait_ctx, fd, num)) return false;
  return true;
}

// Proactive mode: the engine's poll function, then every ready job.
void ProactivePass(JobTally &t, PollFn poll, ReadyFn ready, loopargs_t *loopargs, int jobs) {
  poll();
  for (ASYNC_JOB *job = ready(); job != nullptr; job = ready()) {
    ASYNC_JOB *const started = job;  // a finished job's handle is cleared
    int result = 0;
    const int rc = ASYNC_start_job(&job, nullptr, &result, nullptr, nullptr, 0);
    if (rc == ASYNC_PAUSE) continue;
    for (int i = 0; i < jobs; ++i)
      if (loopargs[i].inprogress_job == started) loopargs[i].inprogress_job = nullptr;
    (void)Book(t, rc, result);
  }
}

// Select mode, one pass: wait for a descriptor (at most the bound; not at
// all while a job has none), then resume the jobs that may go on. false
// when the wait failed (the caller returns -1).
bool SelectPass(JobTally &t, LoopFn loop, loopargs_t *loopargs, int jobs) {
  fd_set set;
  FD_ZERO(&set);
  OSSL_ASYNC_FD max_fd = 0;
  bool fdless = false;
  for (int i = 0; i < jobs; ++i) {
    if (loopargs[i].inprogress_job == nullptr) continue;
    OSSL_ASYNC_FD fd = -1;
    size_t num = 0;
    if (!JobFd(loopargs[i], &fd, &num)) {
      HARNESS_LOG(HARNESS_LOG_ERR, "Too many fds in ASYNC_WAIT_CTX\n");
      t.error = true;
      break;
    }
    if (fd < 0) {
      fdless = true;
      continue;
    }
    if (fd >= FD_SETSIZE) {
      HARNESS_LOG(HARNESS_LOG_ERR, "max_fd (%d) must be smaller than FD_SETSIZE (%d). Decrease the value of async_jobs\n",
                  fd, FD_SETSIZE);
      return false;
    }
    FD_SET(fd, &set);
    if (fd > max_fd) max_fd = fd;
  }
  for (;;) {
    struct timeval tv = {fdless ? 0 : async_select_bound_s, 0};
    const int n = select(max_fd + 1, &set, nullptr, nullptr, &tv);
    if (n == -1 && errno == EINTR) return true;  // a fresh pass
    if (n == -1 || (n == 0 && !fdless)) {
      HARNESS_LOG(HARNESS_LOG_ERR, "Failure in the select\n");
      return false;
    }
    break;
  }
  for (int i = 0; i < jobs; ++i) {
    loopargs_t &la = loopargs[i];
    if (la.inprogress_job == nullptr) continue;
    OSSL_ASYNC_FD fd = -1;
    size_t num = 0;
    if (!JobFd(la, &fd, &num)) {
      HARNESS_LOG(HARNESS_LOG_ERR, "Too many fds in ASYNC_WAIT_CTX\n");
      t.error = true;
      break;
    }
    if (fd >= 0 && !FD_ISSET(fd, &set)) continue;
    loopargs_t *arg = &la;
    int result = 0;
    const int rc = ASYNC_start_job(&la.inprogress_job, la.wait_ctx, &result, loop, &arg, sizeof arg);
    if (Book(t, rc, result)) la.inprogress_job = nullptr;
  }
  return true;
}

}  // namespace

extern "C" int run_benchmark(int jobs, int (*loop)(void *), loopargs_t *loopargs) {
  PollFn poll = nullptr;
  ReadyFn ready = nullptr;
  if (proactive_poll != 0) {
    ENGINE_ctrl_cmd(e, "do_proactive_poll_ccp_func", 0, &poll, nullptr, 0);
    ENGINE_ctrl_cmd(e, "get_ready_async_job_func", 0, &ready, nullptr, 0);
    // Without them no job could be driven: this process ends (never the
    // process group it shares with its shell).
    if (poll == nullptr) HARNESS_LOG(HARNESS_LOG_ERR, "get proactive-poll func failed !\n");
    if (ready == nullptr) HARNESS_LOG(HARNESS_LOG_ERR, "get get-ready-job func failed !\n");
    if (poll == nullptr || ready == nullptr) exit(1);
  }
  if (jobs == 0) return loop(static_cast<void *>(&loopargs));
  JobTally t;
  for (int i = 0; i < jobs; ++i) {
    loopargs_t *arg = &loopargs[i];
    int result = 0;
    const int rc = ASYNC_start_job(&loopargs[i].inprogress_job, loopargs[i].wait_ctx, &result, loop, &arg, sizeof arg);
    switch (rc) {
      case ASYNC_PAUSE: ++t.in_progress; break;
      case ASYNC_FINISH:
        if (result == -1) return -1;
        t.total = Add(t.total, result);
        break;
      case ASYNC_ERR:
      case ASYNC_NO_JOBS:
        HARNESS_LOG(HARNESS_LOG_ERR, "Failure in the job\n");
        return -1;
      default: break;
    }
  }
  while (t.in_progress > 0) {
    if (proactive_poll != 0) ProactivePass(t, poll, ready, loopargs, jobs);
    else if (!SelectPass(t, loop, loopargs, jobs)) return -1;
  }
  return t.error ? -1 : t.total;
}
