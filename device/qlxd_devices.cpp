// Opening the co-processors for the device-broker daemon: the VFIO
// container, groups and device descriptors of the maker's functions bound
// to vfio-pci, or the kernel ccp driver's nodes. Everything is opened once
// and kept until qlxd_close_devices.
#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/pci_dev.h"
#include "device/qlxd_internal.h"
#include "foundation/log.h"
#include "foundation/vfio_noiommu.h"
#include "platform/device.h"
#include "qlx_config.h"

#ifndef VFIO_NOIOMMU_IOMMU
// Fallback for kernel headers that do not define the no-IOMMU model.
#define VFIO_NOIOMMU_IOMMU 8
#endif

namespace {

// Tests existence only, not access rights, so a later open can still fail. A path that cannot be
// resolved counts as absent.
bool NodeExists(const char *path) {
  char r[4096];
  return qlxd_resolve(path, r, sizeof r) == 0 && access(r, F_OK) == 0;
}

// Opens each candidate's group, attaches it to the container and adds a table entry. A candidate
// that fails at any step is logged and skipped, with its group closed again, so one bad device
// does not stop the others.
void AddGroups(const std::vector<std::string> &cand) {
  for (size_t i = 0; i < cand.size(); ++i) {
    const char *name = cand[i].c_str();
    char link[256], group[64], node[64];
    // A result of at least the buffer size means the path was cut. The link's last component is
    // the group number: one ending in iommu_groups/12 gives "12".
    if (snprintf(link, sizeof link, "/sys/bus/pci/devices/%s/iommu_group", name) >= static_cast<int>(sizeof link) ||
        qlx_read_link_last(link, group, sizeof group) != 0) {
      QLX_LOG(QLX_LOG_WARNING, "Failed to get realpath for %s\n", name);
      continue;
    }
    char *end = nullptr;
    long gid = strtol(group, &end, 10);
    // The whole text must be a number: "12" passes and "12a" stops at the "a". Empty text needs
    // its own test because there *end is the terminator too. The upper bound makes the later cast
    // to int32_t exact.
    if (group[0] == '\0' || *end != '\0' || gid < 0 || gid > 0x7fffffff) {
      QLX_LOG(QLX_LOG_WARNING, "Invalid group path for %s\n", name);
      continue;
    }
    // Group 12 is /dev/vfio/12, or /dev/vfio/noiommu-12 in mode 2.
    snprintf(node, sizeof node, g_qlxd.mode == 2 ? "/dev/vfio/noiommu-%s" : "/dev/vfio/%s", group);
    int gfd = qlx_plat_dev_open(node, O_RDWR | O_CLOEXEC);
    if (gfd < 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to open VFIO group %s for device %s\n", group, name);
      continue;
    }
    QLX_LOG(QLX_LOG_DEBUG, "Opened VFIO group %s (fd=%d)\n", group, gfd);
    int cfd = g_qlxd.container_fd;
    // VFIO wants a group in a container before the IOMMU model is set and before device
    // descriptors are handed out, so vfio_init does both after this function. The call takes a
    // pointer to the container descriptor.
    if (qlx_plat_dev_ioctl(gfd, VFIO_GROUP_SET_CONTAINER, &cfd) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to add group %s to container\n", group);
      qlx_plat_dev_close(gfd);
      continue;
    }
    if (g_qlxd.device_count >= QLXD_MAX_DEVICES) {
      QLX_LOG(QLX_LOG_ERR, "Maximum device limit reached (%d), skipping %s\n", QLXD_MAX_DEVICES, name);
      qlx_plat_dev_close(gfd);
      continue;
    }
    // From here the table owns the group descriptor and qlxd_close_devices closes it.
    qlxd_device &d = g_qlxd.devices[g_qlxd.device_count++];
    std::memset(&d, 0, sizeof d);
    snprintf(d.name, sizeof d.name, "%s", name);
    d.group_id = static_cast<int32_t>(gid);
    d.group_fd = gfd;
    // The memset left 0, which would pass for an open descriptor; -1 marks the device as not
    // obtained until vfio_init fills it in.
    d.device_fd = -1;
    // Position among the sorted candidates, not in the table: if the second of three is skipped,
    // the two entries carry 0 and 2.
    d.phys_idx = static_cast<int32_t>(i);
    QLX_LOG(QLX_LOG_DEBUG, "Added device %s (group_id=%s, group_fd=%d)\n", name, group, gfd);
  }
}

}  // namespace

// Follows the order VFIO demands: container, version and extension checks, groups, IOMMU model,
// device descriptors. Returns 0 even when no device was found. Must be entered with an empty
// table, since the count is reset without closing earlier entries; the start and the rescan both
// meet this.
int vfio_init(void) {
  // No-IOMMU operation overrides the configured mode, and the change stays in g_qlxd for node
  // names, the IOMMU model and later rescans.
  if (vfio_noiommu_is_enabled()) g_qlxd.mode = 2;
  if (g_qlxd.mode != 1 && g_qlxd.mode != 2) {
    QLX_LOG(QLX_LOG_ERR, "Unknow driver mode %d\n", g_qlxd.mode);
    return -1;
  }
  int cfd = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
  if (cfd < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to open /dev/vfio/vfio\n");
    return -1;
  }
  if (qlx_plat_dev_ioctl(cfd, VFIO_GET_API_VERSION) != VFIO_API_VERSION) {
    QLX_LOG(QLX_LOG_ERR, "Unsupported VFIO API version\n");
    qlx_plat_dev_close(cfd);
    return -1;
  }
  if (qlx_plat_dev_ioctl(cfd, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU) <= 0) {
    QLX_LOG(QLX_LOG_ERR, "IOMMU driver not supported\n");
    qlx_plat_dev_close(cfd);
    return -1;
  }
  g_qlxd.device_count = 0;
  // Set before AddGroups, which takes the container from here.
  g_qlxd.container_fd = cfd;
  QLX_LOG(QLX_LOG_DEBUG, "VFIO container initialized (fd=%d)\n", cfd);

  char dir[4096];
  DIR *d = qlxd_resolve("/sys/bus/pci/devices", dir, sizeof dir) == 0 ? opendir(dir) : nullptr;
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Failed to open PCI devices directory\n");
    qlx_plat_dev_close(cfd);
    g_qlxd.container_fd = -1;
    return -1;
  }
  std::vector<std::string> cand;
  while (struct dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!is_vaqel_ccp_device(e->d_name)) continue;
    if (!is_vfio_bound(e->d_name)) {
      QLX_LOG(QLX_LOG_DEBUG, "Skipping %s - not bound to vfio-pci\n", e->d_name);
      continue;
    }
    if (cand.size() >= QLXD_MAX_DEVICES) {
      QLX_LOG(QLX_LOG_WARNING, "Found more than %d devices, ignoring the rest.\n", QLXD_MAX_DEVICES);
      break;
    }
    cand.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir promises no order. Sorting by bytes gives the same devices the same table positions at
  // each start; 0000:0a:00.0 comes before 0000:1b:00.0.
  std::sort(cand.begin(), cand.end(), [](const std::string &a, const std::string &b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  });
  QLX_LOG(QLX_LOG_DEBUG, "Processing %d vfio-pci devices in sorted order.\n", static_cast<int>(cand.size()));
  AddGroups(cand);

  // Resetting container_fd lets a later rescan start afresh. The function then falls through: the
  // loop below has nothing to do and 0 is returned.
  if (g_qlxd.device_count == 0) {
    QLX_LOG(QLX_LOG_WARNING, "No VAQEL CCP devices found\n");
    qlx_plat_dev_close(cfd);
    g_qlxd.container_fd = -1;
  } else {
    unsigned long model = g_qlxd.mode == 2 ? VFIO_NOIOMMU_IOMMU : VFIO_TYPE1_IOMMU;
    if (qlx_plat_dev_ioctl(cfd, VFIO_SET_IOMMU, model) != 0) {
      QLX_LOG(QLX_LOG_ERR, g_qlxd.mode == 2 ? "Failed to set NOIOMMU\n" : "Failed to set IOMMU\n");
      return -1;  // the caller's clean-up closes the container and groups
    }
  }
  for (int i = 0; i < g_qlxd.device_count; ++i) {
    qlxd_device &e = g_qlxd.devices[i];
    // Diagnostic only: a bad group descriptor is logged, and the request below is made regardless.
    int fl = fcntl(e.group_fd, F_GETFD);
    if (fl == -1)
      QLX_LOG(QLX_LOG_ERR, "group_fd is invalid");
    else
      QLX_LOG(QLX_LOG_DEBUG, "group_fd=%d is valid, flags=%d\n", e.group_fd, fl);
    QLX_LOG(QLX_LOG_DEBUG, "dev_name: %s (len=%zu)\n", e.name, std::strlen(e.name));
    int dfd = qlx_plat_dev_ioctl(e.group_fd, VFIO_GROUP_GET_DEVICE_FD, e.name);
    // The entry stays, with device_fd still -1, so other positions do not shift; send_device_info
    // leaves such entries out of its replies.
    if (dfd < 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to get device FD for %s\n", e.name);
      continue;
    }
    e.device_fd = dfd;
    QLX_LOG(QLX_LOG_DEBUG, "Added device %s (group_fd=%d, device_fd=%d, group_id %d)\n", e.name, e.group_fd, dfd,
            e.group_id);
  }
  QLX_LOG(QLX_LOG_INFO, "VFIO initialization complete, %d devices added\n", g_qlxd.device_count);
  return 0;
}

// Works in two passes: downwards to find the highest node not reserved, then upwards to open the
// nodes up to it. Has no failure result; nodes that cannot be opened are logged and left out.
void ccp_driver_init(void) {
  int reserved = 0;
  qlx_config_file_parse();
  const qlx_config_item &it = qlx_config_items_get()->item[QLX_CFG_CCP_RESERVED];
  if (it.present) {
    reserved = it.value.ival;
    QLX_LOG(QLX_LOG_INFO, "CCP driver mode: ccp_reserved is set to %d. Reserving highest-numbered devices.\n", reserved);
  }
  g_qlxd.device_count = 0;
  g_qlxd.container_fd = -1;
  char path[32];
  int top = -1;
  for (int n = QLXD_MAX_DEVICES - 1; n >= 0; --n) {
    snprintf(path, sizeof path, "/dev/ccp%d", n);
    if (!NodeExists(path)) continue;
    // Only nodes that exist use up the reservation. With ccp0 to ccp3 and one reserved, ccp3 is
    // skipped and top becomes 2. If as many are reserved as exist, top stays -1 and nothing is
    // opened; zero or a negative value reserves none.
    if (reserved > 0) {
      QLX_LOG(QLX_LOG_DEBUG, "Reserving %s, skipping.\n", path);
      --reserved;
      continue;
    }
    top = n;
    break;
  }
  for (int n = 0; n <= top; ++n) {
    snprintf(path, sizeof path, "/dev/ccp%d", n);
    if (!NodeExists(path)) continue;
    int fd = qlx_plat_dev_open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      QLX_LOG(QLX_LOG_ERR, "Failed to open %s: %s\n", path, std::strerror(errno));
      continue;
    }
    // Table position and node number can differ: without a ccp1, ccp2 lands at position 1 with
    // phys_idx 2. The name stays empty after the memset.
    qlxd_device &d = g_qlxd.devices[g_qlxd.device_count++];
    std::memset(&d, 0, sizeof d);
    d.group_id = -1;
    d.group_fd = -1;
    d.device_fd = fd;
    d.phys_idx = n;
    QLX_LOG(QLX_LOG_DEBUG, "Managing device %s (FD: %d, Index: %d)\n", path, fd, n);
  }
  QLX_LOG(QLX_LOG_INFO, "CCP driver mode initialization complete, %d devices managed.\n", g_qlxd.device_count);
}

// Does nothing while the table holds an entry, so open descriptors are never overwritten. With an
// empty table each call scans again and may still return 0.
int qlxd_rescan_if_empty(void) {
  if (g_qlxd.device_count > 0) return g_qlxd.device_count;
  // Nothing was found at start, typically because processes that opened
  // the devices themselves still held the VFIO groups (a group opens once).
  if (g_qlxd.mode == 4) {
    ccp_driver_init();
  } else if (vfio_init() != 0) {
    qlxd_close_devices();  // a half-done scan keeps nothing
  }
  if (g_qlxd.device_count > 0)
    QLX_LOG(QLX_LOG_INFO, "Rescan found %d devices\n", g_qlxd.device_count);
  return g_qlxd.device_count;
}

// Closes in the reverse of the opening order: device, its group, and the container last.
// Descriptors become -1 and the count 0, so a second call does nothing, and it also fits a scan
// that stopped halfway.
void qlxd_close_devices(void) {
  for (int i = 0; i < g_qlxd.device_count; ++i) {
    qlxd_device &d = g_qlxd.devices[i];
    if (d.device_fd != -1) {
      qlx_plat_dev_close(d.device_fd);
      QLX_LOG(QLX_LOG_DEBUG, "Closed device FD %d for %s\n", d.device_fd, d.name);
      d.device_fd = -1;
    }
    if (d.group_fd != -1) {
      qlx_plat_dev_close(d.group_fd);
      QLX_LOG(QLX_LOG_DEBUG, "Closed group FD %d for %s\n", d.group_fd, d.name);
      d.group_fd = -1;
    }
  }
  g_qlxd.device_count = 0;
  if (g_qlxd.container_fd != -1) {
    qlx_plat_dev_close(g_qlxd.container_fd);
    QLX_LOG(QLX_LOG_DEBUG, "Closed container FD %d\n", g_qlxd.container_fd);
    g_qlxd.container_fd = -1;
  }
}
