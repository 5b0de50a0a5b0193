// sim_passthrough.cpp - demo step: one pass-through copy through a hardware
// queue of the simulated machine named by QLX_SIM_ROOT.
//
// qlx_demo_passthrough finds the first vfio-pci co-processor function in the
// machine's PCI tree, opens it as the library's VFIO set-up does (container,
// group, device descriptor, region information, mmap of BAR 2), makes a
// shared buffer device-visible, programs queue 0, writes two pass-through
// descriptors (memory -> LSB, LSB -> memory), rings the doorbell, waits for
// the head register (at most 5 s) and compares the bytes. It prints what it
// did and returns 0, or -1 (with a line saying why) when there is no
// simulated machine, no device, or the copy fails. Everything it opened is
// released on every path. Available with C and C++ linkage.
#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/device.h"
#include "platform/path.h"
#include "platform/regs.h"
#include "platform/sim_root.h"

namespace {

constexpr uint64_t kIova = 0x10000000;  // device address of the demo buffer
constexpr size_t kLen = 1u << 20;
constexpr uint64_t kSrc = kIova + 0x40000, kDst = kIova + 0x50000;
constexpr uint32_t kBytes = 512, kLsbSlot = 8, kQ0 = 0x1000;

std::string LinkName(const std::string &path) {
  char buf[512];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  const char *slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

// The first vfio-pci function: its address and IOMMU group.
bool FindDevice(std::string *bdf, int *group) {
  char dir[4096];
  if (qlx_plat_path("/sys/bus/pci/devices", dir, sizeof dir) != 0) return false;
  DIR *d = opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    std::string p = std::string(dir) + "/" + e->d_name;
    if (e->d_name[0] == '.' || LinkName(p + "/driver") != "vfio-pci") continue;
    std::string g = LinkName(p + "/iommu_group");
    if (g.empty()) continue;
    *bdf = e->d_name;
    *group = std::atoi(g.c_str());
    found = true;
    break;
  }
  closedir(d);
  return found;
}

void Encode(int version, uint64_t src, uint32_t src_mem, uint64_t dst, uint32_t dst_mem,
            uint32_t len, uint32_t *w) {
  std::memset(w, 0, 32);
  w[0] = 5u << 20;  // pass-through engine
  w[1] = len;
  w[2] = static_cast<uint32_t>(src);
  w[3] = static_cast<uint32_t>(src >> 32) & 0xFFFFu;
  w[4] = static_cast<uint32_t>(dst);
  w[5] = static_cast<uint32_t>(dst >> 32) & 0xFFFFu;
  const int shift = version == 6 ? 30 : 16;  // memory-type position of the layout
  w[3] |= src_mem << shift;
  w[5] |= dst_mem << shift;
}

struct Session {
  int container = -1, group = -1, device = -1;
  uint8_t *bar = nullptr;
  size_t bar_len = 0;
  uint8_t *buf = nullptr;
  bool mapped = false;
  ~Session() {
    if (mapped) {
      vfio_iommu_type1_dma_unmap u = {};
      u.argsz = sizeof u;
      u.iova = kIova;
      u.size = kLen;
      qlx_plat_dev_ioctl(container, VFIO_IOMMU_UNMAP_DMA, &u);
    }
    if (buf) munmap(buf, kLen);
    if (bar) qlx_plat_dev_munmap(bar, bar_len);
    if (device >= 0) qlx_plat_dev_close(device);
    if (group >= 0) qlx_plat_dev_close(group);
    if (container >= 0) qlx_plat_dev_close(container);
  }
};

int Fail(const char *what) {
  std::printf("pass-through demo: %s failed (%s)\n", what, std::strerror(errno));
  return -1;
}

int Open(Session &s, const std::string &bdf, int group) {
  s.container = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  if (s.container < 0) return Fail("opening the VFIO container");
  s.group = qlx_plat_dev_open(("/dev/vfio/" + std::to_string(group)).c_str(), O_RDWR);
  if (s.group < 0) return Fail("opening the IOMMU group");
  if (qlx_plat_dev_ioctl(s.group, VFIO_GROUP_SET_CONTAINER, &s.container) != 0)
    return Fail("VFIO_GROUP_SET_CONTAINER");
  if (qlx_plat_dev_ioctl(s.container, VFIO_SET_IOMMU, static_cast<unsigned long>(VFIO_TYPE1v2_IOMMU)) != 0)
    return Fail("VFIO_SET_IOMMU");
  s.device = qlx_plat_dev_ioctl(s.group, VFIO_GROUP_GET_DEVICE_FD, bdf.c_str());
  if (s.device < 0) return Fail("VFIO_GROUP_GET_DEVICE_FD");
  vfio_region_info ri = {};
  ri.argsz = sizeof ri;
  ri.index = VFIO_PCI_BAR2_REGION_INDEX;
  if (qlx_plat_dev_ioctl(s.device, VFIO_DEVICE_GET_REGION_INFO, &ri) != 0) return Fail("region info");
  void *p = qlx_plat_dev_mmap(nullptr, ri.size, PROT_READ | PROT_WRITE, MAP_SHARED, s.device,
                              static_cast<off_t>(ri.offset));
  if (p == MAP_FAILED) return Fail("mapping BAR 2");
  s.bar = static_cast<uint8_t *>(p);
  s.bar_len = ri.size;
  p = mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Fail("allocating the DMA buffer");
  s.buf = static_cast<uint8_t *>(p);
  vfio_iommu_type1_dma_map m = {};
  m.argsz = sizeof m;
  m.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
  m.vaddr = reinterpret_cast<uintptr_t>(s.buf);
  m.iova = kIova;
  m.size = kLen;
  if (qlx_plat_dev_ioctl(s.container, VFIO_IOMMU_MAP_DMA, &m) != 0) return Fail("VFIO_IOMMU_MAP_DMA");
  s.mapped = true;
  return 0;
}

}  // namespace

int qlx_demo_passthrough(void) {
  const char *root = qlx_plat_sim_root();
  if (root == nullptr) {
    std::printf("pass-through demo: no simulated machine (QLX_SIM_ROOT is not set)\n");
    return -1;
  }
  std::string bdf;
  int group = -1;
  if (!FindDevice(&bdf, &group)) {
    std::printf("pass-through demo: no vfio-pci co-processor in %s\n", root);
    return -1;
  }
  Session s;
  if (Open(s, bdf, group) != 0) return -1;
  const int version = static_cast<int>(reg_read32(s.bar + 0x100) & 0x3Fu);
  std::printf("pass-through demo: device %s (IOMMU group %d), version %d, BAR 2 %zu bytes\n",
              bdf.c_str(), group, version, s.bar_len);
  for (uint32_t i = 0; i < kBytes; ++i) s.buf[kSrc - kIova + i] = static_cast<uint8_t>(i * 7 + 3);
  // Queue 0: stop, ring of 8192 descriptors at the buffer's start, run.
  const uint32_t ctl = 12u << 3, ring = static_cast<uint32_t>(kIova);
  reg_write32(s.bar + kQ0, ctl);
  reg_write32(s.bar + kQ0 + 4, ring);
  reg_write32(s.bar + kQ0 + 8, ring);
  reg_write32(s.bar + kQ0, ctl | 1u);
  auto *w = reinterpret_cast<uint32_t *>(s.buf);
  Encode(version, kSrc, 0, kLsbSlot * 32, 1, kBytes, w);      // memory -> LSB
  Encode(version, kLsbSlot * 32, 1, kDst, 0, kBytes, w + 8);  // LSB -> memory
  const uint32_t tail = ring + 64;
  reg_write32(s.bar + kQ0 + 4, tail);  // doorbell
  std::printf("pass-through demo: queue 0 rang with 2 descriptors (%u bytes via LSB slot %u)\n",
              kBytes, kLsbSlot);
  uint32_t head = 0;
  for (int i = 0; i < 5000 && (head = reg_read32(s.bar + kQ0 + 8)) != tail; ++i) usleep(1000);
  if (head != tail) {
    std::printf("pass-through demo: queue did not complete (head 0x%08x, status 0x%08x)\n", head,
                reg_read32(s.bar + kQ0 + 0x100));
    return -1;
  }
  const bool same = std::memcmp(s.buf + (kSrc - kIova), s.buf + (kDst - kIova), kBytes) == 0;
  std::printf("pass-through demo: head reached 0x%08x; copy of %u bytes %s\n", head, kBytes,
              same ? "matches" : "DIFFERS");
  return same ? 0 : -1;
}

// The same entry with C linkage, for callers that declare it extern "C".
extern "C" int qlx_demo_passthrough_c(void) __asm__("qlx_demo_passthrough");
extern "C" int qlx_demo_passthrough_c(void) { return qlx_demo_passthrough(); }
