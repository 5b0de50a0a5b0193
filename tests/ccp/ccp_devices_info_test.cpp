// labels: unit;mp
// No-IOMMU device records: a hand-built device table is published into a
// shared area standing in for the no-IOMMU configuration object; forked
// children (fresh library state) load it and must see the publisher's
// layout and ring addresses, their own actions tables and back-pointers,
// no stale descriptors, and register BARs mapped from the sysfs resource
// files at the publisher's addresses (the files' bytes are the oracle).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "device/pci_dev.h"
#include "foundation/host_share.h"
#include "foundation/noiommu_map.h"
#include "foundation/shared_cfg.h"
#include "platform/fixed_addr.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

constexpr size_t kBarLen = 0x6000;  // global block + five queue blocks
// The device records live below QLX_NOIOMMU_SHARED_CFG_OFF and the shared configuration block
// starts at it, so one mapping holds both, with a page for the block.
constexpr size_t kAreaLen = QLX_NOIOMMU_SHARED_CFG_OFF + 0x1000;
const char *const kNames[2] = {"0000:05:00.2", "0000:06:00.2"};
// Device indices are not table slots: the second record sits in slot 1 but has index 3. BAR
// addresses, command regions and shared-page entries follow the index, so code that uses the slot
// instead fails on device 1.
const int kDevIdx[2] = {0, 3};
const int kQueues[2] = {3, 5};
const uint32_t kVersion[2] = {0x00000145u, 0x00000786u};  // versions 5 and 6

// Word |w| of BAR |b| of device |d| as written into its resource file.
uint32_t BarWord(int d, int b, size_t w) { return 0xA0000000u | (uint32_t(d) << 24) | (uint32_t(b) << 20) | uint32_t(w); }

std::string BarPath(int d, int b) {
  return "/sys/bus/pci/devices/" + std::string(kNames[d]) + "/resource" + std::to_string(b);
}

// Each word encodes its device, BAR and position, so a read through a wrong mapping or offset
// shows up as a wrong value. Word 5 of BAR 3 of device 0 is 0xA0300005. The highest word index,
// 0x17FF, stays below bit 20, so the fields cannot overlap.
void WriteBar(const qlx::test::TempRoot &root, int d, int b) {
  std::string bytes(kBarLen, '\0');
  for (size_t w = 0; w < kBarLen / 4; w++) {
    uint32_t v = BarWord(d, b, w);
    std::memcpy(&bytes[w * 4], &v, 4);
  }
  root.WriteFile(BarPath(d, b), bytes);
}

// mincore fails with ENOMEM on an unmapped range, so its return value alone tells whether the page
// exists; the residency byte is ignored. |p| must be page-aligned, and only the first page is
// probed.
bool Mapped(const void *p) {
  unsigned char vec = 0;
  return mincore(const_cast<void *>(p), 4096, &vec) == 0;
}

// The publisher's records: heap pointers, descriptors and ring addresses
// that only mean something in the publishing process.
struct Publisher {
  ccp_devs_t devs{};
  ccp_device dev[2]{};
  qlx_pci_device pci[2]{};

  // Links the three member arrays by address: table to devices, devices to PCI records, queues
  // back to their device. A copied or moved object would still point into the old one, so tests
  // keep it in place and pass it by pointer.
  Publisher() {
    devs.dev_count = 2;
    devs.q_dev_count = 2;
    devs.pci_q_count = 2;
    // This and the descriptors below (20+, 30+, 40+, 50+) all differ from -1, the value a loaded
    // record must hold, so a number copied from the publisher is noticed.
    devs.shm_fd = 11;
    for (int d = 0; d < 2; d++) {
      qlx_pci_device &p = pci[d];
      p.magic = QLX_PCI_DEVICE_MAGIC;
      std::snprintf(p.name, sizeof p.name, "%s", kNames[d]);
      p.dev_idx = kDevIdx[d];
      p.fd = 20 + d;
      p.driver = reinterpret_cast<qlx_driver_instance *>(0x1000 + d);
      for (int b = 2; b <= 4; b++) {
        // Only the address is recorded; this constructor maps nothing there. The register pointers
        // derived from it below are plain arithmetic and must not be read in the parent.
        p.mem_resource[b].addr = reinterpret_cast<void *>(QLX_VA_NOIOMMU_BAR_AT(kDevIdx[d], b));
        p.mem_resource[b].len = kBarLen;
      }
      p.mem_resource[0].addr = reinterpret_cast<void *>(0x7777000);  // mapped only in the publisher
      ccp_device &v = dev[d];
      v.dev_num = d;
      v.q_count = kQueues[d];
      v.version = kVersion[d];
      v.pci = &pci[d];
      // A non-null value that is no real table: a loader that kept it would fail the comparison
      // with ccp_get_actions() in the child.
      v.actions = reinterpret_cast<const ccp_actions *>(0x4242);
      // Regions are 2 MiB apart by device index, so the second device (index 3) starts 0x600000
      // above QLX_VA_CMD_DMA.
      v.cmd_region_va = QLX_VA_CMD_DMA + 0x200000ull * unsigned(kDevIdx[d]);
      v.cmd_region_fd = 30 + d;
      v.usr_region_fd = 40 + d;
      v.lsbmap[1] = 0xF0F0u + unsigned(d);
      auto *regs = static_cast<volatile uint8_t *>(pci[d].mem_resource[2].addr);
      for (int q = 0; q < kQueues[d]; q++) {
        ccp_cmd_queue &c = v.queues[q];
        c.ccp = &v;
        c.id = uint64_t(q);
        c.efd = 50 + q;
        c.lsb = 3 + q;
        c.ring_va = v.cmd_region_va + CCP_RING_BYTES * unsigned(q);
        c.ring_iova = 0x1000000000ull + c.ring_va;
        // Block 0 of the BAR is the global one, so queue q starts at 0x1000 * (q + 1). Queue 4 of
        // the second device begins at 0x5000 and ends exactly at kBarLen.
        c.reg_base = regs + 0x1000u * unsigned(q + 1);
        c.head_reg = reinterpret_cast<volatile uint32_t *>(c.reg_base + CCP_Q_HEAD_LO);
      }
      devs.devs[d] = &v;
    }
  }
};

// Collects failed checks of a child as text.
struct Check {
  // Text is gathered because a gtest failure recorded in a forked child stays in the child's
  // memory; the string is what the parent compares with "".
  std::ostringstream out;
  void operator()(bool ok, const std::string &what) {
    if (!ok) out << what << "\n";
  }
  std::string str() const { return out.str(); }
};

class DevicesInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anonymous memory starts zeroed, which the checks for unwritten bytes rely on. A forked child
    // inherits the mapping at the same address, so the pointers set below stay valid there.
    area_ = mmap(nullptr, kAreaLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area_, MAP_FAILED);
    mem_hugepage_info *hp = get_mem_hugepage_info();
    hp->cfg_addr = reinterpret_cast<uintptr_t>(area_);
    hp->cfg_len = kAreaLen;
    hp->hp_type = 1;  // 1 GiB pages: the regions are slices of the shared page
    hp->hp_size = QLX_HP_1G;
    qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(static_cast<uint8_t *>(area_) + QLX_NOIOMMU_SHARED_CFG_OFF);
  }
  void TearDown() override {
    // Store() returns early when its assertion fails and then leaves this pointing at a Publisher
    // that is already destroyed; clearing it here keeps that from reaching the next test.
    ccp_devs = nullptr;
    qlx_shared_cfg = nullptr;
    mem_hugepage_info *hp = get_mem_hugepage_info();
    hp->cfg_addr = 0;
    hp->cfg_len = 0;
    munmap(area_, kAreaLen);
  }
  // Publishes |pub| as the primary does.
  void Store(Publisher *pub) {
    ccp_devs = &pub->devs;
    ASSERT_EQ(ccp_devices_info_store(), 0);
    // The table pointer must be null before the fork: a load is refused with -22 while a table
    // exists, and a non-null pointer in the child then proves that the load built it.
    ccp_devs = nullptr;
  }
  uint8_t *area() { return static_cast<uint8_t *>(area_); }
  void *area_ = nullptr;
};

// Three refusals with -22: no table, a count above CCP_MAX_DEVS, and a counted slot that is null.
// The final scan shows that the refusals come before any byte of the record area is written.
TEST_F(DevicesInfo, StoreWithoutTableFails) {
  ccp_devs = nullptr;
  EXPECT_EQ(ccp_devices_info_store(), -22);
  ccp_devs_t bad{};
  bad.dev_count = CCP_MAX_DEVS + 1;
  ccp_devs = &bad;
  EXPECT_EQ(ccp_devices_info_store(), -22);
  bad.dev_count = 1;  // slot 0 empty
  EXPECT_EQ(ccp_devices_info_store(), -22);
  ccp_devs = nullptr;
  for (size_t i = 0; i < QLX_NOIOMMU_SHARED_CFG_OFF; i++) ASSERT_EQ(area()[i], 0) << i;
}

// Pins the layout that publisher and loader share: the table at 0, device records from 0x2000 in
// steps of 1152, PCI records from 0x12000 in steps of 320. Device 1 is thus at 0x2480 and its PCI
// record at 0x12140. Changing an offset or step breaks processes that disagree on it.
TEST_F(DevicesInfo, StoreWritesFixedSlots) {
  Publisher pub;
  Store(&pub);
  ccp_devs_t t;
  std::memcpy(&t, area(), sizeof t);
  EXPECT_EQ(t.dev_count, 2u);
  for (int d = 0; d < 2; d++) {
    ccp_device v;
    std::memcpy(&v, area() + 0x2000 + 1152 * d, sizeof v);
    EXPECT_EQ(v.q_count, kQueues[d]);
    EXPECT_EQ(v.queues[0].ring_va, pub.dev[d].queues[0].ring_va);
    qlx_pci_device p;
    std::memcpy(&p, area() + 0x12000 + 320 * d, sizeof p);
    EXPECT_STREQ(p.name, kNames[d]);
  }
  // Nothing beyond the two slots was written.
  for (size_t i = 0x2000 + 1152 * 2; i < 0x12000; i++) ASSERT_EQ(area()[i], 0) << i;
}

TEST_F(DevicesInfo, LoadRebuildsTheTableInAnotherProcess) {
  qlx::test::TempRoot root(R"({"cpu": {"hypervisor": false}})");
  // On bare metal only BAR 2 is expected back, so only its resource file is written; BAR 3 must
  // come out null although the publisher recorded an address for it.
  for (int d = 0; d < 2; d++) WriteBar(root, d, 2);
  Publisher pub;
  Store(&pub);
  // The child works on its own copy of |pub| at the same addresses, so it can compare loaded
  // pointers both for equality (fixed addresses) and for difference (rebuilt records).
  std::string err = qlx::test::RunInChild([&]() -> std::string {
    Check c;
    int r = ccp_devices_info_load();
    c(r == 0, "load returned " + std::to_string(r));
    // The checks below dereference the table, so the child stops here with what it has collected.
    if (r != 0 || ccp_devs == nullptr) return c.str() + "no table";
    c(ccp_devs != &pub.devs, "table not rebuilt");
    c(ccp_devs->dev_count == 2 && ccp_devs->q_dev_count == 2, "counts");
    c(ccp_devs->shm_fd == -1, "stale shm descriptor");
    for (int d = 0; d < 2; d++) {
      const ccp_device *v = ccp_devs->devs[d];
      const std::string tag = "dev " + std::to_string(d) + ": ";
      if (v == nullptr) return c.str() + tag + "missing";
      c(v != &pub.dev[d], tag + "not a fresh record");
      c(v->dev_num == d && v->q_count == kQueues[d] && v->version == kVersion[d], tag + "layout");
      c(v->lsbmap[1] == pub.dev[d].lsbmap[1], tag + "LSB map");
      c(v->actions == ccp_get_actions(v) && v->actions != nullptr, tag + "actions not chosen afresh");
      c(v->cmd_region_fd == -1 && v->usr_region_fd == -1, tag + "stale region descriptors");
      c(v->pci != nullptr && v->pci != &pub.pci[d], tag + "PCI record not rebuilt");
      if (v->pci == nullptr) continue;
      c(v->pci->fd == -1 && v->pci->driver == nullptr, tag + "stale device descriptor or driver");
      c(v->pci->dev_idx == kDevIdx[d] && std::strcmp(v->pci->name, kNames[d]) == 0, tag + "PCI identity");
      c(v->pci->mem_resource[0].addr == nullptr, tag + "address of a BAR not mapped here");
      c(v->pci->mem_resource[2].addr == pub.pci[d].mem_resource[2].addr, tag + "BAR 2 address");
      c(v->pci->mem_resource[3].addr == nullptr, tag + "BAR 3 kept on bare metal");
      for (int q = 0; q < v->q_count; q++) {
        const ccp_cmd_queue &cq = v->queues[q];
        const std::string qt = tag + "queue " + std::to_string(q) + ": ";
        c(cq.ccp == v, qt + "back-pointer");
        c(cq.efd == -1, qt + "stale eventfd");
        c(cq.ring_va == pub.dev[d].queues[q].ring_va && cq.ring_iova == pub.dev[d].queues[q].ring_iova,
          qt + "ring address");
        c(cq.lsb == 3 + q, qt + "LSB region");
        // The register block is the resource file's memory, at the
        // publisher's address.
        c(cq.reg_base == pub.dev[d].queues[q].reg_base, qt + "register block address");
        // Reads through the mapping and compares with the file. With the head register at offset
        // 8, queue 0 of device 1 reads word 0x1008 / 4 = 0x402, that is 0xA1200402.
        c(*cq.head_reg == BarWord(d, 2, (0x1000u * unsigned(q + 1) + CCP_Q_HEAD_LO) / 4), qt + "head register");
      }
      for (int q = v->q_count; q < CCP_MAX_HW_QUEUES; q++) c(v->queues[q].ccp == nullptr, tag + "unused queue");
    }
    // A second load changes nothing.
    ccp_devs_t *before = ccp_devs;
    ccp_device *d0 = ccp_devs->devs[0];
    // The refusal is -22, distinct from the -1 of a load that started and failed, and it must
    // leave the existing table usable.
    c(ccp_devices_info_load() == -22, "second load accepted");
    c(ccp_devs == before && ccp_devs->devs[0] == d0, "second load changed the table");
    // Clean-up unmaps the BARs and forgets everything.
    void *bar0 = ccp_devs->devs[0]->pci->mem_resource[2].addr;
    void *bar1 = ccp_devs->devs[1]->pci->mem_resource[2].addr;
    c(Mapped(bar0) && Mapped(bar1), "BARs not mapped");
    // The BAR addresses were read out beforehand because clean-up drops the table that holds them.
    ccp_devices_info_cleanup(1);
    c(ccp_devs == nullptr && qlx_shared_cfg == nullptr && ccp_vq_span == 0, "state after clean-up");
    c(!Mapped(bar0) && !Mapped(bar1), "BARs still mapped after clean-up");
    ccp_devices_info_cleanup(1);  // nothing left: only logged
    return c.str();
  });
  EXPECT_EQ(err, "");
}

// Failed loads leave a partly built table that clean-up releases whole;
// run under ASan this also shows nothing stale is freed or leaked.
struct FailCase {
  const char *name;
  int fail_dev;  // device whose record is spoiled
  // Inside this struct kVersion is an enumerator that hides the version array of the same name,
  // hence the FailCase:: prefix in the tests.
  enum { kVersion, kNoResource, kBadName, kCount, kOccupied } how;
};

class DevicesInfoFail : public DevicesInfo, public ::testing::WithParamInterface<FailCase> {};

// Spoils one thing per case, either before the store, in the shared area after it, or in the
// child's address space. The load must then return -1 with the table still set, and clean-up must
// release exactly what that load had built.
TEST_P(DevicesInfoFail, CleanupReleasesPartialTable) {
  const FailCase fc = GetParam();
  qlx::test::TempRoot root(R"({"cpu": {"hypervisor": false}})");
  for (int d = 0; d < 2; d++)
    if (!(fc.how == FailCase::kNoResource && d == fc.fail_dev)) WriteBar(root, d, 2);
  Publisher pub;
  if (fc.how == FailCase::kVersion) pub.dev[fc.fail_dev].version = 7;
  if (fc.how == FailCase::kBadName) std::snprintf(pub.pci[fc.fail_dev].name, QLX_PCI_NAME_LEN, "../../../etc");
  Store(&pub);
  if (fc.how == FailCase::kCount) {
    // The count is overwritten after the store because the store itself refuses one above
    // CCP_MAX_DEVS. The write goes to offset 0 and so relies on dev_count being the table's first
    // field.
    uint32_t n = 1000;
    std::memcpy(area(), &n, sizeof n);
  }
  std::string err = qlx::test::RunInChild([&]() -> std::string {
    Check c;
    // Something else of this process already lives at the BAR's address:
    // the map must fail, and clean-up must leave that mapping alone.
    void *foreign = nullptr;
    if (fc.how == FailCase::kOccupied) {
      // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. One page is enough to
      // block the whole 0x6000-byte BAR that begins there.
      foreign = mmap(reinterpret_cast<void *>(QLX_VA_NOIOMMU_BAR_AT(kDevIdx[fc.fail_dev], 2)), 4096,
                     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (foreign == MAP_FAILED) return "cannot occupy the address";
      // The marker lets the later check tell this very page from another mapping at the same
      // address.
      static_cast<uint8_t *>(foreign)[0] = 0x5A;
    }
    const int r = ccp_devices_info_load();
    c(r == -1, std::string("load returned ") + std::to_string(r));
    if (ccp_devs == nullptr) return c.str() + "table missing after failed load";
    // The failing device's own slot may be partly built and is not judged, only those after it.
    // For the bad count fail_dev is -1, so the scan starts at slot 0 and the table must be empty.
    for (int d = fc.fail_dev + 1; d < CCP_MAX_DEVS; d++)
      c(ccp_devs->devs[d] == nullptr, "slot " + std::to_string(d) + " not empty");
    void *bar0 = reinterpret_cast<void *>(QLX_VA_NOIOMMU_BAR_AT(kDevIdx[0], 2));
    // When device 1 fails, device 0 has already been loaded, so the unmapped check after clean-up
    // tests a real release.
    if (fc.fail_dev == 1) c(Mapped(bar0), "first device's BAR not mapped");
    ccp_devices_info_cleanup(1);
    c(ccp_devs == nullptr, "table kept");
    // This holds in the occupied case too, because the foreign page sits at device 1's address;
    // occupying device 0's would contradict the check below.
    c(!Mapped(bar0), "BAR still mapped");
    if (foreign != nullptr) {
      c(Mapped(foreign) && static_cast<uint8_t *>(foreign)[0] == 0x5A, "foreign mapping was unmapped");
      munmap(foreign, 4096);
    }
    return c.str();
  });
  EXPECT_EQ(err, "") << fc.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DevicesInfoFail,
                         ::testing::Values(FailCase{"unknown version", 1, FailCase::kVersion},
                                           FailCase{"no resource file", 1, FailCase::kNoResource},
                                           FailCase{"name leaves the directory", 0, FailCase::kBadName},
                                           FailCase{"device count out of range", -1, FailCase::kCount},
                                           FailCase{"address in use", 1, FailCase::kOccupied}),
                         [](const ::testing::TestParamInfo<FailCase> &i) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so the readable |name| with its spaces cannot serve here and
                           // appears only in the failure message.
                           return std::string(i.param.how == FailCase::kVersion      ? "Version"
                                              : i.param.how == FailCase::kNoResource ? "NoResource"
                                              : i.param.how == FailCase::kBadName    ? "BadName"
                                              : i.param.how == FailCase::kCount      ? "Count"
                                                                                      : "Occupied");
                         });

// Inside a virtual machine BARs 3 and 4 come back too, and the device's
// shared page is its BAR 3 mapping.
TEST_F(DevicesInfo, GuestMapsSharedPageBars) {
  qlx::test::TempRoot root(R"({"cpu": {"hypervisor": true}})");
  for (int d = 0; d < 2; d++)
    for (int b = 2; b <= 4; b++) WriteBar(root, d, b);
  Publisher pub;
  // The guest setting is given twice, in the simulated machine above and in the published records,
  // so both agree when the child loads.
  for (auto &v : pub.dev) v.hypervisor = 1;
  Store(&pub);
  std::string err = qlx::test::RunInChild([&]() -> std::string {
    Check c;
    int r = ccp_devices_info_load();
    c(r == 0, "load returned " + std::to_string(r));
    if (r != 0) return c.str();
    for (int d = 0; d < 2; d++) {
      const qlx_pci_device *p = ccp_devs->devs[d]->pci;
      const std::string tag = "dev " + std::to_string(d) + ": ";
      // The shared-page table is indexed by device index: the second device's entry is 3, not 1.
      c(qlx_shr_pg_cfg[kDevIdx[d]] == p->mem_resource[3].addr && p->mem_resource[3].addr != nullptr,
        tag + "shared page is not BAR 3");
      for (int b = 3; b <= 4; b++) {
        auto *w = static_cast<const volatile uint32_t *>(p->mem_resource[b].addr);
        // Word 5 of the mapping must match the file; for BAR 3 of device 1 that is 0xA1300005.
        c(w != nullptr && w[5] == BarWord(d, b, 5), tag + "BAR " + std::to_string(b) + " contents");
      }
    }
    ccp_devices_info_cleanup(1);
    // The entries pointed into BAR 3 mappings, so clean-up has to clear them along with the table
    // or they would dangle.
    c(qlx_shr_pg_cfg[kDevIdx[0]] == nullptr && qlx_shr_pg_cfg[kDevIdx[1]] == nullptr, "shared pages kept");
    return c.str();
  });
  EXPECT_EQ(err, "");
}

}  // namespace
