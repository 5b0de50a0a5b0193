// The asynchronous job driver: one operation as an OpenSSL ASYNC job,
// resumed on its wait descriptor, or in proactive mode by polling the
// engine, until it finishes. Every wait is bounded: a job that makes no
// progress for async_job_pass_limit_ms fails the run.
#include "tools/test_util/runners.h"

#include <errno.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

#include <openssl/async.h>

#include "tools/test_util/harness_log.h"
#include "tools/test_util/testutil.h"

int async_job_pass_limit_ms = 30000;

namespace {

using PollFn = void (*)(void);
using ReadyJobFn = ASYNC_JOB *(*)(void);

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Adds a finished job's result; -1 marks an error.
void Account(int ret, int *sum, bool *error) {
  if (ret == -1) {
    *error = true;
  } else {
    *sum += ret;
  }
}

// The wait descriptors of |ctx|: 0 or 1 of them into *fd; -1 when the query
// fails or there are more (logged).
int OneFd(ASYNC_WAIT_CTX *ctx, OSSL_ASYNC_FD *fd) {
  size_t n = 0;
  if (ASYNC_WAIT_CTX_get_all_fds(ctx, nullptr, &n) != 1 || n > 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "too many fds in ASYNC_WAIT_CTX");
    return -1;
  }
  if (n == 1 && ASYNC_WAIT_CTX_get_all_fds(ctx, fd, &n) != 1) {
    HARNESS_LOG(HARNESS_LOG_ERR, "too many fds in ASYNC_WAIT_CTX");
    return -1;
  }
  if (n == 1 && *fd >= FD_SETSIZE) {
    HARNESS_LOG(HARNESS_LOG_ERR, "max_fd (%d) must be smaller than FD_SETSIZE (%d).", *fd, FD_SETSIZE);
    return -1;
  }
  return static_cast<int>(n);
}

// Waits for |fd| to become readable before |deadline|: 1 readable, 0 timed
// out or failed (logged "failure in the select").
int WaitFd(OSSL_ASYNC_FD fd, long long deadline) {
  for (;;) {
    const long long left = deadline - NowMs();
    if (left <= 0) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    const int r = select(fd + 1, &set, nullptr, nullptr, &tv);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) break;
  }
  HARNESS_LOG(HARNESS_LOG_ERR, "failure in the select");
  return 0;
}

// The proactive loop: poll, then resume every ready job.
int RunProactive(PollFn poll, ReadyJobFn ready, int jobs, int *sum, bool *error) {
  long long deadline = NowMs() + async_job_pass_limit_ms;
  while (jobs > 0) {
    poll();
    bool progressed = false;
    for (ASYNC_JOB *job = ready(); job != nullptr; job = ready()) {
      int ret = 0;
      switch (ASYNC_start_job(&job, nullptr, &ret, nullptr, nullptr, 0)) {
        case ASYNC_FINISH:
          Account(ret, sum, error);
          --jobs;
          progressed = true;
          break;
        case ASYNC_ERR:
        case ASYNC_NO_JOBS:
          HARNESS_LOG(HARNESS_LOG_ERR, "failure in the job");
          *error = true;
          --jobs;
          progressed = true;
          break;
        default:
          progressed = true;
          break;
      }
    }
    if (progressed) {
      deadline = NowMs() + async_job_pass_limit_ms;
    } else if (NowMs() > deadline) {
      HARNESS_LOG(HARNESS_LOG_ERR, "failure in the select");
      return 0;
    }
  }
  return 1;
}

// The notified loop: wait on the job's descriptor, then resume it. A job
// paused without a descriptor is resumed at once.
int RunNotified(ASYNC_JOB *job, ASYNC_WAIT_CTX *wctx, int (*fn)(void *), void *args, int size, int *sum,
                bool *error) {
  long long deadline = NowMs() + async_job_pass_limit_ms;
  for (;;) {
    OSSL_ASYNC_FD fd = OSSL_BAD_ASYNC_FD;
    const int n = OneFd(wctx, &fd);
    if (n < 0) return 0;
    if (n == 1 && WaitFd(fd, deadline) != 1) return 0;
    if (n == 0 && NowMs() > deadline) {
      HARNESS_LOG(HARNESS_LOG_ERR, "failure in the select");
      return 0;
    }
    int ret = 0;
    switch (ASYNC_start_job(&job, wctx, &ret, fn, args, static_cast<size_t>(size))) {
      case ASYNC_FINISH:
        Account(ret, sum, error);
        return 1;
      case ASYNC_ERR:
      case ASYNC_NO_JOBS:
        HARNESS_LOG(HARNESS_LOG_ERR, "failure in the job");
        *error = true;
        return 1;
      default:
        if (n == 1) deadline = NowMs() + async_job_pass_limit_ms;
        break;
    }
  }
}

}  // namespace

extern "C" int TEST_process_async_job(int (*fn)(void *), void *args, int size) {
  ASYNC_WAIT_CTX *wctx = ASYNC_WAIT_CTX_new();
  if (wctx == nullptr) {
    HARNESS_LOG(HARNESS_LOG_ERR, "error creating the ASYNC_WAIT_CTX");
    return 0;
  }
  PollFn poll = nullptr;
  ReadyJobFn ready = nullptr;
  if (test_proactive != 0) {
    ENGINE_ctrl_cmd(e, "do_proactive_poll_ccp_func", 0, &poll, nullptr, 0);
    ENGINE_ctrl_cmd(e, "get_ready_async_job_func", 0, &ready, nullptr, 0);
    if (poll == nullptr || ready == nullptr) {
      HARNESS_LOG(HARNESS_LOG_ERR, poll == nullptr ? "get proactive-poll func failed !" : "get get-ready-job func failed !");
      ASYNC_WAIT_CTX_free(wctx);
      // Ends this program only (with the crash report where installed),
      // never the process group of whoever started it.
      raise(SIGTERM);
      return 0;
    }
  }
  ASYNC_JOB *job = nullptr;
  int ret = 0, sum = 0;
  bool error = false;
  int ok = 1;
  switch (ASYNC_start_job(&job, wctx, &ret, fn, args, static_cast<size_t>(size))) {
    case ASYNC_FINISH:
      ASYNC_WAIT_CTX_free(wctx);
      return ret == -1 ? 0 : ret;
    case ASYNC_PAUSE:
      ok = test_proactive != 0 ? RunProactive(poll, ready, 1, &sum, &error)
                               : RunNotified(job, wctx, fn, args, size, &sum, &error);
      break;
    default:
      HARNESS_LOG(HARNESS_LOG_ERR, "failure in the job");
      ok = 0;
      break;
  }
  ASYNC_WAIT_CTX_free(wctx);
  return ok == 1 && !error ? sum : 0;
}
