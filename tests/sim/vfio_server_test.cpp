// labels: sim;mp
// The simulated machine's VFIO behaviour as seen through the platform seam:
// device set-up, one open per group, DMA mappings (overlap, lifetime) and
// open file descriptions shared by fork and SCM_RIGHTS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vfio.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dev_regions.h"
#include "platform/device.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

constexpr char kBdf[] = "0000:05:00.2";
constexpr uint32_t kRegVersion = 0x100;
constexpr uint32_t kRegPriority = 0x004;

struct Dev {
  int container = -1, group = -1, device = -1;
  volatile uint32_t *bar2 = nullptr;
  size_t bar2_len = 0;
};

int wait_child(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// open_container opens a container with group 7 attached and type 1 set,
// in the order the library's set-up uses.
::testing::AssertionResult open_container(Dev *d) {
  d->container = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
  if (d->container < 0) return ::testing::AssertionFailure() << "container open " << errno;
  if (qlx_plat_dev_ioctl(d->container, VFIO_GET_API_VERSION) != VFIO_API_VERSION)
    return ::testing::AssertionFailure() << "api version";
  if (qlx_plat_dev_ioctl(d->container, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU) <= 0)
    return ::testing::AssertionFailure() << "type1 extension";
  d->group = qlx_plat_dev_open("/dev/vfio/7", O_RDWR | O_CLOEXEC);
  if (d->group < 0) return ::testing::AssertionFailure() << "group open " << errno;
  vfio_group_status st{sizeof st, 0};
  if (qlx_plat_dev_ioctl(d->group, VFIO_GROUP_GET_STATUS, &st) != 0 || !(st.flags & VFIO_GROUP_FLAGS_VIABLE))
    return ::testing::AssertionFailure() << "group status";
  if (qlx_plat_dev_ioctl(d->group, VFIO_GROUP_SET_CONTAINER, &d->container) != 0)
    return ::testing::AssertionFailure() << "set container " << errno;
  if (qlx_plat_dev_ioctl(d->container, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0)
    return ::testing::AssertionFailure() << "set iommu " << errno;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult open_device(Dev *d) {
  d->device = qlx_plat_dev_ioctl(d->group, VFIO_GROUP_GET_DEVICE_FD, kBdf);
  if (d->device < 0) return ::testing::AssertionFailure() << "device fd " << errno;
  vfio_region_info ri{};
  ri.argsz = sizeof ri;
  ri.index = 2;
  if (qlx_plat_dev_ioctl(d->device, VFIO_DEVICE_GET_REGION_INFO, &ri) != 0)
    return ::testing::AssertionFailure() << "region info";
  if (!(ri.flags & VFIO_REGION_INFO_FLAG_MMAP) || ri.size == 0)
    return ::testing::AssertionFailure() << "region 2 not mappable";
  void *p = qlx_plat_dev_mmap(nullptr, ri.size, PROT_READ | PROT_WRITE, MAP_SHARED, d->device,
                              static_cast<off_t>(ri.offset));
  if (p == MAP_FAILED) return ::testing::AssertionFailure() << "mmap " << errno;
  d->bar2 = static_cast<volatile uint32_t *>(p);
  d->bar2_len = ri.size;
  return ::testing::AssertionSuccess();
}

void close_dev(Dev *d) {
  if (d->bar2) qlx_plat_dev_munmap(const_cast<uint32_t *>(d->bar2), d->bar2_len);
  if (d->device >= 0) qlx_plat_dev_close(d->device);
  if (d->group >= 0) qlx_plat_dev_close(d->group);
  if (d->container >= 0) qlx_plat_dev_close(d->container);
  *d = Dev{};
}

// shared_buffer: memory a child can map for DMA and that the server can
// reach after the child is gone (shared anonymous memory).
uint8_t *shared_buffer(size_t len) {
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

int map_dma(int container, void *vaddr, uint64_t iova, uint64_t size) {
  vfio_iommu_type1_dma_map m{};
  m.argsz = sizeof m;
  m.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
  m.vaddr = reinterpret_cast<uintptr_t>(vaddr);
  m.iova = iova;
  m.size = size;
  return qlx_plat_dev_ioctl(container, VFIO_IOMMU_MAP_DMA, &m) == 0 ? 0 : -errno;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(k[p[i] >> 4]);
    s.push_back(k[p[i] & 15]);
  }
  return s;
}

TEST(SimVfio, DeviceSetUpThroughTheSeam) {
  SimMachine m;
  Dev d;
  ASSERT_TRUE(open_container(&d));
  ASSERT_TRUE(open_device(&d));
  vfio_device_info info{};
  info.argsz = sizeof info;
  ASSERT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_GET_INFO, &info), 0);
  EXPECT_GE(info.num_regions, 8u);
  // Configuration space: the identity machine.json gave (vendor 0x1d94,
  // device 0x14b8 by default), the MSI-X capability and a writable command.
  uint32_t id = 0;
  const off_t cfg = static_cast<off_t>(VFIO_PCI_CONFIG_REGION_INDEX) << 40;
  ASSERT_EQ(qlx_plat_dev_pread(d.device, &id, 4, cfg), 4);
  EXPECT_EQ(id, 0x14b81d94u);
  uint8_t cap = 0;
  ASSERT_EQ(qlx_plat_dev_pread(d.device, &cap, 1, cfg + 0x34), 1);
  uint8_t capid = 0;
  ASSERT_EQ(qlx_plat_dev_pread(d.device, &capid, 1, cfg + cap), 1);
  EXPECT_EQ(capid, 0x11);
  uint16_t cmd = 0x6;
  ASSERT_EQ(qlx_plat_dev_pwrite(d.device, &cmd, 2, cfg + 4), 2);
  cmd = 0;
  ASSERT_EQ(qlx_plat_dev_pread(d.device, &cmd, 2, cfg + 4), 2);
  EXPECT_EQ(cmd, 0x6);
  // The register window: the version register says 5, and the mapping is
  // known to the region registry with the device's control page.
  EXPECT_EQ(d.bar2[kRegVersion / 4] & 0xf, 5u);
  const qlx_sim_region *r = qlx_plat_sim_find_region(d.bar2 + 0x40);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->dev, 0);
  EXPECT_EQ(r->region_index, 2u);
  EXPECT_NE(r->ctl_page, nullptr);
  EXPECT_EQ(qlx_plat_sim_find_region(&id), nullptr);
  // MSI-X: five vectors, eventfds accepted.
  vfio_irq_info ii{};
  ii.argsz = sizeof ii;
  ii.index = VFIO_PCI_MSIX_IRQ_INDEX;
  ASSERT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_GET_IRQ_INFO, &ii), 0);
  EXPECT_EQ(ii.count, 5u);
  // Reset: "cannot be reset" by default, clears queues once the knob is set.
  EXPECT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_RESET), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(m.Ctl("reset clear"), 0);
  EXPECT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_RESET), 0);
  // Unknown names and out-of-range regions are refused, not crashed on.
  EXPECT_LT(qlx_plat_dev_ioctl(d.group, VFIO_GROUP_GET_DEVICE_FD, "0000:99:00.0"), 0);
  vfio_region_info bad{};
  bad.argsz = sizeof bad;
  bad.index = 99;
  EXPECT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_GET_REGION_INFO, &bad), -1);
  EXPECT_EQ(errno, EINVAL);
  close_dev(&d);
}

TEST(SimVfio, GuestFunctionHasItsSharedPageRegions) {
  SimMachine m(R"({"cpu": {"hypervisor": true},
                   "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})");
  Dev d;
  ASSERT_TRUE(open_container(&d));
  ASSERT_TRUE(open_device(&d));
  EXPECT_EQ(d.bar2[kRegVersion / 4] & 0xf, 6u);
  struct Case {
    uint32_t index;
    bool mappable;
  } cases[] = {{0, false}, {1, false}, {3, true}, {4, true}, {5, false}};
  for (const Case &c : cases) {
    vfio_region_info ri{};
    ri.argsz = sizeof ri;
    ri.index = c.index;
    ASSERT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_GET_REGION_INFO, &ri), 0) << c.index;
    EXPECT_EQ(ri.offset, static_cast<uint64_t>(c.index) << 40);
    EXPECT_EQ((ri.flags & VFIO_REGION_INFO_FLAG_MMAP) != 0, c.mappable) << c.index;
    if (!c.mappable) {
      EXPECT_EQ(qlx_plat_dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, d.device, static_cast<off_t>(ri.offset)),
                MAP_FAILED);
      continue;
    }
    // Two mappings of one region are one memory, and both are registered.
    auto *a = static_cast<volatile uint32_t *>(qlx_plat_dev_mmap(
        nullptr, ri.size, PROT_READ | PROT_WRITE, MAP_SHARED, d.device, static_cast<off_t>(ri.offset)));
    auto *b = static_cast<volatile uint32_t *>(qlx_plat_dev_mmap(
        nullptr, ri.size, PROT_READ | PROT_WRITE, MAP_SHARED, d.device, static_cast<off_t>(ri.offset)));
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(b, MAP_FAILED);
    const qlx_sim_region *r = qlx_plat_sim_find_region(b + 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->region_index, c.index);
    if (c.index == 3) {
      a[10] = 0xabcd0003;
      EXPECT_EQ(b[10], 0xabcd0003u);
    }
    qlx_plat_dev_munmap(const_cast<uint32_t *>(a), ri.size);
    qlx_plat_dev_munmap(const_cast<uint32_t *>(b), ri.size);
    EXPECT_EQ(qlx_plat_sim_find_region(b + 1), nullptr);
  }
  close_dev(&d);
}

TEST(SimVfio, InterruptEventfdsTravelWithSetIrqs) {
  SimMachine m;
  Dev d;
  ASSERT_TRUE(open_container(&d));
  ASSERT_TRUE(open_device(&d));
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  alignas(8) uint8_t buf[sizeof(vfio_irq_set) + 5 * sizeof(int32_t)];
  auto *set = reinterpret_cast<vfio_irq_set *>(buf);
  set->argsz = sizeof buf;
  set->flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
  set->index = VFIO_PCI_MSIX_IRQ_INDEX;
  set->start = 0;
  set->count = 5;
  int32_t fds[5] = {-1, -1, efd, -1, -1};
  std::memcpy(set->data, fds, sizeof fds);
  ASSERT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_SET_IRQS, set), 0);
  uint64_t v = 0;
  ASSERT_EQ(m.Ctl("irq 0 1"), 0);
  EXPECT_EQ(read(efd, &v, 8), -1);  // queue 1 has no eventfd
  ASSERT_EQ(m.Ctl("irq 0 2"), 0);
  ASSERT_EQ(read(efd, &v, 8), 8);
  EXPECT_EQ(v, 1u);
  // Disabling all vectors drops the eventfd; a range past the vectors is refused.
  set->argsz = sizeof(vfio_irq_set);
  set->flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER;
  set->count = 0;
  ASSERT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_SET_IRQS, set), 0);
  ASSERT_EQ(m.Ctl("irq 0 2"), 0);
  EXPECT_EQ(read(efd, &v, 8), -1);
  set->argsz = sizeof buf;
  set->flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
  set->start = 3;
  set->count = 5;
  EXPECT_EQ(qlx_plat_dev_ioctl(d.device, VFIO_DEVICE_SET_IRQS, set), -1);
  EXPECT_EQ(errno, EINVAL);
  close(efd);
  close_dev(&d);
}

TEST(SimVfio, GroupNodeOpensOnce) {
  SimMachine m;
  int g1 = qlx_plat_dev_open("/dev/vfio/7", O_RDWR);
  ASSERT_GE(g1, 0);
  EXPECT_EQ(qlx_plat_dev_open("/dev/vfio/7", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  // Another process is refused too, while the first open lives.
  pid_t pid = fork();
  if (pid == 0) _exit(qlx_plat_dev_open("/dev/vfio/7", O_RDWR) == -1 && errno == EBUSY ? 0 : 1);
  EXPECT_EQ(wait_child(pid), 0);
  // A descriptor inherited by a child keeps the group busy after the
  // parent's close; once the child has gone the group opens again.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid = fork();
  if (pid == 0) {
    char c;
    close(pipefd[1]);
    ssize_t r = read(pipefd[0], &c, 1);  // holds g1 until the parent says
    _exit(r == 1 ? 0 : 1);
  }
  close(pipefd[0]);
  ASSERT_EQ(qlx_plat_dev_close(g1), 0);
  EXPECT_EQ(qlx_plat_dev_open("/dev/vfio/7", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(write(pipefd[1], "x", 1), 1);
  close(pipefd[1]);
  EXPECT_EQ(wait_child(pid), 0);
  int g2 = qlx_plat_dev_open("/dev/vfio/7", O_RDWR);
  EXPECT_GE(g2, 0);
  EXPECT_GE(m.Counter("group_ebusy"), 3u);
  qlx_plat_dev_close(g2);
}

TEST(SimVfio, MapDmaOverlapAnswersEexist) {
  SimMachine m;
  Dev d;
  ASSERT_TRUE(open_container(&d));
  const size_t kLen = 16 * 4096;
  uint8_t *buf = shared_buffer(kLen);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(map_dma(d.container, buf + 4 * 4096, 0x100000 + 4 * 4096, 4 * 4096), 0);
  struct Case {
    const char *what;
    uint64_t off, len;  // pages
    int want;
  } cases[] = {
      {"same range", 4, 4, -EEXIST},   {"overlaps the start", 2, 4, -EEXIST},
      {"overlaps the end", 6, 4, -EEXIST}, {"inside", 5, 1, -EEXIST},
      {"around", 0, 16, -EEXIST},      {"adjacent below", 0, 4, 0},
      {"adjacent above", 8, 4, 0},     {"unaligned", 12, 0, -EINVAL},
  };
  for (const Case &c : cases) {
    uint64_t len = c.len ? c.len * 4096 : 100;
    EXPECT_EQ(map_dma(d.container, buf + c.off * 4096, 0x100000 + c.off * 4096, len), c.want) << c.what;
  }
  EXPECT_EQ(m.Counter("mappings"), 3u);
  // Unmapping half of a mapping is refused; a covering range removes all
  // mappings inside it and reports the bytes removed.
  vfio_iommu_type1_dma_unmap u{};
  u.argsz = sizeof u;
  u.iova = 0x100000 + 5 * 4096;
  u.size = 4096;
  EXPECT_EQ(qlx_plat_dev_ioctl(d.container, VFIO_IOMMU_UNMAP_DMA, &u), -1);
  EXPECT_EQ(errno, EINVAL);
  u.iova = 0x100000;
  u.size = 8 * 4096;
  ASSERT_EQ(qlx_plat_dev_ioctl(d.container, VFIO_IOMMU_UNMAP_DMA, &u), 0);
  EXPECT_EQ(u.size, 8u * 4096);
  EXPECT_EQ(m.Counter("mappings"), 1u);
  // Memory that is not mapped in the caller cannot be mapped for DMA.
  EXPECT_EQ(map_dma(d.container, reinterpret_cast<void *>(0x1000), 0x900000, 4096), -EFAULT);
  close_dev(&d);
  munmap(buf, kLen);
}

TEST(SimVfio, MappingOutlivesTheProcessThatMadeIt) {
  SimMachine m;
  Dev d;
  ASSERT_TRUE(open_container(&d));
  ASSERT_TRUE(open_device(&d));
  pid_t pid = fork();
  if (pid == 0) {
    // The child maps its own memory through the inherited container and
    // exits; the pinned pages must stay reachable by the device.
    uint8_t *b = shared_buffer(8192);
    if (b == nullptr) _exit(2);
    for (int i = 0; i < 8192; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    _exit(map_dma(d.container, b, 0x40000, 8192) == 0 ? 0 : 1);
  }
  ASSERT_EQ(wait_child(pid), 0);
  uint8_t want[16];
  for (int i = 0; i < 16; ++i) want[i] = static_cast<uint8_t>((4090 + i) * 7 + 3);
  std::string got;
  ASSERT_EQ(m.Ctl("dma 0 read 0x40ffa 16", &got), 0);  // crosses the page boundary
  EXPECT_EQ(got, hex(want, 16));
  ASSERT_EQ(m.Ctl("dma 0 write 0x40000 a5a6", nullptr), 0);
  ASSERT_EQ(m.Ctl("dma 0 read 0x40000 2", &got), 0);
  EXPECT_EQ(got, "a5a6");
  // Outside the mapping the device faults.
  EXPECT_EQ(m.Ctl("dma 0 read 0x41ffe 4", &got), -EFAULT);
  // The container's last close drops the mapping.
  close_dev(&d);
  EXPECT_EQ(m.Counter("mappings"), 0u);
  EXPECT_EQ(m.Ctl("dma 0 read 0x40000 2", &got), -EFAULT);
}

TEST(SimVfio, PrivateMemoryIsReachedInItsOwner) {
  SimMachine m;
  Dev d;
  ASSERT_TRUE(open_container(&d));
  void *p = nullptr;
  ASSERT_EQ(posix_memalign(&p, 4096, 8192), 0);
  std::memset(p, 0x3c, 8192);
  ASSERT_EQ(map_dma(d.container, p, 0x80000, 8192), 0);
  std::string got;
  ASSERT_EQ(m.Ctl("dma 0 write 0x81000 c3", &got), 0);
  EXPECT_EQ(static_cast<uint8_t *>(p)[4096], 0xc3);
  ASSERT_EQ(m.Ctl("dma 0 read 0x80ffe 3", &got), 0);
  EXPECT_EQ(got, "3c3cc3");
  close_dev(&d);
  free(p);
}

TEST(SimVfio, FlockBetweenTwoOpensOfOneNode) {
  SimMachine m;
  int a = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  int b = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(flock(a, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(flock(b, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  pid_t pid = fork();
  if (pid == 0) {
    int c = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
    bool held = c >= 0 && flock(c, LOCK_SH | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    _exit(held ? 0 : 1);
  }
  EXPECT_EQ(wait_child(pid), 0);
  ASSERT_EQ(flock(a, LOCK_UN), 0);
  EXPECT_EQ(flock(b, LOCK_EX | LOCK_NB), 0);
  qlx_plat_dev_close(a);
  qlx_plat_dev_close(b);
}

// Sends |fds| over |sock|.
bool send_fds(int sock, const int *fds, int n) {
  char byte = 'f';
  iovec iov{&byte, 1};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
  mh.msg_control = cbuf;
  mh.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(n));
  cmsghdr *cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(n));
  std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * static_cast<size_t>(n));
  return sendmsg(sock, &mh, 0) == 1;
}

int recv_fds(int sock, int *fds, int n) {
  char byte;
  iovec iov{&byte, 1};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * 4)];
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  if (recvmsg(sock, &mh, 0) != 1) return 0;
  cmsghdr *cm = CMSG_FIRSTHDR(&mh);
  if (cm == nullptr) return 0;
  int got = static_cast<int>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
  if (got > n) got = n;
  std::memcpy(fds, CMSG_DATA(cm), sizeof(int) * static_cast<size_t>(got));
  return got;
}

TEST(SimVfio, ForkedChildAndDescriptorReceiverShareTheContainer) {
  SimMachine m;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The receiver starts before any device descriptor exists, so everything
  // it holds came over the socket.
  pid_t receiver = fork();
  if (receiver == 0) {
    close(sv[0]);
    int fds[2];
    if (recv_fds(sv[1], fds, 2) != 2) _exit(2);
    Dev r;
    r.container = fds[0];
    r.device = fds[1];
    uint8_t *b = shared_buffer(4096);
    int rc = 0;
    if (map_dma(r.container, b, 0x200000, 4096) != -EEXIST) rc |= 4;  // the forked child's
    if (map_dma(r.container, b, 0x300000, 4096) != 0) rc |= 8;
    void *bar = qlx_plat_dev_mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, r.device, 2LL << 40);
    if (bar == MAP_FAILED) _exit(rc | 16);
    static_cast<volatile uint32_t *>(bar)[kRegPriority / 4] = 0x5a5a0001;
    char c = 'd';
    if (write(sv[1], &c, 1) != 1) rc |= 32;
    if (read(sv[1], &c, 1) != 1) rc |= 64;  // wait until the parent has looked
    _exit(rc);
  }
  close(sv[1]);
  Dev d;
  ASSERT_TRUE(open_container(&d));
  ASSERT_TRUE(open_device(&d));
  pid_t child = fork();
  if (child == 0) {
    uint8_t *b = shared_buffer(4096);
    _exit(map_dma(d.container, b, 0x200000, 4096) == 0 ? 0 : 1);
  }
  ASSERT_EQ(wait_child(child), 0);
  int fds[2] = {d.container, d.device};
  ASSERT_TRUE(send_fds(sv[0], fds, 2));
  char c;
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  // The receiver's mapping is in this process's container, and its register
  // write is in this process's register window.
  uint8_t *b = shared_buffer(4096);
  EXPECT_EQ(map_dma(d.container, b, 0x300000, 4096), -EEXIST);
  EXPECT_EQ(d.bar2[kRegPriority / 4], 0x5a5a0001u);
  EXPECT_EQ(m.Counter("containers"), 1u);
  EXPECT_EQ(m.Counter("mappings"), 2u);
  ASSERT_EQ(write(sv[0], "k", 1), 1);
  EXPECT_EQ(wait_child(receiver), 0);
  close(sv[0]);
  close_dev(&d);
}

TEST(SimVfio, KilledClientLeavesTheServerServing) {
  SimMachine m;
  ASSERT_EQ(m.Ctl("ioctl_delay 400"), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    int g = qlx_plat_dev_open("/dev/vfio/7", O_RDWR);
    int c = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
    if (g < 0 || c < 0) _exit(1);
    if (write(pipefd[1], "r", 1) != 1) _exit(1);
    for (;;) qlx_plat_dev_ioctl(c, VFIO_GET_API_VERSION);  // killed inside one
  }
  close(pipefd[1]);
  char ch;
  ASSERT_EQ(read(pipefd[0], &ch, 1), 1);
  close(pipefd[0]);
  usleep(100 * 1000);  // the child is now inside a stalled request
  kill(pid, SIGKILL);
  EXPECT_EQ(wait_child(pid), 100 + SIGKILL);
  ASSERT_EQ(m.Ctl("ioctl_delay 0"), 0);
  // Others are served, and the dead client's group is free again.
  Dev d;
  ASSERT_TRUE(open_container(&d));
  ASSERT_TRUE(open_device(&d));
  EXPECT_EQ(d.bar2[kRegVersion / 4] & 0xf, 5u);
  close_dev(&d);
  EXPECT_EQ(m.Ctl("ping"), 0);
}

}  // namespace
