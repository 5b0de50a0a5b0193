// multiproc.h - bounded helpers for tests that fork.
//
// Every wait here has a deadline: a child that overruns is killed with
// SIGKILL and reported as failed, so a broken test never hangs. The
// deadlines are safety bounds for an 8-processor machine: every helper
// stretches its bound by MachineFactor(), so work that is merely slow on a
// small (or sanitized) machine is not taken for a hang.
#ifndef QLX_TESTS_SUPPORT_MULTIPROC_H
#define QLX_TESTS_SUPPORT_MULTIPROC_H

#include <sys/types.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace qlx::test {

// The processors this process may run on (sched_getaffinity; at least 1).
int Processors();

// How much slower than the 8-processor reference this machine runs a
// multi-process test: ceil(8 / Processors()), doubled under the address
// sanitizer; 1 on 8 or more processors.
int MachineFactor();

// |ms| (a bound chosen on the reference machine) times MachineFactor().
int ScaledMs(int ms);

// WaitChild waits for |pid| at most ScaledMs(|timeout_ms|); returns its exit code,
// 128 + signal when a signal ended it, or -1 on timeout (it is then killed
// and reaped).
int WaitChild(pid_t pid, int timeout_ms);

// RunInChild runs |fn| in a forked child and returns the text it produced
// ("" means success); a crash or timeout gives a description instead.
// Use it for cases that need a fresh process-wide state.
std::string RunInChild(const std::function<std::string()> &fn, int timeout_ms = 20000);

// ChildStreams: what RunWithStreams collected from a child.
struct ChildStreams {
  int status = -1;  // fn's result; WaitChild's code otherwise (-1 timeout, 128+sig)
  std::string out;  // what the child wrote on standard output
  std::string err;  // ... and on standard error
};

// RunWithStreams runs |fn| in a forked child whose standard output and
// standard error are pipes (so the C library buffers standard output as
// under a shell pipeline), flushes both before the child exits, and
// returns its exit status (fn's result, 0..255) and both streams. The
// wait is bounded like WaitChild's.
ChildStreams RunWithStreams(const std::function<int()> &fn, int timeout_ms = 60000);

// RunGroupWithStreams: as RunWithStreams, but the child leads a process
// group of its own, and at the deadline (|timeout_ms| as given, not
// scaled) that group alone is killed.
ChildStreams RunGroupWithStreams(const std::function<int()> &fn, int timeout_ms);

// StartGate releases any number of forked children at the same moment:
// make it before forking, call Wait() in each child and Open() in the
// parent once all are forked. Wait() gives up after |timeout_ms|.
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate &) = delete;
  StartGate &operator=(const StartGate &) = delete;
  bool Wait(int timeout_ms = 20000);  // in a child
  void Open();                        // in the parent

 private:
  int fds_[2];
};

// RunChildren forks |n| children that start together (StartGate); child i
// runs fn(i) and exits with its result (0 = success). Returns the exit
// codes as WaitChild reports them.
std::vector<int> RunChildren(int n, const std::function<int(int)> &fn, int timeout_ms = 20000);

// ForkedValue forks at construction; the child stores fn() in memory
// shared with the parent and exits at once (through shared memory rather
// than its exit status, which a thread sanitizer may change when other
// threads are alive at the fork). The parent carries on and later calls
// Collect, which reaps the child (bounded) and returns the stored value,
// (INT32_MIN when the fork failed, the child did not finish in time or
// ended before storing).
class ForkedValue {
 public:
  explicit ForkedValue(const std::function<int32_t()> &fn);
  ~ForkedValue();
  ForkedValue(const ForkedValue &) = delete;
  ForkedValue &operator=(const ForkedValue &) = delete;
  int32_t Collect(int timeout_ms = 20000);

 private:
  int32_t *slot_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace qlx::test

#endif
