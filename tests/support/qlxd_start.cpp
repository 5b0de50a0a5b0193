// qlxd_start.cpp - see qlxd_start.h.
#include "support/qlxd_start.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "device/qlxd_internal.h"
#include "qlx_broker.h"
#include "qlx_daemon.h"
#include "support/multiproc.h"

namespace qlx::test {

pid_t StartQlxd(const SimMachine &m, int *first_rc) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(qlx_daemon_create(0) == 0 ? 0 : 3);
  const int rc = WaitChild(child, 20000);
  if (first_rc != nullptr) *first_rc = rc;
  if (rc != 0) return -1;
  struct stat st;
  // Waits up to 2000 x 10 ms, about 20 seconds, for the socket. The PID file is read even if it
  // never appears; one that cannot be opened leaves pid at -1.
  for (int i = 0; i < 2000 && stat(m.Sys(QLXD_SOCKET_PATH).c_str(), &st) != 0; ++i) usleep(10000);
  std::ifstream f(m.Sys(QLXD_PID_PATH));
  long pid = -1;
  f >> pid;
  return static_cast<pid_t>(pid);
}

QlxdGuard::~QlxdGuard() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    // This works only in the process that called StartQlxd, which as subreaper became the daemon's
    // parent.
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace qlx::test
