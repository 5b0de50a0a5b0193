// Bus-level set-up and removal of a probed function: VFIO group and device
// descriptors (from the device broker or opened directly), region mapping,
// then the crypto-level drivers. Also the kernel ccp node variant.
#include <errno.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/pci_dev.h"
#include "device/pci_dev_ext.h"
#include "device/vfio_setup_internal.h"
#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "platform/cpu.h"
#include "platform/device.h"

namespace {

// The IOMMU group number of |dev| from its sysfs "iommu_group" link; -1.
int vfio_get_group_id(const qlx_pci_device *dev) {
  char path[4096];
  char last[256];
  // Mediated devices are listed under a directory of their own, so the base depends on the
  // device's kind.
  const char *base = dev->mdev ? QLX_MDEV_DIR : pci_sysfs_path();
  if (snprintf(path, sizeof path, "%s/%s/iommu_group", base, dev->name) >= static_cast<int>(sizeof path)) return -1;
  if (qlx_read_link_last(path, last, sizeof last) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to get iommu link\n");
    return -1;
  }
  int num = -1;
  // The last part of the link is the group number: a link ending in "iommu_groups/42" leaves "42"
  // and gives 42.
  if (sscanf(last, "%d", &num) != 1) {
    QLX_LOG(QLX_LOG_ERR, "fail to get group id %s\n", dev->name);
    return -1;
  }
  return num;
}

// Group slot and device descriptor from the broker's reply.
int vfio_daemon_get_group(const qlx_pci_device *dev, int group_num, vfio_group_slot **slot) {
  qlx_client_device *cd = qlx_find_device_by_pci_addr(&vfio_daemon_client, dev->name);
  if (cd == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Device %s not found in daemon info\n", dev->name);
    return -1;
  }
  // The index comes from the broker's reply and selects an entry of groups[] below, so it is
  // checked against group_count first.
  if (cd->group_index < 0 || cd->group_index >= vfio_daemon_client.group_count) {
    QLX_LOG(QLX_LOG_ERR, "Invalid group index %d for device %s\n", cd->group_index, dev->name);
    return -1;
  }
  vfio_group_slot *g = vfio_group_find(group_num);
  if (g != nullptr) {
    // Functions in the same IOMMU group share one slot; device_count tells when the last of them
    // has gone.
    ++g->device_count;
    QLX_LOG(QLX_LOG_INFO, "Reusing existing group %d, device_fd=%d for %s\n", group_num, cd->device_fd, dev->name);
  } else {
    g = vfio_group_free_slot();
    if (g == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "iommu group max\n");
      return -1;
    }
    *g = {vfio_daemon_client.groups[cd->group_index].group_fd, group_num, 1};
    ++qlx_vfio_container.active_groups;
    QLX_LOG(QLX_LOG_DEBUG, "Created new group %d from daemon (group_fd=%d, device_fd=%d) for %s\n", group_num,
            g->group_fd, cd->device_fd, dev->name);
  }
  *slot = g;
  return cd->device_fd;
}

// Opens group |group_num| and attaches it to the container; its descriptor
// or -1 (nothing left open).
int vfio_open_group(int group_num) {
  char path[64];
  int mode1 = qlx_dma_mode() == 1;
  // Group 42 is "/dev/vfio/noiommu-42" in DMA mode 1 and "/dev/vfio/42" otherwise.
  snprintf(path, sizeof path, mode1 ? "/dev/vfio/noiommu-%d" : "/dev/vfio/%d", group_num);
  int gfd = qlx_plat_dev_open(path, O_RDWR | O_CLOEXEC);
  if (gfd < 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to open %s, errno %d\n", path, errno);
    return -1;
  }
  vfio_group_status st = {};
  st.argsz = sizeof st;
  if (qlx_plat_dev_ioctl(gfd, VFIO_GROUP_GET_STATUS, &st) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to get group status, errno %d\n", errno);
    qlx_plat_dev_close(gfd);
    return -1;
  }
  // Only logged; the attach to the container that follows decides whether the group can be used.
  if (!(st.flags & VFIO_GROUP_FLAGS_VIABLE)) QLX_LOG(QLX_LOG_DEBUG, "group %d is not viable\n", group_num);
  int cfd = qlx_vfio_container.container_fd;
  if (qlx_plat_dev_ioctl(gfd, VFIO_GROUP_SET_CONTAINER, &cfd) != 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to connect vfio container, group id %d, errno %d\n", group_num, errno);
    qlx_plat_dev_close(gfd);
    return -1;
  }
  // The IOMMU type belongs to the container and is set once, with the first group. The kernel
  // accepts it only after a group has been attached, so this must come after
  // VFIO_GROUP_SET_CONTAINER.
  if (qlx_vfio_container.active_groups == 0) {
    unsigned long type = mode1 ? VFIO_NOIOMMU_IOMMU : VFIO_TYPE1_IOMMU;
    if (qlx_plat_dev_ioctl(cfd, VFIO_SET_IOMMU, type) != 0) {
      if (mode1) QLX_LOG(QLX_LOG_ERR, "fail to set NOIOMMU type, errno %d\n", errno);
      else QLX_LOG(QLX_LOG_ERR, "fail to set IOMMU as type1, errno %d\n", errno);
      qlx_plat_dev_close(gfd);
      return -1;
    }
  }
  return gfd;
}

// Group slot and device descriptor opened directly; the descriptor or -1
// (a slot created here is freed again).
int vfio_get_group(const qlx_pci_device *dev, int group_num, vfio_group_slot **slot) {
  vfio_group_slot *g = vfio_group_find(group_num);
  if (g != nullptr) {
    ++g->device_count;
  } else {
    g = vfio_group_free_slot();
    if (g == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "iommu group max\n");
      return -1;
    }
    // The slot is chosen before the group is opened but filled only afterwards, so a failed open
    // leaves it free and a full table opens nothing.
    int gfd = vfio_open_group(group_num);
    if (gfd < 0) return -1;
    *g = {gfd, group_num, 1};
    ++qlx_vfio_container.active_groups;
  }
  int dfd = qlx_plat_dev_ioctl(g->group_fd, VFIO_GROUP_GET_DEVICE_FD, dev->name);
  if (dfd < 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to get device fd, errno %d.\n", errno);
    // Gives back the one reference taken above. A group that other devices use stays open; one
    // opened just for this call is closed and its slot freed.
    if (--g->device_count <= 0) {
      qlx_plat_dev_close(g->group_fd);
      vfio_group_release(g);
    }
    return -1;
  }
  *slot = g;
  return dfd;
}

// Releases device descriptor, group slot and (when it was the last group)
// the container, as the remove does.
void vfio_release_device(qlx_driver_instance *inst) {
  // In broker mode the device and group descriptors came with the client's reply and are left to
  // it; only those opened directly are closed here. The numbers are reset to -1 in both cases.
  if (vfio_daemon_mode != 1 && inst->device_fd >= 0) qlx_plat_dev_close(inst->device_fd);
  inst->device_fd = -1;
  if (inst->pci != nullptr) inst->pci->fd = -1;
  vfio_group_slot *g = inst->group;
  if (g != nullptr && g->device_count > 0) {
    if (--g->device_count == 0) {
      if (vfio_daemon_mode != 1) qlx_plat_dev_close(g->group_fd);
      vfio_group_release(g);
      vfio_container_release();
    }
  }
}

// Runs the crypto-level drivers on |inst|; 0 or the last result.
int crypto_setup(qlx_driver_instance *inst) {
  // Tries the listed drivers in order and stops at the first whose setup returns 0. An
  // unregistered name counts as -1, and an empty list gives -1 as well.
  int last = -1;
  for (const char *const *n = ccp_crypto_driver_list; *n != nullptr; ++n) {
    const ccp_driver_row *row = qlx_pci_driver_find(*n);
    last = row ? row->setup(inst) : -1;
    if (last == 0) return 0;
  }
  return last;
}

// Stops at the first driver whose remove returns 0, so a driver must return something else for an
// instance that is not its own.
void crypto_remove(qlx_driver_instance *inst) {
  for (const char *const *n = ccp_crypto_driver_list; *n != nullptr; ++n) {
    const ccp_driver_row *row = qlx_pci_driver_find(*n);
    if (row != nullptr && row->remove(inst) == 0) return;
  }
}

qlx_driver_instance *instance_new(qlx_pci_device *dev) {
  auto *inst = static_cast<qlx_driver_instance *>(calloc(1, sizeof(qlx_driver_instance)));
  if (inst == nullptr) return nullptr;
  inst->magic = QLX_DRIVER_INSTANCE_MAGIC;
  // calloc leaves 0, which is a valid descriptor number; -1 says that none is held.
  inst->device_fd = -1;
  inst->pci = dev;
  return inst;
}

}  // namespace

// Takes a device through container, group, descriptor, region mapping and crypto driver, in that
// order. On success dev->driver owns the new instance until vfio_remove_device; a failure after
// the descriptor was obtained undoes the steps in reverse.
extern "C" int vfio_setup_device(void *arg) {
  auto *dev = static_cast<qlx_pci_device *>(arg);
  if (dev == nullptr || dev->magic != QLX_PCI_DEVICE_MAGIC) return -1;
  if (vfio_container_open() != 0) return -1;
  qlx_driver_instance *inst = instance_new(dev);
  if (inst == nullptr) return -1;
  int group_num = vfio_get_group_id(dev);
  vfio_group_slot *slot = nullptr;
  int dfd = -1;
  if (group_num >= 0) {
    // A guest opens its groups directly, even if broker mode is on.
    if (vfio_daemon_mode == 1 && !qlx_plat_is_guest()) dfd = vfio_daemon_get_group(dev, group_num, &slot);
    else dfd = vfio_get_group(dev, group_num, &slot);
  }
  if (dfd < 0) {
    free(inst);
    return -1;
  }
  QLX_LOG(QLX_LOG_DEBUG, "%s group id %d\n", dev->name, group_num);
  inst->device_fd = dfd;
  inst->group = slot;
  dev->driver = inst;
  dev->fd = dfd;
  int r = -1;
  if (pci_vfio_map_device(dev, dfd) == 0) {
    r = crypto_setup(inst);
    if (r == 0) return 0;
    // Needed only when the crypto set-up fails: pci_vfio_map_device unmaps its own regions when it
    // fails itself.
    pci_vfio_unmap_device(dev, dfd);
  }
  // Cleared before inst is freed, so that dev never points at released memory and a later remove
  // finds nothing to do.
  dev->driver = nullptr;
  vfio_release_device(inst);
  free(inst);
  return r != 0 ? r : -1;
}

// Returns 0 when nothing is set up, so a repeated call does no harm.
extern "C" int vfio_remove_device(void *arg) {
  auto *dev = static_cast<qlx_pci_device *>(arg);
  if (dev == nullptr || dev->driver == nullptr) return 0;
  qlx_driver_instance *inst = dev->driver;
  if (inst->device_fd >= 0) {
    // The drivers are removed while the registers are still mapped; then come the regions, and the
    // descriptor last.
    crypto_remove(inst);
    pci_vfio_unmap_device(dev, inst->device_fd);
  }
  vfio_release_device(inst);
  dev->driver = nullptr;
  free(inst);
  return 0;
}

// The variant for a node whose descriptor is already in dev->fd, so no container or group is
// involved. If mapping or crypto set-up fails, the descriptor is closed and dev->fd becomes -1;
// the two early returns leave it open.
extern "C" int qlx_ccp_setup_device(qlx_pci_device *dev) {
  if (dev == nullptr || dev->magic != QLX_PCI_DEVICE_MAGIC) return -1;
  qlx_driver_instance *inst = instance_new(dev);
  if (inst == nullptr) return -1;
  inst->device_fd = dev->fd;
  dev->driver = inst;
  int r = -1;
  if (pci_vfio_map_device(dev, dev->fd) == 0) {
    r = crypto_setup(inst);
    if (r == 0) return 0;
    pci_vfio_unmap_device(dev, dev->fd);
  }
  dev->driver = nullptr;
  free(inst);
  if (dev->fd >= 0) qlx_plat_dev_close(dev->fd);
  dev->fd = -1;
  // r is still -1 when the mapping failed; otherwise it is the last crypto driver's result.
  return r != 0 ? r : -1;
}

// Unlike vfio_remove_device it closes the descriptor itself, as no group slot or broker is
// involved. The device must be given a new descriptor before it can be set up again.
extern "C" int qlx_ccp_remove_device(qlx_pci_device *dev) {
  if (dev == nullptr || dev->driver == nullptr) return 0;
  qlx_driver_instance *inst = dev->driver;
  if (inst->device_fd >= 0) {
    crypto_remove(inst);
    pci_vfio_unmap_device(dev, inst->device_fd);
    qlx_plat_dev_close(inst->device_fd);
  }
  dev->fd = -1;
  dev->driver = nullptr;
  free(inst);
  return 0;
}
