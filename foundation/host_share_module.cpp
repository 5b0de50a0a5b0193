// host_share_module.cpp - wrappers around the maker's kernel module: the
// shared IOMMU range, write-back guest mappings, the encryption mask.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/driver_mode.h"
#include "foundation/host_share.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"
#include "platform/cpu.h"
#include "platform/device.h"

namespace {
constexpr const char kNoiommuNode[] = "/dev/qlx_noiommu";
}

extern "C" {

int qlx_map_iommu_shared(void *va, uint64_t iova, uint64_t len) {
  if (qlx_share_fd < 0) return -1;
  qlx_module_arg a;
  // Clearing the whole argument keeps stray stack bytes out of the reserved field handed to the
  // kernel.
  std::memset(&a, 0, sizeof(a));
  a.op = 1;
  a.v1 = reinterpret_cast<uintptr_t>(va);
  a.v2 = iova;
  a.v3 = len;
  int r = qlx_module_ioctl(qlx_share_fd, &a);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "iova 0x%lx size 0x%lx ret %d errno %d\n", static_cast<unsigned long>(iova),
            static_cast<unsigned long>(len), r, errno);
    return r;
  }
  return 0;
}

int qlx_unmap_iommu_shared(void) {
  // Asking for the driver mode walks the PCI directories again and may set the DMA-mapping mode.
  // Modes 1 and 2 have no shared range to undo, so they succeed without needing a descriptor.
  int mode = qlx_shared_used_driver_mode();
  if (mode != QLX_DRIVER_QLX_MODULE && mode != QLX_DRIVER_KERNEL_CCP) return 0;
  if (qlx_share_fd < 0) return -1;
  qlx_module_arg a;
  std::memset(&a, 0, sizeof(a));
  // No range is passed: the three values stay zero, unlike op 1 in qlx_map_iommu_shared, which
  // names address, IOVA and length.
  a.op = 2;
  int r = qlx_module_ioctl(qlx_share_fd, &a);
  if (r != 0) {
    QLX_LOG(QLX_LOG_ERR, "fail to unmap shared iommu\n");
    return r;
  }
  return 0;
}

// Op numbers belong to the node they are sent to: op 1 here concerns one address and is unrelated
// to op 1 on qlx_share_fd. The node is opened and closed within the call, so no descriptor is
// kept.
int qlx_noiommu_set_memory_wb(void *addr) {
  if (qlx_plat_is_guest() == 0) return 0;
  int fd = qlx_plat_dev_open(kNoiommuNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first because logging may change it before the ENOENT test.
    int err = errno;
    QLX_LOG(QLX_LOG_ERR, "open %s fail, errno %d.\n", kNoiommuNode, err);
    if (err == ENOENT) QLX_LOG(QLX_LOG_INFO, "please insmod qlx(version number >= 0.3) for improving performance.\n");
    return -1;
  }
  qlx_module_arg a;
  std::memset(&a, 0, sizeof(a));
  a.op = 1;
  a.v1 = reinterpret_cast<uintptr_t>(addr);
  // v2 starts at byte 16, after op, the 7 reserved bytes and v1. On a little-endian machine the
  // 64-bit 1 puts the 32-bit 1 there, followed by four zero bytes.
  a.v2 = 1;  // the uint32 1 at byte 16
  int r = qlx_module_ioctl(fd, &a);
  qlx_plat_dev_close(fd);
  return r;
}

int qlx_noiommu_get_sme_mask(uint64_t *mask) {
  int fd = qlx_plat_dev_open(kNoiommuNode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    QLX_LOG(QLX_LOG_INFO, "Can't open %s, errno %d.\n", kNoiommuNode, err);
    if (err == ENOENT)
      QLX_LOG(QLX_LOG_INFO, "If memory encryption needs to be supported. please insmode qlx(version number >= 0.3).\n");
    // Any open failure, not just a missing node, counts as "no mask". Since 0 does not tell this
    // from a mask that was read, the caller must give *mask a starting value.
    return 0;
  }
  qlx_module_arg a;
  std::memset(&a, 0, sizeof(a));
  a.op = 2;
  int r = qlx_module_ioctl(fd, &a);
  // The module returns the mask in the first value of the same argument. With a null |mask| only
  // the result of the request is reported.
  if (r == 0 && mask != nullptr) *mask = a.v1;
  qlx_plat_dev_close(fd);
  return r;
}

}  // extern "C"
