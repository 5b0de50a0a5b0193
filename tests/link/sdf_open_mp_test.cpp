// labels: sim;mp
// The C99 client program (sdf_open_app.c) in 4 processes at once on one
// simulated machine: each opens a device and a session, reads the
// statistics getters and closes; the shared objects are 0660.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;

TEST(SdfClientProgram, FourProcessesAtOnce) {
  SimMachine m(SdfMachine(2300, false));
  WriteFile(m, "/etc/qlx_config", GoodConfig());
  qlx::test::StartGate gate;
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    const pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      if (!gate.Wait()) _exit(100);
      execl(QLX_SDF_OPEN_APP, QLX_SDF_OPEN_APP, static_cast<char *>(nullptr));
      _exit(101);
    }
    pids.push_back(p);
  }
  gate.Open();
  for (pid_t p : pids) EXPECT_EQ(qlx::test::WaitChild(p, 60000), 0);
}

}  // namespace
