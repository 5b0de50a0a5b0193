// labels: sim
// Driver-mode and DMA-mapping-mode decisions for each simulated machine,
// as guest and bare metal; host and global shares; module wrappers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "foundation/driver_mode.h"
#include "foundation/host_share.h"
#include "foundation/noiommu_map.h"
#include "foundation/shared_cfg.h"
#include "tests/support/multiproc.h"
#include "tests/support/sim_machine.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;

// Builds JSON descriptions of simulated machines and checks what the driver-mode, shared-page and
// module code decides on each. Machine() describes one device with its driver, plus the guest,
// no-IOMMU and module flags; a SimMachine made from that text must exist before the child runs the
// code under test. In the child the scan or share init comes first, and the resulting modes,
// mappings and return codes are read afterwards.
std::string Machine(const std::string &driver, bool guest, bool noiommu, bool module = true,
                    const std::string &device = "0x14b8") {
  std::string dev = R"({"bdf": "0000:05:00.2", "version": 5, "device": ")" + device + R"(", "driver": ")" + driver + "\"";
  if (driver == "vfio-pci") dev += R"(, "iommu_group": 7)";
  if (driver == "ccp") dev += R"(, "ccp_node": 0)";
  dev += "}";
  return std::string(R"({"cpu": {"hypervisor": )") + (guest ? "true" : "false") + R"(}, "vfio": {"noiommu": )" +
         (noiommu ? "true" : "false") + R"(}, "module": {"present": )" + (module ? "true" : "false") +
         R"(}, "devices": [)" + dev + "]}";
}

// A vfio-pci device gives container mode, or huge pages with physical addresses when no-IOMMU is
// set. The qlx and ccp drivers both map through the shared IOMMU, and a device with no driver gets
// the same answer as ccp.
TEST(DriverMode, DecisionTable) {
  struct Case {
    const char *driver;
    bool noiommu;
    const char *device;
    int mode, dma_mode;
  } cases[] = {
      {"vfio-pci", false, "0x14b8", QLX_DRIVER_VFIO_PCI, CCP_VFIO_MODE_CONTAINER},
      {"vfio-pci", true, "0x14b8", QLX_DRIVER_VFIO_NOIOMMU, CCP_VFIO_MODE_HUGEPAGE_PA},
      {"qlx", false, "0x14bc", QLX_DRIVER_QLX_MODULE, CCP_VFIO_MODE_SHARED_IOMMU},
      {"ccp", false, "0x14b9", QLX_DRIVER_KERNEL_CCP, CCP_VFIO_MODE_SHARED_IOMMU},
      {"none", false, "0x14b8", QLX_DRIVER_KERNEL_CCP, CCP_VFIO_MODE_SHARED_IOMMU},
      // A function of another maker bound to vfio-pci does not count.
      {"vfio-pci", false, "0x1234", QLX_DRIVER_KERNEL_CCP, CCP_VFIO_MODE_SHARED_IOMMU},
  };
  // Being a guest must not change either decision, so both passes expect the same table values.
  for (bool guest : {false, true}) {
    for (const Case &c : cases) {
      SimMachine m(Machine(c.driver, guest, c.noiommu, true, c.device));
      std::string r = RunInChild([&] {
        // The scan has to run before get_ccp_vfio_mode_type() is read below.
        if (mem_vfio_mode_type_scan() != 0) return std::string("scan");
        int mode = qlx_shared_used_driver_mode();
        if (mode != c.mode) return "mode " + std::to_string(mode);
        if (get_ccp_vfio_mode_type() != c.dma_mode) return "dma mode " + std::to_string(get_ccp_vfio_mode_type());
        // Only the no-IOMMU case uses the huge-page mode, so only it has huge-page state to clean
        // up.
        if (c.noiommu) mem_vfio_hugepage_cleanup(0);
        return std::string();
      });
      EXPECT_EQ(r, "") << c.driver << " " << c.device << (guest ? " guest" : " bare metal");
    }
  }
  EXPECT_EQ(qlx_used_driver_mode_walk("/nonexistent/dir"), -1);
}

// In a guest only the host share is attached: the page pointers stay null and the global
// descriptor stays -1.
TEST(HostShare, GuestMapsOnlyHostShare) {
  SimMachine m(Machine("vfio-pci", true, false));
  std::string r = RunInChild([] {
    qlx_user_shared_cfg_cleanup();  // inactive: info line only
    if (qlx_user_shared_cfg_init() != 0 || qlx_shared_cfg == nullptr) return std::string("init");
    for (void *p : g_user_share_mgr.pages)
      if (p != nullptr) return std::string("pages in a guest");
    if (g_user_share_mgr.global_fd != -1) return std::string("global share in a guest");
    // Remembered to show that a second init succeeds and keeps the existing mapping instead of
    // making another.
    void *first = g_user_share_mgr.host_map;
    if (qlx_user_shared_cfg_init() != 0 || g_user_share_mgr.host_map != first) return std::string("second init");
    qlx_user_shared_cfg_cleanup();
    if (qlx_shared_cfg != nullptr || g_user_share_mgr.host_fd != -1 || g_user_share_mgr.state != 0)
      return std::string("cleanup");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

// On bare metal the 48 configuration pages lie back to back, 4096 bytes each, so page 5 starts at
// offset 20480. A value stored there by one process must be visible to another that attaches
// later.
TEST(HostShare, BareMetalPagesAgreeAcrossProcesses) {
  SimMachine m(Machine("vfio-pci", false, false));
  std::string r = RunInChild([] {
    if (qlx_user_shared_cfg_init() != 0) return std::string("init");
    char *g = static_cast<char *>(qlx_shr_pg_cfg[0]);
    for (int i = 0; i < 48; ++i)
      if (qlx_shr_pg_cfg[i] != g + i * 4096) return std::string("page address");
    *reinterpret_cast<int32_t *>(g + 5 * 4096 + QLX_PG_DEV_INIT_STATE) = 0x301;
    pid_t c = fork();
    if (c == 0) {
      // fork copies the parent's manager, which says the shares are already attached. Resetting it
      // to the unattached state makes the init below attach by itself, as a separate process
      // would.
      g_user_share_mgr = qlx_user_share_mgr{-1, -1, nullptr, {}, 0, 0, 0};
      if (qlx_user_shared_cfg_init() != 0) _exit(1);
      // Attached while the first holds it: not zeroed.
      char *p = static_cast<char *>(qlx_shr_pg_cfg[5]);
      _exit(*reinterpret_cast<int32_t *>(p + QLX_PG_DEV_INIT_STATE) == 0x301 ? 0 : 2);
    }
    int rc = qlx::test::WaitChild(c, 10000);
    if (rc != 0) return "second process " + std::to_string(rc);
    // Runs only after the child has exited, so the parent holds the shares for the whole time the
    // child attaches and reads.
    qlx_user_shared_cfg_cleanup();
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(HostShare, ModuleWrappers) {
  {
    SimMachine m(Machine("vfio-pci", true, false, false));  // no module nodes
    std::string r = RunInChild([&] {
      uint64_t mask = 0;
      // A missing module node is not an error for the mask query: it succeeds with a mask of 0,
      // whereas the write-back and map requests below return -1.
      if (qlx_noiommu_get_sme_mask(&mask) != 0 || mask != 0) return std::string("mask without node");
      if (qlx_noiommu_set_memory_wb(&mask) != -1) return std::string("wb without node");
      if (qlx_map_iommu_shared(&mask, 0, 4096) != -1) return std::string("map without share fd");
      // Driver mode 1: nothing to unmap, and no module request.
      uint64_t before = m.Counter("ioctl");
      if (qlx_unmap_iommu_shared() != 0 || m.Counter("ioctl") != before) return std::string("unmap mode 1");
      return std::string();
    });
    EXPECT_EQ(r, "");
  }
  // The first machine went out of scope with the block above, so the two simulations never
  // overlap. This one has the module present and a mask with only bit 47 set, which must come back
  // unchanged.
  SimMachine m(R"({"cpu": {"hypervisor": false}, "module": {"present": true, "sme_mask": "0x800000000000"}})");
  std::string r = RunInChild([] {
    uint64_t mask = 0;
    if (qlx_noiommu_get_sme_mask(&mask) != 0 || mask != 0x800000000000ull) return std::string("mask");
    if (qlx_noiommu_set_memory_wb(&mask) != 0) return std::string("wb bare metal");
    return std::string();
  });
  EXPECT_EQ(r, "");
}

}  // namespace
