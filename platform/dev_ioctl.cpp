#include "platform/dev_ioctl.h"

#include <linux/vfio.h>
#include <sys/ioctl.h>

namespace qlx::plat {

ArgShape IoctlShape(unsigned long request) {
  switch (request) {
    case VFIO_GET_API_VERSION:
    case VFIO_CHECK_EXTENSION:
    case VFIO_SET_IOMMU:
    case VFIO_GROUP_UNSET_CONTAINER:
    case VFIO_DEVICE_RESET:
      return {ArgKind::kValue, 0, 0};
    case VFIO_GROUP_SET_CONTAINER:
      return {ArgKind::kFdPtr, 0, 0};
    case VFIO_GROUP_GET_DEVICE_FD:
      return {ArgKind::kString, 0, 0};
    case VFIO_DEVICE_SET_IRQS:
      return {ArgKind::kSetIrqs, 0, 0};
    case VFIO_GROUP_GET_STATUS:
    case VFIO_DEVICE_GET_INFO:
    case VFIO_DEVICE_GET_REGION_INFO:
    case VFIO_DEVICE_GET_IRQ_INFO:
    case VFIO_IOMMU_GET_INFO:
    case VFIO_IOMMU_MAP_DMA:
    case VFIO_IOMMU_UNMAP_DMA:
      return {ArgKind::kArgsz, 0, 0};
    case 0x3B84:  // kernel ccp node: user mode, integer argument
      return {ArgKind::kValue, 0, 0};
    case 0x3B85:  // kernel ccp node: mode query, int output (1 user space, 0 kernel)
      return {ArgKind::kBuffer, 0, 4};
    case 0x3B86:  // kernel ccp node: PCI address, 8-byte output
      return {ArgKind::kBuffer, 0, 8};
    case 0x3B87:  // kernel ccp node: PCI ids, 12-byte output
      return {ArgKind::kBuffer, 0, 12};
    case 0xC0084801:  // PSP driver: enable the shared mutex (argument 0)
    case 0xC0084804:  // PSP driver: pin the hugepage at this address (a value, never followed)
      return {ArgKind::kValue, 0, 0};
    case 0xC0085201:  // PSP driver: BAR size, u64 output
      return {ArgKind::kBuffer, 0, 8};
    case 0xC0105300:  // SEV driver: 16-byte command block in and out
      return {ArgKind::kBuffer, 16, 16};
    default:
      break;
  }
  size_t size = _IOC_SIZE(request);
  unsigned dir = _IOC_DIR(request);
  if (size == 0) return {ArgKind::kValue, 0, 0};
  return {ArgKind::kBuffer, (dir & _IOC_WRITE) ? size : 0, (dir & _IOC_READ) ? size : 0};
}

}  // namespace qlx::plat
