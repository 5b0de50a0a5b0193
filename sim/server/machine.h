// machine.h - the simulated machine's description (machine.json) and the
// fake system trees built from it. The schema is in README.md.
#ifndef QLX_SIM_SERVER_MACHINE_H
#define QLX_SIM_SERVER_MACHINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/shared/pci_ids.h"

namespace qlx::sim {

struct MdevCfg {
  std::string uuid;   // directory name under /sys/bus/mdev/devices
  int group = -1;     // IOMMU group
  int idx = 0;        // mediated-device index within its co-processor
  int use = 0;        // "vendor/use" attribute
};

struct DevCfg {
  std::string bdf;            // "0000:05:00.2"
  uint16_t vendor = QLX_PCI_VENDOR_ID;
  uint16_t device = QLX_PCI_DEVICE_ROW1;
  uint16_t subsystem_vendor = QLX_PCI_VENDOR_ID;
  uint16_t subsystem_device = QLX_PCI_DEVICE_ROW1;
  uint32_t cls = 0x108000;
  std::string driver = "vfio-pci";  // "vfio-pci", "qlx", "ccp" or "none"
  int group = -1;             // IOMMU group (vfio-pci)
  int numa_node = 0;
  int version = 5;            // version register: 5 or 6
  int ccp_node = -1;          // N of "/dev/ccp%d" (driver "ccp")
  bool ccp_user_mode = false; // the kernel ccp node starts in user mode (0x3B85 answers 1)
  std::vector<MdevCfg> mdevs; // mediated devices (driver "qlx")
};

// PspCfg: the machine's PSP ("psp" in machine.json; README.md).
struct PspCfg {
  bool present = false;        // the four PSP functions in sysfs, the PSP model
  uint32_t fw_build = 2300;    // firmware build number
  bool offset_mode = true;     // command 0x128 understood (else it answers 17)
  bool nodes = true;           // "/dev/vaqel_psp_config" and "/dev/vaqel_psp_resource2"
  bool sev = true;             // "/dev/sev"
  bool sme = false;            // memory encryption active: addresses may carry bit 47
  bool null_fw = false;        // every command answers 0
  bool cert = true;            // a platform certificate is present
  std::string ikek;            // hex, 16 bytes (default: random per server)
  std::string chip_id;         // hex, up to 64 bytes (default: derived from the root)
};

struct HugeCfg {
  uint64_t size_kb = 2048;
  uint64_t total = 0;      // nr_hugepages at start
  std::string dir;         // system path of the hugetlbfs mount
};

struct MachineCfg {
  bool guest = false;          // cpu.hypervisor
  bool noiommu = false;        // VFIO unsafe no-IOMMU mode
  bool vfio = true;            // /dev/vfio/vfio present
  bool module = false;         // maker's kernel module loaded
  bool module_mig = false;     // "/dev/qlx_mig" present (guests)
  uint32_t mig_first_index = 0;  // first process index the migration node hands out
  std::string module_version = "0.6";
  uint64_t sme_mask = 0;       // memory-encryption mask of "/dev/qlx_noiommu"
  // Hugepage pools, one hugetlbfs mount each; the first is the default size
  // that /proc/meminfo reports.
  std::vector<HugeCfg> hugepages{{2048, 1024, "/mnt/huge"}, {1048576, 0, "/mnt/huge_1GB"}};
  std::string cmdline = "BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro";
  // cpu.model_names: the "model name" lines of /proc/cpuinfo, one
  // processor each (an empty list: none).
  std::vector<std::string> model_names{"QLX Simulated Processor 3000 16-Core"};
  // NUMA nodes ("topology": "nodes"), each with its own pool of 2 MiB
  // hugepages under /sys/bus/node/devices/nodeN/hugepages (node 0 starts
  // with the 2 MiB pool's total); "hugepage_node_max" caps a node's count
  // (a write above the cap leaves its free pages where they were).
  int numa_nodes = 1;
  std::vector<uint64_t> hugepage_node_max;
  // Reserved physical memory ("reserved": {"start", "size"}): the last
  // "Reserved" range of /proc/iomem, backed by /dev/mem (a file whose
  // offsets are physical addresses). 0: none.
  uint64_t reserved_start = 0, reserved_size = 0;
  // Co-processor queue executors spin this long for the next doorbell
  // before sleeping (0: never; the "spin" control line changes it).
  uint32_t executor_spin_us = 0;
  // A guest's physical addresses: host-physical + this ("guest_phys_offset";
  // pagemap answers and physical DMA use it; 0 on bare metal).
  uint64_t guest_phys_offset = 0;
  PspCfg psp;
  std::vector<DevCfg> devices;
};

// ParseMachine reads |json|; false with |err| set for malformed input.
bool ParseMachine(const std::string &json, MachineCfg *cfg, std::string *err);

// BuildTrees lays out the fake trees of |cfg| under |root|. False with
// |err| on a file-system failure.
bool BuildTrees(const std::string &root, const MachineCfg &cfg, std::string *err);

// SyncHugepages recomputes the pools' counters from nr_hugepages (which
// programs may write) and the page files in each mount: free = nr - pages
// in use. Rewrites free_hugepages and /proc/meminfo.
void SyncHugepages(const std::string &root, const MachineCfg &cfg);

// HugepageNodesFile: where SyncHugepages records the NUMA node of each
// 2 MiB page file ("<system path> <node>" lines), for the seam's
// /proc/self/numa_maps answer.
constexpr const char *kHugepageNodesFile = "/run/qlxsim/hugepage_nodes";

// PspFunction: the four PSP functions of the fake sysfs, in the order of
// the library's identity table; the one with device 0x14A6 is the master.
struct PspFunction {
  const char *bdf;
  uint16_t device;
};
inline constexpr PspFunction kPspFunctions[4] = {
    {"0000:13:00.2", 0x1456}, {"0000:12:00.2", 0x1486}, {"0000:14:00.2", 0x14A6}, {"0000:11:00.2", 0x14C6}};
inline constexpr int kPspMaster = 2;

// VfioDeviceFile: the file that stands for VFIO device |name|'s descriptor.
std::string VfioDeviceFile(const std::string &name);  // a system path

}  // namespace qlx::sim

#endif
