// labels: sim;mp
// A small or full /dev/shm: every shared object is backed when it is made,
// so start-up fails with an error and a log line where it used to die of
// SIGBUS at the first touch of a page (the statistics area, the shared
// configuration block, the rings' common area). Each case runs in a child
// with a private mount namespace in which a small tmpfs covers the machine
// root's dev/shm, where the seam puts shared-memory objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/shared_cfg.h"
#include "foundation/stats_area.h"
#include "qlx_ccp.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;

const char kSkip[] = "skip: no mount namespace";

bool WriteText(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// PrivateShm: in this (child) process, covers |dir| with a tmpfs of
// |size_kb| KiB seen by this process only. False when the system offers no
// mount namespace to this user.
bool PrivateShm(const std::string &dir, unsigned size_kb) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string opt = "size=" + std::to_string(size_kb) + "k,mode=1777";
  return mount("qlxtest-shm", dir.c_str(), "tmpfs", 0, opt.c_str()) == 0;
}

// Fill leaves about |free_kb| KiB free in the tmpfs at |dir|.
bool Fill(const std::string &dir, unsigned size_kb, unsigned free_kb) {
  std::ofstream f(dir + "/filler", std::ios::binary);
  std::string block(1024, 'x');
  for (unsigned k = 0; k + free_kb < size_kb; ++k) f << block;
  f.flush();
  return static_cast<bool>(f);
}

std::string Log(const SimMachine &m) {
  std::ifstream f(m.Sys("/var/log/syslog"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Case {
  const char *name;
  unsigned size_kb;  // the tmpfs
  unsigned free_kb;  // left free before the step (0: all of it)
  std::function<std::string()> step;
  const char *log;  // the line that names the object
};

TEST(ShmFull, StartUpFailsWithAnErrorInsteadOfSigbus) {
  const std::vector<Case> cases = {
      {"statistics area in a filled /dev/shm", 2048, 128,
       [] { return qlx_azn_qlm_attach() == nullptr ? std::string() : std::string("attached"); },
       "no space for qlm_azn_status"},
      {"shared configuration block in 2 MiB", 2048, 0,
       [] { return qlx_shared_cfg_init() == -1 ? std::string() : std::string("attached"); },
       "no space for qlx_host_share"},
      {"rings' common area in 16 MiB", 16384, 0,
       [] {
         if (qlx_ccp_init(0) == 0) {
           qlx_ccp_destroy();
           return std::string("started");
         }
         return std::string();
       },
       "no space for qccp-dma-mem"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine m;
    const std::string shm = m.Sys("/dev/shm");
    std::string r = RunInChild([&] {
      if (!PrivateShm(shm, c.size_kb)) return std::string(kSkip);
      if (c.free_kb != 0 && !Fill(shm, c.size_kb, c.free_kb)) return std::string("cannot fill");
      return c.step();
    });
    if (r == kSkip) GTEST_SKIP() << "mount namespaces are not available here";
    EXPECT_EQ(r, "");
    EXPECT_NE(Log(m).find(c.log), std::string::npos) << c.log;
  }
}

}  // namespace
