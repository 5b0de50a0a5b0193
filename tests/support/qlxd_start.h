// qlxd_start.h - the device-broker daemon for tests on a simulated machine.
//
// StartQlxd starts qlxd as its program does: a child calls
// qlx_daemon_create(0), which forks the daemon off and ends with 0. The
// calling process becomes a child subreaper so it can stop and reap the
// daemon. Returns the daemon's pid (from its PID file, once the socket
// exists), or -1; |first_rc| (if given) gets the starting child's status.
#ifndef QLX_TESTS_SUPPORT_QLXD_START_H
#define QLX_TESTS_SUPPORT_QLXD_START_H

#include <sys/types.h>

#include "support/sim_machine.h"

namespace qlx::test {

pid_t StartQlxd(const SimMachine &m, int *first_rc = nullptr);

// Kills (SIGKILL) and reaps the daemon |pid| at scope end, if set.
struct QlxdGuard {
  pid_t pid = -1;
  ~QlxdGuard();
};

}  // namespace qlx::test

#endif
