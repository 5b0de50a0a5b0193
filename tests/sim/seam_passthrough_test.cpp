// labels: unit
// The device half of the seam on the real machine: plain system calls,
// checked against the same calls made directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dev_regions.h"
#include "platform/device.h"
#include "support/temp_root.h"

namespace {

TEST(SeamPassThrough, FileOperationsAreTheSystemCalls) {
  unsetenv("QLX_SIM_ROOT");
  qlx::test::ResetSeamCaches();
  char path[] = "/tmp/qlxseamXXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  int fd = qlx_plat_dev_open(path, O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(qlx_plat_dev_pwrite(fd, "0123456789", 10, 0), 10);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  char buf[4] = {};
  ASSERT_EQ(qlx_plat_dev_pread(fd, buf, 3, 4), 3);
  EXPECT_EQ(std::string(buf, 3), "456");
  void *p = qlx_plat_dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(std::memcmp(p, "0123", 4), 0);
  EXPECT_EQ(qlx_plat_sim_find_region(p), nullptr);
  EXPECT_EQ(qlx_plat_dev_munmap(p, 4096), 0);
  // A regular file has no ioctls: the kernel's answer comes back unchanged.
  int n = 0;
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, TIOCGWINSZ, &n), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(qlx_plat_dev_close(fd), 0);
  EXPECT_EQ(qlx_plat_dev_open("/nonexistent/qlx", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  unlink(path);
}

TEST(SeamPassThrough, PagemapIsTheKernels) {
  unsetenv("QLX_SIM_ROOT");
  qlx::test::ResetSeamCaches();
  static volatile uint64_t touched = 1;
  touched = touched + 1;
  uint64_t page = reinterpret_cast<uintptr_t>(&touched) / 4096;
  int a = qlx_plat_dev_open("/proc/self/pagemap", O_RDONLY);
  int b = open("/proc/self/pagemap", O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  uint64_t ea = 0, eb = 1;
  ASSERT_EQ(qlx_plat_dev_lseek(a, static_cast<off_t>(page * 8), SEEK_SET), static_cast<off_t>(page * 8));
  ASSERT_EQ(qlx_plat_dev_read(a, &ea, 8), 8);
  ASSERT_EQ(pread(b, &eb, 8, static_cast<off_t>(page * 8)), 8);
  EXPECT_EQ(ea, eb);
  EXPECT_TRUE(ea >> 63);  // a touched page is present
  qlx_plat_dev_close(a);
  close(b);
}

TEST(SeamPassThrough, SimulatedRootWithoutServer) {
  // Nodes are plain files of the root; without a server they open, but
  // device requests are refused cleanly.
  qlx::test::TempRoot root;
  root.WriteFile("/dev/vfio/vfio", "");
  int fd = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0x3B64UL), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(qlx_plat_dev_close(fd), 0);
  EXPECT_EQ(qlx_plat_dev_open("/dev/vfio/7", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
