// driver_mode.cpp - driver-mode and DMA-mapping-mode decisions.
#include "foundation/driver_mode.h"

#include <dirent.h>
#include <fnmatch.h>

#include <cerrno>

#include "foundation/log.h"
#include "foundation/pci_sysfs.h"
#include "platform/device.h"
#include "platform/path.h"

namespace {
int g_vfio_mode = 0;  // process-local; relaxed atomics
}

extern "C" {

void set_ccp_vfio_mode_type(int mode) { __atomic_store_n(&g_vfio_mode, mode, __ATOMIC_RELAXED); }

int get_ccp_vfio_mode_type(void) { return __atomic_load_n(&g_vfio_mode, __ATOMIC_RELAXED); }

int qlx_module_ioctl(int fd, qlx_module_arg *arg) {
  return qlx_plat_dev_ioctl(fd, QLX_MODULE_IOCTL, arg);
}

int qlx_used_driver_mode_walk(const char *dir) {
  char real[4096];
  if (dir == nullptr || qlx_plat_path(dir, real, sizeof(real)) != 0) return -1;
  DIR *d = opendir(real);
  if (d == nullptr) {
    QLX_LOG(QLX_LOG_DEBUG, "fail to opendir %s, errno %d.\n", dir, errno);
    return -1;
  }
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The driver directory also holds control entries such as bind and unbind, so only names
    // shaped like a PCI address in domain 0 go on to the device check.
    if (fnmatch("0000:*", e->d_name, 0) != 0) continue;
    if (pci_ccp_dev_valid(dir, e->d_name) == 1) {
      closedir(d);
      return 0;
    }
  }
  closedir(d);
  return -22;
}

// The order of the tests sets the priority: hugepage mode, once set, is kept without looking at
// the bus, and the maker's module wins over vfio-pci when both hold functions. The kernel driver
// is the fallback, not something detected: it is returned whether the two walks found nothing
// (-22) or could not open their directories (-1). Each call repeats the walks and stores the
// mapping mode again.
int qlx_shared_used_driver_mode(void) {
  if (get_ccp_vfio_mode_type() == CCP_VFIO_MODE_HUGEPAGE_PA) return QLX_DRIVER_VFIO_NOIOMMU;
  if (qlx_used_driver_mode_walk("/sys/bus/pci/drivers/qlx") == 0) {
    set_ccp_vfio_mode_type(CCP_VFIO_MODE_SHARED_IOMMU);
    return QLX_DRIVER_QLX_MODULE;
  }
  if (qlx_used_driver_mode_walk("/sys/bus/pci/drivers/vfio-pci") == 0) {
    set_ccp_vfio_mode_type(CCP_VFIO_MODE_CONTAINER);
    return QLX_DRIVER_VFIO_PCI;
  }
  set_ccp_vfio_mode_type(CCP_VFIO_MODE_SHARED_IOMMU);
  return QLX_DRIVER_KERNEL_CCP;
}

}  // extern "C"
