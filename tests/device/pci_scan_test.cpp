// labels: sim;mp
// Bus scans against simulated machines: vfio-pci functions (filtering,
// order, the 48-function limit, full VFIO set-up and pci_remove), kernel
// ccp nodes (ccp_reserved, EAGAIN retries), and mediated devices claimed
// by two processes at once. Oracles: the machine description, the
// simulator's sysfs files and group nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "device/pci_scan_internal.h"
#include "platform/device.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

// The recording callbacks have no context argument, so they report through these globals. SetUp
// resets them, which keeps one test's calls out of the next.
std::vector<std::string> g_bus_setups;
int g_bus_removes = 0;

// Stands in for a bus driver's set-up: it notes the device name and reports success without
// opening or mapping anything, so scans can be tested apart from VFIO.
int BusSetup(void *p) {
  g_bus_setups.push_back(static_cast<qlx_pci_device *>(p)->name);
  return 0;
}
int BusRemove(void *) {
  ++g_bus_removes;
  return 0;
}
// Unlike the bus rows, this one is handed a driver instance and not a device; the magic number
// check fails the set-up if any other object is passed.
int CryptoSetup(void *p) {
  return static_cast<qlx_driver_instance *>(p)->magic == QLX_DRIVER_INSTANCE_MAGIC ? 0 : -1;
}
int CryptoRemove(void *) { return 0; }

// Both bus drivers get the recording callbacks here, and a row of nulls ends the table. There is
// no ccp-crypto row, so these scans test selection and order only.
const ccp_driver_row kRecordRows[] = {
    {"vfio-pci", BusSetup, BusRemove},
    {"qlx_mdev", BusSetup, BusRemove},
    {nullptr, nullptr, nullptr},
};
// Real VFIO set-up and removal, with only the crypto driver replaced by a stub. Tests using this
// table do open groups and map BARs in the simulated machine.
const ccp_driver_row kVfioRows[] = {
    {"vfio-pci", vfio_setup_device, vfio_remove_device},
    {"ccp-crypto", CryptoSetup, CryptoRemove},
    {nullptr, nullptr, nullptr},
};

// Builds the JSON description of one function. The defaults describe one that the VFIO scan
// accepts; a test changes the driver or vendor to have it filtered out.
std::string Fn(const std::string &bdf, int group, const char *driver = "vfio-pci", const char *vendor = "0x1d94") {
  std::ostringstream o;
  o << R"({"bdf": ")" << bdf << R"(", "iommu_group": )" << group << R"(, "driver": ")" << driver
    << R"(", "vendor": ")" << vendor << R"(", "version": 5})";
  return o.str();
}

// The functions keep the order they are given in, so a test can list them unsorted to check that
// the scan sorts.
std::string Machine(const std::vector<std::string> &fns) {
  std::string s = R"({"cpu": {"hypervisor": false}, "devices": [)";
  for (size_t i = 0; i < fns.size(); ++i) s += (i ? "," : "") + fns[i];
  return s + "]}";
}

class PciScan : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bus_setups.clear();
    g_bus_removes = 0;
  }
  // The driver table is kept by the code under test, not by the fixture, so without this the next
  // test would start with the rows set here.
  void TearDown() override { qlx_pci_driver_table_set(nullptr); }
};

TEST_F(PciScan, VfioScanFiltersAndSortsByAddress) {
  // Listed out of order on purpose. The function on bus 08 has no driver and the one on bus 07 has
  // another vendor, so only 09 and 0a may remain.
  SimMachine m(Machine({Fn("0000:0a:00.1", 10), Fn("0000:09:00.1", 9), Fn("0000:08:00.1", 8, "none"),
                        Fn("0000:07:00.1", 7, "vfio-pci", "0x8086")}));
  qlx_pci_driver_table_set(kRecordRows);
  set_ccp_vfio_mode_type(0);
  EXPECT_EQ(pci_scan(), -1);  // no DMA-mapping mode yet: no scan
  EXPECT_EQ(g_bus_setups.size(), 0u);
  set_ccp_vfio_mode_type(2);
  ASSERT_EQ(pci_scan(), 0);
  // The mode outlives the scan, so it is put back before the assertions, which may leave the test
  // early.
  set_ccp_vfio_mode_type(0);
  ASSERT_EQ(pci_device_table.count, 2);
  const qlx_pci_device *a = pci_device_table.dev[0], *b = pci_device_table.dev[1];
  EXPECT_STREQ(a->name, "0000:09:00.1");
  EXPECT_STREQ(b->name, "0000:0a:00.1");
  // The index follows the sorted order and not the order of the description.
  EXPECT_EQ(a->dev_idx, 0);
  EXPECT_EQ(b->dev_idx, 1);
  EXPECT_EQ(b->addr.bus, 0x0a);
  EXPECT_EQ(b->addr.function, 1);
  EXPECT_EQ(a->id.vendor_id, 0x1d94);
  EXPECT_EQ(a->mdev, 0);
  // BAR 2 as the function's sysfs resource file gives it.
  std::ifstream res(m.Sys("/sys/bus/pci/devices/0000:09:00.1/resource"));
  std::string line;
  // Line i of the resource file describes BAR i, so the third line read is the one that stays in
  // the string.
  for (int i = 0; i <= 2; ++i) std::getline(res, line);
  unsigned long start = 0, end = 0, flags = 0;
  ASSERT_EQ(sscanf(line.c_str(), "0x%lx 0x%lx 0x%lx", &start, &end, &flags), 3);
  EXPECT_EQ(a->mem_resource[2].phys_addr, start);
  // The end address in the file is inclusive, hence the + 1.
  EXPECT_EQ(a->mem_resource[2].len, end - start + 1);
  pci_remove(0);
  EXPECT_EQ(pci_device_table.count, 0);
  EXPECT_EQ(g_bus_removes, 2);
}

TEST_F(PciScan, VfioScanTakesAtMost48Functions) {
  std::vector<std::string> fns;
  for (int i = 0; i < 50; ++i) {
    char bdf[16];
    // Buses 0x10 to 0x41, one function on each, so 50 candidates compete for 48 places.
    snprintf(bdf, sizeof bdf, "0000:%02x:00.1", 0x10 + i);
    fns.push_back(Fn(bdf, 100 + i));
  }
  SimMachine m(Machine(fns));
  qlx_pci_driver_table_set(kRecordRows);
  // Finding more functions than fit is not an error: the scan succeeds with a full table.
  ASSERT_EQ(pci_vfio_scan_all(2), 0);
  EXPECT_EQ(pci_device_table.count, 48);
  // Strictly ascending names prove the order and also that no function was taken twice.
  for (int i = 1; i < pci_device_table.count; ++i)
    EXPECT_LT(strcmp(pci_device_table.dev[i - 1]->name, pci_device_table.dev[i]->name), 0);
  pci_remove(0);
  EXPECT_EQ(pci_device_table.count, 0);
}

TEST_F(PciScan, VfioScanSetsUpDevicesAndRemoveReleasesEverything) {
  SimMachine m(Machine({Fn("0000:05:00.2", 7), Fn("0000:06:00.2", 8)}));
  qlx_pci_driver_table_set(kVfioRows);
  // Both removal modes must release everything. The second round also shows that a full scan works
  // again after a removal.
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(pci_vfio_scan_all(2), 0);
    ASSERT_EQ(pci_device_table.count, 2);
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(pci_device_table.dev[i]->driver, nullptr);
      // BAR 2 must be mapped into the process by now, not just described.
      EXPECT_NE(pci_device_table.dev[i]->mem_resource[2].addr, nullptr);
    }
    // Each of the two functions sits in its own IOMMU group, 7 and 8.
    EXPECT_EQ(qlx_vfio_container.active_groups, 2);
    pci_remove(flag);
    EXPECT_EQ(pci_device_table.count, 0);
    EXPECT_EQ(pci_device_table.dev[0], nullptr);
    EXPECT_EQ(qlx_vfio_container.container_fd, -1);
    EXPECT_EQ(qlx_vfio_container.active_groups, 0);
    for (const char *g : {"/dev/vfio/7", "/dev/vfio/8"}) {
      // VFIO lets a group node be opened by one holder at a time, so a descriptor left open by the
      // removal would make this open fail.
      int fd = qlx_plat_dev_open(g, O_RDWR);
      EXPECT_GE(fd, 0) << g;  // every group descriptor was closed
      if (fd >= 0) qlx_plat_dev_close(fd);
    }
  }
}

TEST_F(PciScan, SysfsPciDevicesChoosesTheScannedDirectory) {
  SimMachine m(Machine({Fn("0000:05:00.2", 7)}));
  qlx_pci_driver_table_set(kRecordRows);
  ASSERT_EQ(mkdir(m.Sys("/sys/alt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(m.Sys("/sys/empty").c_str(), 0755), 0);
  // The link target is relative, so it resolves inside the simulated sysfs and not on the host.
  ASSERT_EQ(symlink("../bus/pci/devices/0000:05:00.2", m.Sys("/sys/alt/0000:05:00.2").c_str()), 0);
  setenv("SYSFS_PCI_DEVICES", "/sys/empty", 1);
  EXPECT_EQ(pci_vfio_scan_all(2), -1);  // the function exists, but not there
  setenv("SYSFS_PCI_DEVICES", "/sys/alt", 1);
  EXPECT_EQ(pci_vfio_scan_all(2), 0);
  // Cleared before the first assertion that can end the test, or later tests would scan the wrong
  // directory.
  unsetenv("SYSFS_PCI_DEVICES");
  ASSERT_EQ(pci_device_table.count, 1);
  EXPECT_STREQ(pci_device_table.dev[0]->name, "0000:05:00.2");
  pci_remove(0);
}

TEST_F(PciScan, VfioScanWithoutFunctionsFails) {
  SimMachine m(Machine({Fn("0000:08:00.1", 8, "none")}));
  qlx_pci_driver_table_set(kRecordRows);
  // A scan that accepts nothing is a failure, not an empty success; the only function here is not
  // bound to vfio-pci.
  EXPECT_EQ(pci_vfio_scan_all(2), -1);
  EXPECT_EQ(pci_device_table.count, 0);
}

std::string CcpNode(const char *bdf, int node) {
  std::ostringstream o;
  o << R"({"bdf": ")" << bdf << R"(", "driver": "ccp", "ccp_node": )" << node << R"(, "version": 5})";
  return o.str();
}

// Runs f in a forked copy of the process, so that state cached there does not reach the parent.
// _exit skips destructors and exit handlers, which would otherwise tear down the parent's
// simulated machine. The tests use 0 for success; 100 stands for a child that did not exit
// normally.
int RunChild(const std::function<int()> &f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST_F(PciScan, KernelCcpNodesHonourReservedAndRetryEagain) {
  SimMachine m(Machine({CcpNode("0000:05:00.2", 0), CcpNode("0000:06:00.2", 1), CcpNode("0000:07:00.2", 5)}));
  qlx_pci_driver_table_set(kVfioRows);
  {
    std::ofstream(m.Sys("/etc/qlx_config")) << R"({"ccp_reserved": 1})";
  }
  // Everything reserved: nothing probed (a fresh process parses the file).
  EXPECT_EQ(RunChild([&] {
              // With three nodes, reserving three leaves none. The child parses this value in its
              // own memory, so the parent can still parse a different one later.
              std::ofstream(m.Sys("/etc/qlx_config")) << R"({"ccp_reserved": 3})";
              return pci_ccp_scan_all() == -1 && pci_device_table.count == 0 && ccp_check_kernel_dev() == -1 ? 0 : 1;
            }),
            0);
  // The child's memory is gone but its write to the file is not, so the value 1 has to be written
  // again before the parent first scans.
  std::ofstream(m.Sys("/etc/qlx_config")) << R"({"ccp_reserved": 1})";
  ASSERT_EQ(m.Ctl("ccpnode eagain 3"), 0);
  ASSERT_EQ(pci_ccp_scan_all(), 0);
  ASSERT_EQ(pci_device_table.count, 2);  // node 5 is left alone; 1, then 0
  const qlx_pci_device *a = pci_device_table.dev[0], *b = pci_device_table.dev[1];
  // For kernel nodes the index is the node number and not the position in the table: node 1 comes
  // first here.
  EXPECT_EQ(a->dev_idx, 1);
  EXPECT_EQ(b->dev_idx, 0);
  EXPECT_EQ(a->mdev, 1);
  // A kernel node has no address as its name, unlike a vfio-pci function, and it has mdev set to
  // 1. Its PCI address is filled in all the same: node 1 is the function on bus 06.
  EXPECT_STREQ(a->name, "");
  EXPECT_EQ(a->addr.bus, 6);
  EXPECT_EQ(b->addr.bus, 5);
  EXPECT_EQ(a->id.vendor_id, 0x1d94);
  EXPECT_GE(a->fd, 0);
  EXPECT_NE(a->mem_resource[2].addr, nullptr);
  EXPECT_EQ(ccp_check_kernel_dev(), 0);
  pci_remove(0);
  EXPECT_EQ(pci_device_table.count, 0);
}

TEST_F(PciScan, BindCheckAnswersAndCachesPerProcess) {
  struct Case {
    const char *what;
    std::string machine;
    int want;
  } cases[] = {
      {"vfio-pci function", Machine({Fn("0000:05:00.2", 7)}), 1},
      // Two nodes: this process may already hold ccp_reserved 1 from the
      // file of an earlier test (the file is parsed once per process).
      {"kernel ccp nodes", Machine({CcpNode("0000:05:00.2", 3), CcpNode("0000:06:00.2", 4)}), 1},
      {"function bound to nothing", Machine({Fn("0000:05:00.2", 7, "none")}), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine m(c.machine);
    // Each case needs its own process, because the first answer is kept for the life of the
    // process and would otherwise decide the cases after it.
    EXPECT_EQ(RunChild([&] {
                int first = ccp_check_bind();
                // The answer is cached: a machine that changes later does
                // not change it within the process.
                std::ofstream(m.Sys("/etc/qlx_config")) << R"({"ccp_reserved": 40})";
                // Only the kernel-node case has these files; in the other cases the calls fail and
                // the result is ignored.
                unlink(m.Sys("/dev/ccp3").c_str());
                unlink(m.Sys("/dev/ccp4").c_str());
                // The second call must repeat the first answer although the nodes are gone and 40
                // nodes are now reserved.
                return first == c.want && ccp_check_bind() == c.want ? 0 : 1;
              }),
              0);
  }
}

// Mediated devices: two co-processors with two mediated devices each.
std::string MdevMachine() {
  // Both co-processors use the indexes 0 and 1, so an index is unique only within its
  // co-processor. Only the last device is marked in use.
  return R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "qlx", "version": 5, "mdevs": [
       {"uuid": "83b8f4f2-0000-0000-0000-000000000000", "iommu_group": 20, "idx": 0, "use": 0},
       {"uuid": "83b8f4f2-0000-0000-0000-000000000001", "iommu_group": 21, "idx": 1, "use": 0}]},
    {"bdf": "0000:06:00.2", "driver": "qlx", "version": 5, "mdevs": [
       {"uuid": "83b8f4f2-0000-0000-0000-000000000010", "iommu_group": 22, "idx": 0, "use": 0},
       {"uuid": "83b8f4f2-0000-0000-0000-000000000011", "iommu_group": 23, "idx": 1, "use": 1}]}]})";
}

// Replaces the memory shared between processes with anonymous shared mappings, which start zeroed.
// It must exist before any fork: children then inherit the same pages, so claims made in one
// process are seen in the others. Each co-processor has one 4096-byte page for its bitmap, beside
// the common configuration block.
struct SharedBlock {
  static constexpr size_t kCfg = 0x30F000;
  uint8_t *cfg = nullptr;
  uint8_t *pages = nullptr;
  void *page_ptrs[QLX_MAX_CCP_DEV] = {};
  explicit SharedBlock(const char *version) {
    cfg = static_cast<uint8_t *>(mmap(nullptr, kCfg, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pages = static_cast<uint8_t *>(
        mmap(nullptr, 4096 * QLX_MAX_CCP_DEV, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (int i = 0; i < QLX_MAX_CCP_DEV; ++i) page_ptrs[i] = pages + 4096 * i;
    // The terminating NUL is copied too, since the version is stored as text.
    memcpy(cfg + QLX_CFG_MODULE_VERSION, version, strlen(version) + 1);
    qlx_scan_shared_override(cfg, page_ptrs);
  }
  ~SharedBlock() {
    // The override is dropped before the pages are unmapped, so the scan code is never left with
    // pointers into released memory.
    qlx_scan_shared_override(nullptr, nullptr);
    munmap(cfg, kCfg);
    munmap(pages, 4096 * QLX_MAX_CCP_DEV);
  }
  // First 64 bits of the bitmap of one co-processor. A set bit is a mediated device free to claim,
  // and bit n stands for index n.
  uint64_t map(int dev) const { return *reinterpret_cast<uint64_t *>(pages + 4096 * dev + QLX_SHR_PG_MDEV_BITMAP); }
  int32_t word(uint32_t off) const { return *reinterpret_cast<int32_t *>(cfg + off); }
};

TEST_F(PciScan, MediatedDevicesAreClaimedOnceAcrossProcesses) {
  SimMachine m(MdevMachine());
  // The version has to be compared number by number: as plain text "0.10" would sort before "0.6"
  // and the use attribute would be ignored.
  SharedBlock sh("0.10");  // newer than 0.6: the use attribute counts
  qlx_pci_driver_table_set(kRecordRows);
  int fds[2];
  // The children's device tables are lost when they exit, so they send the claimed names back
  // through this pipe, one per line.
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      int r = pci_mdev_scan_all();
      std::string names;
      for (int i = 0; i < pci_device_table.count; ++i) names += std::string(pci_device_table.dev[i]->name) + "\n";
      (void)!write(fds[1], names.data(), names.size());
      _exit(r == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // Co-processor 1 has one free mediated device (the other is in use):
  // one child claims it, the other waits the bound and goes without.
  int ok = 0;
  // Waiting before reading cannot block the children, because the few short names fit in the
  // pipe's buffer.
  for (pid_t p : kids) {
    int st = 0;
    waitpid(p, &st, 0);
    ok += WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  // The parent's own write end has to be closed, or the read loop below would never see the end of
  // the data.
  close(fds[1]);
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // The child that finds nothing free on co-processor 1 must still succeed with its one device.
  EXPECT_EQ(ok, 2);
  std::istringstream in(all);
  std::multiset<std::string> got;
  for (std::string l; std::getline(in, l);) got.insert(l);
  // Two devices from co-processor 0 and the single free one from co-processor 1.
  EXPECT_EQ(got.size(), 3u);
  for (const std::string &l : got) EXPECT_EQ(got.count(l), 1u) << l;  // never claimed twice
  EXPECT_EQ(got.count("83b8f4f2-0000-0000-0000-000000000011"), 0u);  // in use
  // No bit is left. The children exited without pci_remove, so their claims are still recorded
  // here.
  EXPECT_EQ(sh.map(0), 0u);
  EXPECT_EQ(sh.map(1), 0u);
  EXPECT_EQ(sh.word(QLX_CFG_MDEV_SCAN_STATE), 3);
  EXPECT_EQ(sh.word(QLX_CFG_MDEV_DEV_COUNT), 2);
}

TEST_F(PciScan, RemoveGivesBackExactlyTheClaimsAndForkedChildKeepsThem) {
  SimMachine m(MdevMachine());
  SharedBlock sh("0.5");  // older than 0.6: every mediated device counts as free
  qlx_pci_driver_table_set(kRecordRows);
  ASSERT_EQ(pci_mdev_scan_all(), 0);
  ASSERT_EQ(pci_device_table.count, 2);
  // Both maps began as 0x3, bits 0 and 1, because the use attribute is ignored for this version.
  // Claiming index 0 clears bit 0 and leaves 0x2.
  EXPECT_EQ(sh.map(0), 0x2u);  // index 0 claimed on each co-processor
  EXPECT_EQ(sh.map(1), 0x2u);
  EXPECT_EQ(RunChild([] {
              // With argument 1 the child empties its own table but must not touch the shared
              // maps, since the claims it inherited still belong to the parent.
              pci_remove(1);
              return pci_device_table.count == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(sh.map(0), 0x2u);
  EXPECT_EQ(sh.map(1), 0x2u);
  pci_remove(0);
  EXPECT_EQ(pci_device_table.count, 0);
  // With argument 0 the claimed bit is set again: 0x2 becomes 0x3.
  EXPECT_EQ(sh.map(0), 0x3u);
  EXPECT_EQ(sh.map(1), 0x3u);
  pci_remove(0);  // nothing claimed any more: nothing given back twice
  EXPECT_EQ(sh.map(0), 0x3u);
}

TEST_F(PciScan, MediatedWalkFailsWithoutCoprocessorZero) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "vfio-pci", "iommu_group": 7, "version": 5},
    {"bdf": "0000:06:00.2", "driver": "qlx", "version": 5, "mdevs": [
       {"uuid": "83b8f4f2-0000-0000-0000-000000000010", "iommu_group": 22, "idx": 0, "use": 0}]}]})");
  SharedBlock sh("0.6");
  qlx_pci_driver_table_set(kRecordRows);
  // The first function is bound to vfio-pci, so only the second co-processor has a mediated
  // device, and the walk must fail and not skip ahead.
  EXPECT_EQ(pci_mdev_scan_all(), -1);
  EXPECT_EQ(sh.word(QLX_CFG_MDEV_SCAN_STATE), 0);  // given back for a later walker
  EXPECT_EQ(pci_device_table.count, 0);
}

TEST_F(PciScan, MediatedWalkNameAndIndexBounds) {
  auto machine = [](const std::string &mdevs) {
    return std::string(R"({"cpu": {"hypervisor": false}, "devices": [
      {"bdf": "0000:05:00.2", "driver": "qlx", "version": 5, "mdevs": [)") + mdevs + "]}]}";
  };
  auto mdev = [](const std::string &name, int group, int idx) {
    return R"({"uuid": ")" + name + R"(", "iommu_group": )" + std::to_string(group) + R"(, "idx": )" +
           std::to_string(idx) + R"(, "use": 0})";
  };
  struct Case {
    const char *what;
    std::string mdevs;
    // The expected count is read only when the walk succeeds, so the -1 in the failing case is
    // never compared.
    int want, want_cnt;
  } cases[] = {
      {"63-character name", mdev(std::string(63, 'a'), 20, 0), 0, 1},
      // The machine refuses such names; the entry is added by hand below.
      {"64-character name ends the walk", mdev("m0", 20, 0), -1, -1},
      {"index 1024 is ignored", mdev("m0", 20, 0) + "," + mdev("m1", 21, 1024), 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine m(machine(c.mdevs));
    if (c.want != 0) {
      // Creates by hand what the walk reads for a mediated device, the vendor id and idx files,
      // under a name one character too long.
      std::string dir = m.Sys("/sys/bus/mdev/devices/") + std::string(64, 'b');
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir + "/vendor").c_str(), 0755), 0);
      std::ofstream(dir + "/vendor/id") << "0\n";
      std::ofstream(dir + "/vendor/idx") << "1\n";
    }
    // A fresh block for each case, so the scan state and the name table start from zero.
    SharedBlock sh("0.6");
    qlx_pci_driver_table_set(kRecordRows);
    EXPECT_EQ(pci_mdev_scan_all(), c.want);
    if (c.want == 0) {
      uint32_t cnt = 0;
      // The count lies directly behind 65536 bytes of names. That is room for 1024 names of 64
      // bytes, NUL included, which agrees with the two limits tested here: 63 characters and index
      // 1023.
      memcpy(&cnt, sh.cfg + QLX_CFG_MDEV_TABLE + 65536, 4);
      EXPECT_EQ(cnt, static_cast<uint32_t>(c.want_cnt));
      EXPECT_EQ(pci_device_table.count, 1);
    } else {
      // As after any failed walk in these tests, the state must return to 0 so that another
      // process can try.
      EXPECT_EQ(sh.word(QLX_CFG_MDEV_SCAN_STATE), 0);
    }
    // Needed in the successful cases to empty the device table before the next machine is built.
    pci_remove(0);
  }
}

}  // namespace
