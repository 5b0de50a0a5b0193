// labels: sim
// Region mapping of a co-processor function against the simulated
// machine: which regions are mapped (MSI-X BAR skipped), the queue mask
// write, memory/bus-master enable, a reset answering EINVAL, unmapping,
// and a guest's shared page. The oracle is the simulator: its region
// backing files and its configuration space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vfio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "platform/device.h"
#include "platform/fixed_addr.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

struct RawDev {
  int container = -1, group = -1, device = -1;
  bool Open(int group_no, const char *bdf) {
    container = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
    group = qlx_plat_dev_open(("/dev/vfio/" + std::to_string(group_no)).c_str(), O_RDWR);
    if (container < 0 || group < 0) return false;
    if (qlx_plat_dev_ioctl(group, VFIO_GROUP_SET_CONTAINER, &container) != 0) return false;
    if (qlx_plat_dev_ioctl(container, VFIO_SET_IOMMU, static_cast<unsigned long>(VFIO_TYPE1_IOMMU)) != 0) return false;
    device = qlx_plat_dev_ioctl(group, VFIO_GROUP_GET_DEVICE_FD, bdf);
    return device >= 0;
  }
  ~RawDev() {
    for (int fd : {device, group, container})
      if (fd >= 0) qlx_plat_dev_close(fd);
  }
};

// The simulator's own copy of a register window word.
uint32_t sim_word(const SimMachine &m, int dev, int region, size_t off) {
  std::ifstream f(m.root() + "/run/qlxsim/dev" + std::to_string(dev) + "/region" + std::to_string(region),
                  std::ios::binary);
  uint32_t v = 0xFFFFFFFF;
  f.seekg(static_cast<std::streamoff>(off));
  f.read(reinterpret_cast<char *>(&v), 4);
  return v;
}

void set_sim_word(const SimMachine &m, int dev, int region, size_t off, uint32_t v) {
  std::fstream f(m.root() + "/run/qlxsim/dev" + std::to_string(dev) + "/region" + std::to_string(region),
                 std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(off));
  f.write(reinterpret_cast<const char *>(&v), 4);
}

uint16_t config_command(int fd) {
  uint16_t cmd = 0;
  EXPECT_EQ(qlx_plat_dev_pread(fd, &cmd, 2, static_cast<off_t>(QLX_VFIO_CONFIG_OFFSET + 4)), 2);
  return cmd;
}

qlx_pci_device Record(const char *name, int idx) {
  qlx_pci_device d;
  memset(&d, 0, sizeof d);
  d.magic = QLX_PCI_DEVICE_MAGIC;
  snprintf(d.name, sizeof d.name, "%s", name);
  d.dev_idx = idx;
  d.fd = -1;
  return d;
}

TEST(RegionMap, MapsRegisterWindowSkipsMsixEnablesAndAcceptsEinvalReset) {
  SimMachine m;
  RawDev raw;
  ASSERT_TRUE(raw.Open(7, "0000:05:00.2"));
  // A function whose queue mask reads 0 is enabled by writing all five.
  set_sim_word(m, 0, 2, 0, 0);
  uint16_t cmd0 = 0;
  ASSERT_EQ(qlx_plat_dev_pwrite(raw.device, &cmd0, 2, static_cast<off_t>(QLX_VFIO_CONFIG_OFFSET + 4)), 2);
  qlx_pci_device d = Record("0000:05:00.2", 0);
  ASSERT_EQ(pci_vfio_map_device(&d, raw.device), 0);  // reset answers EINVAL by default
  ASSERT_NE(d.mem_resource[2].addr, nullptr);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(d.mem_resource[i].addr, nullptr) << i;
  EXPECT_EQ(sim_word(m, 0, 2, 0), 0x1Fu);
  // The mapping is the device's register window: a write shows in the
  // simulator's backing file.
  static_cast<volatile uint32_t *>(d.mem_resource[2].addr)[1] = 0xA5A5;
  EXPECT_EQ(sim_word(m, 0, 2, 4), 0xA5A5u);
  EXPECT_EQ(config_command(raw.device) & 0x6, 0x6);
  EXPECT_EQ(m.Counter("reset"), 0u);
  pci_vfio_unmap_device(&d, raw.device);
  EXPECT_EQ(d.mem_resource[2].addr, nullptr);
  pci_vfio_unmap_device(&d, raw.device);  // second call: nothing left
  pci_vfio_unmap_device(nullptr, raw.device);
}

TEST(RegionMap, NonZeroQueueMaskIsNotRewrittenAndResetClearIsCounted) {
  SimMachine m;
  ASSERT_EQ(m.Ctl("reset clear"), 0);
  RawDev raw;
  ASSERT_TRUE(raw.Open(7, "0000:05:00.2"));
  set_sim_word(m, 0, 2, 0, 0x3);
  qlx_pci_device d = Record("0000:05:00.2", 0);
  ASSERT_EQ(pci_vfio_map_device(&d, raw.device), 0);
  EXPECT_EQ(sim_word(m, 0, 2, 0), 0x3u);
  EXPECT_EQ(m.Counter("reset"), 1u);
  pci_vfio_unmap_device(&d, raw.device);
}

TEST(RegionMap, MediatedRecordTakesStartAndLengthFromRegionInfo) {
  SimMachine m;
  RawDev raw;
  ASSERT_TRUE(raw.Open(7, "0000:05:00.2"));
  qlx_pci_device d = Record("0000:05:00.2", 0);
  d.mdev = 1;
  ASSERT_EQ(pci_vfio_map_device(&d, raw.device), 0);
  vfio_region_info ri = {};
  ri.argsz = sizeof ri;
  ri.index = 2;
  ASSERT_EQ(qlx_plat_dev_ioctl(raw.device, VFIO_DEVICE_GET_REGION_INFO, &ri), 0);
  EXPECT_EQ(d.mem_resource[2].phys_addr, ri.offset);
  EXPECT_EQ(d.mem_resource[2].len, ri.size);
  pci_vfio_unmap_device(&d, raw.device);
}

TEST(RegionMap, BadDescriptorFailsWithNothingMapped) {
  SimMachine m;
  qlx_pci_device d = Record("0000:05:00.2", 0);
  int fd = open("/dev/null", O_RDWR);
  EXPECT_EQ(pci_vfio_map_device(&d, fd), -1);
  close(fd);
  EXPECT_EQ(pci_vfio_map_device(&d, -1), -1);
  EXPECT_EQ(pci_vfio_map_device(nullptr, 3), -1);
  for (const qlx_pci_region &r : d.mem_resource) EXPECT_EQ(r.addr, nullptr);
}

TEST(RegionMap, GuestMapsSharedPageRegion) {
  SimMachine m(R"({"cpu": {"hypervisor": true},
    "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  RawDev raw;
  ASSERT_TRUE(raw.Open(7, "0000:05:00.2"));
  qlx_pci_device d = Record("0000:05:00.2", 0);
  ASSERT_EQ(pci_vfio_map_device(&d, raw.device), 0);
  ASSERT_NE(d.mem_resource[3].addr, nullptr);
  ASSERT_NE(d.mem_resource[4].addr, nullptr);
  // Region 4 carries the device's PASID (index + 1) in the simulator.
  EXPECT_EQ(*static_cast<volatile uint64_t *>(d.mem_resource[4].addr), 1u);
  // Region 3 is the device's shared page: same memory as the simulator's.
  static_cast<volatile uint32_t *>(d.mem_resource[3].addr)[2] = 0x1234;
  EXPECT_EQ(sim_word(m, 0, 3, 8), 0x1234u);
  EXPECT_EQ(qlx_shr_pg_cfg[0], d.mem_resource[3].addr);
  pci_vfio_unmap_device(&d, raw.device);
}

TEST(RegionMap, NoIommuModeUsesFixedSlotsAndNeverReplacesAMapping) {
  SimMachine m;
  RawDev raw;
  ASSERT_TRUE(raw.Open(7, "0000:05:00.2"));
  set_ccp_vfio_mode_type(1);
  // Device index 2: region 2 lies in slot 10, 10 MiB above the base.
  qlx_pci_device d = Record("0000:05:00.2", 2);
  ASSERT_EQ(pci_vfio_map_device(&d, raw.device), 0);
  EXPECT_EQ(reinterpret_cast<uint64_t>(d.mem_resource[2].addr), QLX_VA_NOIOMMU_BAR + 10 * 0x100000ULL);
  pci_vfio_unmap_device(&d, raw.device);
  // A slot already in use is a failure, and the mapping there survives.
  void *want = reinterpret_cast<void *>(QLX_VA_NOIOMMU_BAR_AT(2, 2));
  void *mine = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(mine, want);
  memset(mine, 0x77, 16);
  EXPECT_EQ(pci_vfio_map_device(&d, raw.device), -1);
  EXPECT_EQ(static_cast<uint8_t *>(mine)[15], 0x77);
  for (const qlx_pci_region &r : d.mem_resource) EXPECT_EQ(r.addr, nullptr);
  munmap(mine, 4096);
  // Device index 48 has no slot.
  qlx_pci_device far = Record("0000:05:00.2", 48);
  EXPECT_EQ(pci_vfio_map_device(&far, raw.device), -1);
  set_ccp_vfio_mode_type(0);
}

}  // namespace
