// machine.h - the simulated machine's description (machine.json) and the
// fake system trees built from it. The schema is in README.md.
#ifndef QLX_SIM_SERVER_MACHINE_H
#define QLX_SIM_SERVER_MACHINE_H

#include <cstdint>
#include <string>
#include <vector>

namespace qlx::sim {

struct MdevCfg {
  std::string uuid;   // directory name under /sys/bus/mdev/devices
  int group = -1;     // IOMMU group
  int idx = 0;        // mediated-device index within its co-processor
  int use = 0;        // "vendor/use" attribute
};

struct DevCfg {
  std::string bdf;            // "0000:05:00.2"
  uint16_t vendor = 0x1d94;
  uint16_t device = 0x14b8;
  uint16_t subsystem_vendor = 0x1d94;
  uint16_t subsystem_device = 0x14b8;
  uint32_t cls = 0x108000;
  std::string driver = "vfio-pci";  // "vfio-pci", "qlx", "ccp" or "none"
  int group = -1;             // IOMMU group (vfio-pci)
  int numa_node = 0;
  int version = 5;            // version register: 5 or 6
  int ccp_node = -1;          // N of "/dev/ccp%d" (driver "ccp")
  std::vector<MdevCfg> mdevs; // mediated devices (driver "qlx")
};

struct MachineCfg {
  bool guest = false;          // cpu.hypervisor
  bool noiommu = false;        // VFIO unsafe no-IOMMU mode
  bool vfio = true;            // /dev/vfio/vfio present
  bool module = false;         // maker's kernel module loaded
  bool module_mig = false;     // "/dev/qlx_mig" present (guests)
  std::string module_version = "0.6";
  uint64_t sme_mask = 0;       // memory-encryption mask of "/dev/qlx_noiommu"
  uint64_t hugepage_kb = 2048;
  uint64_t hugepages_total = 1024;
  uint64_t hugepages_free = 1024;
  std::string hugepage_dir = "/mnt/huge";  // system path of the hugetlbfs mount
  std::string cmdline = "BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro";
  std::vector<DevCfg> devices;
};

// ParseMachine reads |json|; false with |err| set for malformed input.
bool ParseMachine(const std::string &json, MachineCfg *cfg, std::string *err);

// BuildTrees lays out the fake trees of |cfg| under |root|. False with
// |err| on a file-system failure.
bool BuildTrees(const std::string &root, const MachineCfg &cfg, std::string *err);

// VfioDeviceFile: the file that stands for VFIO device |name|'s descriptor.
std::string VfioDeviceFile(const std::string &name);  // a system path

}  // namespace qlx::sim

#endif
