// queue_holder.cpp - see queue_holder.h.
#include "support/queue_holder.h"

#include <signal.h>
#include <unistd.h>

#include "ccp/ccp_queue_pool.h"
#include "qlx_ccp.h"
#include "support/multiproc.h"

namespace qlx::test {

QueueHolder::QueueHolder() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int held = -1;
    // A failed start-up leaves held at -1. Otherwise each claim adds one until the pool returns
    // null, so three free queues report 3.
    if (qlx_ccp_init(0) == 0)
      for (held = 0; ccp_get_queue_no_wait() != nullptr;) ++held;
    (void)!write(fds[1], &held, sizeof held);
    for (;;) pause();
  }
  // Needed so that a child dying early ends the read, which then sets held_ to -1.
  close(fds[1]);
  if (pid_ > 0 && read(fds[0], &held_, sizeof held_) != static_cast<ssize_t>(sizeof held_)) held_ = -1;
  close(fds[0]);
}

QueueHolder::~QueueHolder() {
  if (pid_ > 0 && kill(pid_, SIGKILL) == 0) WaitChild(pid_, 10000);
}

}  // namespace qlx::test
