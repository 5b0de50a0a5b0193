// Device region mapping: regions of a co-processor function mapped through
// its VFIO device descriptor (or a kernel ccp node, which answers the same
// requests), the queue mask check, memory decoding, bus mastering, reset.
#include <errno.h>
#include <linux/vfio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "foundation/log.h"
#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/fixed_addr.h"
#include "platform/regs.h"

namespace {

constexpr uint32_t kMsixCapId = 0x11;
constexpr uint32_t kQueueMaskAll = 0x1F;
constexpr int kRegisterRegion = 2;
constexpr int kSharedPageRegion = 3;

bool cfg_read(int fd, void *buf, size_t len, uint64_t off) {
  return qlx_plat_dev_pread(fd, buf, len, static_cast<off_t>(QLX_VFIO_CONFIG_OFFSET + off)) ==
         static_cast<ssize_t>(len);
}

bool cfg_write(int fd, const void *buf, size_t len, uint64_t off) {
  return qlx_plat_dev_pwrite(fd, buf, len, static_cast<off_t>(QLX_VFIO_CONFIG_OFFSET + off)) ==
         static_cast<ssize_t>(len);
}

void shr_pg_set(int idx, void *addr) {
  if (idx < 0 || idx >= QLX_MAX_CCP_DEV) return;
  __atomic_store_n(&qlx_shr_pg_cfg[idx], addr, __ATOMIC_RELEASE);
}

// The BAR holding the MSI-X table (0 when the function has no MSI-X
// capability); -1 when configuration space cannot be read.
int pci_vfio_get_msix_bar(int fd) {
  uint32_t reg = 0;
  if (!cfg_read(fd, &reg, 4, 0x34)) {
    QLX_LOG(QLX_LOG_ERR, "Cannot read capability pointer from PCI config space!\n");
    return -1;
  }
  uint32_t cap = reg & 0xFF;
  // A capability list has at most 48 entries in 256 bytes; a longer walk is
  // a loop in a broken list.
  for (int guard = 0; cap != 0 && guard < 64; ++guard) {
    if (!cfg_read(fd, &reg, 4, cap)) {
      QLX_LOG(QLX_LOG_ERR, "Cannot read capability ID from PCI config space!\n");
      return -1;
    }
    if ((reg & 0xFF) == kMsixCapId) {
      uint32_t table = 0;
      uint16_t flags = 0;
      if (!cfg_read(fd, &table, 4, cap + 4)) {
        QLX_LOG(QLX_LOG_ERR, "Cannot read table offset from PCI config space!\n");
        return -1;
      }
      if (!cfg_read(fd, &flags, 2, cap + 2)) {
        QLX_LOG(QLX_LOG_ERR, "Cannot read table flags from PCI config space!\n");
        return -1;
      }
      return static_cast<int>(table & 0x7);
    }
    if (!cfg_read(fd, &reg, 4, cap)) {
      QLX_LOG(QLX_LOG_ERR, "Cannot read capability pointer from PCI config space!\n");
      return -1;
    }
    cap = (reg >> 8) & 0xFF;
  }
  return 0;
}

// Region information of |index|, grown until the kernel's argsz agrees.
// Caller frees. NULL on failure (logged).
vfio_region_info *pci_vfio_get_region_info(int fd, uint32_t index) {
  size_t sz = sizeof(vfio_region_info);
  auto *ri = static_cast<vfio_region_info *>(calloc(1, sz));
  if (ri == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Cannot allocate memory for region info\n");
    return nullptr;
  }
  for (int round = 0; round < 8; ++round) {
    ri->argsz = static_cast<uint32_t>(sz);
    ri->index = index;
    if (qlx_plat_dev_ioctl(fd, VFIO_DEVICE_GET_REGION_INFO, ri) != 0) break;
    if (ri->argsz == sz) return ri;
    // The kernel wants a larger record (capability chain): bounded growth.
    size_t want = ri->argsz;
    if (want < sizeof(vfio_region_info) || want > 65536) break;
    auto *n = static_cast<vfio_region_info *>(realloc(ri, want));
    if (n == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "Cannot reallocate memory for region info\n");
      break;
    }
    ri = n;
    sz = want;
    memset(ri, 0, sz);
  }
  free(ri);
  return nullptr;
}

// 1 when BAR |i| is an I/O BAR, 0 when not, -1 when unreadable.
int pci_vfio_is_ioport_bar(int fd, int i) {
  uint32_t bar = 0;
  uint64_t off = 0x10 + 4ULL * static_cast<unsigned>(i);
  if (!cfg_read(fd, &bar, 4, off)) {
    QLX_LOG(QLX_LOG_ERR, "Cannot read command (%x) from config space!\n", static_cast<unsigned>(off));
    return -1;
  }
  return (bar & 1u) ? 1 : 0;
}

// A mapping at a fixed address. MAP_FIXED_NOREPLACE: an address already in
// use (a longer region of the previous slot, another device) is a clear
// failure instead of a silent replacement.
void *mem_map(void *req, size_t size, int fd, uint64_t offset) {
  int flags = MAP_SHARED | MAP_FIXED_NOREPLACE;
  void *p = qlx_plat_dev_mmap(req, size, PROT_READ | PROT_WRITE, flags, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "Cannot mmap(%p, 0x%zx, 0x%x, 0x%x, %d, 0x%zx): %s\n", req, size, 0x3,
            MAP_SHARED | MAP_FIXED, fd, static_cast<size_t>(offset), strerror(errno));
    return nullptr;
  }
  if (p != req) {
    QLX_LOG(QLX_LOG_ERR, "virt = %p reqaddr = %p, not enqual.\n", p, req);
    qlx_plat_dev_munmap(p, size);
    return nullptr;
  }
  return p;
}

void *pci_vfio_map_resource(size_t size, int fd, uint64_t offset) {
  void *p = qlx_plat_dev_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    const char *err = strerror(errno);
    QLX_LOG(QLX_LOG_ERR, "Cannot mmap(%p, 0x%zx, 0x%x, 0x%x, %d, 0x%zx): %s\n", nullptr, size, 0x3, MAP_SHARED,
            fd, static_cast<size_t>(offset), err);
    QLX_LOG(QLX_LOG_ERR, "%s(): cannot map resource(%d, %p, 0x%zx, 0x%llx): %s (%p)\n", "pci_vfio_map_resource", fd,
            nullptr, size, static_cast<unsigned long long>(offset), err, nullptr);
    return nullptr;
  }
  return p;
}

// Maps region |i| described by |ri|; NULL on failure (logged).
void *map_region(qlx_pci_device *dev, int fd, int i, const vfio_region_info *ri) {
  size_t size = static_cast<size_t>(ri->size);
  if (qlx_dma_mode() != 1) return pci_vfio_map_resource(size, fd, ri->offset);
  // No-IOMMU: one 1 MiB slot per region, four per device; a region that
  // does not fit its slot would run into the next one.
  if (dev->dev_idx < 0 || dev->dev_idx >= QLX_MAX_CCP_DEV || size > QLX_NOIOMMU_BAR_SLOT) {
    QLX_LOG(QLX_LOG_ERR, "region %d of device %d (0x%zx bytes) does not fit its fixed slot\n", i, dev->dev_idx,
            size);
    return nullptr;
  }
  void *req = reinterpret_cast<void *>(QLX_VA_NOIOMMU_BAR_AT(dev->dev_idx, i));
  void *p = mem_map(req, size, fd, ri->offset);
  if (p != nullptr && qlx_plat_is_guest() && (i == 3 || i == 4)) {
    volatile uint32_t first = *static_cast<volatile uint32_t *>(p);
    (void)first;
    int r = qlx_noiommu_set_memory_wb(p);
    if (r != 0) QLX_LOG(QLX_LOG_INFO, "set memory wb fail, errno %d.\n", errno);
  }
  return p;
}

int pci_vfio_cmd_queue_available(qlx_pci_device *dev) {
  void *regs = dev->mem_resource[kRegisterRegion].addr;
  if (regs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "The file resource2 is not exist, pls check.\n");
    return -1;
  }
  // Through the seam: the fences, and the simulator's register trace.
  auto *mask = static_cast<volatile uint32_t *>(regs);
  uint32_t v = reg_read32(mask);
  if (v == 0) {
    reg_write32(mask, kQueueMaskAll);
    v = reg_read32(mask);
  }
  if ((v & kQueueMaskAll) == 0) {
    QLX_LOG(QLX_LOG_INFO, "no command queues available.\n");
    return -1;
  }
  return 0;
}

int pci_vfio_enable_bus_memory(int fd) {
  uint16_t cmd = 0;
  if (!cfg_read(fd, &cmd, 2, 0x04)) {
    QLX_LOG(QLX_LOG_ERR, "Cannot read command from PCI config space!\n");
    return -1;
  }
  if (cmd & 0x2) return 0;
  cmd = static_cast<uint16_t>(cmd | 0x2);
  if (!cfg_write(fd, &cmd, 2, 0x04)) {
    QLX_LOG(QLX_LOG_ERR, "Cannot write command to PCI config space!\n");
    return -1;
  }
  return 0;
}

int pci_vfio_set_bus_master(int fd) {
  uint16_t cmd = 0;
  if (!cfg_read(fd, &cmd, 2, 0x04)) {
    QLX_LOG(QLX_LOG_ERR, "Cannot read command from PCI config space!\n");
    return -1;
  }
  cmd = static_cast<uint16_t>(cmd | 0x4);
  if (!cfg_write(fd, &cmd, 2, 0x04)) {
    QLX_LOG(QLX_LOG_ERR, "Cannot write command to PCI config space!\n");
    return -1;
  }
  return 0;
}

int pci_vfio_setup_device(int fd) {
  if (pci_vfio_enable_bus_memory(fd) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Cannot enable bus memory!\n");
    return -1;
  }
  if (pci_vfio_set_bus_master(fd) != 0) {
    QLX_LOG(QLX_LOG_ERR, "Cannot set up bus mastering!\n");
    return -1;
  }
  if (qlx_plat_dev_ioctl(fd, VFIO_DEVICE_RESET) != 0 && errno != EINVAL) {
    int e = errno;
    QLX_LOG(QLX_LOG_ERR, "Unable to reset device! Error: %d (%s)\n", e, strerror(e));
    return -1;
  }
  return 0;
}

// Maps regions 0..n-1 except the MSI-X BAR; -1 on the first failure.
int map_regions(qlx_pci_device *dev, int fd, uint32_t num_regions, int msix_bar) {
  uint32_t n = num_regions < QLX_PCI_MAX_RESOURCE ? num_regions : QLX_PCI_MAX_RESOURCE;
  for (uint32_t u = 0; u < n; ++u) {
    int i = static_cast<int>(u);
    if (i == msix_bar) continue;
    vfio_region_info *ri = pci_vfio_get_region_info(fd, u);
    if (ri == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "fail to get region %d\n", i);
      return -1;
    }
    int io = pci_vfio_is_ioport_bar(fd, i);
    if (io < 0) {
      free(ri);
      QLX_LOG(QLX_LOG_ERR, "fail to check ioport bar\n");
      return -1;
    }
    if (io == 1 || !(ri->flags & VFIO_REGION_INFO_FLAG_MMAP) || ri->size == 0) {
      free(ri);
      continue;
    }
    void *p = map_region(dev, fd, i, ri);
    if (p == nullptr) {
      free(ri);
      QLX_LOG(QLX_LOG_ERR, "fail to map pci resource\n");
      return -1;
    }
    qlx_pci_region &r = dev->mem_resource[i];
    r.addr = p;
    if (dev->mdev) {
      r.phys_addr = ri->offset;
      r.len = ri->size;
    } else if (r.len == 0 || r.len > ri->size) {
      // The unmap length must be the mapped length.
      r.len = ri->size;
    }
    free(ri);
    if (i == kSharedPageRegion && qlx_plat_is_guest()) shr_pg_set(dev->dev_idx, p);
  }
  return 0;
}

}  // namespace

extern "C" int pci_vfio_map_device(qlx_pci_device *dev, int fd) {
  if (dev == nullptr || fd < 0) return -1;
  vfio_device_info info = {};
  info.argsz = sizeof info;
  if (qlx_plat_dev_ioctl(fd, VFIO_DEVICE_GET_INFO, &info) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to get device info, errno %d\n", errno);
    return -1;
  }
  int msix_bar = pci_vfio_get_msix_bar(fd);
  if (msix_bar < 0) {
    QLX_LOG(QLX_LOG_ERR, "  %s cannot get MSI-X BAR number!\n", dev->name);
    return -1;
  }
  if (map_regions(dev, fd, info.num_regions, msix_bar) == 0 && pci_vfio_cmd_queue_available(dev) == 0 &&
      pci_vfio_setup_device(fd) == 0)
    return 0;
  pci_vfio_unmap_device(dev, fd);
  if (qlx_plat_is_guest()) shr_pg_set(dev->dev_idx, nullptr);
  return -1;
}

static void mem_unmap(qlx_pci_region *r) {
  if (qlx_plat_dev_munmap(r->addr, static_cast<size_t>(r->len)) != 0)
    QLX_LOG(QLX_LOG_ERR, "Cannot munmap(%p, 0x%zx): %s\n", r->addr, static_cast<size_t>(r->len), strerror(errno));
  r->addr = nullptr;
}

extern "C" void pci_vfio_unmap_device(qlx_pci_device *dev, int fd) {
  (void)fd;
  if (dev == nullptr) return;
  for (qlx_pci_region &r : dev->mem_resource)
    if (r.addr != nullptr) mem_unmap(&r);
}
