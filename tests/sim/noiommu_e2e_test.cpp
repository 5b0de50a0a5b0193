// labels: sim;mp
// No-IOMMU mode end to end on a simulated bare-metal machine with two
// vfio-pci co-processors: the first process starts the library, scans and
// publishes its device records; a second, freshly executed process starts
// the library, loads them (its own actions tables, the publisher's
// descriptors cleared, the same ring addresses) and copies through the
// shared rings; a process that cannot map a device's registers fails its
// start-up cleanly; the primary copies again afterwards (ring positions
// carry over), every lock word is free, and the last process out removes the
// "qlx-dma-*" hugepage files. Oracles: the simulated device (it moves the
// bytes through its LSB), the source bytes, the machine root's files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "platform/device.h"
#include "foundation/dma_mem.h"
#include "foundation/host_share.h"
#include "qlx_ccp.h"
#include "support/ccp_copy.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

constexpr const char *kRoleEnv = "QLX_NOIOMMU_E2E_RINGS";
constexpr const char *kFailEnv = "QLX_NOIOMMU_E2E_LOAD_FAILS";
constexpr uint32_t kMaxLen = 4096;

std::string Machine(bool guest) {
  return std::string(R"({"cpu": {"hypervisor": )") + (guest ? "true" : "false") + R"(},
    "vfio": {"present": true, "noiommu": true},
    "hugepages": [{"size_kb": 2048, "total": 512, "dir": "/mnt/huge"},
                  {"size_kb": 1048576, "total": 0, "dir": "/mnt/huge_1GB"}],
    "devices": [
      {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5, "numa_node": 0},
      {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6, "numa_node": 0}]})";
}

uint64_t Next(uint64_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

// Copies of random lengths through every vq of the process's table; the
// number of failed copies.
int CopyEveryVq(uint64_t seed, int rounds) {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  if (buf == nullptr) return 1000;
  int bad = 0;
  for (int r = 0; r < rounds; ++r)
    for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
      if (ccp_vq_queue(vq) == nullptr) continue;
      const uint32_t len = 1 + static_cast<uint32_t>(Next(&seed) % kMaxLen);
      for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(Next(&seed));
      ccp_cmd_queue *q = ccp_get_specific_queue(vq, 1);
      if (q == nullptr) {
        ++bad;
        continue;
      }
      qlx::test::CcpTally t;  // the copy releases q
      if (qlx::test::CcpCopy(buf, buf + kMaxLen, len, qlx::test::CcpWait::kDrain, &t, false, q) != 0) ++bad;
    }
  mem_pool_dma_free(buf);
  return bad;
}

int CountVqs() {
  int n = 0;
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) n += ccp_vq_queue(vq) != nullptr;
  return n;
}

// "dev:queue:ring_va;..." of the process's table.
std::string RingList() {
  std::ostringstream s;
  for (uint32_t d = 0; ccp_devs != nullptr && d < ccp_devs->dev_count; ++d)
    for (int q = 0; q < ccp_devs->devs[d]->q_count; ++q)
      s << d << ":" << q << ":" << ccp_devs->devs[d]->queues[q].ring_va << ";";
  return s.str();
}

std::vector<std::string> DmaFiles(const qlx::test::SimMachine &m) {
  std::vector<std::string> out;
  DIR *d = opendir(m.Sys("/mnt/huge").c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (std::strncmp(e->d_name, "qlx-dma-", 8) == 0) out.emplace_back(e->d_name);
  closedir(d);
  return out;
}

// The second process: executed afresh by the test below (skipped otherwise).
TEST(NoIommuRecords, SecondProcessRole) {
  const char *rings = std::getenv(kRoleEnv);
  if (rings == nullptr) GTEST_SKIP() << "runs only as the second process of NoIommuPrimary";
  if (std::getenv(kFailEnv) != nullptr) {
    // A register file is missing: the load fails and start-up cleans up.
    EXPECT_NE(qlx_ccp_init(0), 0);
    EXPECT_EQ(ccp_devs, nullptr);
    EXPECT_EQ(qlx_ccp_state, 0);
    return;
  }
  ASSERT_EQ(qlx_ccp_init(0), 0);
  EXPECT_EQ(is_noiommu_primary, 0);
  EXPECT_EQ(get_ccp_vfio_mode_type(), 1);
  ASSERT_NE(ccp_devs, nullptr);
  ASSERT_EQ(ccp_devs->dev_count, 2u);
  EXPECT_EQ(ccp_devs->shm_fd, -1);
  EXPECT_EQ(RingList(), rings) << "ring addresses differ from the primary's";
  for (uint32_t d = 0; d < 2; ++d) {
    const ccp_device *v = ccp_devs->devs[d];
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->actions, ccp_get_actions(v)) << d;
    ASSERT_NE(v->pci, nullptr);
    EXPECT_EQ(v->pci->fd, -1) << d;
    EXPECT_EQ(v->pci->driver, nullptr) << d;
    for (int q = 0; q < v->q_count; ++q) {
      EXPECT_EQ(v->queues[q].ccp, v) << d << "/" << q;
      EXPECT_EQ(v->queues[q].efd, -1) << d << "/" << q;
    }
  }
  EXPECT_EQ(CountVqs(), 10);
  // Two threads copy through every queue at the same time.
  int bad[2] = {0, 0};
  std::thread t0([&] { bad[0] = CopyEveryVq(0x1234567ull + static_cast<uint64_t>(getpid()), 6); });
  std::thread t1([&] { bad[1] = CopyEveryVq(0x7654321ull + static_cast<uint64_t>(getpid()), 6); });
  t0.join();
  t1.join();
  EXPECT_EQ(bad[0] + bad[1], 0);
  qlx_ccp_destroy();
  EXPECT_EQ(ccp_devs, nullptr);
  EXPECT_EQ(qlx_ccp_state, 0);
}

// Runs the second-process role in a freshly executed copy of this program;
// its exit status.
int RunSecond(const std::string &rings, bool load_fails) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv(kRoleEnv, rings.c_str(), 1);
    if (load_fails) setenv(kFailEnv, "1", 1);
    char self[64] = "/proc/self/exe";
    char filter[] = "--gtest_filter=NoIommuRecords.SecondProcessRole";
    char *argv[] = {self, filter, nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  return qlx::test::WaitChild(pid, 60000);
}

// Bare metal: the primary keeps the devices it set up. Guest: the primary
// gives its devices back after publishing and loads the records like any
// later process (its device pages are then its BAR 3 mappings).
// Each machine runs in a fresh forked process (the library's per-process
// state, such as the owner id, belongs to one machine).
void PrimaryRun(bool guest) {
  qlx::test::SimMachine m(Machine(guest));
  ASSERT_EQ(qlx_ccp_init(0), 0);
  ASSERT_EQ(get_ccp_vfio_mode_type(), 1);
  ASSERT_EQ(is_noiommu_primary, guest ? 0 : 1);
  ASSERT_NE(ccp_devs, nullptr);
  ASSERT_EQ(ccp_devs->dev_count, 2u);
  for (uint32_t d = 0; guest && d < 2; ++d) {
    const qlx_pci_device *p = ccp_devs->devs[d]->pci;
    EXPECT_EQ(p->fd, -1) << d;
    ASSERT_NE(p->mem_resource[3].addr, nullptr) << d;
    EXPECT_EQ(qlx_shr_pg_cfg[p->dev_idx], p->mem_resource[3].addr) << d;
  }
  ASSERT_EQ(CountVqs(), 10);
  EXPECT_EQ(CopyEveryVq(0xABCDEFull, 2), 0);
  const std::string rings = RingList();

  EXPECT_EQ(RunSecond(rings, false), 0) << "second process failed (its output is above)";
  // A process that cannot map a device's registers fails its start-up
  // cleanly and leaves the primary and the files alone.
  const std::string res = m.Sys("/sys/bus/pci/devices/0000:06:00.2/resource2");
  ASSERT_EQ(rename(res.c_str(), (res + ".away").c_str()), 0);
  EXPECT_EQ(RunSecond(rings, true), 0) << "failing second process (its output is above)";
  ASSERT_EQ(rename((res + ".away").c_str(), res.c_str()), 0);

  // The second process left; the primary still maps the hugepage files.
  EXPECT_FALSE(DmaFiles(m).empty());
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (ccp_vq_queue(vq) == nullptr) continue;
    const int st = ccp_get_state(vq);
    EXPECT_TRUE(st == 0 || st == 1) << "vq " << vq << " lock word " << st;
  }
  // The rings continue where the second process stopped.
  EXPECT_EQ(CopyEveryVq(0xFEDCBAull, 2), 0);
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (ccp_vq_queue(vq) != nullptr) { EXPECT_EQ(ccp_get_state(vq), 0) << vq; }
  }
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
  const std::vector<std::string> left = DmaFiles(m);
  EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();

  // Up again in the same process: the owner id of the first start-up does
  // not stand in the way of the second.
  ASSERT_EQ(qlx_ccp_init(0), 0);
  EXPECT_EQ(CopyEveryVq(0x13579Bull, 1), 0);
  qlx_ccp_destroy();
  EXPECT_TRUE(DmaFiles(m).empty());
}

// The primary's tear-down waits for the other processes' shared lock on the
// container node, but not for ever: a process that keeps it makes the
// removal go on after the bound, with its log lines.
TEST(NoIommuPrimaryLeaves, WaitForOtherProcessesIsBounded) {
  if (std::getenv(kRoleEnv) != nullptr) GTEST_SKIP();
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    qlx::test::SimMachine m(Machine(false));
    int go[2], ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) _exit(2);
    std::fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {  // another library process: keeps its shared lock
      char b;
      if (read(go[0], &b, 1) != 1) _exit(1);
      int fd = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
      char ok = fd >= 0 && flock(fd, LOCK_SH) == 0 ? 1 : 0;
      (void)!write(ready[1], &ok, 1);
      (void)!read(go[0], &b, 1);
      _exit(0);
    }
    if (qlx_ccp_init(0) != 0 || is_noiommu_primary != 1) _exit(3);
    char b = 1;
    if (write(go[1], &b, 1) != 1 || read(ready[0], &b, 1) != 1 || b != 1) _exit(4);
    qlx_pci_remove_lock_wait_ms = 300;
    testing::internal::CaptureStderr();
    qlx_ccp_destroy();  // returns: the old wait never did
    const std::string err = testing::internal::GetCapturedStderr();
    (void)!write(go[1], &b, 1);
    if (qlx::test::WaitChild(holder, 20000) != 0) _exit(5);
    std::fputs(err.c_str(), stderr);
    if (err.find("lock_ex container_fd fail.") == std::string::npos) _exit(6);
    if (err.find("removing anyway") == std::string::npos) _exit(7);
    if (qlx_ccp_state != 0) _exit(8);
    _exit(0);
  }
  EXPECT_EQ(qlx::test::WaitChild(pid, 120000), 0) << "see the child's output above";
}

class NoIommuPrimary : public ::testing::TestWithParam<bool> {};

TEST_P(NoIommuPrimary, PublishesAndSecondProcessLoads) {
  if (std::getenv(kRoleEnv) != nullptr) GTEST_SKIP();
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PrimaryRun(GetParam());
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  EXPECT_EQ(qlx::test::WaitChild(pid, 120000), 0) << "the primary's failures are printed above";
}

INSTANTIATE_TEST_SUITE_P(Machines, NoIommuPrimary, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Guest" : "BareMetal"; });

}  // namespace
