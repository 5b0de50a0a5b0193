// labels: sim;mp
// The device-broker daemon serving library processes on a simulated
// bare-metal machine with two vfio-pci co-processors: qlxd starts once per
// machine (a second start is refused), keeps the VFIO groups open, and four
// library processes start the library through it (GET_ALL_DEVICES: their
// own opening of a group would answer EBUSY while the daemon holds it) and
// copy with four threads each through the passed descriptors. Every byte
// is compared with its source; at the end every lock word is free. The
// simulated device is the oracle (it moves the bytes through its LSB).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "device/qlxd_internal.h"
#include "foundation/dma_mem.h"
#include "qlx_broker.h"
#include "qlx_ccp.h"
#include "platform/device.h"
#include "qlx_daemon.h"
#include "support/ccp_copy.h"
#include "support/multiproc.h"
#include "support/qlxd_start.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

constexpr int kProcs = 4, kThreads = 4, kOps = 150;
constexpr uint32_t kMaxLen = 4096;

const char *Machine() {
  return R"({"cpu": {"hypervisor": false},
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

// Results of one child, in memory shared across the fork.
struct ChildResult {
  int init_rc;
  int daemon_mode;
  int vqs;
  int copies[kThreads];
  int bad[kThreads];
  int destroy_state;
};


void CopyThread(int seed, int *copies, int *bad) {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  if (buf == nullptr) {
    *bad = -1;
    return;
  }
  uint64_t s = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed + 1) + static_cast<uint64_t>(getpid());
  for (int op = 0; op < kOps; ++op) {
    const uint32_t len = 1 + static_cast<uint32_t>(Next(&s) % kMaxLen);
    for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(Next(&s));
    qlx::test::CcpTally t;
    if (qlx::test::CcpCopy(buf, buf + kMaxLen, len, qlx::test::CcpWait::kDrain, &t) == 0) ++*copies;
    else ++*bad;
  }
  mem_pool_dma_free(buf);
}

TEST(QlxdLibraryProcesses, FourProcessesCopyThroughPassedDescriptors) {
  SimMachine m(Machine());
  qlx::test::QlxdGuard guard;
  int first_rc = -1;
  guard.pid = qlx::test::StartQlxd(m, &first_rc);
  ASSERT_GT(guard.pid, 0) << "qlxd did not start (" << first_rc << ")";
  // Once per machine: a second start is refused while the first runs.
  {
    std::fflush(nullptr);
    pid_t again = fork();
    if (again == 0) _exit(qlx_daemon_create(0) == -1 ? 0 : 3);
    EXPECT_EQ(qlx::test::WaitChild(again, 20000), 0);
  }

  // The daemon holds the groups: a library process could not open them.
  for (const char *g : {"/dev/vfio/7", "/dev/vfio/8"}) {
    errno = 0;
    const int fd = qlx_plat_dev_open(g, O_RDWR | O_CLOEXEC);
    EXPECT_EQ(fd, -1) << g;
    EXPECT_EQ(errno, EBUSY) << g;
    if (fd >= 0) qlx_plat_dev_close(fd);
  }

  auto *res = static_cast<ChildResult *>(
      mmap(nullptr, sizeof(ChildResult) * kProcs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(res, MAP_FAILED);
  std::memset(res, 0, sizeof(ChildResult) * kProcs);
  std::vector<int> rcs = qlx::test::RunChildren(
      kProcs,
      [&](int p) {
        ChildResult &r = res[p];
        r.init_rc = qlx_ccp_init(0);
        if (r.init_rc != 0) return 2;
        r.daemon_mode = vfio_daemon_mode;
        for (int vq = 0; vq < CCP_MAX_VQ; ++vq) r.vqs += ccp_vq_queue(vq) != nullptr;
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
          ts.emplace_back(CopyThread, p * kThreads + t, &r.copies[t], &r.bad[t]);
        for (auto &t : ts) t.join();
        qlx_ccp_destroy();
        r.destroy_state = qlx_ccp_state;
        return 0;
      },
      120000);
  for (int p = 0; p < kProcs; ++p) {
    EXPECT_EQ(rcs[p], 0) << "child " << p;
    EXPECT_EQ(res[p].init_rc, 0) << p;
    EXPECT_EQ(res[p].daemon_mode, 1) << "child " << p << " did not use the daemon's descriptors";
    EXPECT_EQ(res[p].vqs, 10) << p;
    EXPECT_EQ(res[p].destroy_state, 0) << p;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(res[p].bad[t], 0) << p << "/" << t;
      EXPECT_EQ(res[p].copies[t], kOps) << p << "/" << t;
    }
  }
  munmap(res, sizeof(ChildResult) * kProcs);

  // A later process (through the daemon again) finds every lock word free
  // and copies through every queue.
  ASSERT_EQ(qlx_ccp_init(0), 0);
  EXPECT_EQ(vfio_daemon_mode, 1);
  int vqs = 0;
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (ccp_vq_queue(vq) == nullptr) continue;
    ++vqs;
    const int st = ccp_get_state(vq);
    EXPECT_TRUE(st == 0 || st == 1) << "vq " << vq << " lock word " << st;
  }
  EXPECT_EQ(vqs, 10);
  int copies = 0, bad = 0;
  CopyThread(99, &copies, &bad);
  EXPECT_EQ(bad, 0);
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (ccp_vq_queue(vq) != nullptr) { EXPECT_EQ(ccp_get_state(vq), 0) << vq; }
  }
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);

  // The daemon outlived its clients and stops on SIGTERM.
  ASSERT_EQ(kill(guard.pid, 0), 0);
  kill(guard.pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(guard.pid, &st, 0), guard.pid);
  guard.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
