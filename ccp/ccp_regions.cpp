// DMA regions of a device: the common area "qccp-dma-mem" (one 2 MiB
// command region per device index, shared by every process at the same
// address), the per-process user region inside the process's IOVA window,
// and the hugepage regions of DMA-mapping mode 1. Also mem_unmap.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup_internal.h"
#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"
#include "foundation/host_share.h"
#include "foundation/iova.h"
#include "foundation/log.h"
#include "foundation/noiommu_map.h"
#include "foundation/shm_object.h"
#include "platform/fixed_addr.h"
#include "platform/path.h"
#include "platform/topology.h"

namespace qlx_ccp_setup {

namespace {

constexpr int kMpolPreferred = 1;

// Maps |len| bytes at exactly |want| (never over an existing mapping).
void *MapFixed(uint64_t want, uint64_t len, int fd, int flags) {
  void *w = reinterpret_cast<void *>(static_cast<uintptr_t>(want));
  void *p = mmap(w, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | flags, fd, 0);
  if (p != MAP_FAILED && p != w) {  // a kernel without NOREPLACE ignores the hint
    QLX_LOG(QLX_LOG_ERR, "addr = %p maddr = %p, not equal.\n", w, p);
    munmap(p, len);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return p;
}

}  // namespace

void BindPreferred(void *addr, uint64_t len, int node) {
  if (addr == nullptr || len == 0 || node < 0 || node >= 1024) return;
  if (qlx_plat_numa_available() < 0) return;
  const unsigned target = mem_node_prefer(static_cast<unsigned>(node));
  unsigned long mask[1024 / (8 * sizeof(unsigned long))] = {};
  mask[target / (8 * sizeof(unsigned long))] |= 1ul << (target % (8 * sizeof(unsigned long)));
  if (syscall(SYS_mbind, addr, len, kMpolPreferred, mask, 1024ul, 0u) != 0)
    QLX_LOG(QLX_LOG_DEBUG, "mbind %p node %u: errno %d\n", addr, target, errno);
}

int MakeDeviceVisible(void *va, uint64_t iova, uint64_t len) {
  const int mode = Mode();
  if (mode == 3) return qlx_map_iommu_shared(va, iova, len) == 0 ? 0 : -1;
  if (mode == 2) return vfio_container_dma_map(va, iova, len) == 0 ? 0 : -1;
  QLX_LOG(QLX_LOG_ERR, "no device mapping in DMA-mapping mode %d\n", mode);
  return -1;
}

int CommonAreaCreate(ccp_devs_t *t) {
  // Created once per system, restricted to the owner and the configured
  // group (0660); every later process opens the existing object.
  int fd = qlx_shm_create_or_open(CCP_COMMON_DMA_NAME, nullptr);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to open qccp dma mem, errno %d\n", errno);
    return -12;
  }
  // Backed now: a full /dev/shm fails the start-up here, never a SIGBUS at
  // the first descriptor write while a queue is held.
  if (int r = qlx_shm_allocate(fd, CCP_COMMON_DMA_SIZE, CCP_COMMON_DMA_NAME); r != 0) {
    QLX_LOG(QLX_LOG_ERR, "Cannot resize %s for dma_mem, errno %d.\n", CCP_COMMON_DMA_NAME, -r);
    close(fd);
    return -12;
  }
  void *p = MapFixed(QLX_VA_CMD_DMA, CCP_COMMON_DMA_SIZE, fd, 0);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "maddr:%p size:0x%lx, mmap failed, errno %d.\n",
            reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_CMD_DMA)),
            static_cast<unsigned long>(CCP_COMMON_DMA_SIZE), errno);
    close(fd);
    return -12;
  }
  // In mode 3 the IOMMU range is one for the whole machine: every process
  // asks for the same object at address 0 and the module shares that
  // mapping. A refusal there means other memory holds address 0, which the
  // device must not be pointed at.
  if (MakeDeviceVisible(p, 0, CCP_COMMON_DMA_SIZE) != 0) {
    QLX_LOG(QLX_LOG_ERR, "cannot make %s device-visible\n", CCP_COMMON_DMA_NAME);
    munmap(p, CCP_COMMON_DMA_SIZE);
    close(fd);
    return -12;
  }
  t->shm_fd = fd;
  t->dma_va = reinterpret_cast<uintptr_t>(p);
  t->dma_iova = 0;
  t->dma_size = CCP_COMMON_DMA_SIZE;
  return 0;
}

void CommonAreaRelease(ccp_devs_t *t, bool keep_device_mapping) {
  if (t->dma_size != 0) {
    if (!keep_device_mapping && Mode() == 2) (void)vfio_container_dma_unmap(t->dma_iova, t->dma_size);
    (void)mem_unmap(reinterpret_cast<void *>(static_cast<uintptr_t>(t->dma_va)), t->dma_size);
    t->dma_size = 0;
    t->dma_va = 0;
  }
  if (t->shm_fd >= 0) close(t->shm_fd);
  t->shm_fd = -1;
}

int CmdRegionFromCommon(ccp_device *d) {
  const uint64_t i = static_cast<uint64_t>(DevIndex(d));
  if (ccp_devs == nullptr || ccp_devs->dma_size < (i + 1) * CCP_REGION_SIZE) return -1;
  d->cmd_region_va = ccp_devs->dma_va + i * CCP_REGION_SIZE;
  d->cmd_region_iova = ccp_devs->dma_iova + i * CCP_REGION_SIZE;
  d->cmd_region_size = CCP_REGION_SIZE;
  BindPreferred(reinterpret_cast<void *>(static_cast<uintptr_t>(d->cmd_region_va)), CCP_REGION_SIZE,
                d->pci->numa_node);
  return 0;
}

int UserRegionMap(ccp_device *d) {
  const uint64_t i = static_cast<uint64_t>(DevIndex(d));
  const uint64_t len = (mem_get_socket_size() + CCP_REGION_SIZE - 1) & ~(CCP_REGION_SIZE - 1);
  const uint64_t want = QLX_VA_USER_DMA + i * len;
  // Region i lies at iova_offset + i x len; the burst area at iova_offset +
  // 0x20000000. A region reaching it would share device addresses with the
  // burst buffers: the device is refused instead.
  if (len == 0 || iova_offset == ~0ull || (i + 1) * len > iova_size ||
      qlx_iova_user_region_fits(static_cast<uint32_t>(i), len) == 0) {
    QLX_LOG(QLX_LOG_ERR,
            "user region 0x%lx of device %d does not fit below the burst area of the iova window 0x%lx\n",
            static_cast<unsigned long>(len), static_cast<int>(i), static_cast<unsigned long>(iova_size));
    return -1;
  }
  void *p = MapFixed(want, len, -1, MAP_ANONYMOUS);
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "maddr:%p size:0x%lx, mmap failed, errno:%d.\n",
            reinterpret_cast<void *>(static_cast<uintptr_t>(want)), static_cast<unsigned long>(len), errno);
    return -1;
  }
  BindPreferred(p, len, d->pci->numa_node);
  const uint64_t iova = iova_offset + i * len;
  if (MakeDeviceVisible(p, iova, len) != 0) {
    QLX_LOG(QLX_LOG_ERR, "cannot make the user region of device %d device-visible\n", static_cast<int>(i));
    munmap(p, len);
    return -1;
  }
  d->usr_region_va = reinterpret_cast<uintptr_t>(p);
  d->usr_region_iova = iova;
  d->usr_region_size = len;
  return 0;
}

void UserRegionRelease(ccp_device *d, bool keep_device_mapping) {
  if (d->usr_region_size == 0 || d->usr_region_va == 0) return;
  // Mode 3: the shared IOMMU range goes as a whole with the shared block.
  if (d->usr_region_iova != 0 && !keep_device_mapping && Mode() == 2)
    (void)vfio_container_dma_unmap(d->usr_region_iova, d->usr_region_size);
  (void)mem_unmap(reinterpret_cast<void *>(static_cast<uintptr_t>(d->usr_region_va)), d->usr_region_size);
  d->usr_region_va = 0;
  d->usr_region_size = 0;
}

void Mode1RegionsRelease(ccp_device *d) {
  if (get_mem_hugepage_info()->hp_type == 1) return;  // slices of the shared 1 GiB page
  if (d->cmd_region_va != 0 && d->cmd_region_size != 0)
    (void)mem_unmap(reinterpret_cast<void *>(static_cast<uintptr_t>(d->cmd_region_va)), d->cmd_region_size);
  if (d->usr_region_va != 0 && d->usr_region_size != 0)
    (void)mem_unmap(reinterpret_cast<void *>(static_cast<uintptr_t>(d->usr_region_va)), d->usr_region_size);
  if (d->cmd_region_fd > 0) close(d->cmd_region_fd);
  if (d->usr_region_fd > 0) close(d->usr_region_fd);
  d->cmd_region_va = d->usr_region_va = 0;
  d->cmd_region_size = d->usr_region_size = 0;
  d->cmd_region_fd = d->usr_region_fd = -1;
}

namespace {

// One 2 MiB hugepage file region of mode 1 ("cmd" or "usr").
int HugeFileRegion(ccp_device *d, const char *kind, uint64_t base, uint64_t *va, uint64_t *iova,
                   uint64_t *size, int32_t *fdp) {
  mem_hugepage_info *hp = get_mem_hugepage_info();
  const qlx_pci_device *pci = d->pci;
  char path[4096];
  const int n = snprintf(path, sizeof path, "%s/qlx-dma-%s-%02x-%02x%02x", hp->dir, kind, pci->addr.bus,
                         pci->addr.devid, pci->addr.function);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    QLX_LOG(QLX_LOG_ERR, "snprintf fail, ret = %d.\n", n);
    return -1;
  }
  char real[4096];
  struct stat st;
  const bool exists = qlx_plat_path(path, real, sizeof real) == 0 && stat(real, &st) == 0;
  const uint64_t want = base + static_cast<uint64_t>(DevIndex(d)) * CCP_REGION_SIZE;
  if (!exists) {
    const int free_pages = get_hp_sysfs_val("/sys/kernel/mm/hugepages/hugepages-2048kB", "free_hugepages", 1);
    if (free_pages < 1 && mem_set_2mhp_sysfs_value() != 0) {
      QLX_LOG(QLX_LOG_ERR, "set 2m-hp nr_hugepages fail.\n");
      return -1;
    }
  }
  int fd = -1;
  void *p = create_shared_memory(path, reinterpret_cast<void *>(static_cast<uintptr_t>(want)), CCP_REGION_SIZE,
                                 MAP_SHARED | MAP_FIXED | (exists ? MAP_POPULATE : 0), &fd);
  if (p == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "vaddr is null.\n");
    return -1;
  }
  if (!exists) {
    BindPreferred(p, CCP_REGION_SIZE, pci->numa_node);
    volatile uint32_t *w = static_cast<volatile uint32_t *>(p);
    *w = *w;  // fault the page in
  }
  const uint64_t pa = mem_addr_virt2phy(p);
  if (pa == ~0ull) {
    QLX_LOG(QLX_LOG_ERR, "mem_addr_virt2phy fail.\n");
    if (get_hp_sysfs_val("/sys/kernel/mm/hugepages/hugepages-2048kB", "free_hugepages", 1) < 0)
      QLX_LOG(QLX_LOG_ERR, "get_hp_sysfs_val fail.\n");
    (void)mem_unmap(p, CCP_REGION_SIZE);
    if (fd >= 0) close(fd);
    return -1;
  }
  *va = reinterpret_cast<uintptr_t>(p);
  *size = CCP_REGION_SIZE;
  *iova = pa;
  *fdp = fd;
  return 0;
}

}  // namespace

}  // namespace qlx_ccp_setup

using namespace qlx_ccp_setup;

extern "C" {

int mem_unmap(void *addr, size_t len) {
  const int r = munmap(addr, len);
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "Cannot munmap(%p, 0x%zx): %s\n", addr, len, strerror(errno));
  return r;
}

int ccp_init_dma_mem_region(ccp_device *dev) {
  if (dev == nullptr || dev->pci == nullptr) return -1;
  mem_hugepage_info *hp = get_mem_hugepage_info();
  const uint64_t off = static_cast<uint64_t>(DevIndex(dev)) * CCP_REGION_SIZE;
  if (hp->hp_type == 1) {
    if (hp->shared_va == 0) return -1;
    dev->cmd_region_va = hp->shared_va + off;
    dev->cmd_region_iova = hp->shared_pa + off;
    dev->cmd_region_size = CCP_REGION_SIZE;
    return 0;
  }
  return HugeFileRegion(dev, "cmd", QLX_VA_CMD_DMA, &dev->cmd_region_va, &dev->cmd_region_iova,
                        &dev->cmd_region_size, &dev->cmd_region_fd);
}

int ccp_init_usr_mem_region(ccp_device *dev) {
  if (dev == nullptr || dev->pci == nullptr) return -1;
  mem_hugepage_info *hp = get_mem_hugepage_info();
  const uint64_t off = 0x10000000ull + static_cast<uint64_t>(DevIndex(dev)) * CCP_REGION_SIZE;
  if (hp->hp_type == 1) {
    if (hp->shared_va == 0) return -1;
    dev->usr_region_va = hp->shared_va + off;
    dev->usr_region_iova = hp->shared_pa + off;
    dev->usr_region_size = CCP_REGION_SIZE;
    return 0;
  }
  return HugeFileRegion(dev, "usr", QLX_VA_USER_DMA, &dev->usr_region_va, &dev->usr_region_iova,
                        &dev->usr_region_size, &dev->usr_region_fd);
}

}  // extern "C"
