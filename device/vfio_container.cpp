// The process's VFIO container: opening it (from the device broker or
// directly), its IOMMU group slots, and DMA mappings through it.
#include <errno.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <string.h>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "device/vfio_setup_internal.h"
#include "foundation/log.h"
#include "platform/cpu.h"
#include "platform/device.h"

// Holds the process's single VFIO container, opened on first need through the broker or directly
// from the kernel, and passes DMA map and unmap requests to it. Groups attached to the container
// occupy slots counted by active_groups; the DMA calls need at least one, and the container can be
// released only when there are none. vfio_daemon_mode remembers which way it was opened, because
// that decides how its descriptors are given back.
vfio_container_state qlx_vfio_container = {-1, 0, {}};
int vfio_daemon_mode = 0;
qlx_client vfio_daemon_client = {-1, nullptr, 0, nullptr, 0};

// A negative group_fd is what marks a slot as free. A slot of all zeros would carry descriptor 0
// and count as in use, so this must run before slots are searched.
void vfio_groups_reset(void) {
  qlx_vfio_container.active_groups = 0;
  for (vfio_group_slot &g : qlx_vfio_container.groups) g = {-1, -1, 0};
}

vfio_group_slot *vfio_group_find(int group_num) {
  for (vfio_group_slot &g : qlx_vfio_container.groups)
    if (g.group_fd >= 0 && g.group_num == group_num) return &g;
  return nullptr;
}

// A free slot. Slots released out of order leave holes; a new group takes
// the first free one, never a slot in use.
vfio_group_slot *vfio_group_free_slot(void) {
  if (qlx_vfio_container.active_groups >= QLX_VFIO_MAX_GROUPS) return nullptr;
  for (vfio_group_slot &g : qlx_vfio_container.groups)
    if (g.group_fd < 0) return &g;
  return nullptr;
}

// Only frees the slot. A caller that owns the group descriptor closes it first, since its number
// is lost here.
void vfio_group_release(vfio_group_slot *g) {
  *g = {-1, -1, 0};
  if (qlx_vfio_container.active_groups > 0) --qlx_vfio_container.active_groups;
}

static int vfio_daemon_container_init(void) {
  int r = qlx_client_init(QLXD_SOCKET_PATH, &vfio_daemon_client);
  if (r == 0 && vfio_daemon_client.container_fd < 0) {
    // A reply without a container cannot serve any device: as if the
    // daemon had not answered.
    qlx_client_cleanup(&vfio_daemon_client);
    r = QLXD_ERR_INVALID;
  }
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to connect to QLX daemon: %s\n", qlx_get_error_string(r));
    return -1;
  }
  // Set only once the broker's reply is usable; after a failure it stays 0 and the direct path can
  // take over.
  vfio_daemon_mode = 1;
  qlx_vfio_container.container_fd = vfio_daemon_client.container_fd;
  vfio_groups_reset();
  QLX_LOG(QLX_LOG_DEBUG, "Successfully initialized VFIO with daemon mode, container_fd=%d, device_count=%d\n",
          vfio_daemon_client.container_fd, vfio_daemon_client.device_count);
  return 0;
}

static int vfio_iommu_container_init(void) {
  vfio_groups_reset();
  const char *path = "/dev/vfio/vfio";
  int fd = qlx_plat_dev_open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to open %s, errno %d\n", path, errno);
    return -1;
  }
  if (qlx_plat_dev_ioctl(fd, VFIO_GET_API_VERSION, 0UL) != VFIO_API_VERSION) {
    QLX_LOG(QLX_LOG_ERR, "invalid VFIO API VERSION\n");
    qlx_plat_dev_close(fd);
    return -1;
  }
  if (qlx_plat_dev_ioctl(fd, VFIO_CHECK_EXTENSION, static_cast<unsigned long>(VFIO_TYPE1_IOMMU)) <= 0) {
    QLX_LOG(QLX_LOG_ERR, "does not support the IOMMU driver\n");
    qlx_plat_dev_close(fd);
    return -1;
  }
  // Stored only after both checks pass, so after a failure container_fd stays negative and the
  // next vfio_container_open tries again.
  qlx_vfio_container.container_fd = fd;
  return 0;
}

// Does nothing when a container is already open. DMA mode 3 and guests go straight to the kernel;
// otherwise the broker is tried first and its failure falls back to the direct path.
int vfio_container_open(void) {
  if (qlx_vfio_container.container_fd >= 0) return 0;
  if (qlx_dma_mode() != 3 && !qlx_plat_is_guest() && vfio_daemon_container_init() == 0) return 0;
  return vfio_iommu_container_init();
}

// Does nothing while a group is still active, so it can be called after each group release. A
// container from the broker goes back through qlx_client_cleanup and is not closed here.
void vfio_container_release(void) {
  if (qlx_vfio_container.active_groups != 0) return;
  if (vfio_daemon_mode == 1) {
    qlx_client_cleanup(&vfio_daemon_client);
    vfio_daemon_mode = 0;
  } else if (qlx_vfio_container.container_fd >= 0) {
    qlx_plat_dev_close(qlx_vfio_container.container_fd);
  }
  qlx_vfio_container.container_fd = -1;
}

static int vfio_get_iommu_info(int fd) {
  vfio_iommu_type1_info info = {};
  info.argsz = 16;
  if (qlx_plat_dev_ioctl(fd, VFIO_IOMMU_GET_INFO, &info) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to get iommu info\n");
    return -1;
  }
  return 0;
}

static int dma_map_once(int fd, void *vaddr, uint64_t iova, uint64_t size) {
  vfio_iommu_type1_dma_map m = {};
  m.argsz = sizeof m;
  m.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
  m.vaddr = reinterpret_cast<uintptr_t>(vaddr);
  m.iova = iova;
  m.size = size;
  return qlx_plat_dev_ioctl(fd, VFIO_IOMMU_MAP_DMA, &m);
}

static int dma_unmap_once(int fd, uint64_t iova, uint64_t size) {
  vfio_iommu_type1_dma_unmap u = {};
  u.argsz = sizeof u;
  u.iova = iova;
  u.size = size;
  return qlx_plat_dev_ioctl(fd, VFIO_IOMMU_UNMAP_DMA, &u);
}

extern "C" int vfio_container_dma_map(void *vaddr, uint64_t iova, uint64_t size) {
  int fd = qlx_vfio_container.container_fd;
  if (fd < 0 || qlx_vfio_container.active_groups <= 0 || vaddr == nullptr || size == 0) return -1;
  // The returned information is not used; the query only has to succeed before a mapping is tried.
  if (vfio_get_iommu_info(fd) != 0) return -1;
  int r = dma_map_once(fd, vaddr, iova, size);
  if (r == 0) return 0;
  if (errno == EEXIST && iova == 0) {
    // The common DMA area at device address 0 is the same shared object in
    // every process of the container: already mapped is fine.
    QLX_LOG(QLX_LOG_DEBUG, "Memory segment is already mapped\n");
    return 0;
  }
  if (errno == EEXIST) {
    // Inside this process's own window: a former holder of the slot left a
    // mapping behind. Replace it, once.
    QLX_LOG(QLX_LOG_INFO, "stale DMA mapping at iova 0x%llx, mapping again\n", static_cast<unsigned long long>(iova));
    if (dma_unmap_once(fd, iova, size) == 0) {
      r = dma_map_once(fd, vaddr, iova, size);
      if (r == 0) return 0;
    } else {
      r = -1;
    }
  }
  // Saved first, because the logging calls may change errno.
  int e = errno;
  QLX_LOG(QLX_LOG_ERR, "cannot set up DMA remapping, error %i (%s)\n", e, strerror(e));
  return r != 0 ? r : -1;
}

extern "C" int vfio_container_dma_unmap(uint64_t iova, uint64_t size) {
  int fd = qlx_vfio_container.container_fd;
  // Address 0 is refused because the common area mapped there is shared with the other processes
  // of the container; removing it would take it from them as well.
  if (fd < 0 || qlx_vfio_container.active_groups <= 0 || iova == 0 || size == 0) return -1;
  int r = dma_unmap_once(fd, iova, size);
  if (r < 0) {
    int e = errno;
    QLX_LOG(QLX_LOG_ERR, "cannot mem_free dma remapping, error %i (%s)\n", e, strerror(e));
  }
  return r;
}
