#include "support/multiproc.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace qlx::test {

namespace {

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits for |pid| until |deadline| (NowMs's clock), then kills it (with
// |group|, the whole process group it leads).
int WaitChildUntil(pid_t pid, long deadline, bool group = false) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (NowMs() >= deadline) {
      kill(group ? -pid : pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

}  // namespace

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

int MachineFactor() {
  static const int factor = [] {
    constexpr int kReference = 8;
    const int n = Processors();
    int f = n >= kReference ? 1 : (kReference + n - 1) / n;
#if defined(__SANITIZE_ADDRESS__)
    f *= 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    f *= 2;
#endif
#endif
    return f;
  }();
  return factor;
}

int ScaledMs(int ms) {
  const long long v = static_cast<long long>(ms) * MachineFactor();
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int WaitChild(pid_t pid, int timeout_ms) { return WaitChildUntil(pid, NowMs() + ScaledMs(timeout_ms)); }

std::string RunInChild(const std::function<std::string()> &fn, int timeout_ms) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(p[0]);
    std::string out = fn();
    if (!out.empty()) {
      ssize_t w = write(p[1], out.data(), out.size());
      (void)w;
    }
    fflush(nullptr);
    _exit(out.empty() ? 0 : 1);
  }
  close(p[1]);
  // Collect the child's text with a bounded poll, then its status.
  std::string text;
  const long deadline = NowMs() + ScaledMs(timeout_ms);
  for (;;) {
    long left = deadline - NowMs();
    if (left <= 0) break;
    struct pollfd pf = {p[0], POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left));
    if (r <= 0) break;
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int rc = WaitChildUntil(pid, deadline);
  if (rc == 0) return "";
  if (!text.empty()) return text;
  return rc < 0 ? "child timed out" : "child ended with status " + std::to_string(rc);
}

namespace {

// RunWithStreams and RunGroupWithStreams: with |group| the child leads a
// process group of its own, which the deadline kills whole.
ChildStreams CollectStreams(const std::function<int()> &fn, long deadline, bool group) {
  ChildStreams r;
  int o[2], e[2];
  if (pipe(o) != 0) return r;
  if (pipe(e) != 0) {
    close(o[0]);
    close(o[1]);
    return r;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (group) setpgid(0, 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    for (int fd : {o[0], o[1], e[0], e[1]}) close(fd);
    int rc = fn();
    std::fflush(nullptr);
    _exit(rc & 0xff);
  }
  if (pid > 0 && group) setpgid(pid, pid);  // either side's call settles it first
  close(o[1]);
  close(e[1]);
  // Drain both pipes until both ends close (or the deadline), so a child
  // that writes much never blocks on a full pipe.
  struct pollfd pf[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  std::string *dst[2] = {&r.out, &r.err};
  int open_ends = pid > 0 ? 2 : 0;
  while (open_ends > 0) {
    long left = deadline - NowMs();
    if (left <= 0 || poll(pf, 2, static_cast<int>(left)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (pf[i].fd < 0 || pf[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(pf[i].fd, buf, sizeof buf);
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
      } else {
        pf[i].fd = -1;
        --open_ends;
      }
    }
  }
  close(o[0]);
  close(e[0]);
  if (pid > 0) r.status = WaitChildUntil(pid, deadline, group);
  return r;
}

}  // namespace

ChildStreams RunWithStreams(const std::function<int()> &fn, int timeout_ms) {
  return CollectStreams(fn, NowMs() + ScaledMs(timeout_ms), false);
}

ChildStreams RunGroupWithStreams(const std::function<int()> &fn, int timeout_ms) {
  return CollectStreams(fn, NowMs() + timeout_ms, true);
}

StartGate::StartGate() {
  if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

StartGate::~StartGate() {
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

bool StartGate::Wait(int timeout_ms) {
  if (fds_[1] >= 0) {
    close(fds_[1]);  // the child's copy of the write end
    fds_[1] = -1;
  }
  struct pollfd pf = {fds_[0], POLLIN, 0};
  // The gate opens when every write end is closed (read sees end of file).
  return poll(&pf, 1, ScaledMs(timeout_ms)) == 1;
}

void StartGate::Open() {
  if (fds_[1] >= 0) {
    close(fds_[1]);
    fds_[1] = -1;
  }
}

std::vector<int> RunChildren(int n, const std::function<int(int)> &fn, int timeout_ms) {
  StartGate gate;
  std::vector<pid_t> pids;
  fflush(nullptr);
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int rc = gate.Wait(timeout_ms) ? fn(i) : 99;
      fflush(nullptr);
      _exit(rc);
    }
    pids.push_back(pid);
  }
  gate.Open();
  std::vector<int> codes;
  for (pid_t pid : pids) codes.push_back(pid > 0 ? WaitChild(pid, timeout_ms) : -1);
  return codes;
}

ForkedValue::ForkedValue(const std::function<int32_t()> &fn) {
  void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  slot_ = static_cast<int32_t *>(m);
  __atomic_store_n(slot_, INT32_MIN, __ATOMIC_RELEASE);
  pid_ = fork();
  if (pid_ == 0) {
    __atomic_store_n(slot_, fn(), __ATOMIC_RELEASE);
    _exit(0);
  }
}

ForkedValue::~ForkedValue() {
  if (pid_ > 0) (void)WaitChild(pid_, 20000);
  if (slot_ != nullptr) munmap(slot_, 4096);
}

int32_t ForkedValue::Collect(int timeout_ms) {
  if (slot_ == nullptr || pid_ < 0) return INT32_MIN;
  int rc = WaitChild(pid_, timeout_ms);
  pid_ = -1;
  // The exit status is not judged (see the header); the slot says whether
  // the child got as far as storing.
  return rc >= 0 ? __atomic_load_n(slot_, __ATOMIC_ACQUIRE) : INT32_MIN;
}

}  // namespace qlx::test
