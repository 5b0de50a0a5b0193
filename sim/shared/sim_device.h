// sim_device.h - the seam between the simulator's server and its device
// models.
//
// The server (sim/server) owns machine roots, the fake trees, VFIO and the
// kernel-module nodes, DMA tables and client connections. A device model
// (sim/ccp for the co-processor) owns one function's registers, its
// execution and its engines. They meet here:
//  - the server creates the backing files of the model's regions and of its
//    control page, maps them, and hands the model the pointers;
//  - the model reaches host memory only through DmaSpace;
//  - the model raises interrupts through the irq callback;
//  - "qlxsim ctl ccp <dev> ..." lines are handed to Control().
#ifndef QLX_SIM_SHARED_SIM_DEVICE_H
#define QLX_SIM_SHARED_SIM_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qlx::sim {

// DmaSpace: the device's view of host memory. Addresses are device
// addresses: IOVAs through the container's DMA table (DMA-mapping mode 2 and
// 3), or physical addresses through the machine's page files (mode 1).
// Thread-safe. Read/Write return false for any byte of the range that is
// not mapped (a DMA fault); nothing is copied then.
class DmaSpace {
 public:
  virtual ~DmaSpace() = default;
  virtual bool Read(uint64_t addr, void *dst, size_t len) = 0;
  virtual bool Write(uint64_t addr, const void *src, size_t len) = 0;
};

// RegionSpec: one PCI region (BAR) of a function as VFIO reports it.
struct RegionSpec {
  uint32_t index = 0;   // VFIO region index (2 for BAR 2)
  uint64_t size = 0;    // bytes, a multiple of the page size
  bool mmap = true;     // VFIO_REGION_INFO_FLAG_MMAP
};

// CcpDeviceConfig: everything a co-processor model gets from the server.
struct CcpDeviceConfig {
  int index = 0;          // device number within the machine
  int version = 5;        // version register value: 5 or 6
  bool guest = false;     // machine is a guest (guest regions present)
  // Region backing memory, one entry per RegionSpec of Regions(), same order.
  std::vector<uint8_t *> regions;
  void *ctl_page = nullptr;  // the device's control page (CtlPageSize bytes)
  DmaSpace *dma = nullptr;
  // How long a queue executor spins for the next doorbell after a pass
  // that completed descriptors, before it sleeps (0: it sleeps at once).
  uint32_t spin_us = 0;
  // Signals the interrupt eventfd of |queue| when one is set (SET_IRQS).
  std::function<void(int queue)> irq;
};

// CcpModel: one simulated co-processor function.
class CcpModel {
 public:
  virtual ~CcpModel() = default;
  // The regions the function exposes for |version| and |guest|.
  static std::vector<RegionSpec> Regions(int version, bool guest);
  // Bytes of the control page (doorbell futex, register-write trace, ...).
  static size_t CtlPageSize();
  static std::unique_ptr<CcpModel> Create(const CcpDeviceConfig &cfg);

  virtual void Start() = 0;         // starts the executor threads
  virtual void Stop() = 0;          // stops and joins them
  virtual void ResetQueues() = 0;   // the device-reset knob: clear queue registers
  // A control line after "ccp <dev> " (e.g. "latency 2 500"); fills |reply|
  // and returns 0, or a negative errno for an unknown or bad command.
  virtual int Control(const std::string &line, std::string *reply) = 0;
  // Notify: a completion-notification request, the 8-byte write of |queue|
  // at file offset 85 of the function's device node by process |pid|.
  // 0, or a negative errno the write answers with (a bad queue number:
  // -EINVAL; the "notify fail" knob: -EIO).
  virtual int Notify(uint32_t pid, uint64_t queue) {
    (void)pid;
    (void)queue;
    return -22;  // EINVAL: a model without notifications
  }
};

}  // namespace qlx::sim

#endif
