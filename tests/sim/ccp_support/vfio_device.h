// vfio_device.h - opens a simulated co-processor the way the library's VFIO
// set-up does: container, group, device descriptor, region information and
// an mmap of BAR 2, all through the device half of the platform seam; and
// makes a shared DMA buffer device-visible with VFIO_IOMMU_MAP_DMA.
#ifndef QLX_TESTS_SIM_CCP_SUPPORT_VFIO_DEVICE_H
#define QLX_TESTS_SIM_CCP_SUPPORT_VFIO_DEVICE_H

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/device.h"

namespace qlx::test {

struct VfioDevice {
  int container = -1, group = -1, device = -1;
  uint8_t *bar = nullptr;
  size_t bar_len = 0;
  uint8_t *dma = nullptr;
  size_t dma_len = 0;
  uint64_t iova = 0;
  std::string error;

  // Opens group |group_no| and device |name|, maps BAR 2, and maps |dma_len|
  // bytes of shared memory at device address |iova|. False with |error|.
  bool Open(int group_no, const std::string &name, uint64_t dma_iova, size_t len) {
    container = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
    if (container < 0) return Fail("open container");
    if (qlx_plat_dev_ioctl(container, VFIO_GET_API_VERSION, 0UL) != VFIO_API_VERSION) return Fail("api");
    if (qlx_plat_dev_ioctl(container, VFIO_CHECK_EXTENSION, static_cast<unsigned long>(VFIO_TYPE1v2_IOMMU)) <= 0) return Fail("ext");
    group = qlx_plat_dev_open(("/dev/vfio/" + std::to_string(group_no)).c_str(), O_RDWR);
    if (group < 0) return Fail("open group");
    vfio_group_status st = {};
    st.argsz = sizeof st;
    if (qlx_plat_dev_ioctl(group, VFIO_GROUP_GET_STATUS, &st) != 0 || !(st.flags & VFIO_GROUP_FLAGS_VIABLE))
      return Fail("group status");
    if (qlx_plat_dev_ioctl(group, VFIO_GROUP_SET_CONTAINER, &container) != 0) return Fail("set container");
    if (qlx_plat_dev_ioctl(container, VFIO_SET_IOMMU, static_cast<unsigned long>(VFIO_TYPE1v2_IOMMU)) != 0) return Fail("set iommu");
    device = qlx_plat_dev_ioctl(group, VFIO_GROUP_GET_DEVICE_FD, name.c_str());
    if (device < 0) return Fail("device fd");
    vfio_region_info ri = {};
    ri.argsz = sizeof ri;
    ri.index = VFIO_PCI_BAR2_REGION_INDEX;
    if (qlx_plat_dev_ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &ri) != 0 || !(ri.flags & VFIO_REGION_INFO_FLAG_MMAP))
      return Fail("region info");
    void *p = qlx_plat_dev_mmap(nullptr, ri.size, PROT_READ | PROT_WRITE, MAP_SHARED, device,
                                static_cast<off_t>(ri.offset));
    if (p == MAP_FAILED) return Fail("mmap bar");
    bar = static_cast<uint8_t *>(p);
    bar_len = ri.size;
    p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Fail("mmap dma");
    dma = static_cast<uint8_t *>(p);
    dma_len = len;
    iova = dma_iova;
    vfio_iommu_type1_dma_map m = {};
    m.argsz = sizeof m;
    m.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
    m.vaddr = reinterpret_cast<uintptr_t>(dma);
    m.iova = iova;
    m.size = len;
    if (qlx_plat_dev_ioctl(container, VFIO_IOMMU_MAP_DMA, &m) != 0) return Fail("map dma");
    return true;
  }
  void Close() {
    if (bar) qlx_plat_dev_munmap(bar, bar_len);
    if (dma) munmap(dma, dma_len);
    for (int *fd : {&device, &group, &container})
      if (*fd >= 0) qlx_plat_dev_close(*fd);
    bar = dma = nullptr;
    device = group = container = -1;
  }
  ~VfioDevice() { Close(); }
  uint8_t *At(uint64_t dev_addr) { return dma + (dev_addr - iova); }

 private:
  bool Fail(const char *what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
  }
};

}  // namespace qlx::test

#endif
