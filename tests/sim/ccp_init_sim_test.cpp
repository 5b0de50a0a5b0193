// labels: sim;mp
// Library start-up and tear-down on simulated co-processors: v5 and v6
// functions bound to vfio-pci on bare metal, mediated devices of the
// maker's module, and a guest. After qlx_ccp_init a pass-through copy
// through a claimed queue must arrive (bytes compared, and the simulator's
// own counters must show the two descriptors and the doorbell). Also: a
// second start-up does nothing, tear-down twice, concurrent starts, forks
// after start-up (the child starts again and copies; the parent waits for
// the child's post), and a fork while another thread is starting up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_init_internal.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "device/qlxd_internal.h"
#include "foundation/dma_mem.h"
#include "foundation/process_id.h"
#include "platform/fixed_addr.h"
#include "qlx_broker.h"
#include "qlx_ccp.h"
#include "qlx_daemon.h"
#include "support/multiproc.h"
#include "support/qlxd_start.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;
using qlx::test::WaitChild;

struct Machine {
  const char *name;
  const char *json;
};

const Machine kMachines[] = {
    {"vfio_v5", R"({"cpu": {"hypervisor": false}, "devices": [
       {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})"},
    {"vfio_v6", R"({"cpu": {"hypervisor": false}, "devices": [
       {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})"},
    {"vfio_v5_v6", R"({"cpu": {"hypervisor": false}, "devices": [
       {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
       {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6}]})"},
    {"mdev_v5", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
       {"bdf": "0000:05:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [
         {"uuid": "83b8f4f2-0000-0000-0000-000000000001", "iommu_group": 20, "idx": 0, "use": 0}]}]})"},
    {"mdev_v6", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
       {"bdf": "0000:05:00.2", "driver": "qlx", "version": 6, "device": "0x14bc", "mdevs": [
         {"uuid": "83b8f4f2-0000-0000-0000-000000000002", "iommu_group": 21, "idx": 0, "use": 0}]}]})"},
    {"kccp_v5_v6", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
       {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"},
       {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 1, "version": 6, "device": "0x14b9"}]})"},
    {"guest_v5", R"({"cpu": {"hypervisor": true}, "devices": [
       {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})"},
    // Last: a process keeps DMA-mapping mode 1 once it has seen no-IOMMU.
    {"noiommu_v5", R"({"cpu": {"hypervisor": false}, "vfio": {"noiommu": true}, "devices": [
       {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})"},
};

uint64_t DevCounter(const SimMachine &m, int dev, const std::string &name) {
  std::string reply;
  if (m.Ctl("ccp " + std::to_string(dev) + " counters", &reply) != 0) return ~0ull;
  std::istringstream in(reply);
  std::string k;
  uint64_t v = 0;
  while (in >> k >> v)
    if (k == name) return v;
  return ~0ull;
}

// Copies 32 random bytes memory -> LSB -> memory through a claimed queue,
// in a burst DMA buffer of the library. 0 when the bytes arrived.
int CopyOnce(std::string *why) {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(0x2000));
  if (buf == nullptr) return *why = "no burst buffer", -1;
  uint8_t *src = buf, *dst = buf + 0x1000;
  int rc = -1;
  ccp_cmd_queue *q = nullptr;
  if (RAND_bytes(src, 32) != 1) {
    *why = "rand";
  } else if ((q = ccp_get_queue()) == nullptr) {
    *why = "no queue";
  } else {
    memset(dst, 0, 32);
    const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot) * 32u;
    ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src), lsb, 0, 0, 32, 1};
    ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst), 0, 0, 32, 0};
    q->ccp->actions->passthru(&in, q, 0, 0);
    q->ccp->actions->passthru(&out, q, 0, 0);
    ccp_crypto_run(q);
    const int w = ccp_check_queue_busy_simple(q);
    ccp_put_queue(q);
    if (w != 0) *why = "watchdog";
    else if (memcmp(src, dst, 32) != 0) *why = "bytes differ";
    else rc = 0;
  }
  mem_pool_dma_free(buf);
  return rc;
}

class CcpInitSim : public ::testing::TestWithParam<Machine> {};

TEST_P(CcpInitSim, UpCopyDown) {
  SimMachine m(GetParam().json);
  unsetenv("QLX_SLEEP");
  setenv("QLX_CPU_AFFINITY", "enabled", 1);  // not exactly "enable": no change
  affinity_is_enabled = 0;
  qlx_generic_sleep = 9;
  ASSERT_EQ(qlx_ccp_init(0), 0);
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_READY);
  EXPECT_EQ(affinity_is_enabled, 0);
  EXPECT_EQ(qlx_generic_sleep, 9u);  // unset: left as it was
  EXPECT_EQ(ccp_handlers_pending, 0);
  EXPECT_GT(ccp_get_vq_count(), 0);
  EXPECT_TRUE(ccp_owner_id_valid(g_id)) << g_id;  // fixed before the devices were set up

  const uint64_t bells = DevCounter(m, 0, "doorbells") + DevCounter(m, 1, "doorbells");
  const uint64_t descs = DevCounter(m, 0, "descriptors") + DevCounter(m, 1, "descriptors");
  std::string why;
  EXPECT_EQ(CopyOnce(&why), 0) << why;
  // Counters of absent devices read all-ones twice, which cancels.
  EXPECT_EQ(DevCounter(m, 0, "doorbells") + DevCounter(m, 1, "doorbells"), bells + 1);
  EXPECT_EQ(DevCounter(m, 0, "descriptors") + DevCounter(m, 1, "descriptors"), descs + 2);

  // A second start-up returns at once and does not read the environment.
  setenv("QLX_SLEEP", "4321", 1);
  EXPECT_EQ(qlx_ccp_init(0), 0);
  EXPECT_EQ(qlx_generic_sleep, 9u);
  unsetenv("QLX_SLEEP");
  unsetenv("QLX_CPU_AFFINITY");

  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
  EXPECT_EQ(ccp_get_vq_count(), 0);
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);

  // Up again in the same process; the handlers stay registered once.
  ASSERT_EQ(qlx_ccp_init(0), 0);
  EXPECT_EQ(CopyOnce(&why), 0) << why;
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
  qlx_generic_sleep = 0;
}

INSTANTIATE_TEST_SUITE_P(Machines, CcpInitSim, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<Machine> &i) { return std::string(i.param.name); });

TEST(CcpInitSimThreads, TwoThreadsStartTogether) {
  SimMachine m(kMachines[0].json);
  std::atomic<int> rc0{1}, rc1{1};
  std::thread a([&] { rc0 = qlx_ccp_init(0); });
  std::thread b([&] { rc1 = qlx_ccp_init(0); });
  a.join();
  b.join();
  EXPECT_EQ(rc0.load(), 0);
  EXPECT_EQ(rc1.load(), 0);
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_READY);
  ASSERT_NE(ccp_devs, nullptr);
  EXPECT_EQ(ccp_devs->dev_count, 1u);
  std::string why;
  EXPECT_EQ(CopyOnce(&why), 0) << why;
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
}

// The burst area cannot be mapped (its fixed address is taken): the
// start-up fails with the mapping's result, the environment is read all
// the same, the exit hook stays unregistered; once the address is free
// again the next start-up works.
TEST(CcpInitSimSteps, FailedBurstMappingStillReadsTheEnvironment) {
  SimMachine m(kMachines[0].json);
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_BURST));
  void *blocker = mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(blocker, want);
  const int32_t pending = ccp_handlers_pending;
  setenv("QLX_SLEEP", "777", 1);
  qlx_generic_sleep = 0;
  const int rc = qlx_ccp_init(0);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(qlx_ccp_state, 0);
  EXPECT_EQ(qlx_generic_sleep, 777u);
  EXPECT_EQ(ccp_handlers_pending, pending);
  EXPECT_EQ(ccp_get_vq_count(), 0);
  unsetenv("QLX_SLEEP");
  qlx_generic_sleep = 0;
  munmap(blocker, 4096);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  std::string why;
  EXPECT_EQ(CopyOnce(&why), 0) << why;
  qlx_ccp_destroy();
}

// A guest (no-IOMMU, where the migration page is attached) whose
// migration is running: start-up is deferred (result 0, state 0, no
// devices; the DMA memory is given back so a later try allocates afresh);
// once the migration is over the next start-up works. Runs in a child: a
// process keeps DMA-mapping mode 1 once it has seen no-IOMMU.
TEST(CcpInitSimSteps, MigrationDefersStartup) {
  SimMachine m(R"({"cpu": {"hypervisor": true}, "vfio": {"noiommu": true},
     "module": {"present": true, "mig": true}, "devices": [
     {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  const std::string page_path = m.Sys("/run/qlxsim/mig_page");
  auto body = [&]() -> std::string {
    const int fd = open(page_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "no migration page";
    auto *page = static_cast<int32_t *>(mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED) return "mmap";
    __atomic_store_n(&page[0x1000 / 4], 1, __ATOMIC_RELEASE);  // running
    if (qlx_ccp_init(0) != 0) return "deferred start-up did not return 0";
    if (qlx_ccp_state != 0 || ccp_get_vq_count() != 0) return "deferred start-up left devices";
    qlx_ccp_destroy();  // not initialised: returns at once
    if (qlx_ccp_state != 0) return "destroy";
    __atomic_store_n(&page[0x1000 / 4], 0, __ATOMIC_RELEASE);
    if (qlx_ccp_init(0) != 0 || qlx_ccp_state != CCP_STATE_READY) return "start-up after the migration";
    std::string why;
    if (CopyOnce(&why) != 0) return "copy: " + why;
    qlx_ccp_destroy();
    return qlx_ccp_state == 0 ? "" : "final state";
  };
  EXPECT_EQ(qlx::test::RunInChild(body, 60000), "");
}

int *g_mark = nullptr;
void MarkAfterPause() {
  usleep(200000);
  __atomic_store_n(g_mark, 1, __ATOMIC_RELEASE);
}

// After start-up, a fork leaves the child uninitialised; the parent's
// fork() returns only after the child dropped its inherited state and
// posted; the child starts again and copies; so does the parent.
TEST(CcpInitSimFork, ChildStartsAgainAndCopies) {
  SimMachine m(kMachines[0].json);
  qlx::test::QlxdGuard daemon;
  daemon.pid = qlx::test::StartQlxd(m);
  ASSERT_GT(daemon.pid, 0);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  g_mark = static_cast<int *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(g_mark, MAP_FAILED);
  *g_mark = 0;
  ccp_fork_child_hook = MarkAfterPause;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ccp_fork_child_hook = nullptr;
    if (qlx_ccp_state != 0 || is_forking_child != 0) _exit(10);
    qlx_ccp_destroy();  // what the exit hook does: nothing
    if (qlx_ccp_state != 0) _exit(11);
    if (qlx_ccp_init(0) != 0) _exit(12);
    std::string why;
    if (CopyOnce(&why) != 0) _exit(13);
    qlx_ccp_destroy();
    _exit(qlx_ccp_state == 0 ? 0 : 14);
  }
  ccp_fork_child_hook = nullptr;
  EXPECT_EQ(__atomic_load_n(g_mark, __ATOMIC_ACQUIRE), 1);
  EXPECT_EQ(qlx_ccp_state, CCP_STATE_READY);
  char name[64];
  ASSERT_EQ(ccp_fork_sem_name(getpid(), name, sizeof(name)), 0);
  struct stat st;
  EXPECT_NE(stat(m.Sys(std::string("/dev/shm/sem.") + name).c_str(), &st), 0);
  EXPECT_EQ(WaitChild(pid, 60000), 0);
  std::string why;
  EXPECT_EQ(CopyOnce(&why), 0) << why;
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
  munmap(g_mark, 4096);
}

// A fork while another thread is inside qlx_ccp_init (slowed by delayed
// device requests) waits until the start-up is over, also when it is the
// process's first start-up (ctest runs this alone in a fresh process).
TEST(CcpInitSimFork, ForkWaitsForStartupInProgress) {
  SimMachine m(kMachines[0].json);
  ASSERT_EQ(m.Ctl("ioctl_delay 20"), 0);
  std::atomic<int> rc{1};
  std::thread starter([&] { rc = qlx_ccp_init(0); });
  for (int i = 0; i < 20000 && __atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) != CCP_STATE_STARTING; i++)
    usleep(100);
  ASSERT_EQ(__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE), CCP_STATE_STARTING);
  // Another thread is alive at the fork.
  qlx::test::ForkedValue child([] { return qlx_ccp_state; });
  const int32_t after = __atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE);
  EXPECT_NE(after, CCP_STATE_STARTING);
  starter.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(after, CCP_STATE_READY);
  EXPECT_EQ(child.Collect(60000), 0);  // the child starts uninitialised
  ASSERT_EQ(m.Ctl("ioctl_delay 0"), 0);
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
}

}  // namespace
