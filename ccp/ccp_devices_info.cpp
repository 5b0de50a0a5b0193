// No-IOMMU device records: the primary process publishes its device table,
// devices and PCI records in the first 0x20000 bytes of the no-IOMMU
// configuration mapping; later processes rebuild their own table from it.
//
// Every pointer the records hold into fixed-address memory (rings, user
// regions, register blocks, head registers) is valid in every process. What
// only means something in the publishing process is rebuilt or cleared on
// load: heap back-pointers, the actions table, the PCI record, descriptors
// (device fd, queue eventfds, hugepage file fds, the shm descriptor) and the
// driver instance pointer.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup.h"
#include "ccp/ccp_setup_internal.h"
#include "device/pci_dev.h"
#include "foundation/core_hooks.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/noiommu_map.h"
#include "foundation/pci_sysfs.h"
#include "foundation/shared_cfg.h"
#include "platform/cpu.h"
#include "platform/device.h"

namespace {

constexpr uintptr_t kDevsOff = 0x0;
constexpr size_t kDevsSlot = 448;
constexpr uintptr_t kDevOff = 0x2000;
constexpr size_t kDevSlot = 1152;
constexpr uintptr_t kPciOff = 0x12000;
constexpr size_t kPciSlot = 320;
constexpr uintptr_t kAreaEnd = QLX_NOIOMMU_SHARED_CFG_OFF;

static_assert(sizeof(ccp_devs_t) <= kDevsSlot, "device table must fit its slot");
static_assert(sizeof(ccp_device) <= kDevSlot, "device record must fit its slot");
static_assert(sizeof(qlx_pci_device) <= kPciSlot, "PCI record must fit its slot");
static_assert(kDevsOff + kDevsSlot <= kDevOff, "device table slot overlaps the devices");
static_assert(kDevOff + kDevSlot * CCP_MAX_DEVS <= kPciOff, "device slots overlap the PCI records");
static_assert(kPciOff + kPciSlot * CCP_MAX_DEVS <= kAreaEnd, "PCI slots overlap the shared block");

// The log's view of the map flags (the mapping itself never replaces an
// existing mapping).
constexpr int kLoggedFlags = MAP_SHARED | MAP_FIXED | MAP_POPULATE;
constexpr int kRegFirst = 2;
constexpr int kRegLastGuest = 4;

uint8_t *area_base() {
  const mem_hugepage_info *hp = get_mem_hugepage_info();
  if (hp == nullptr || hp->cfg_addr == 0 || hp->cfg_len < kAreaEnd) return nullptr;
  return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(hp->cfg_addr));
}

bool two_mb_pages() { return get_mem_hugepage_info()->hp_size == QLX_HP_2M; }

// A published name is used to build a sysfs path: it must be one
// NUL-terminated path component.
bool name_usable(const char *name) {
  size_t n = strnlen(name, QLX_PCI_NAME_LEN);
  if (n == 0 || n == QLX_PCI_NAME_LEN) return false;
  if (strchr(name, '/') != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int last_register_bar() { return qlx_plat_is_guest() ? kRegLastGuest : kRegFirst; }

void unmap_logged(uint64_t va, uint64_t len, bool device) {
  if (va == 0 || len == 0) return;
  void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(va));
  int r = device ? qlx_plat_dev_munmap(p, static_cast<size_t>(len)) : munmap(p, static_cast<size_t>(len));
  if (r != 0) QLX_LOG(QLX_LOG_ERR, "Cannot munmap(%p, 0x%zx): %s\n", p, static_cast<size_t>(len), strerror(errno));
}

// Clears what only the publishing process can use. Pointers into heap
// memory are cleared first so a failed load never frees or follows them.
void clear_stale_device(ccp_device *dev) {
  dev->pci = nullptr;
  dev->actions = nullptr;
  dev->cmd_region_fd = -1;
  dev->usr_region_fd = -1;
  for (int q = 0; q < CCP_MAX_HW_QUEUES; q++) {
    dev->queues[q].ccp = nullptr;
    dev->queues[q].efd = -1;
  }
}

void clear_stale_pci(qlx_pci_device *pci) {
  pci->fd = -1;
  pci->driver = nullptr;
  pci->name[QLX_PCI_NAME_LEN - 1] = '\0';
  // Only the register BARs are mapped again in this process; any other
  // recorded address would name memory this process does not map.
  const int last = last_register_bar();
  for (int b = 0; b < QLX_PCI_MAX_RESOURCE; b++)
    if (b < kRegFirst || b > last) pci->mem_resource[b].addr = nullptr;
}

// Regions of |dev| mapped by this process's load, then the records.
void release_device(ccp_device *dev) {
  if (two_mb_pages()) {
    unmap_logged(dev->cmd_region_va, dev->cmd_region_size, false);
    unmap_logged(dev->usr_region_va, dev->usr_region_size, false);
    if (dev->cmd_region_fd >= 0) close(dev->cmd_region_fd);
    if (dev->usr_region_fd >= 0) close(dev->usr_region_fd);
    dev->cmd_region_fd = dev->usr_region_fd = -1;
  }
  qlx_pci_device *pci = dev->pci;
  if (pci != nullptr) {
    const int last = last_register_bar();
    for (int b = kRegFirst; b <= last; b++) {
      void *addr = pci->mem_resource[b].addr;
      if (addr == nullptr) break;
      if (b == 3 && pci->dev_idx >= 0 && pci->dev_idx < QLX_MAX_CCP_DEV) {
        void *expect = addr;
        __atomic_compare_exchange_n(&qlx_shr_pg_cfg[pci->dev_idx], &expect, nullptr, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
      }
      unmap_logged(reinterpret_cast<uintptr_t>(addr), pci->mem_resource[b].len, true);
      pci->mem_resource[b].addr = nullptr;
    }
    free(pci);
  }
  free(dev);
}

// Rebuilds device slot |i| from the area. 0, -12 or -1; on failure what
// was built stays in the table for the caller's clean-up.
int load_device(const uint8_t *area, uint32_t i) {
  auto *dev = static_cast<ccp_device *>(calloc(1, sizeof(ccp_device)));
  if (dev == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "calloc ccp device %u fail.\n", i);
    return -12;
  }
  memcpy(dev, area + kDevOff + kDevSlot * i, sizeof(ccp_device));
  clear_stale_device(dev);
  dev->actions = ccp_get_actions(dev);
  if (dev->actions == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Get ccp actions failed!\n Version reg: 0x%08x.\n", dev->version);
    free(dev);
    return -1;
  }
  ccp_devs->devs[i] = dev;
  const int qn = dev->q_count < 0 ? 0 : (dev->q_count > CCP_MAX_HW_QUEUES ? CCP_MAX_HW_QUEUES : dev->q_count);
  for (int q = 0; q < qn; q++) dev->queues[q].ccp = dev;

  auto *pci = static_cast<qlx_pci_device *>(calloc(1, sizeof(qlx_pci_device)));
  if (pci == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "calloc pci device %u fail.\n", i);
    return -12;
  }
  memcpy(pci, area + kPciOff + kPciSlot * i, sizeof(qlx_pci_device));
  clear_stale_pci(pci);
  dev->pci = pci;

  if (two_mb_pages()) {
    // The rings and user slices lie in these regions: they must come back
    // at the publisher's addresses. Until mapped here they are not ours.
    const uint64_t cmd_va = dev->cmd_region_va, usr_va = dev->usr_region_va;
    dev->cmd_region_va = dev->usr_region_va = 0;
    if (ccp_init_dma_mem_region(dev) != 0) {
      QLX_LOG(QLX_LOG_ERR, "init dma mem region of ccp %u fail.\n", i);
      return -1;
    }
    if (ccp_init_usr_mem_region(dev) != 0) {
      QLX_LOG(QLX_LOG_ERR, "init usr mem region of ccp %u fail.\n", i);
      return -1;
    }
    if (dev->cmd_region_va != cmd_va || dev->usr_region_va != usr_va) {
      QLX_LOG(QLX_LOG_ERR, "regions of ccp %u are not at the published addresses.\n", i);
      return -1;
    }
  }
  if (pci_mem_resource_map(pci) != 0) {
    QLX_LOG(QLX_LOG_ERR, "map registers of ccp %u fail.\n", i);
    return -1;
  }
  if (dev->hypervisor && pci->dev_idx >= 0 && pci->dev_idx < QLX_MAX_CCP_DEV)
    __atomic_store_n(&qlx_shr_pg_cfg[pci->dev_idx], pci->mem_resource[3].addr, __ATOMIC_RELEASE);
  return 0;
}

// Maps BAR |b| of |pci| from its sysfs resource file at the recorded
// address. 0 or -1 (logged).
int map_resource(qlx_pci_device *pci, int b) {
  void *want = pci->mem_resource[b].addr;
  const size_t len = static_cast<size_t>(pci->mem_resource[b].len);
  if (want == nullptr) return -1;
  char path[PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/%s/resource%d", pci_sysfs_path(), pci->name, b);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    QLX_LOG(QLX_LOG_ERR, "snprintf fail, ret = %d.\n", n);
    return -1;
  }
  int fd = qlx_plat_dev_open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "open %s fail, (%s).\n", path, strerror(errno));
    return -1;
  }
  void *p = MAP_FAILED;
  if (len != 0)
    p = qlx_plat_dev_mmap(want, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_POPULATE, fd, 0);
  else
    errno = EINVAL;
  bool ok = true;
  if (p == MAP_FAILED) {
    QLX_LOG(QLX_LOG_ERR, "Cannot mmap(%p, 0x%zx, 0x%x, 0x%x, %d, 0x%zx): %s\n", want, len, PROT_READ | PROT_WRITE,
            kLoggedFlags, fd, static_cast<size_t>(0), strerror(errno));
    ok = false;
  } else if (p != want) {
    QLX_LOG(QLX_LOG_ERR, "virt = %p reqaddr = %p, not enqual.\n", p, want);
    qlx_plat_dev_munmap(p, len);
    ok = false;
  }
  if (!ok) {
    QLX_LOG(QLX_LOG_ERR, "mmap %s fail.\n", path);
    qlx_plat_dev_close(fd);
    return -1;
  }
  qlx_plat_dev_close(fd);
  if (b == 3 || b == 4) {
    if (qlx_noiommu_set_memory_wb(p) != 0) QLX_LOG(QLX_LOG_INFO, "set memory wb fail, errno %d.\n", errno);
  }
  return 0;
}

}  // namespace

extern "C" int pci_mem_resource_map(qlx_pci_device *pci) {
  if (pci == nullptr) return -1;
  if (!name_usable(pci->name)) {
    QLX_LOG(QLX_LOG_ERR, "invalid pci device name.\n");
    return -1;
  }
  const int last = last_register_bar();
  for (int b = kRegFirst; b <= last; b++) {
    if (map_resource(pci, b) != 0) {
      // This BAR and the later ones are not mapped here: forget their
      // addresses so a clean-up never unmaps memory it does not own.
      for (int r = b; r <= last; r++) pci->mem_resource[r].addr = nullptr;
      return -1;
    }
  }
  return 0;
}

extern "C" int ccp_devices_info_store(void) {
  if (ccp_devs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_devs is NULL.\n");
    return -22;
  }
  uint8_t *area = area_base();
  if (area == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "no-IOMMU configuration is not mapped.\n");
    return -22;
  }
  const uint32_t n = ccp_devs->dev_count;
  if (n > CCP_MAX_DEVS) {
    QLX_LOG(QLX_LOG_ERR, "invalid device count %u.\n", n);
    return -22;
  }
  for (uint32_t i = 0; i < n; i++) {
    if (ccp_devs->devs[i] == nullptr || ccp_devs->devs[i]->pci == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "ccp device slot %u is empty.\n", i);
      return -22;
    }
  }
  memset(area + kDevsOff, 0, kDevsSlot);
  memcpy(area + kDevsOff, ccp_devs, sizeof(ccp_devs_t));
  for (uint32_t i = 0; i < n; i++) {
    memset(area + kDevOff + kDevSlot * i, 0, kDevSlot);
    memcpy(area + kDevOff + kDevSlot * i, ccp_devs->devs[i], sizeof(ccp_device));
    memset(area + kPciOff + kPciSlot * i, 0, kPciSlot);
    memcpy(area + kPciOff + kPciSlot * i, ccp_devs->devs[i]->pci, sizeof(qlx_pci_device));
  }
  // Readers are admitted by the scan-state word, which the caller sets
  // with release order after this returns (they read it with acquire).
  return 0;
}

extern "C" int ccp_devices_info_load(void) {
  if (ccp_devs != nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_devs is not NULL.\n");
    return -22;
  }
  const uint8_t *area = area_base();
  if (area == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "no-IOMMU configuration is not mapped.\n");
    return -1;
  }
  // The caller read the scan-state word (acquire) before coming here.
  ccp_devs = static_cast<ccp_devs_t *>(calloc(1, sizeof(ccp_devs_t)));
  if (ccp_devs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "calloc ccp_devs fail.\n");
    return -12;
  }
  memcpy(ccp_devs, area + kDevsOff, sizeof(ccp_devs_t));
  const uint32_t n = ccp_devs->dev_count;
  // The slots hold the publisher's heap pointers: empty until rebuilt.
  memset(ccp_devs->devs, 0, sizeof(ccp_devs->devs));
  ccp_devs->shm_fd = -1;
  if (n > CCP_MAX_DEVS) {
    QLX_LOG(QLX_LOG_ERR, "invalid device count %u.\n", n);
    ccp_devs->dev_count = 0;
    return -1;
  }
  for (uint32_t i = 0; i < n; i++) {
    int r = load_device(area, i);
    if (r != 0) return r;
  }
  return 0;
}

extern "C" void ccp_devices_info_cleanup(int flag) {
  if (ccp_devs == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_devs is NULL.\n");
    return;
  }
  const uint32_t n = ccp_devs->dev_count < CCP_MAX_DEVS ? ccp_devs->dev_count : CCP_MAX_DEVS;
  for (uint32_t i = 0; i < n; i++) {
    ccp_device *dev = ccp_devs->devs[i];
    ccp_devs->devs[i] = nullptr;
    if (dev != nullptr) release_device(dev);
  }
  mem_vfio_hugepage_cleanup(flag);
  qlx_ccp_setup::dev_num_counter = 0;
  ccp_pool_reset();
  qlx_shared_cfg = nullptr;
  free(ccp_devs);
  ccp_devs = nullptr;
}

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(devices_info_store, ccp_devices_info_store)
QLX_CORE_HOOK(devices_info_load, ccp_devices_info_load)
QLX_CORE_HOOK(devices_info_cleanup, ccp_devices_info_cleanup)
