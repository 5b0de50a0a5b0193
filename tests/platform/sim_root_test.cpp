// labels: unit;mp
// QLX_SIM_ROOT: a usable root is followed; a value that names no usable
// directory (relative, missing, a file) is refused with one line on
// standard error, and the process then reaches neither the simulated
// machine nor the real one. Each case runs in a fresh child (the answer is
// read once per process) with its streams captured.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/device.h"
#include "platform/machine_profile.h"
#include "platform/path.h"
#include "platform/sim_root.h"
#include "support/multiproc.h"
#include "support/temp_root.h"
#include "support/text_count.h"

namespace {

using qlx::test::ChildStreams;
using qlx::test::RunWithStreams;
using qlx::test::CountOf;
using qlx::test::TempRoot;

// Failures of a child, reported through its exit status.
enum : int {
  kOk = 0,
  kNotRefused = 10,
  kRootNull,
  kPathOpened,
  kShmOpened,
  kDevOpened,
  kWrongErrno,
  kRealShmMade,
  kRefusedWrongly,
  kWrongRoot,
};

// In a refused process every way to a system object fails, although the
// real objects exist (/etc/passwd, /dev/null, /dev/shm).
int ChildRefused(const std::string &shm_name) {
  qlx::plat::ResetProfileForTest();
  for (int round = 0; round < 2; ++round) {  // asked again: no second line
    if (!qlx_plat_sim_refused()) return kNotRefused;
    if (qlx_plat_sim_root() == nullptr) return kRootNull;  // would mean the real machine
  }
  errno = 0;
  if (qlx_plat_open("/etc/passwd", O_RDONLY, 0) >= 0) return kPathOpened;
  if (errno != ENOENT) return kWrongErrno;
  if (qlx_plat_shm_open(shm_name.c_str(), O_CREAT | O_RDWR, 0600) >= 0) return kShmOpened;
  if (qlx_plat_dev_open("/dev/null", O_RDWR) >= 0) return kDevOpened;
  if (qlx_plat_sem_open("qlxtest-refused", O_CREAT, 0600, 0) != SEM_FAILED) return kShmOpened;
  if (access(("/dev/shm/" + shm_name).c_str(), F_OK) == 0) return kRealShmMade;
  return kOk;
}

struct RefuseCase {
  const char *label;
  std::string value;
  const char *why;
};

TEST(SimRoot, UnusableRootIsRefusedWithOneLineAndReachesNothing) {
  TempRoot good;  // a usable directory, also the working directory below
  good.WriteFile("/sim/etc/passwd", "relative root must not be followed\n");
  const std::string file = good.Sys("/etc/not-a-dir");
  good.WriteFile("/etc/not-a-dir", "x");
  const std::string shm_name = "qlxtest-refused-" + std::to_string(getpid());
  const RefuseCase cases[] = {
      {"relative", "sim", "is not an absolute path"},
      {"relative with dot", "./sim", "is not an absolute path"},
      {"missing", good.path() + "/no/such/dir", "is not a directory (No such file or directory)"},
      {"file", file, "is not a directory"},
      {"too long", "/" + std::string(5000, 'a'), "is too long"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.label);
    ChildStreams got = RunWithStreams([&] {
      if (chdir(good.path().c_str()) != 0) return 99;
      setenv("QLX_SIM_ROOT", tc.value.c_str(), 1);
      return ChildRefused(shm_name);
    });
    shm_unlink(shm_name.c_str());  // in case the seam made it after all
    EXPECT_EQ(got.status, kOk) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(CountOf(got.err, "qlx: QLX_SIM_ROOT=\""), 1u) << got.err;
    EXPECT_NE(got.err.find(tc.why), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("refused; the real machine is not used instead"), std::string::npos)
        << got.err;
  }
}

TEST(SimRoot, UsableRootOrNoneIsTakenSilently) {
  TempRoot good;
  struct Case {
    const char *label;
    std::string value;  // "(unset)": not in the environment
    const char *want_root;
  } cases[] = {
      {"unset", "(unset)", nullptr},
      {"empty", "", nullptr},
      {"directory with trailing slashes", good.path() + "//", good.path().c_str()},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.label);
    ChildStreams got = RunWithStreams([&] {
      if (tc.value == "(unset)") unsetenv("QLX_SIM_ROOT");
      else setenv("QLX_SIM_ROOT", tc.value.c_str(), 1);
      qlx::plat::ResetProfileForTest();
      if (qlx_plat_sim_refused()) return static_cast<int>(kRefusedWrongly);
      const char *root = qlx_plat_sim_root();
      if ((root == nullptr) != (tc.want_root == nullptr)) return static_cast<int>(kWrongRoot);
      if (root != nullptr && std::string(root) != tc.want_root) return static_cast<int>(kWrongRoot);
      return static_cast<int>(kOk);
    });
    EXPECT_EQ(got.status, kOk) << got.err;
    EXPECT_EQ(got.err, "");
  }
}

}  // namespace
