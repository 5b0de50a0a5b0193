// labels: sim;mp
// No-IOMMU mode: the configuration object, the 64 hugepage DMA slots seen
// alike by two processes and by the simulated device, the clean-up by the
// last process, a creation word left by a dead creator, and the hugepage
// helpers on hand-written system files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"
#include "foundation/noiommu_map.h"
#include "foundation/shared_cfg.h"
#include "platform/fixed_addr.h"
#include "tests/support/lock_holder.h"
#include "tests/support/multiproc.h"
#include "tests/support/sim_machine.h"
#include "tests/support/temp_root.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;
using qlx::test::WaitChild;
namespace fs = std::filesystem;

const char kNoiommu[] = R"({"cpu": {"hypervisor": false}, "vfio": {"noiommu": true},
  "module": {"present": true, "sme_mask": "0x800000000000"},
  "hugepages": [{"size_kb": 2048, "total": 256, "dir": "/mnt/huge"}],
  "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})";

int CountDmaFiles(const SimMachine &m) {
  int n = 0;
  for (const auto &e : fs::directory_iterator(m.root() + "/mnt/huge"))
    n += e.path().filename().string().rfind("qlx-dma-", 0) == 0;
  return n;
}

struct Board {
  uint64_t pa[2][64];
  int step;
};

// attach: the start-up steps of this mode for one process.
int Attach() {
  if (mem_vfio_mode_type_scan() != 0) return 1;
  if (get_ccp_vfio_mode_type() != CCP_VFIO_MODE_HUGEPAGE_PA) return 2;
  if (get_mem_hugepage_info()->hp_type != 2) return 3;
  if (mem_burst_dma_hugepage_map() != 0) return 4;
  if (qlx_shared_cfg_init() != 0) return 5;
  if (reinterpret_cast<uintptr_t>(qlx_shared_cfg) != QLX_VA_NOIOMMU_CFG + 0x20000) return 6;
  return 0;
}

bool WaitStep(Board *b, int want) {
  for (int k = 0; k < 20000; ++k) {
    if (__atomic_load_n(&b->step, __ATOMIC_ACQUIRE) >= want) return true;
    usleep(1000);
  }
  return false;
}

TEST(NoIommu, OffLeavesModeUndecided) {
  SimMachine m;
  std::string r = RunInChild([] {
    if (mem_vfio_mode_type_scan() != 0 || get_ccp_vfio_mode_type() != 0) return std::string("scan");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(NoIommu, SixtyFourSlotsSharedByTwoProcessesAndTheDevice) {
  SimMachine m(kNoiommu);
  Board *b = static_cast<Board *>(mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pid_t a = fork();
  if (a == 0) {
    int rc = Attach();
    if (rc != 0) _exit(rc);
    mem_hugepage_info *hp = get_mem_hugepage_info();
    if (hp->slot_count != 64 || hp->slot_len != 0x200000 || DMA_MEM_SIZE != 0x200000) _exit(10);
    for (int i = 0; i < 64; ++i) {
      if (hp->slot_va[i] != QLX_VA_BURST + static_cast<uint64_t>(i) * 0x200000) _exit(11);
      if ((hp->slot_pa[i] & 0x800000000000ull) == 0) _exit(12);  // encryption mask carried
      b->pa[0][i] = hp->slot_pa[i];
      std::snprintf(reinterpret_cast<char *>(hp->slot_va[i]), 16, "slot-%02d", i);
    }
    // DMA slots of this mode are shared words.
    void *s0 = mem_pool_dma_alloc(100);
    if (s0 != reinterpret_cast<void *>(hp->slot_va[0])) _exit(13);
    if (qlx_dma_va_to_iova(hp->slot_va[3] + 5, 0) != hp->slot_pa[3] + 5) _exit(14);
    __atomic_store_n(&b->step, 1, __ATOMIC_RELEASE);
    if (!WaitStep(b, 2)) _exit(20);
    mem_vfio_hugepage_cleanup(0);  // the last process: removes the files
    _exit(0);
  }
  ASSERT_TRUE(WaitStep(b, 1));
  std::string r = RunInChild([&] {
    int rc = Attach();
    if (rc != 0) return "attach " + std::to_string(rc);
    mem_hugepage_info *hp = get_mem_hugepage_info();
    char want[16];
    for (int i = 0; i < 64; ++i) {
      if (hp->slot_pa[i] != b->pa[0][i]) return "pa " + std::to_string(i);
      std::snprintf(want, sizeof want, "slot-%02d", i);
      if (std::strcmp(reinterpret_cast<char *>(hp->slot_va[i]), want) != 0) return "content " + std::to_string(i);
    }
    // Slot 0 is taken by the other process: this one gets slot 1.
    if (mem_pool_dma_alloc(1) != reinterpret_cast<void *>(hp->slot_va[1])) return std::string("shared slot words");
    mem_pool_dma_free(reinterpret_cast<void *>(hp->slot_va[1]));
    // A forked child's clean-up never removes files.
    pid_t c = fork();
    if (c == 0) {
      mem_vfio_hugepage_cleanup(1);
      _exit(0);
    }
    if (WaitChild(c, 10000) != 0) return std::string("child");
    mem_vfio_hugepage_cleanup(0);  // another process still attached: nothing removed
    return std::string();
  });
  EXPECT_EQ(r, "");
  EXPECT_EQ(CountDmaFiles(m), 64);
  // The device reads the same bytes at those physical addresses.
  for (int i : {0, 17, 63}) {
    std::string hex;
    ASSERT_EQ(m.Ctl("dma 0 read 0x" + [&] {
      char t[32];
      std::snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(b->pa[0][i]));
      return std::string(t);
    }() + " 7", &hex), 0) << i;
    char want[16], wanthex[32] = {};
    std::snprintf(want, sizeof want, "slot-%02d", i);
    for (int k = 0; k < 7; ++k) std::snprintf(wanthex + 2 * k, 3, "%02x", static_cast<unsigned char>(want[k]));
    EXPECT_EQ(hex, wanthex) << i;
  }
  __atomic_store_n(&b->step, 2, __ATOMIC_RELEASE);
  EXPECT_EQ(WaitChild(a, 20000), 0);
  EXPECT_EQ(CountDmaFiles(m), 0);
  munmap(b, sizeof(Board));
}

TEST(NoIommu, CreationWordOfADeadCreatorOrDamagedIsTakenOver) {
  SimMachine m(kNoiommu);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(WaitChild(dead, 10000), 0);
  const struct {
    const char *name;
    int32_t word;
  } cases[] = {
      // A creator that died between taking the word and publishing it.
      {"dead creator", static_cast<int32_t>((static_cast<uint32_t>(dead) << 8) | 1u)},
      // A low byte that is no state at all (0, 1 and 3 are).
      {"damaged word", 0x1202},
  };
  for (const auto &c : cases) {
    std::string r = RunInChild([&] {
      if (mem_vfio_mode_type_scan() != 0) return std::string("scan");
      get_mem_hugepage_info()->burst_state[5] = c.word;
      if (mem_burst_dma_hugepage_map() != 0) return std::string("map");
      if ((get_mem_hugepage_info()->burst_state[5] & 0xFF) != 3) return std::string("word");
      mem_vfio_hugepage_cleanup(0);
      return std::string();
    });
    EXPECT_EQ(r, "") << c.name;
  }
}

// A process that takes all 64 DMA slots and then stops: a borrower gives up
// after the bound with its log lines; once the holder is killed, its slots
// are taken back.
TEST(NoIommu, SlotsOfAStalledHolderBoundTheWaitAndADeadOnesAreTakenBack) {
  SimMachine m(kNoiommu);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    char ok = '0';
    if (mem_vfio_mode_type_scan() == 0 && mem_burst_dma_hugepage_map() == 0) {
      int taken = 0;
      while (taken < 64 && mem_pool_dma_alloc(1) != nullptr) ++taken;
      if (taken == 64) ok = '1';
    }
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = '0';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  auto borrow = [] {
    if (mem_vfio_mode_type_scan() != 0 || mem_burst_dma_hugepage_map() != 0) return std::string("attach");
    void *b = mem_pool_dma_alloc(1);
    return b == nullptr ? std::string("none") : std::string("slot");
  };
  EXPECT_EQ(RunInChild(borrow, 60000), "none");
  std::ifstream log(m.Sys("/var/log/syslog"));
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("waiting"), std::string::npos);
  EXPECT_NE(text.find("no DMA buffer became free"), std::string::npos);
  kill(holder, SIGKILL);
  ASSERT_EQ(WaitChild(holder, 10000), 128 + SIGKILL);
  EXPECT_EQ(RunInChild(borrow, 60000), "slot");
}

TEST(NoIommu, ClearingThatNeverEndsFailsTheAttachment) {
  SimMachine m(kNoiommu);
  // A process stalled while clearing the configuration object.
  qlx::test::LockHolder stalled(m.Sys("/dev/shm/qlx-shared-cfg"), F_WRLCK);
  ASSERT_TRUE(stalled.ok());
  std::string r = RunInChild([] {
    if (mem_vfio_mode_type_scan() != -1) return std::string("attached without the read lock");
    const mem_hugepage_info *hp = get_mem_hugepage_info();
    if (hp->cfg_fd != -1 || hp->cfg_addr != 0 || hp->vfio_fd != -1 || hp_slot_state != nullptr)
      return std::string("something is still held");
    return std::string();
  });
  EXPECT_EQ(r, "");
  stalled.Kill9();
  r = RunInChild([] {
    if (mem_vfio_mode_type_scan() != 0 || qlx_noiommu_cfg_just_cleared() != 1) return std::string("scan");
    mem_vfio_hugepage_cleanup(0);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

// Without the container node the start fails and keeps nothing: the
// configuration object is unmapped and closed (the clean-up needs both
// descriptors, so a half-made attachment would never be given back), and
// a later start with the node present succeeds and cleans up.
TEST(NoIommu, MissingContainerNodeFailsAndKeepsNothing) {
  SimMachine m(kNoiommu);
  const std::string node = m.Sys("/dev/vfio/vfio");
  ASSERT_EQ(rename(node.c_str(), (node + ".away").c_str()), 0);
  std::string r = RunInChild([&] {
    if (mem_vfio_mode_type_scan() != -1) return std::string("scan did not fail");
    const mem_hugepage_info *h = get_mem_hugepage_info();
    if (h->cfg_fd != -1 || h->cfg_addr != 0 || hp_slot_state != nullptr) return std::string("kept state");
    unsigned char v;
    if (mincore(reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_NOIOMMU_CFG)), 4096, &v) == 0)
      return std::string("still mapped");
    if (rename((node + ".away").c_str(), node.c_str()) != 0) return std::string("rename");
    if (mem_vfio_mode_type_scan() != 0 || h->vfio_fd < 0) return std::string("second scan");
    mem_vfio_hugepage_cleanup(0);
    if (mincore(reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_NOIOMMU_CFG)), 4096, &v) == 0)
      return std::string("mapped after clean-up");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(NoIommu, DriverModeTwoWithCpuLoadLock) {
  SimMachine m(kNoiommu);
  std::string r = RunInChild([] {
    if (mem_vfio_mode_type_scan() != 0) return std::string("scan");
    if (qlx_shared_used_driver_mode() != QLX_DRIVER_VFIO_NOIOMMU) return std::string("mode");
    if (qlx_shared_cfg_init() != 0 || qlx_shared_cfg->alg_info.state != 1) return std::string("attach");
    if (qlx_share_fd != -1 || qlx_shared_cfg->driver_mode != 0) return std::string("mode 2 fields");
    // The load lock is an owner word: free (0) after the attachment.
    const int32_t w = __atomic_load_n(&qlx_shared_cfg->processor_load_lock, __ATOMIC_ACQUIRE);
    if (w != 0) return "lock word " + std::to_string(w);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

// Raising the 2 MiB pool adds one page per configured NUMA node of the
// machine, as the seam reports it (three simulated nodes here).
TEST(HugepageHelpers, RaisingThePoolCountsTheMachinesNodes) {
  qlx::test::TempRoot root(
      R"({"topology": {"cpus": 6, "nodes": ["0-1", "2-3", "4-5"], "node_mem_mb": [512, 512, 512]}})");
  const std::string hp = "/sys/kernel/mm/hugepages/hugepages-2048kB/";
  root.WriteFile(hp + "nr_hugepages", "10\n");
  ASSERT_EQ(mem_set_2mhp_sysfs_value(), 0);
  EXPECT_EQ(root.ReadFile(hp + "nr_hugepages"), "13");
}

TEST(HugepageHelpers, MountsMeminfoAndCounters) {
  qlx::test::TempRoot root;
  root.WriteFile("/proc/meminfo", "MemTotal: 1 kB\nHugepagesize:    2048 kB\n");
  root.WriteFile("/proc/mounts",
                 "proc /proc proc rw 0 0\nnone /mnt/h1 hugetlbfs rw,pagesize=1G 0 0\nnone /mnt/h2 hugetlbfs rw 0 0\n");
  char dir[4096];
  EXPECT_EQ(mem_get_default_hp_size(), 0x200000u);
  ASSERT_EQ(mem_get_hugepage_dir(0x40000000, dir), 0);
  EXPECT_STREQ(dir, "/mnt/h1");
  ASSERT_EQ(mem_get_hugepage_dir(0x200000, dir), 0);
  EXPECT_STREQ(dir, "/mnt/h2");
  EXPECT_EQ(mem_get_hugepage_dir(0x10000, dir), -1);
  root.WriteFile("/proc/mounts", "short line\n");
  EXPECT_EQ(mem_get_hugepage_dir(0x200000, dir), -1);

  const std::string hp = "/sys/kernel/mm/hugepages/hugepages-2048kB/";
  root.WriteFile(hp + "free_hugepages", "10\n");
  root.WriteFile(hp + "nr_hugepages", "10\n");
  std::snprintf(get_mem_hugepage_info()->dir, 4096, "%s", "/mnt/h2");
  for (const char *f : {"qlx-dma-a", "qlx-dma-b", "qlx-dma-c", "other"}) root.WriteFile(std::string("/mnt/h2/") + f, "");
  EXPECT_EQ(_prepare_2mhp_sysfs_value(), 0);
  EXPECT_EQ(root.ReadFile(hp + "nr_hugepages"), "61");
  root.WriteFile(hp + "free_hugepages", "64\n");
  root.WriteFile(hp + "nr_hugepages", "7\n");
  EXPECT_EQ(_prepare_2mhp_sysfs_value(), 0);
  EXPECT_EQ(root.ReadFile(hp + "nr_hugepages"), "7\n");
  EXPECT_EQ(get_hp_sysfs_val("/sys/kernel/mm/hugepages/hugepages-2048kB", "free_hugepages", 1), 64);
  EXPECT_EQ(get_hp_sysfs_val("/sys/nothing", "free_hugepages", 0), -1);
  // 1 GiB pages: none configured.
  EXPECT_EQ(_try_to_use_1ghp_type(), -1);
  root.WriteFile("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", "1\n");
  root.WriteFile("/sys/kernel/mm/hugepages/hugepages-1048576kB/free_hugepages", "0\n");
  root.WriteFile("/proc/mounts", "none /mnt/h1 hugetlbfs rw,pagesize=1G 0 0\n");
  EXPECT_EQ(_try_to_use_1ghp_type(), -1);  // no free page, no file of ours
  root.WriteFile("/mnt/h1/qlx-dma-shared", "");
  EXPECT_EQ(_try_to_use_1ghp_type(), 0);
}

}  // namespace

namespace {

TEST(NoIommu, OneGigabytePageSharedByTwoProcesses) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "vfio": {"noiommu": true},
    "hugepages": [{"size_kb": 2048, "total": 256, "dir": "/mnt/huge"},
                  {"size_kb": 1048576, "total": 2, "dir": "/mnt/huge_1GB"}],
    "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  uint64_t *pa = static_cast<uint64_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  for (int proc = 0; proc < 2; ++proc) {
    std::string r = RunInChild([&] {
      if (mem_vfio_mode_type_scan() != 0) return std::string("scan");
      mem_hugepage_info *hp = get_mem_hugepage_info();
      if (hp->hp_type != 1 || hp->hp_size != 0x40000000u) return std::string("type");
      if (hp->shared_va != QLX_VA_CMD_DMA || hp->slot_va[0] != QLX_VA_CMD_DMA + 0x20000000ull) return std::string("va");
      if (DMA_MEM_SIZE != 0x800000u || hp->slot_count != 64 || hp->slot_len != 0x800000u) return std::string("slots");
      if (hp->slot_pa[63] != hp->shared_pa + 0x20000000ull + 63ull * 0x800000ull) return std::string("slot pa");
      if (proc == 0) {
        pa[0] = hp->shared_pa;
        // Keep this one attached in a child while the second process maps.
        return std::string();
      }
      if (hp->shared_pa != pa[0]) return std::string("different physical address");
      return std::string();
    });
    EXPECT_EQ(r, "") << proc;
  }
  munmap(pa, 4096);
}

}  // namespace
