// ccp_setup_support.h - helpers of the device set-up tests: bring a process
// up the way start-up does (configuration, shared block, DMA memory, bus
// scan), read the simulator's register-write trace, and describe machines.
#ifndef QLX_TESTS_SIM_CCP_SETUP_SUPPORT_H
#define QLX_TESTS_SIM_CCP_SETUP_SUPPORT_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"
#include "foundation/noiommu_map.h"
#include "foundation/shared_cfg.h"
#include "qlx_config.h"
#include "support/sim_machine.h"

namespace qlx::test {

// Static links: the bus layer refers to set-up weakly only.
[[gnu::used]] static int (*const kSetupLinked)(void *) = ccp_setup_device;
[[gnu::used]] static int (*const kRecordsLinked)(void) = ccp_devices_info_store;

struct RegWrite {
  unsigned pid;
  uint32_t off, val;
};

// The register writes of device |dev| in the simulator's trace (all pids,
// or only |pid| when non-zero), oldest first.
inline std::vector<RegWrite> Trace(const SimMachine &m, int dev, unsigned pid = 0) {
  std::string reply;
  std::vector<RegWrite> out;
  if (m.Ctl("ccp " + std::to_string(dev) + " trace regs 4096", &reply) != 0) return out;
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) {
    unsigned long long idx = 0;
    unsigned p = 0, d = 0, off = 0, val = 0;
    if (sscanf(line.c_str(), "reg %llu pid=%u dev=%u off=0x%x val=0x%x", &idx, &p, &d, &off, &val) != 5) continue;
    if (pid != 0 && p != pid) continue;
    out.push_back({p, off, val});
  }
  return out;
}

inline uint32_t Reg(const SimMachine &m, int dev, uint32_t off) {
  std::string reply;
  char line[64];
  snprintf(line, sizeof line, "ccp %d reg 0x%x", dev, off);
  if (m.Ctl(line, &reply) != 0) return 0xDEADBEEFu;
  return static_cast<uint32_t>(std::stoul(reply, nullptr, 16));
}

inline void SetReg(const SimMachine &m, int dev, uint32_t off, uint32_t val) {
  char line[80];
  snprintf(line, sizeof line, "ccp %d reg 0x%x 0x%x", dev, off, val);
  m.Ctl(line);
}

// Start-up's first steps, up to (not including) the bus scan. "" or the
// failing step.
inline std::string Attach() {
  (void)qlx_config_file_parse();  // a missing file means defaults
  if (mem_vfio_mode_type_scan() != 0) return "mode scan";
  if (qlx_shared_cfg_init() != 0) return "shared block";
  if (mem_init(0) != 0) return "mem_init";
  return "";
}

// Attach, then the bus scan with the library's driver rows.
inline std::string StartDevices() {
  std::string e = Attach();
  if (!e.empty()) return e;
  if (pci_scan() != 0) return "pci_scan";
  return "";
}

inline void Detach() {
  pci_remove(0);
  mem_destroy(0);
  qlx_close(0);
}

// Machine descriptions.
struct Fn {
  std::string bdf;
  int group;
  int version;
  std::string device = "0x14b8";
  std::string driver = "vfio-pci";
  int mdevs = 0;  // driver "qlx": mediated devices
  int node = 0;
};

inline std::string Machine(const std::vector<Fn> &fns, bool guest = false) {
  std::ostringstream o;
  o << R"({"cpu": {"hypervisor": )" << (guest ? "true" : "false") << "}";
  bool module = false;
  for (const Fn &f : fns) module = module || f.driver == "qlx";
  if (module) o << R"(, "module": {"present": true})";
  o << R"(, "devices": [)";
  for (size_t i = 0; i < fns.size(); ++i) {
    const Fn &f = fns[i];
    o << (i ? "," : "") << R"({"bdf": ")" << f.bdf << R"(", "vendor": "0x1d94", "device": ")" << f.device
      << R"(", "driver": ")" << f.driver << R"(", "version": )" << f.version << R"(, "numa_node": )" << f.node;
    if (f.driver == "vfio-pci") o << R"(, "iommu_group": )" << f.group;
    if (f.mdevs > 0) {
      o << R"(, "mdevs": [)";
      for (int k = 0; k < f.mdevs; ++k) {
        char uuid[64];
        snprintf(uuid, sizeof uuid, "83b8f4f2-509f-382f-3c1e-e6bfe0fa%02x%02x", f.group, k);
        o << (k ? "," : "") << R"({"uuid": ")" << uuid << R"(", "iommu_group": )" << (f.group * 10 + k)
          << R"(, "idx": )" << k << R"(, "use": 0})";
      }
      o << "]";
    }
    o << "}";
  }
  o << "]}";
  return o.str();
}

}  // namespace qlx::test

#endif
