// Sysfs number readers/writers, the accepted PCI ids and the no-IOMMU
// parameter, on files of a temporary machine root.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/pci_sysfs.h"
#include "foundation/vfio_noiommu.h"
#include "sim/shared/pci_ids.h"
#include "tests/support/temp_root.h"

namespace {

using qlx::test::TempRoot;

// A number counts as read only when a newline follows it directly: "29\n" returns 0, while "29"
// and "12 \n" return -1. Base follows the prefix, so "0x1d\n" and "29\n" both give 29.
TEST(PciSysfs, ValueTable) {
  TempRoot root;
  struct Case {
    const char *content;
    int rc;
    // Expected output even when rc is -1: the digits parsed so far, or 0 if there were none.
    uint64_t val;
  } cases[] = {
      {"0x1d\n", 0, 29}, {"29\n", 0, 29}, {"29", -1, 29}, {"\n", -1, 0},
      {"0x1d94\n", 0, 0x1d94}, {"12 \n", -1, 12}, {"abc\n", -1, 0},
  };
  for (const Case &c : cases) {
    root.WriteFile("/sys/x/value", c.content);
    // No row expects 777, so a call that left the output unwritten would fail the check below.
    uint64_t v = 777;
    EXPECT_EQ(pci_sysfs_value("/sys/x/value", &v), c.rc) << c.content;
    EXPECT_EQ(v, c.val) << c.content;
  }
  uint64_t v = 0;
  EXPECT_EQ(pci_sysfs_value("/sys/x/missing", &v), -1);
}

TEST(PciSysfs, SetValue) {
  TempRoot root;
  root.WriteFile("/sys/x/nr", "1000\n");
  EXPECT_EQ(pci_sysfs_set_value("/sys/x/nr", "61"), 0);
  // The old text is replaced whole; overwriting in place without truncation would leave "6100\n".
  EXPECT_EQ(root.ReadFile("/sys/x/nr"), "61");
  // A null path or value gives -22 (-EINVAL) and leaves the file as it was, unlike the -1 for a
  // path that cannot be opened.
  EXPECT_EQ(pci_sysfs_set_value(nullptr, "1"), -22);
  EXPECT_EQ(pci_sysfs_set_value("/sys/x/nr", nullptr), -22);
  EXPECT_EQ(root.ReadFile("/sys/x/nr"), "61");
  EXPECT_EQ(pci_sysfs_set_value("/sys/nodir/nr", "1"), -1);
}

TEST(PciSysfs, AcceptedIdsInRowOrder) {
  const uint16_t want[QLX_PCI_ID_ROWS] = {QLX_PCI_DEVICE_ROW1, QLX_PCI_DEVICE_ROW2, QLX_PCI_DEVICE_ROW3,
                                          QLX_PCI_DEVICE_ROW4, QLX_PCI_DEVICE_ROW5, QLX_PCI_DEVICE_ROW6,
                                          QLX_PCI_DEVICE_ROW7};
  for (int i = 0; i < QLX_PCI_ID_ROWS; ++i) {
    EXPECT_EQ(vaqel_ccp_pci_ids[i].vendor, QLX_PCI_VENDOR_ID);
    EXPECT_EQ(vaqel_ccp_pci_ids[i].device, want[i]);
    EXPECT_EQ(qlx_pci_id_accepted(QLX_PCI_VENDOR_ID, want[i]), 1);
  }
  // The table holds one entry past the counted rows, with vendor 0 as its end mark; the (0, 0)
  // lookup below must not match it.
  EXPECT_EQ(vaqel_ccp_pci_ids[QLX_PCI_ID_ROWS].vendor, 0);
  EXPECT_EQ(vaqel_ccp_pci_ids[4].device, QLX_PCI_DEVICE_GUEST);
  EXPECT_EQ(qlx_pci_id_accepted(0x8086, QLX_PCI_DEVICE_ROW1), 0);
  EXPECT_EQ(qlx_pci_id_accepted(QLX_PCI_VENDOR_ID, 0x1234), 0);
  EXPECT_EQ(qlx_pci_id_accepted(0, 0), 0);
}

TEST(PciSysfs, DevValid) {
  TempRoot root;
  root.WriteFile("/sys/d/0000:05:00.2/vendor", "0x1d94\n");
  root.WriteFile("/sys/d/0000:05:00.2/device", "0x14bc\n");
  // Same device id as the accepted entry, so only the vendor can cause the rejection.
  root.WriteFile("/sys/d/0000:06:00.0/vendor", "0x8086\n");
  root.WriteFile("/sys/d/0000:06:00.0/device", "0x14bc\n");
  // No device file is written here: a half-described entry yields 0, as does the absent
  // 0000:08:00.0.
  root.WriteFile("/sys/d/0000:07:00.0/vendor", "0x1d94\n");
  EXPECT_EQ(pci_ccp_dev_valid("/sys/d", "0000:05:00.2"), 1);
  EXPECT_EQ(pci_ccp_dev_valid("/sys/d", "0000:06:00.0"), 0);
  EXPECT_EQ(pci_ccp_dev_valid("/sys/d", "0000:07:00.0"), 0);
  EXPECT_EQ(pci_ccp_dev_valid("/sys/d", "0000:08:00.0"), 0);
}

TEST(VfioNoiommu, ParameterFile) {
  TempRoot root;
  const char *param = "/sys/module/vfio/parameters/enable_unsafe_noiommu_mode";
  EXPECT_EQ(vfio_noiommu_is_enabled(), 0);  // no file: silently off
  root.WriteFile(param, "Y\n");
  EXPECT_EQ(vfio_noiommu_is_enabled(), 1);
  root.WriteFile(param, "N\n");
  EXPECT_EQ(vfio_noiommu_is_enabled(), 0);
  // An empty parameter file reads as off, not as an error.
  root.WriteFile(param, "");
  EXPECT_EQ(vfio_noiommu_is_enabled(), 0);
}

}  // namespace
