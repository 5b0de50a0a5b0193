/*
 * Runs a function in a forked child with standard output and standard error on two pipes, and
 * collects both along with the exit status. One deadline covers reading and waiting: the time left
 * after the pipes close goes to WaitChild. If a pipe or the fork fails, the status stays -1.
 */
#include "support/child_streams.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "support/multiproc.h"

namespace qlx::test {

namespace {

// Uses the monotonic clock so that a change of wall time cannot move the deadline.
long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

ChildStreams RunWithStreams(const std::function<int()> &fn, int timeout_ms) {
  ChildStreams r;
  int o[2], e[2];
  if (pipe(o) != 0) return r;
  if (pipe(e) != 0) {
    close(o[0]);
    close(o[1]);
    return r;
  }
  // Text still buffered at the fork would be copied into the child, whose own flush would then
  // write it into the captured stream.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    for (int fd : {o[0], o[1], e[0], e[1]}) close(fd);
    int rc = fn();
    std::fflush(nullptr);
    // Only the low 8 bits survive, so a result of -1 is seen as 255.
    _exit(rc & 0xff);
  }
  // The parent's write ends must go, or the reads below would never see end of file.
  close(o[1]);
  close(e[1]);
  // Drain both pipes until both ends close (or the deadline), so a child
  // that writes much never blocks on a full pipe.
  const long deadline = NowMs() + timeout_ms;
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
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop; a read
        // error ends it the same way.
        pf[i].fd = -1;
        --open_ends;
      }
    }
  }
  close(o[0]);
  close(e[0]);
  if (pid > 0) {
    long left = deadline - NowMs();
    r.status = WaitChild(pid, left > 0 ? static_cast<int>(left) : 1);
  }
  return r;
}

}  // namespace qlx::test
