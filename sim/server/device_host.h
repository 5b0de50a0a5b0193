// device_host.h - one simulated co-processor function inside the server:
// its region and control-page backing files, PCI configuration space,
// interrupt eventfds, DMA view and the device model (sim/ccp) that runs it.
#ifndef QLX_SIM_SERVER_DEVICE_HOST_H
#define QLX_SIM_SERVER_DEVICE_HOST_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/server/dma.h"
#include "sim/server/machine.h"
#include "sim/shared/sim_device.h"

namespace qlx::sim {

class Server;
struct Container;

// How the function's bus addresses reach memory.
enum class DmaRoute { kNone, kContainer, kShared, kPhys };

class SimDevice : public DmaSpace {
 public:
  static constexpr int kQueues = 5;
  static constexpr size_t kConfigSize = 256;
  static constexpr int kMsixBar = 5;

  SimDevice(Server *server, int index, const DevCfg &cfg, bool guest, uint32_t spin_us = 0);
  ~SimDevice() override;
  bool Init(const std::string &root, std::string *err);
  void Stop();

  int index() const { return index_; }
  const DevCfg &cfg() const { return cfg_; }
  const std::vector<RegionSpec> &regions() const { return specs_; }
  const RegionSpec *region(uint32_t idx) const;
  int OpenRegion(uint32_t idx) const;   // a new descriptor of the backing file
  int OpenCtl() const;
  size_t ctl_size() const { return ctl_size_; }
  uint8_t *region_ptr(uint32_t idx) const;

  int ConfigRead(uint64_t off, void *buf, size_t len);
  int ConfigWrite(uint64_t off, const void *buf, size_t len);
  // SetIrq: |efd| (owned; -1 clears) for |queue|.
  void SetIrq(int queue, int efd);
  void SetRoute(DmaRoute r, std::shared_ptr<Container> c);
  // Raise signals |queue|'s eventfd, if one is set (the model's irq hook).
  void Raise(int queue) { raise(queue); }
  CcpModel *model() { return model_.get(); }

  // DmaSpace
  bool Read(uint64_t addr, void *dst, size_t len) override;
  bool Write(uint64_t addr, const void *src, size_t len) override;

 private:
  void raise(int queue);
  bool access(uint64_t addr, void *buf, size_t len, bool write);

  Server *server_;
  int index_;
  DevCfg cfg_;
  bool guest_;
  uint32_t spin_us_;  // executor spin of the model (machine.json executor_spin_us)
  std::vector<RegionSpec> specs_;
  std::vector<std::string> files_;
  std::vector<uint8_t *> ptrs_;
  std::string ctl_file_;
  void *ctl_ = nullptr;
  size_t ctl_size_ = 0;
  std::mutex cfg_mu_;
  std::array<uint8_t, kConfigSize> config_{};
  std::mutex irq_mu_;
  std::array<int, kQueues> irq_fds_;
  std::mutex route_mu_;
  DmaRoute route_ = DmaRoute::kNone;  // under route_mu_ with container_
  // route_ for the lock-free check of every DMA access: routes without a
  // container (shared range, physical memory) need no lock.
  std::atomic<DmaRoute> route_seen_{DmaRoute::kNone};
  std::shared_ptr<Container> container_;
  std::unique_ptr<CcpModel> model_;
  bool started_ = false;
};

}  // namespace qlx::sim

#endif
