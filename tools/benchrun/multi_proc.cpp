// Process mode: forked workers, their start flags and the merge of their
// machine-readable lines.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/benchrun/multi.h"
#include "tools/benchrun/records.h"
#include "tools/speedlib/apps.h"
#include "tools/test_util/harness_log.h"

namespace {

// The next space-separated field of *s (NULL at the end of the line).
char *NextField(char **s) {
  if (*s == nullptr || **s == '\0') return nullptr;
  char *f = *s;
  char *sp = strchr(f, ' ');
  if (sp != nullptr) {
    *sp = '\0';
    *s = sp + 1;
  } else {
    *s = f + strlen(f);
  }
  return f;
}

// A number field; false when it is missing or not a number.
bool NumField(char **s, double *v) {
  char *f = NextField(s);
  if (f == nullptr) return false;
  char *end = nullptr;
  *v = strtod(f, &end);
  return end != f && *end == '\0';
}

bool IndexField(char **s, int limit, int *k) {
  char *f = NextField(s);
  if (f == nullptr) return false;
  char *end = nullptr;
  const long v = strtol(f, &end, 10);
  if (end == f || *end != '\0' || v < 0 || v >= limit) return false;
  *k = static_cast<int>(v);
  return true;
}

bool MergeBytes(char *p) {
  int k = 0;
  double add[SIZE_NUM] = {};
  if (!IndexField(&p, ALGOR_NUM, &k) || NextField(&p) == nullptr) return false;
  for (unsigned j = 0; j < size_num; ++j) {
    char *unit = nullptr;
    if (!NumField(&p, &add[j]) || (unit = NextField(&p)) == nullptr || strcmp(unit, "B/s") != 0) return false;
  }
  for (unsigned j = 0; j < size_num; ++j) results[k][j] += add[j];
  return true;
}

bool MergeTimes(char *p, double (*table)[2]) {
  int k = 0;
  double a = 0, b = 0;
  if (!IndexField(&p, SM2_NUM, &k) || NextField(&p) == nullptr || !NumField(&p, &a) || !NumField(&p, &b)) return false;
  table[k][0] += a;
  table[k][1] += b;
  return true;
}

bool MergeEcc(char *p) {
  double a = 0, b = 0;
  if (!NumField(&p, &a) || !NumField(&p, &b)) return false;
  ecc_sign_results[0] += a;
  ecc_sign_results[1] += b;
  return true;
}

// A worker that ends (exit) before a start barrier marks its flag, so that
// the others do not wait for it; its parent then finds no result from it.
void MarkStartedAtExit() {
  if (process_state != nullptr && process_seq >= 0 && process_seq < MAX_PROCESS_NUM)
    __atomic_store_n(&process_state[process_seq], 1, __ATOMIC_RELAXED);
}

// Bounds: the start barrier (as thread mode's start wait), a worker's end
// after its output closed, and the others' end after SIGTERM.
constexpr int kBarrierSeconds = 300;
constexpr int kEndAfterEofMs = 30000;
constexpr int kEndAfterTermMs = 5000;

// Test hook: BENCHRUN_TEST_KILL="<worker>:<point>" makes that forked worker
// kill itself with SIGKILL at the named point of its first start barrier
// ("before-barrier": before it marks its flag; "after-barrier": once all
// workers are lined up), as a crash there would. Unset, it does nothing.
void TestKillPoint(const char *point) {
  const char *v = getenv("BENCHRUN_TEST_KILL");
  if (v == nullptr) return;
  char *end = nullptr;
  const long n = strtol(v, &end, 10);
  if (end == v || *end != ':' || n != process_seq || strcmp(end + 1, point) != 0) return;
  raise(SIGKILL);
}

// The parent's view of one worker.
struct Child {
  pid_t pid = -1;
  int out = -1;     // read end of its pipe; -1 once it ended
  int pidfd = -1;   // readable when the worker ended; -1 where unsupported
  bool reaped = false;
  int status = 0;   // waitpid's status once reaped
  std::string text; // everything it wrote
};

std::vector<Child> *g_children = nullptr;

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Collects |c| when it has ended; true once reaped.
bool TryReap(Child &c) {
  if (c.reaped) return true;
  int st = 0;
  const pid_t r = waitpid(c.pid, &st, WNOHANG);
  if (r == c.pid || (r == -1 && errno == ECHILD)) {
    c.reaped = true;
    c.status = r == c.pid ? st : 0;
    if (c.pidfd >= 0) close(c.pidfd);
    c.pidfd = -1;
  }
  return c.reaped;
}

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits (bounded by |deadline_ms|) until every worker of |cs| is reaped.
void ReapAllBy(std::vector<Child> &cs, long deadline_ms) {
  for (;;) {
    bool all = true;
    for (Child &c : cs) all = TryReap(c) && all;
    if (all || NowMs() >= deadline_ms) return;
    poll(nullptr, 0, 10);
  }
}

// Ends this run's workers (never the process group): SIGTERM, a bounded
// wait, then SIGKILL for any still there; then the parent ends with 1.
[[noreturn]] void EndWorkersAndExit() {
  if (g_children != nullptr) {
    std::vector<Child> &cs = *g_children;
    for (Child &c : cs)
      if (!TryReap(c)) kill(c.pid, SIGTERM);
    ReapAllBy(cs, NowMs() + kEndAfterTermMs);
    for (Child &c : cs) {
      if (c.reaped) continue;
      HARNESS_LOG(HARNESS_LOG_ERR, "child %d (pid %d) ignored SIGTERM: killed\n", static_cast<int>(&c - cs.data()),
                  static_cast<int>(c.pid));
      kill(c.pid, SIGKILL);
      (void)waitpid(c.pid, nullptr, 0);  // a killed process is collected at once
      c.reaped = true;
    }
  }
  exit(1);
}

// A worker that died by a signal ends the run at once, named.
void CheckDeath(const Child &c, int n) {
  if (!c.reaped || !WIFSIGNALED(c.status)) return;
  HARNESS_LOG(HARNESS_LOG_ERR, "child %d(start at 0) pid %d was killed by signal %d (%s)\n", n,
              static_cast<int>(c.pid), WTERMSIG(c.status), strsignal(WTERMSIG(c.status)));
  EndWorkersAndExit();
}

// Reads every worker's pipe to its end while watching the workers: a
// worker killed by a signal ends the run at once (the others may be
// waiting for it at a start barrier); a worker that stays after closing
// its output is waited for a bounded while.
void CollectWorkers(std::vector<Child> &cs) {
  long eof_deadline = -1;
  for (;;) {
    std::vector<pollfd> pf;
    std::vector<std::pair<int, bool>> who;  // worker, true for its pipe
    bool unwatched = false;                 // a live worker without pidfd
    bool open_pipes = false;
    for (size_t i = 0; i < cs.size(); ++i) {
      Child &c = cs[i];
      if (c.out >= 0) {
        pf.push_back({c.out, POLLIN, 0});
        who.emplace_back(static_cast<int>(i), true);
        open_pipes = true;
      }
      if (!c.reaped && c.pidfd >= 0) {
        pf.push_back({c.pidfd, POLLIN, 0});
        who.emplace_back(static_cast<int>(i), false);
      } else if (!c.reaped) {
        unwatched = true;
      }
    }
    bool all_reaped = true;
    for (Child &c : cs) all_reaped = all_reaped && c.reaped;
    if (!open_pipes && all_reaped) return;
    int timeout = unwatched ? 100 : -1;
    if (!open_pipes) {
      if (eof_deadline < 0) eof_deadline = NowMs() + kEndAfterEofMs;
      const long left = eof_deadline - NowMs();
      if (left <= 0) {
        for (size_t i = 0; i < cs.size(); ++i) {
          if (cs[i].reaped) continue;
          HARNESS_LOG(HARNESS_LOG_ERR, "child %d(start at 0) pid %d did not end after closing its output\n",
                      static_cast<int>(i), static_cast<int>(cs[i].pid));
        }
        EndWorkersAndExit();
      }
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    const int r = poll(pf.data(), pf.size(), timeout);
    if (r < 0 && errno != EINTR) {
      HARNESS_LOG(HARNESS_LOG_ERR, "poll failure %d\n", errno);
      EndWorkersAndExit();
    }
    for (size_t k = 0; r > 0 && k < pf.size(); ++k) {
      if (pf[k].revents == 0) continue;
      Child &c = cs[static_cast<size_t>(who[k].first)];
      if (!who[k].second) continue;  // the pidfds are read below
      char buf[4096];
      const ssize_t n = read(c.out, buf, sizeof buf);
      if (n > 0) {
        c.text.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(c.out);
        c.out = -1;
      }
    }
    for (size_t i = 0; i < cs.size(); ++i) {
      if (TryReap(cs[i])) CheckDeath(cs[i], static_cast<int>(i));
    }
  }
}

// The lines of |text| as a 1024-byte line buffer reads them: cut at each
// newline, and a longer line in pieces of 1023 bytes.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end - at > 1023) {
      end = at + 1023;
      nl = std::string::npos;
    }
    out.push_back(text.substr(at, end - at));
    at = nl == std::string::npos ? end : nl + 1;
  }
  return out;
}

}  // namespace

int merge_worker_line(char *line, int n) {
  if (line[0] != '+' && line[0] != 'C') {
    HARNESS_LOG(HARNESS_LOG_ERR, "Don't understand line '%s' from child %d\n", line, n);
    return 0;
  }
  HARNESS_LOG(HARNESS_LOG_INFO, "Got: %s from subprocess %d\n", line, n);
  char copy[1024];
  snprintf(copy, sizeof copy, "%s", line);
  bool ok = true;
  int result = 1;
  if (strncmp(line, "+bytes ", 7) == 0) ok = MergeBytes(line + 7);
  else if (strncmp(line, "+times0 ", 8) == 0) ok = MergeTimes(line + 8, sm2sign_results);
  else if (strncmp(line, "+times1 ", 8) == 0) ok = MergeTimes(line + 8, sm2enc_results);
  else if (strncmp(line, "+times2 ", 8) == 0) ok = MergeEcc(line + 8);
  else if (strncmp(line, "+le", 3) == 0 || strncmp(line, "CCP bind ", 9) == 0) result = 0;
  else {
    HARNESS_LOG(HARNESS_LOG_ERR, "Unknown type '%s' from child %d\n", copy, n);
    result = 0;
  }
  if (!ok) {
    HARNESS_LOG(HARNESS_LOG_ERR, "Don't understand line '%s' from child %d\n", copy, n);
    return 0;
  }
  return result;
}

int check_pstate(int n, const int *flags) {
  if (n <= 0) return 1;
  if (n > MAX_PROCESS_NUM) {
    HARNESS_LOG(HARNESS_LOG_INFO, "current multi num %d is too large then max %d\n", n, MAX_PROCESS_NUM);
    n = MAX_PROCESS_NUM;
  }
  for (int i = 0; i < n; ++i)
    if (__atomic_load_n(&flags[i], __ATOMIC_RELAXED) == 0) return 0;
  return 1;
}

void process_start_barrier(void) {
  if (process_state == nullptr || process_seq < 0 || process_seq >= MAX_PROCESS_NUM) return;
  TestKillPoint("before-barrier");
  __atomic_store_n(&process_state[process_seq], 1, __ATOMIC_RELAXED);
  // Bounded: a worker that died before marking its flag never will (its
  // parent normally ends this worker first).
  for (int polls = 0; check_pstate(multi, process_state) == 0; ++polls) {
    if (polls >= kBarrierSeconds * 10) {
      HARNESS_LOG(HARNESS_LOG_ERR, "child %d: the other workers did not start within %d s\n", process_seq,
                  kBarrierSeconds);
      exit(1);
    }
    usleep(100000);
  }
  TestKillPoint("after-barrier");
}

int do_multi(int n, int nsizes) {
  (void)nsizes;
  auto *children = new std::vector<Child>();
  children->reserve(static_cast<size_t>(n));
  g_children = children;
  for (int i = 0; i < n; ++i) {
    int fd[2];
    if (pipe(fd) == -1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "pipe failure\n");
      EndWorkersAndExit();
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == -1) {
      HARNESS_LOG(HARNESS_LOG_ERR, "fork failed\n");
      close(fd[0]);
      close(fd[1]);
      EndWorkersAndExit();
    }
    if (pid == 0) {
      process_seq = i;
      close(fd[0]);
      close(1);
      if (dup(fd[1]) == -1) {
        HARNESS_LOG(HARNESS_LOG_ERR, "dup failed\n");
        exit(1);
      }
      close(fd[1]);
      // The earlier workers' pipes and pidfds are the parent's.
      for (Child &c : *children) {
        close(c.out);
        if (c.pidfd >= 0) close(c.pidfd);
      }
      mr = 1;
      usertime = 0;
      atexit(MarkStartedAtExit);
      g_children = nullptr;
      delete children;
      return 0;
    }
    close(fd[1]);
    Child c;
    c.pid = pid;
    c.out = fd[0];
    c.pidfd = OpenPidfd(pid);
    children->push_back(std::move(c));
    HARNESS_LOG(HARNESS_LOG_INFO, "Forked child %d\n", i);
  }
  CollectWorkers(*children);
  // Every worker ended; their lines are merged in worker order.
  for (int i = 0; i < n; ++i) {
    bool printed = false;
    for (std::string &line : Lines((*children)[static_cast<size_t>(i)].text))
      if (merge_worker_line(line.data(), i) == 1) printed = true;
    if (!printed) {
      HARNESS_LOG(HARNESS_LOG_ERR, "child %d(start at 0) didn't print result !\n", i);
      EndWorkersAndExit();
    }
  }
  for (int i = 0; i < n; ++i) {
    const int st = (*children)[static_cast<size_t>(i)].status;
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
      HARNESS_LOG(HARNESS_LOG_ERR, "child %d(start at 0) ended with status %d\n", i, WEXITSTATUS(st));
      EndWorkersAndExit();
    }
  }
  g_children = nullptr;
  delete children;
  return 1;
}
