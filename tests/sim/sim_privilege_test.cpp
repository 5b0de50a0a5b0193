// labels: sim;mp
// A simulated machine whose server may not open /proc/PID/map_files (run
// by an ordinary user without CAP_CHECKPOINT_RESTORE) says so when it
// starts and in its log, and refuses DMA mappings with EPERM rather than
// a misleading "Bad address". With the capability, the same user's
// mappings work. The test drops from root to an unprivileged user, so it
// is skipped when not run as root; when that user cannot reach the build
// tree (a checkout in a private directory), the server runs from a copy in
// the machine root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/vfio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/device.h"
#include "support/as_user.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "support/temp_root.h"

namespace {

using qlx::test::ChildStreams;
using qlx::test::RunWithStreams;
using qlx::test::SimMachine;

constexpr uid_t kNobody = 65534;

// Drops this (child) process from root to |kNobody|, keeping only
// CAP_CHECKPOINT_RESTORE (also across exec) when |keep| is set.
bool DropToNobody(bool keep) {
  if (keep && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return false;
  if (!keep) return true;
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  const unsigned word = CAP_CHECKPOINT_RESTORE / 32, bit = 1u << (CAP_CHECKPOINT_RESTORE % 32);
  d[word].effective = d[word].permitted = d[word].inheritable = bit;
  if (syscall(SYS_capset, &h, d) != 0) return false;
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_CHECKPOINT_RESTORE, 0, 0) == 0;
}

// A machine root owned by the unprivileged user, with the server that
// user can run (the build tree's, or a copy in the root); stops the server
// and removes itself at the end, also when the test fails.
class NobodyRoot {
 public:
  NobodyRoot() {
    std::string tmpl = "/dev/shm/qlxsim-priv.XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    std::ofstream(path_ + "/machine.json") << SimMachine::DefaultJson();
    if (chown(path_.c_str(), kNobody, kNobody) != 0 ||
        chown((path_ + "/machine.json").c_str(), kNobody, kNobody) != 0)
      path_.clear();
    if (!path_.empty()) server_ = qlx::test::ProgramFor(kNobody, kNobody, SimMachine::ServerPath(), path_, &why_);
  }
  ~NobodyRoot() {
    if (path_.empty()) return;
    if (!server_.empty())
      RunWithStreams([&] {
        execl(server_.c_str(), "qlxsim", "--root", path_.c_str(), "stop", static_cast<char *>(nullptr));
        return 127;
      });
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  // The server to start as the user; "" with the reason in why().
  const std::string &server() const { return server_; }
  const std::string &why() const { return why_; }
  std::string Log() const {
    std::ifstream f(path_ + "/var/log/qlxsim.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string path_, server_, why_;
};

// In a child as the unprivileged user: sets up a container on the
// machine's group 7 and maps 1 MiB of shared memory for DMA. Returns 0 or
// the errno of the first failing step (+100 for a set-up step).
int MapAsNobody(const std::string &root) {
  if (!DropToNobody(false)) return 200;
  // A process that changed its user is not dumpable until it execs, which
  // would hide its /proc files from the server; a started program is.
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return 201;
  setenv("QLX_SIM_ROOT", root.c_str(), 1);
  qlx::test::ResetSeamCaches();
  int container = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
  int group = qlx_plat_dev_open("/dev/vfio/7", O_RDWR | O_CLOEXEC);
  if (container < 0 || group < 0) return 100 + errno;
  if (qlx_plat_dev_ioctl(group, VFIO_GROUP_SET_CONTAINER, &container) != 0 ||
      qlx_plat_dev_ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0)
    return 100 + errno;
  const size_t len = 1 << 20;
  void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 100 + errno;
  vfio_iommu_type1_dma_map m{};
  m.argsz = sizeof m;
  m.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
  m.vaddr = reinterpret_cast<uintptr_t>(mem);
  m.iova = 0x10000000;
  m.size = len;
  return qlx_plat_dev_ioctl(container, VFIO_IOMMU_MAP_DMA, &m) == 0 ? 0 : errno;
}

struct PrivilegeCase {
  const char *label;
  bool capability;  // the server keeps CAP_CHECKPOINT_RESTORE
  int map_errno;    // what MAP_DMA answers
};

TEST(SimPrivilege, ServerWithoutTheRightToReachMemorySaysWhatItNeeds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as another user";
  const PrivilegeCase cases[] = {
      {"ordinary user", false, EPERM},
      {"ordinary user with CAP_CHECKPOINT_RESTORE", true, 0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.label);
    NobodyRoot root;
    ASSERT_FALSE(root.path().empty());
    if (root.server().empty()) GTEST_SKIP() << root.why();
    const std::string owner = std::to_string(getpid());
    ChildStreams start = RunWithStreams([&] {
      if (!DropToNobody(tc.capability)) return 126;
      execl(root.server().c_str(), "qlxsim", "--root", root.path().c_str(), "--owner",
            owner.c_str(), "start", static_cast<char *>(nullptr));
      return 127;
    });
    ASSERT_EQ(start.status, 0) << start.err;
    const char *kNeed = "which needs qlxsim to run as root, or as the clients' own user with the "
                        "capability CAP_CHECKPOINT_RESTORE (or CAP_SYS_ADMIN)";
    EXPECT_EQ(start.err.find(kNeed) != std::string::npos, !tc.capability) << start.err;
    ChildStreams map = RunWithStreams([&] { return MapAsNobody(root.path()); });
    EXPECT_EQ(map.status, tc.map_errno) << map.err;
    const std::string log = root.Log();
    // The log explains the refused mapping itself (the file it could not open).
    EXPECT_EQ(log.find("cannot open /proc/") != std::string::npos &&
                  log.find("map_files/") != std::string::npos && log.find(kNeed) != std::string::npos,
              !tc.capability)
        << log;
  }
}

}  // namespace
