// labels: sim;mp
// Shared configuration block: attachment in each driver mode, the clearing
// election under 16 simultaneous starters, a starter held in the moment
// between clearing and sharing, module version handling, detach.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ccp/ccp_queue_pool.h"
#include "foundation/driver_mode.h"
#include "foundation/host_share.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "tests/support/lock_holder.h"
#include "tests/support/multiproc.h"
#include "tests/support/sim_machine.h"

namespace {

using qlx::test::RunChildren;
using qlx::test::RunInChild;
using qlx::test::SimMachine;

std::string Machine(const std::string &driver, bool guest = false, const std::string &version = "0.6") {
  std::string dev = R"({"bdf": "0000:05:00.2", "version": 5, "driver": ")" + driver + "\"";
  if (driver == "vfio-pci") dev += R"(, "iommu_group": 7)";
  if (driver == "ccp") dev += R"(, "ccp_node": 0)";
  dev += "}";
  return std::string(R"({"cpu": {"hypervisor": )") + (guest ? "true" : "false") +
         R"(}, "module": {"present": true, "version": ")" + version + R"("}, "devices": [)" + dev + "]}";
}

// Shared between the test and its children (anonymous shared mapping).
struct Board {
  uint64_t stamp[32];
  int cleared[32];
};
Board *NewBoard() {
  void *p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  std::memset(p, 0, sizeof(Board));
  return static_cast<Board *>(p);
}

int g_child_cleared = 0;
void CountClear(int stage) {
  if (stage == 1) g_child_cleared = 1;
}

TEST(SharedCfg, SixteenStartersOneClearing) {
  SimMachine m(Machine("vfio-pci"));
  Board *b = NewBoard();
  auto codes = RunChildren(16, [b](int i) {
    qlx_shared_cfg_election_hook = CountClear;
    if (qlx_shared_cfg_init() != 0 || qlx_shared_cfg == nullptr) return 2;
    b->stamp[i] = qlx_shared_cfg->init_stamp;
    b->cleared[i] = g_child_cleared;
    if (qlx_shared_cfg->driver_mode != QLX_DRIVER_VFIO_PCI || qlx_shared_cfg->dev_count != 48 ||
        qlx_shared_cfg->alg_info.state != 1 || qlx_shared_cfg->alg_info.sm2 != 1 || qlx_shared_cfg->alg_info.aes != 0)
      return 3;
    // Stay attached until every starter is through its election.
    usleep(0);
    return 0;
  });
  int clears = 0;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    clears += b->cleared[i];
  }
  // At most one per overlapping group; processes that started after all
  // others left may clear again, but then the stamps differ. Every process
  // that did not clear saw the stamp of one that did.
  EXPECT_GE(clears, 1);
  for (int i = 0; i < 16; ++i) {
    bool found = false;
    for (int j = 0; j < 16; ++j) found |= b->cleared[j] && b->stamp[j] == b->stamp[i];
    EXPECT_TRUE(found) << i;
  }
  munmap(b, sizeof(Board));
}

// All 16 stay attached until all are attached: exactly one clears.
TEST(SharedCfg, SixteenOverlappingStartersExactlyOneClears) {
  SimMachine m(Machine("vfio-pci"));
  Board *b = NewBoard();
  int *arrived = reinterpret_cast<int *>(&b->stamp[31]);
  auto codes = RunChildren(16, [b, arrived](int i) {
    qlx_shared_cfg_election_hook = CountClear;
    if (qlx_shared_cfg_init() != 0) return 2;
    b->stamp[i] = qlx_shared_cfg->init_stamp;
    b->cleared[i] = g_child_cleared;
    __atomic_add_fetch(arrived, 1, __ATOMIC_ACQ_REL);
    for (int k = 0; k < 20000 && __atomic_load_n(arrived, __ATOMIC_ACQUIRE) < 16; ++k) usleep(1000);
    return __atomic_load_n(arrived, __ATOMIC_ACQUIRE) == 16 ? 0 : 4;
  });
  int clears = 0;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    clears += b->cleared[i];
    EXPECT_EQ(b->stamp[i], b->stamp[0]);
  }
  EXPECT_EQ(clears, 1);
  munmap(b, sizeof(Board));
}

// A first process is held right after clearing (write lock still held) and
// then right after taking its read lock; a second starter in either moment
// must not clear the live block.
TEST(SharedCfg, LateStarterNeverClearsLiveBlock) {
  for (int hold_stage : {1, 2}) {
    SimMachine m(Machine("vfio-pci"));
    int a_held[2], a_go[2], b_done[2];
    ASSERT_EQ(pipe(a_held), 0);
    ASSERT_EQ(pipe(a_go), 0);
    ASSERT_EQ(pipe(b_done), 0);
    static int s_stage, s_held_w, s_go_r;
    s_stage = hold_stage;
    s_held_w = a_held[1];
    s_go_r = a_go[0];
    pid_t a = fork();
    if (a == 0) {
      qlx_shared_cfg_election_hook = [](int stage) {
        if (stage == 1) g_child_cleared = 1;
        if (stage != s_stage) return;
        char c = 1;
        (void)!write(s_held_w, &c, 1);
        (void)!read(s_go_r, &c, 1);
      };
      if (qlx_shared_cfg_init() != 0) _exit(2);
      if (!g_child_cleared) _exit(3);
      qlx_shared_cfg->dev_prefer_count[0] = 42;  // A's live data
      char c;
      (void)!read(b_done[0], &c, 1);  // stay attached until B is done
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(a_held[0], &c, 1), 1);
    std::string r = RunInChild([&] {
      static int s_go_w;
      s_go_w = a_go[1];
      qlx_shared_cfg_election_hook = [](int stage) {
        if (stage == 0) {  // release A only once B is about to elect
          char x = 1;
          (void)!write(s_go_w, &x, 1);
        }
        if (stage == 1) g_child_cleared = 1;
      };
      if (qlx_shared_cfg_init() != 0) return std::string("attach failed");
      if (g_child_cleared) return std::string("late starter cleared the block");
      // Wait (bounded) for A's marker written after its attach.
      for (int k = 0; k < 5000 && qlx_shared_cfg->dev_prefer_count[0] != 42; ++k) usleep(1000);
      if (qlx_shared_cfg->dev_prefer_count[0] != 42) return std::string("live data lost");
      return std::string();
    });
    EXPECT_EQ(r, "") << "hold stage " << hold_stage;
    ASSERT_EQ(write(b_done[1], &c, 1), 1);
    EXPECT_EQ(qlx::test::WaitChild(a, 20000), 0);
    for (int fd : {a_held[0], a_held[1], a_go[0], a_go[1], b_done[0], b_done[1]}) close(fd);
  }
}

TEST(SharedCfg, ModuleModesVersionAndDetach) {
  struct Case {
    const char *driver;
    const char *version;
    int mode;
    int dma_mode;
  } cases[] = {
      {"qlx", "0.5", QLX_DRIVER_QLX_MODULE, CCP_VFIO_MODE_SHARED_IOMMU},
      {"qlx", "0.10", QLX_DRIVER_QLX_MODULE, CCP_VFIO_MODE_SHARED_IOMMU},
      {"ccp", "0.6", QLX_DRIVER_KERNEL_CCP, CCP_VFIO_MODE_SHARED_IOMMU},
      {"vfio-pci", "0.6", QLX_DRIVER_VFIO_PCI, CCP_VFIO_MODE_CONTAINER},
  };
  for (const Case &c : cases) {
    SimMachine m(Machine(c.driver, false, c.version));
    std::string r = RunInChild([&] {
      if (qlx_shared_cfg_init() != 0) return std::string("init");
      if (qlx_shared_cfg->driver_mode != c.mode || get_ccp_vfio_mode_type() != c.dma_mode) return std::string("mode");
      if (c.mode != QLX_DRIVER_VFIO_PCI && std::strcmp(qlx_shared_cfg->module_version, c.version) != 0)
        return std::string("version text");
      if (qlx_shr_pg_cfg[0] == nullptr || qlx_shr_pg_cfg[47] == nullptr) return std::string("pages");
      if (g_id <= 0 || qlx_user_gid_is_valid(static_cast<unsigned>(g_id)) != 1) return std::string("gid");
      int fd = qlx_share_fd;
      if (qlx_shared_cfg_init() != 0 || qlx_share_fd != fd) return std::string("second init");
      int gid = g_id;
      qlx_close(0);
      if (qlx_shared_cfg != nullptr || qlx_share_fd != -1 || g_id != -1 || qlx_shr_pg_cfg[0] != nullptr)
        return std::string("close");
      if (qlx_user_gid_is_valid(static_cast<unsigned>(gid)) != 0) return std::string("gid kept");
      // Detached: the defaults are not written.
      qlx_init_alg_info();
      return std::string();
    });
    EXPECT_EQ(r, "") << c.driver << " " << c.version;
  }
}

TEST(SharedCfg, ForkChildCloseKeepsSharedRange) {
  SimMachine m(Machine("qlx"));
  std::string r = RunInChild([&] {
    if (qlx_shared_cfg_init() != 0) return std::string("init");
    void *v = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (qlx_map_iommu_shared(v, 0x1000, 0x1000) != 0) return std::string("map");
    uint64_t before = m.Counter("shared_mappings");
    pid_t c = fork();
    if (c == 0) {
      qlx_close(1);
      _exit(g_id == -1 && qlx_shared_cfg == nullptr ? 0 : 1);
    }
    if (qlx::test::WaitChild(c, 10000) != 0) return std::string("child");
    if (m.Counter("shared_mappings") != before) return std::string("child unmapped the shared range");
    // The parent's id is still taken and its block attached.
    if (qlx_shared_cfg == nullptr || qlx_user_gid_is_valid(static_cast<unsigned>(g_id)) != 1)
      return std::string("parent lost state");
    qlx_close(0);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(SharedCfg, VqShareInitialisesCpuLoadsOnce) {
  SimMachine m(Machine("vfio-pci"));
  std::string r = RunInChild([&] {
    if (qlx_shared_cfg_init() != 0) return std::string("init");
    qlx_shared_cfg->dma_mem_state[3][4] = 1;
    if (qlx_init_cfg_vq_share() != 0) return std::string("vq share");
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < QLX_MAX_CPUS; ++i)
      if (qlx_shared_cfg->cpu_load[i] != (i < online ? 0 : -1)) return "cpu_load " + std::to_string(i);
    if (qlx_shared_cfg->dma_mem_state[3][4] != 0 || qlx_shared_cfg->vq_chunk_pos[239][15] != -1)
      return std::string("slot words");
    // A second attached process does not reset them.
    qlx_shared_cfg->dma_mem_state[3][4] = 1;
    pid_t c = fork();
    if (c == 0) {
      qlx_close(1);
      if (qlx_shared_cfg_init() != 0 || qlx_init_cfg_vq_share() != 0) _exit(1);
      _exit(qlx_shared_cfg->dma_mem_state[3][4] == 1 ? 0 : 2);
    }
    int rc = qlx::test::WaitChild(c, 10000);
    if (rc != 0) return "child " + std::to_string(rc);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

// The group the test asks for in "shm_group": as root any id; otherwise
// one of this process's supplementary groups other than its effective one.
gid_t ConfiguredGroup() {
  if (geteuid() == 0) return getegid() + 4242;
  gid_t groups[64];
  int n = getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] != getegid()) return groups[i];
  return getegid();
}

std::string ReadAll(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(SharedCfg, SharedObjectsAreOwnerAndConfiguredGroupOnly) {
  SimMachine m(Machine("vfio-pci"));
  const gid_t group = ConfiguredGroup();
  {
    std::ofstream cfg(m.Sys("/etc/qlx_config"));
    cfg << "{\"shm_group\": " << group << "}";
  }
  std::string r = RunInChild([] {
    umask(0);  // the objects' modes must not depend on it
    if (qlx_shared_cfg_init() != 0) return std::string("init");
    return std::string();
  });
  ASSERT_EQ(r, "");
  for (const char *name : {"qlx_host_share", "qlx_global_share", "qlx-shr-cfg.lock"}) {
    struct stat st;
    ASSERT_EQ(stat(m.Sys(std::string("/dev/shm/") + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    EXPECT_EQ(st.st_gid, group) << name;
  }
}

TEST(SharedCfg, ClearingThatNeverEndsFailsTheAttachmentAndHoldsNothing) {
  SimMachine m(Machine("vfio-pci"));
  // A process stalled inside the clearing: it holds the lock object's
  // write lock and never converts it.
  qlx::test::LockHolder stalled(m.Sys("/dev/shm/qlx-shr-cfg.lock"), F_WRLCK);
  ASSERT_TRUE(stalled.ok());
  std::string r = RunInChild([] {
    if (qlx_shared_cfg_init() != -1) return std::string("attached without the read lock");
    if (qlx_share_fd != -1 || qlx_shr_cfg_lock_fd != -1 || qlx_shared_cfg != nullptr || g_id != -1)
      return std::string("something is still held");
    return std::string();
  });
  EXPECT_EQ(r, "");
  EXPECT_NE(ReadAll(m.Sys("/var/log/syslog")).find("lock shared lock error"), std::string::npos);
  // Killed, the holder's lock goes with it: the next starter attaches.
  stalled.Kill9();
  r = RunInChild([] { return qlx_shared_cfg_init() == 0 ? std::string() : std::string("init"); });
  EXPECT_EQ(r, "");
}

// The online CPUs come through the seam: a simulated machine with more
// CPUs than this host gets a load word for each of its own.
TEST(SharedCfg, CpuLoadWordsFollowTheMachinesOnlineCpus) {
  const long host = sysconf(_SC_NPROCESSORS_ONLN);
  const long sim = host + 3;
  const struct {
    std::string topology;
    long online;
  } cases[] = {
      {"", host},
      {R"(, "topology": {"cpus": )" + std::to_string(sim) + "}", sim},
  };
  for (const auto &c : cases) {
    std::string json = Machine("vfio-pci");
    json.insert(json.size() - 1, c.topology);
    SimMachine m(json);
    std::string r = RunInChild([&] {
      if (qlx_shared_cfg_init() != 0 || qlx_init_cfg_vq_share() != 0) return std::string("attach");
      for (long i = 0; i < QLX_MAX_CPUS; ++i)
        if (qlx_shared_cfg->cpu_load[i] != (i < c.online ? 0 : -1)) return "cpu_load " + std::to_string(i);
      return std::string();
    });
    EXPECT_EQ(r, "") << c.topology;
  }
}

}  // namespace
