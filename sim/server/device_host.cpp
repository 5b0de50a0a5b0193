/*
 * Backs one simulated device with file mappings and carries its DMA and interrupts. Init maps a
 * file for each region and one for the control page, fills configuration space, then hands the
 * mappings to a CcpModel that uses this object for DMA and calls raise for interrupts. Read and
 * Write both end in access, which checks for injected faults and then follows the route last given
 * to SetRoute. specs_, files_ and ptrs_ run in parallel by position, which need not equal a
 * region's index. Configuration space, interrupt descriptors and the route each have their own
 * mutex.
 */
#include "sim/server/device_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sim/server/server.h"

namespace qlx::sim {
namespace {

// memcpy avoids unaligned stores. The bytes land in host order, which is the little-endian layout
// of PCI configuration space on a little-endian host.
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// Rounds up to whole 4096-byte pages: 4096 stays 4096 and 4097 becomes 8192.
size_t page_round(size_t n) { return (n + 4095) / 4096 * 4096; }

// Truncating and then extending the file makes it start as zeros. The mapping outlives the closed
// descriptor, and MAP_SHARED lets those who open the same path later see the same memory.
uint8_t *map_file(const std::string &path, size_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void *p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0)
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

}  // namespace

SimDevice::SimDevice(Server *server, int index, const DevCfg &cfg, bool guest, uint32_t spin_us)
    : server_(server), index_(index), cfg_(cfg), guest_(guest), spin_us_(spin_us) {
  // -1 marks a queue without a descriptor; 0 would be a valid one.
  irq_fds_.fill(-1);
}

SimDevice::~SimDevice() {
  Stop();
  // The model holds pointers into the mappings, so it must go before they are unmapped.
  model_.reset();
  for (size_t i = 0; i < ptrs_.size(); ++i)
    if (ptrs_[i]) munmap(ptrs_[i], specs_[i].size);
  if (ctl_) munmap(ctl_, ctl_size_);
  for (int &fd : irq_fds_)
    if (fd >= 0) close(fd);
}

void SimDevice::Stop() {
  // Clearing started_ makes a second call harmless, as when the destructor follows an explicit
  // Stop.
  if (model_ && started_) model_->Stop();
  started_ = false;
}

// On failure err is set, and whatever was mapped so far stays recorded for the destructor to
// release.
bool SimDevice::Init(const std::string &root, std::string *err) {
  std::string dir = root + "/run/qlxsim/dev" + std::to_string(index_);
  std::error_code ec;
  // The error code is not read; a missing directory shows up as map_file failing below.
  std::filesystem::create_directories(dir, ec);
  specs_ = CcpModel::Regions(cfg_.version, guest_);
  for (const RegionSpec &s : specs_) {
    std::string f = dir + "/region" + std::to_string(s.index);
    uint8_t *p = map_file(f, s.size);
    if (p == nullptr) {
      *err = "cannot create " + f;
      return false;
    }
    files_.push_back(f);
    ptrs_.push_back(p);
  }
  ctl_size_ = page_round(CcpModel::CtlPageSize());
  ctl_file_ = dir + "/ctl";
  ctl_ = map_file(ctl_file_, ctl_size_);
  if (ctl_ == nullptr) {
    *err = "cannot create " + ctl_file_;
    return false;
  }
  // Configuration space: ids, a 64-bit memory BAR 2, MSI-X in BAR 5.
  uint8_t *c = config_.data();
  put16(c + 0x00, cfg_.vendor);
  put16(c + 0x02, cfg_.device);
  put16(c + 0x06, 0x0010);  // capability list
  // The shift leaves the revision byte at 0x08 zero and puts the class code in the three bytes
  // above it.
  put32(c + 0x08, cfg_.cls << 8);
  // Devices sit 1 MiB apart: index 2 gives 0xf0200004, where the low 0x4 marks a 64-bit memory
  // BAR.
  put32(c + 0x18, (0xf0000000u + static_cast<uint32_t>(index_) * 0x100000u) | 0x4u);
  put16(c + 0x2c, cfg_.subsystem_vendor);
  put16(c + 0x2e, cfg_.subsystem_device);
  c[0x34] = 0x40;
  c[0x40] = 0x11;  // MSI-X
  c[0x41] = 0x00;
  // MSI-X encodes its table size as the count minus one.
  put16(c + 0x42, kQueues - 1);
  put32(c + 0x44, kMsixBar);
  // The low three bits name the BAR and the rest is the offset. The table starts at 0 and the
  // pending bits at 0x800, which leaves room for 128 entries of 16 bytes.
  put32(c + 0x48, 0x800 | kMsixBar);
  CcpDeviceConfig mc;
  mc.index = index_;
  mc.version = cfg_.version;
  mc.guest = guest_;
  mc.regions = ptrs_;
  mc.ctl_page = ctl_;
  mc.dma = this;
  mc.spin_us = spin_us_;
  mc.irq = [this](int q) { raise(q); };
  model_ = CcpModel::Create(mc);
  if (!model_) {
    *err = "device model refused device " + cfg_.bdf;
    return false;
  }
  model_->Start();
  started_ = true;
  return true;
}

const RegionSpec *SimDevice::region(uint32_t idx) const {
  for (const RegionSpec &s : specs_)
    if (s.index == idx) return &s;
  return nullptr;
}

uint8_t *SimDevice::region_ptr(uint32_t idx) const {
  for (size_t i = 0; i < specs_.size(); ++i)
    if (specs_[i].index == idx) return ptrs_[i];
  return nullptr;
}

// Each call opens a new descriptor that the caller must close. An unknown index sets errno, so it
// reads like a failed open.
int SimDevice::OpenRegion(uint32_t idx) const {
  for (size_t i = 0; i < specs_.size(); ++i)
    if (specs_[i].index == idx) return open(files_[i].c_str(), O_RDWR | O_CLOEXEC);
  errno = EINVAL;
  return -1;
}

int SimDevice::OpenCtl() const { return open(ctl_file_.c_str(), O_RDWR | O_CLOEXEC); }

int SimDevice::ConfigRead(uint64_t off, void *buf, size_t len) {
  if (off >= kConfigSize) return 0;
  // Shortens a read that crosses the end: 4 bytes at kConfigSize - 2 return 2. Subtracting avoids
  // overflow in off + len.
  if (len > kConfigSize - off) len = kConfigSize - off;
  std::lock_guard<std::mutex> lk(cfg_mu_);
  std::memcpy(buf, config_.data() + off, len);
  return static_cast<int>(len);
}

int SimDevice::ConfigWrite(uint64_t off, const void *buf, size_t len) {
  if (off >= kConfigSize) return 0;
  if (len > kConfigSize - off) len = kConfigSize - off;
  std::lock_guard<std::mutex> lk(cfg_mu_);
  const auto *b = static_cast<const uint8_t *>(buf);
  // Only the command register is writable; other bytes keep their values.
  for (size_t i = 0; i < len; ++i)
    if (off + i == 0x04 || off + i == 0x05) config_[off + i] = b[i];
  // Ignored bytes are counted as written too.
  return static_cast<int>(len);
}

// Takes ownership of efd: it is closed when replaced or at destruction, and -1 detaches the queue.
// The caller must pass a queue below kQueues.
void SimDevice::SetIrq(int queue, int efd) {
  std::lock_guard<std::mutex> lk(irq_mu_);
  if (irq_fds_[static_cast<size_t>(queue)] >= 0) close(irq_fds_[static_cast<size_t>(queue)]);
  irq_fds_[static_cast<size_t>(queue)] = efd;
}

void SimDevice::raise(int queue) {
  if (queue < 0 || queue >= kQueues) return;
  // Held across the write so that SetIrq cannot close the descriptor in between.
  std::lock_guard<std::mutex> lk(irq_mu_);
  int fd = irq_fds_[static_cast<size_t>(queue)];
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t w = write(fd, &one, sizeof one);
  (void)w;
}

void SimDevice::SetRoute(DmaRoute r, std::shared_ptr<Container> c) {
  std::lock_guard<std::mutex> lk(route_mu_);
  route_ = r;
  container_ = std::move(c);
  route_seen_.store(r, std::memory_order_release);
}

// An empty access succeeds without consulting faults or route; a range that wraps past 2^64 fails.
bool SimDevice::access(uint64_t addr, void *buf, size_t len, bool write) {
  if (len == 0) return true;
  if (addr + len < addr || server_->Faulted(addr, len)) return false;
  DmaRoute r = route_seen_.load(std::memory_order_acquire);
  std::shared_ptr<Container> c;
  // Only the container route needs the lock. The route is read again under it, so that route and
  // pointer belong together even if SetRoute ran meanwhile.
  if (r == DmaRoute::kContainer) {
    std::lock_guard<std::mutex> lk(route_mu_);
    r = route_;
    c = container_;
  }
  switch (r) {
    case DmaRoute::kContainer:
      // The local shared_ptr keeps the container alive during the access, even if the route
      // changes.
      return c && c->dma.Access(addr, buf, len, write);
    case DmaRoute::kShared:
      return server_->SharedAccess(addr, buf, len, write);
    case DmaRoute::kPhys:
      return server_->PhysAccess(addr, buf, len, write);
    case DmaRoute::kNone:
      break;
  }
  return false;
}

bool SimDevice::Read(uint64_t addr, void *dst, size_t len) { return access(addr, dst, len, false); }

bool SimDevice::Write(uint64_t addr, const void *src, size_t len) {
  return access(addr, const_cast<void *>(src), len, true);
}

}  // namespace qlx::sim
