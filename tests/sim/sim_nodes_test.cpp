// labels: sim;mp
// The simulated machine's fake trees, the maker's module nodes, kernel ccp
// nodes, mediated devices, the pagemap and physical DMA of no-IOMMU mode,
// and DMA fault injection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vfio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/device.h"
#include "platform/path.h"
#include "sim/shared/sim_proto.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

// Runs simulated machines and compares three views of each: the files of its fake trees, the
// answers of its device nodes, and the replies to its control commands. A test builds a SimMachine
// from JSON or from defaults, reads tree files at the host path that Sys gives, and opens nodes by
// their ordinary names through the qlx_plat calls. Failures come back in two forms: device calls
// return -1 and set errno, while Ctl returns a negative errno itself. VFIO tests keep a fixed
// order: group into container, then IOMMU type, then device or DMA mapping.
constexpr unsigned long kModuleIoctl = 0xC0204301;

// The tests below depend on the order of the devices: control commands name a device by its
// position, counted from 0, so "dma 1" is 0000:06:00.1. The first entry names no driver and is
// expected to be bound to vfio-pci.
const char kMachine[] = R"({
  "cpu": {"hypervisor": false},
  "module": {"present": true, "mig": true, "version": "0.7", "sme_mask": "0x800000000000"},
  "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
    {"bdf": "0000:06:00.1", "driver": "ccp", "ccp_node": 3, "version": 6, "numa_node": 1,
     "vendor": "0x1d94", "device": "0x14b9", "class": "0x108000",
     "subsystem_vendor": "0x1d94", "subsystem_device": "0x0001"},
    {"bdf": "0000:07:00.1", "driver": "qlx", "version": 5,
     "mdevs": [{"uuid": "83b8f4f2-509f-382f-3c1e-e6bfe0fa1001", "iommu_group": 20},
               {"uuid": "83b8f4f2-509f-382f-3c1e-e6bfe0fa1002", "iommu_group": 21}]}
  ]})";

// Argument block for the module nodes, used in both directions: v carries the operands in and the
// results out, either as numbers or, for the version request, as the bytes of a string. The
// padding puts v at offset 8.
struct ModArg {
  uint8_t op;
  uint8_t pad[7];
  uint64_t v[3];
};
// The ioctl number encodes the argument size in bits 16 to 29; in 0xC0204301 that field is 0x20,
// or 32 bytes. A change to the struct's size would need a different request number.
static_assert(sizeof(ModArg) == 32);

// Returns the raw ioctl result, which may be a positive value and not just 0 or -1. The block is
// copied to out after a failure too, and nothing after the ioctl makes a call that could disturb
// errno, so callers can check it directly.
int module_op(int fd, uint8_t op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, ModArg *out = nullptr) {
  ModArg arg{};
  arg.op = op;
  arg.v[0] = a;
  arg.v[1] = b;
  arg.v[2] = c;
  int rc = qlx_plat_dev_ioctl(fd, kModuleIoctl, &arg);
  if (out) *out = arg;
  return rc;
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected text and needs no separate check.
std::string read_file(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns the last component of the link's target without following it: a target ending in "/7"
// gives "7". With the error_code overload a missing path or one that is no link gives "" and
// throws nothing.
std::string link_leaf(const std::string &p) {
  std::error_code ec;
  return std::filesystem::read_symlink(p, ec).filename().string();
}

// Retries when a signal interrupts the wait. A child that was killed by a signal gives -1, which
// no exit status can equal, so a crash is distinct from a failing exit.
int wait_child(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(SimNodes, TreesFollowTheMachineDescription) {
  SimMachine m(kMachine);
  // The later concatenations add the device name directly, so they rely on Sys keeping the
  // trailing slash.
  const std::string pci = m.Sys("/sys/bus/pci/devices/");
  EXPECT_EQ(read_file(pci + "0000:05:00.2/vendor"), "0x1d94\n");
  EXPECT_EQ(read_file(pci + "0000:06:00.1/device"), "0x14b9\n");
  EXPECT_EQ(read_file(pci + "0000:06:00.1/class"), "0x108000\n");
  EXPECT_EQ(read_file(pci + "0000:06:00.1/numa_node"), "1\n");
  EXPECT_EQ(link_leaf(pci + "0000:05:00.2/driver"), "vfio-pci");
  EXPECT_EQ(link_leaf(pci + "0000:05:00.2/iommu_group"), "7");
  EXPECT_EQ(link_leaf(pci + "0000:07:00.1/driver"), "qlx");
  EXPECT_TRUE(std::filesystem::exists(pci + "0000:05:00.2/iommu_group/devices/0000:05:00.2"));
  const std::string mdev = m.Sys("/sys/bus/mdev/devices/83b8f4f2-509f-382f-3c1e-e6bfe0fa1002/");
  EXPECT_EQ(read_file(mdev + "vendor/id"), "2\n");
  // idx counts the parent's mdevs from 0, so the second entry of the list has 1.
  EXPECT_EQ(read_file(mdev + "vendor/idx"), "1\n");
  EXPECT_EQ(read_file(mdev + "vendor/address"), "0000:07:00.1\n");
  EXPECT_EQ(link_leaf(mdev + "iommu_group"), "21");
  EXPECT_EQ(link_leaf(mdev + "driver"), "qlx_mdev");
  // resource: six lines, BAR 2 a memory resource.
  std::istringstream res(read_file(pci + "0000:05:00.2/resource"));
  std::string line;
  int n = 0;
  // Zeros make the flag and size checks below fail if the third line never appears.
  unsigned long long s = 0, e = 0, fl = 0;
  while (std::getline(res, line)) {
    // n counts from 0, so 2 is the third line, which holds start, end and flags of BAR 2.
    if (n == 2) {
      ASSERT_EQ(std::sscanf(line.c_str(), "0x%llx 0x%llx 0x%llx", &s, &e, &fl), 3);
    }
    ++n;
  }
  EXPECT_EQ(n, 6);
  // 0x200 is the kernel's IORESOURCE_MEM bit.
  EXPECT_TRUE(fl & 0x200);
  EXPECT_GT(e, s);
  EXPECT_NE(read_file(m.Sys("/proc/mounts")).find("hugetlbfs /mnt/huge hugetlbfs"), std::string::npos);
  EXPECT_NE(read_file(m.Sys("/proc/meminfo")).find("Hugepagesize:      2048 kB"), std::string::npos);
  EXPECT_EQ(read_file(m.Sys("/sys/module/vfio/parameters/enable_unsafe_noiommu_mode")), "N\n");
  EXPECT_EQ(read_file(m.Sys("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages")), "1024\n");
  // The numbered nodes come from the description: 7 and 20 are IOMMU groups, one of a PCI device
  // and one of an mdev, and ccp3 follows from "ccp_node": 3.
  for (const char *node : {"/dev/vfio/vfio", "/dev/vfio/7", "/dev/vfio/20", "/dev/ccp3", "/dev/qlx_share",
                           "/dev/ccp_share", "/dev/qlx_noiommu", "/dev/qlx_mig"})
    EXPECT_TRUE(std::filesystem::exists(m.Sys(node))) << node;
}

TEST(SimNodes, HugepageCountersFollowThePageFiles) {
  SimMachine m;
  const std::string two = m.Sys("/sys/kernel/mm/hugepages/hugepages-2048kB/");
  const std::string one_g = m.Sys("/sys/kernel/mm/hugepages/hugepages-1048576kB/");
  EXPECT_EQ(read_file(one_g + "free_hugepages"), "0\n");
  EXPECT_NE(read_file(m.Sys("/proc/mounts")).find("hugetlbfs /mnt/huge_1GB hugetlbfs rw,relatime,pagesize=1G"),
            std::string::npos);
  // Three 2 MiB pages and a partly used fourth, in two files.
  int a = qlx_plat_open("/mnt/huge/qlx-dma-burst-00", O_RDWR | O_CREAT, 0600);
  int b = qlx_plat_open("/mnt/huge/qlx-dma-burst-01", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(ftruncate(a, 2 << 21), 0);
  // 2 << 21 is 4 MiB, two whole pages; this file is 2 MiB plus 4096 bytes and counts as two as
  // well, since a partly used page is taken whole. Four pages off a pool of 1024 leave the 1020
  // expected below.
  ASSERT_EQ(ftruncate(b, (1 << 21) + 4096), 0);
  // The counters are read only after this command has returned, because it brings them into line
  // with the files' present sizes.
  ASSERT_EQ(m.Ctl("hugepages"), 0);
  EXPECT_EQ(read_file(two + "free_hugepages"), "1020\n");
  EXPECT_NE(read_file(m.Sys("/proc/meminfo")).find("HugePages_Free:    1020"), std::string::npos);
  // A program raising the pool (as the library does when it runs short).
  {
    // The inner scope closes the stream, so the new pool size has reached the file before the next
    // command looks at it. With the same four pages in use, 2000 becomes 1996 free.
    std::ofstream nr(two + "nr_hugepages", std::ios::trunc);
    nr << "2000\n";
  }
  ASSERT_EQ(m.Ctl("hugepages"), 0);
  EXPECT_EQ(read_file(two + "free_hugepages"), "1996\n");
  close(a);
  close(b);
}

// wait_for polls |cond| until it holds; 20 s is only a safety net for a
// loaded machine, the wait ends with the event.
template <typename F>
bool wait_for(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    usleep(10 * 1000);
  }
  // One more look after the last sleep, so that an event during the final 10 ms still counts.
  return cond();
}

// Must return void, because a fatal gtest assertion leaves the function with a plain return. A
// failure therefore ends this helper but not the test that called it. Without O_CREAT the file has
// to exist already.
void write_sys(const char *path, const char *text) {
  int fd = qlx_plat_open(path, O_WRONLY | O_TRUNC, 0);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  close(fd);
}

TEST(SimNodes, PciRemoveAndRescan) {
  SimMachine m(kMachine);
  const std::string dev = m.Sys("/sys/bus/pci/devices/0000:05:00.2");
  write_sys("/sys/bus/pci/devices/0000:05:00.2/remove", "1");
  // Writing to "remove" only starts the removal; the tree changes some time later, so the result
  // is polled for and not checked at once.
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(dev); }));
  EXPECT_TRUE(std::filesystem::exists(m.Sys("/sys/bus/pci/devices/0000:06:00.1")));
  write_sys("/sys/bus/pci/drivers/vfio-pci/new_id", "0x1d94 0x14b8");
  write_sys("/sys/bus/pci/rescan", "1");
  // Waits for the vendor file and not just for the directory, since the directory may exist before
  // its files do and the next check reads this one.
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(dev + "/vendor"); }));
  EXPECT_EQ(read_file(dev + "/vendor"), "0x1d94\n");
  EXPECT_EQ(link_leaf(dev + "/driver"), "vfio-pci");
  // Removed twice over a rescan: the watch follows the directory.
  write_sys("/sys/bus/pci/devices/0000:05:00.2/remove", "1");
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(dev); }));
  write_sys("/sys/bus/pci/rescan", "1");
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(dev + "/vendor"); }));
}

TEST(SimNodes, MalformedMachineIsRefused) {
  // Each entry stands for a separate reason to refuse a description, so a parser that accepts one
  // of them is named by the streamed text.
  const char *bad[] = {
      "not json",
      R"({"devices": [{"bdf": "0000:05:00.2"}]})",                            // vfio-pci without a group
      R"({"devices": [{"bdf": "../../etc", "iommu_group": 1}]})",             // path in a name
      R"({"devices": [{"bdf": "0000:05:00.2", "iommu_group": 1, "version": 4}]})",
      R"({"hugepages": {"dir": "/../../tmp"}})",
      R"({"executor_spin_us": 1000001})",                                   // above a second
  };
  // The object needs a name: the statement SimMachine(j); would declare a default-built variable
  // called j and never look at the text.
  for (const char *j : bad) EXPECT_THROW(SimMachine m(j), std::runtime_error) << j;
}

TEST(SimNodes, ModuleNodes) {
  SimMachine m(kMachine);
  int share = qlx_plat_dev_open("/dev/qlx_share", O_RDWR | O_CLOEXEC);
  ASSERT_GE(share, 0);
  ModArg a;
  std::memset(&a, 0, sizeof a);
  // The version comes back as characters laid over v, ended by a zero byte, and must match the
  // "version" of kMachine.
  ASSERT_EQ(module_op(share, 6, 0, 0, 0, &a), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(&a.v[0]), "0.7");
  EXPECT_EQ(module_op(share, 9), -1);
  EXPECT_EQ(errno, EINVAL);
  int noi = qlx_plat_dev_open("/dev/qlx_noiommu", O_RDWR | O_NONBLOCK);
  ASSERT_GE(noi, 0);
  ASSERT_EQ(module_op(noi, 2, 0, 0, 0, &a), 0);
  // The mask is the module's "sme_mask" from kMachine, passed on unchanged.
  EXPECT_EQ(a.v[0], 0x800000000000ULL);
  EXPECT_EQ(module_op(noi, 1, 0x1000, 1), 0);
  // Migration node: process indexes, and the shared page seen by two
  // processes.
  int mig = qlx_plat_dev_open("/dev/qlx_mig", O_RDWR | O_CLOEXEC);
  ASSERT_GE(mig, 0);
  EXPECT_EQ(module_op(mig, 1, 0, 0, 0, &a), 0);
  EXPECT_EQ(a.v[0], 0u);
  // A second request gets the next index, and the index is the ioctl's return value. Success here
  // is therefore 1, not 0.
  EXPECT_EQ(module_op(mig, 1, 0, 0, 0, &a), 1);
  // 0x1040 bytes reach into a second 4 KiB page, and the word used below, at 0x1004, lies in that
  // second page.
  void *page = qlx_plat_dev_mmap(nullptr, 0x1040, PROT_READ | PROT_WRITE, MAP_SHARED, mig, 0);
  ASSERT_NE(page, MAP_FAILED);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the node anew instead of using the inherited descriptor or mapping, so the
    // test shows that the memory belongs to the node and not to one open file.
    int fd = qlx_plat_dev_open("/dev/qlx_mig", O_RDWR);
    void *p = qlx_plat_dev_mmap(nullptr, 0x1040, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // _exit ends the child without running destructors or flushing streams, so its copy of the
    // machine object does not act on the server that the parent is still using.
    if (p == MAP_FAILED) _exit(1);
    __atomic_store_n(reinterpret_cast<int32_t *>(static_cast<char *>(p) + 0x1004), 3, __ATOMIC_RELEASE);
    _exit(0);
  }
  // Waiting for the child first guarantees that its store has happened before the load below;
  // status 0 also shows that its mapping worked.
  ASSERT_EQ(wait_child(pid), 0);
  EXPECT_EQ(__atomic_load_n(reinterpret_cast<int32_t *>(static_cast<char *>(page) + 0x1004), __ATOMIC_ACQUIRE), 3);
  qlx_plat_dev_munmap(page, 0x1040);
  qlx_plat_dev_close(mig);
  qlx_plat_dev_close(noi);
  qlx_plat_dev_close(share);
}

TEST(SimNodes, KernelCcpNodeRequests) {
  SimMachine m(kMachine);
  int fd = qlx_plat_dev_open("/dev/ccp3", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // User mode: EAGAIN while the knob says so, then success.
  ASSERT_EQ(m.Ctl("ccpnode eagain 2"), 0);
  // The knob was set to 2, so exactly two requests fail and the third, after the loop, succeeds.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0x3B84UL, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0x3B84UL, 1), 0);
  uint8_t addr[8] = {};
  ASSERT_EQ(qlx_plat_dev_ioctl(fd, 0x3B86UL, addr), 0);
  // Bytes 4 to 6 are bus, device and function of 0000:06:00.1, and the first four are its domain,
  // 0.
  const uint8_t want_addr[8] = {0, 0, 0, 0, 0x06, 0x00, 0x01, 1};
  EXPECT_EQ(std::memcmp(addr, want_addr, 8), 0);
  uint8_t ids[12] = {};
  ASSERT_EQ(qlx_plat_dev_ioctl(fd, 0x3B87UL, ids), 0);
  // The values are little-endian: class 0x108000 as four bytes 00 80 10 00, then vendor 0x1d94 as
  // 94 1d, device 0x14b9 as b9 14, and the two subsystem ids in the same way.
  const uint8_t want_ids[12] = {0x00, 0x80, 0x10, 0x00, 0x94, 0x1d, 0xb9, 0x14, 0x94, 0x1d, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(ids, want_ids, 12), 0);
  // The node answers the device requests like a VFIO device: version 6.
  vfio_region_info ri{};
  ri.argsz = sizeof ri;
  // Index 2 is BAR 2 in the VFIO PCI numbering. The size and offset this request returns are what
  // the mmap below needs; the offset selects the region within the device descriptor.
  ri.index = 2;
  ASSERT_EQ(qlx_plat_dev_ioctl(fd, VFIO_DEVICE_GET_REGION_INFO, &ri), 0);
  void *bar = qlx_plat_dev_mmap(nullptr, ri.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                static_cast<off_t>(ri.offset));
  ASSERT_NE(bar, MAP_FAILED);
  // The register at byte offset 0x100 is word 64 of the mapping; its low four bits hold the
  // version from the description.
  EXPECT_EQ(static_cast<volatile uint32_t *>(bar)[0x100 / 4] & 0xf, 6u);
  qlx_plat_dev_munmap(bar, ri.size);
  // Its DMA goes through the shared IOMMU range of "/dev/ccp_share".
  int share = qlx_plat_dev_open("/dev/ccp_share", O_RDWR | O_CLOEXEC);
  ASSERT_GE(share, 0);
  void *buf = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(buf, MAP_FAILED);
  std::memcpy(buf, "\x11\x22\x33\x44", 4);
  // Operands are process address, I/O address and length. The range covers 0x7000000 to 0x7001fff,
  // so the next request, at 0x7001000, overlaps its second page and is refused with EEXIST.
  ASSERT_EQ(module_op(share, 1, reinterpret_cast<uintptr_t>(buf), 0x7000000, 8192), 0);
  EXPECT_EQ(module_op(share, 1, reinterpret_cast<uintptr_t>(buf), 0x7001000, 4096), -1);
  EXPECT_EQ(errno, EEXIST);
  std::string got;
  ASSERT_EQ(m.Ctl("dma 1 read 0x7000000 4", &got), 0);
  EXPECT_EQ(got, "11223344");
  // Request 2 carries no address here and still ends the mapping, as the failing read after it
  // shows.
  ASSERT_EQ(module_op(share, 2), 0);
  EXPECT_EQ(m.Ctl("dma 1 read 0x7000000 4", &got), -EFAULT);
  qlx_plat_dev_close(share);
  qlx_plat_dev_close(fd);
  munmap(buf, 8192);
}

TEST(SimNodes, MediatedDevicesOpenThroughTheirGroups) {
  SimMachine m(kMachine);
  int c = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  int g = qlx_plat_dev_open("/dev/vfio/20", O_RDWR);
  ASSERT_GE(c, 0);
  ASSERT_GE(g, 0);
  // No device before the container has an IOMMU.
  EXPECT_EQ(qlx_plat_dev_ioctl(g, VFIO_GROUP_GET_DEVICE_FD, "83b8f4f2-509f-382f-3c1e-e6bfe0fa1001"), -1);
  ASSERT_EQ(qlx_plat_dev_ioctl(g, VFIO_GROUP_SET_CONTAINER, &c), 0);
  EXPECT_EQ(qlx_plat_dev_ioctl(c, VFIO_SET_IOMMU, VFIO_NOIOMMU_IOMMU), -1);  // not in no-IOMMU mode
  // The order matters: the group has to be in the container before the type is set, and the type
  // can be set once only, so a repeat gives EBUSY.
  ASSERT_EQ(qlx_plat_dev_ioctl(c, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU), 0);
  EXPECT_EQ(qlx_plat_dev_ioctl(c, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU), -1);
  EXPECT_EQ(errno, EBUSY);
  int d = qlx_plat_dev_ioctl(g, VFIO_GROUP_GET_DEVICE_FD, "83b8f4f2-509f-382f-3c1e-e6bfe0fa1001");
  EXPECT_GE(d, 0);
  // The other mdev belongs to group 21.
  EXPECT_EQ(qlx_plat_dev_ioctl(g, VFIO_GROUP_GET_DEVICE_FD, "83b8f4f2-509f-382f-3c1e-e6bfe0fa1002"), -1);
  EXPECT_EQ(errno, ENODEV);
  // The first member is argsz, which the caller fills in so that the kernel interface knows how
  // much of the struct it may write.
  vfio_group_status st{sizeof st, 0};
  ASSERT_EQ(qlx_plat_dev_ioctl(g, VFIO_GROUP_GET_STATUS, &st), 0);
  EXPECT_EQ(st.flags, VFIO_GROUP_FLAGS_VIABLE | VFIO_GROUP_FLAGS_CONTAINER_SET);
  qlx_plat_dev_close(d);
  qlx_plat_dev_close(g);
  qlx_plat_dev_close(c);
}

TEST(SimNodes, NoIommuPagemapAndPhysicalDma) {
  SimMachine m(R"({"vfio": {"noiommu": true}, "module": {"present": true, "sme_mask": "0x800000000000"},
                   "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7}]})");
  EXPECT_EQ(read_file(m.Sys("/sys/module/vfio/parameters/enable_unsafe_noiommu_mode")), "Y\n");
  // The group node has its no-IOMMU name, and the container takes type 8.
  int c = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  int g = qlx_plat_dev_open("/dev/vfio/noiommu-7", O_RDWR);
  ASSERT_GE(c, 0);
  ASSERT_GE(g, 0);
  EXPECT_EQ(qlx_plat_dev_ioctl(c, VFIO_CHECK_EXTENSION, VFIO_NOIOMMU_IOMMU), 1);
  ASSERT_EQ(qlx_plat_dev_ioctl(g, VFIO_GROUP_SET_CONTAINER, &c), 0);
  ASSERT_EQ(qlx_plat_dev_ioctl(c, VFIO_SET_IOMMU, VFIO_NOIOMMU_IOMMU), 0);
  // A page file of the hugetlbfs directory, mapped and filled.
  int f = qlx_plat_open("/mnt/huge/qlx-dma-test", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(f, 0);
  ASSERT_EQ(ftruncate(f, 3 * 4096), 0);
  auto *p = static_cast<uint8_t *>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0));
  ASSERT_NE(p, MAP_FAILED);
  for (int i = 0; i < 3 * 4096; ++i) p[i] = static_cast<uint8_t>(i ^ 0x5c);
  int pm = qlx_plat_dev_open("/proc/self/pagemap", O_RDONLY);
  ASSERT_GE(pm, 0);
  uint64_t phys[3];
  for (int i = 0; i < 3; ++i) {
    uint64_t va = reinterpret_cast<uintptr_t>(p) + static_cast<uint64_t>(i) * 4096;
    // The pagemap has one 8-byte entry for each virtual page, so the file offset is the page
    // number times 8: address 0x7f0000001000 is page 0x7f0000001, at offset 0x3f8000008.
    ASSERT_EQ(qlx_plat_dev_lseek(pm, static_cast<off_t>(va / 4096 * 8), SEEK_SET), static_cast<off_t>(va / 4096 * 8));
    uint64_t e = 0;
    ASSERT_EQ(qlx_plat_dev_read(pm, &e, 8), 8);
    ASSERT_TRUE(e >> 63) << "page " << i << " not present";
    // The low 55 bits hold the page frame number and bit 63 says that the page is present; frame
    // times 4096 is the physical address.
    phys[i] = (e & ((1ULL << 55) - 1)) * 4096;
  }
  EXPECT_EQ(phys[1], phys[0] + 4096);  // one file is contiguous
  EXPECT_EQ(phys[2], phys[0] + 8192);
  // Memory that is no page file reads as not present.
  uint64_t local = 0;
  uint64_t lva = reinterpret_cast<uintptr_t>(&local);
  qlx_plat_dev_lseek(pm, static_cast<off_t>(lva / 4096 * 8), SEEK_SET);
  // Starts at a nonzero value so that the zero checked below can only come from the read.
  uint64_t e = 1;
  ASSERT_EQ(qlx_plat_dev_read(pm, &e, 8), 8);
  EXPECT_EQ(e, 0u);
  // The device reaches the bytes at their physical address, with the
  // memory-encryption bit set as the library sends it.
  char cmd[96];
  // Offset 0x10 in the second page corresponds to p[4096 + 16], the first of the four bytes
  // formatted below. The mask must be stripped on the way, or the address would match no page.
  std::snprintf(cmd, sizeof cmd, "dma 0 read 0x%llx 4", static_cast<unsigned long long>((phys[1] + 0x10) | 0x800000000000ULL));
  std::string got;
  ASSERT_EQ(m.Ctl(cmd, &got), 0);
  // Four bytes make eight hex digits, plus the terminating zero.
  char want[9];
  std::snprintf(want, sizeof want, "%02x%02x%02x%02x", p[4096 + 16], p[4096 + 17], p[4096 + 18], p[4096 + 19]);
  EXPECT_EQ(got, want);
  std::snprintf(cmd, sizeof cmd, "dma 0 read 0x%llx 4", static_cast<unsigned long long>(phys[0] + 3 * 4096));
  EXPECT_EQ(m.Ctl(cmd, &got), -EFAULT);  // past the file's end
  qlx_plat_dev_close(pm);
  munmap(p, 3 * 4096);
  close(f);
  qlx_plat_dev_close(g);
  qlx_plat_dev_close(c);
}

TEST(SimNodes, InjectedDmaFault) {
  SimMachine m;
  int c = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  int g = qlx_plat_dev_open("/dev/vfio/7", O_RDWR);
  ASSERT_EQ(qlx_plat_dev_ioctl(g, VFIO_GROUP_SET_CONTAINER, &c), 0);
  ASSERT_EQ(qlx_plat_dev_ioctl(c, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU), 0);
  void *buf = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  vfio_iommu_type1_dma_map mp{};
  mp.argsz = sizeof mp;
  // 3 is VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE.
  mp.flags = 3;
  mp.vaddr = reinterpret_cast<uintptr_t>(buf);
  mp.iova = 0x10000;
  mp.size = 8192;
  ASSERT_EQ(qlx_plat_dev_ioctl(c, VFIO_IOMMU_MAP_DMA, &mp), 0);
  std::string got;
  EXPECT_EQ(m.Ctl("dma 0 read 0x11000 8", &got), 0);
  // Operands are start and length. The single byte 0x11004 lies inside the 8-byte read at 0x11000,
  // which spans 0x11000 to 0x11007, so the whole read fails; the read at 0x10000 does not touch
  // it. A length of 0, tried further down, is refused as invalid.
  ASSERT_EQ(m.Ctl("dmafault add 0x11004 1"), 0);
  EXPECT_EQ(m.Ctl("dma 0 read 0x11000 8", &got), -EFAULT);
  EXPECT_EQ(m.Ctl("dma 0 read 0x10000 8", &got), 0);
  EXPECT_EQ(m.Ctl("dmafault add 5 0"), -EINVAL);
  ASSERT_EQ(m.Ctl("dmafault clear"), 0);
  EXPECT_EQ(m.Ctl("dma 0 read 0x11000 8", &got), 0);
  qlx_plat_dev_close(g);
  qlx_plat_dev_close(c);
  munmap(buf, 8192);
}

TEST(SimNodes, ShrunkBackingFileIsADmaFaultNotACrash) {
  SimMachine m;
  int c = qlx_plat_dev_open("/dev/vfio/vfio", O_RDWR);
  int g = qlx_plat_dev_open("/dev/vfio/7", O_RDWR);
  ASSERT_EQ(qlx_plat_dev_ioctl(g, VFIO_GROUP_SET_CONTAINER, &c), 0);
  ASSERT_EQ(qlx_plat_dev_ioctl(c, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU), 0);
  int f = qlx_plat_shm_open("/qlx-shrink-test", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(f, 0);
  ASSERT_EQ(ftruncate(f, 8192), 0);
  void *buf = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
  ASSERT_NE(buf, MAP_FAILED);
  vfio_iommu_type1_dma_map mp{};
  mp.argsz = sizeof mp;
  mp.flags = 3;
  mp.vaddr = reinterpret_cast<uintptr_t>(buf);
  mp.iova = 0x20000;
  mp.size = 8192;
  ASSERT_EQ(qlx_plat_dev_ioctl(c, VFIO_IOMMU_MAP_DMA, &mp), 0);
  std::string got;
  // Shows that the mapping works before the file shrinks, so the later failures can be put down to
  // the truncation.
  ASSERT_EQ(m.Ctl("dma 0 read 0x21000 4", &got), 0);
  munmap(buf, 8192);
  // On Linux, touching a mapped page beyond the end of its file raises SIGBUS. No unmap request
  // was sent for the I/O range, so the server has to turn this case into an error reply, and the
  // ping afterwards shows it is still running.
  ASSERT_EQ(ftruncate(f, 0), 0);
  EXPECT_EQ(m.Ctl("dma 0 read 0x21000 4", &got), -EFAULT);
  EXPECT_EQ(m.Ctl("dma 0 write 0x20000 00", &got), -EFAULT);
  EXPECT_EQ(m.Ctl("ping"), 0);
  close(f);
  qlx_plat_shm_unlink("/qlx-shrink-test");
  qlx_plat_dev_close(g);
  qlx_plat_dev_close(c);
}

TEST(SimNodes, MalformedRequestsAreRefused) {
  SimMachine m;
  std::string sock = m.root() + "/sim.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies the terminating zero too. The machine root must be short enough for the whole socket
  // path to fit in sun_path, 108 bytes on Linux.
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  qlx::sim::SimReq good{};
  good.magic = qlx::sim::kProtoMagic;
  good.op = qlx::sim::kOpIoctl;
  struct Case {
    const char *what;
    std::string msg;
  };
  qlx::sim::SimReq wrong_magic = good;
  wrong_magic.magic = 1;
  qlx::sim::SimReq long_in = good;
  long_in.inlen = 1000;  // more than was sent
  qlx::sim::SimReq bad_op = good;
  bad_op.op = 77;
  // The bytes are those of the valid request; the fault is that send, unlike sendmsg, passes no
  // descriptor along.
  qlx::sim::SimReq no_fd = good;  // an ioctl without a descriptor
  // The explicit length keeps the zero bytes of the struct, which a plain C string conversion
  // would cut off.
  auto raw = [](const qlx::sim::SimReq &r) { return std::string(reinterpret_cast<const char *>(&r), sizeof r); };
  const Case cases[] = {{"short", "abc"}, {"wrong magic", raw(wrong_magic)}, {"length", raw(long_in)},
                        {"unknown op", raw(bad_op)}, {"no descriptor", raw(no_fd)}};
  for (const Case &c : cases) {
    // A SEQPACKET socket keeps message boundaries, so each send is one request, and even the
    // three-byte one arrives as a message of its own. A new connection per case keeps one refusal
    // from affecting the next.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_GT(send(fd, c.msg.data(), c.msg.size(), 0), 0);
    qlx::sim::SimRep rep{};
    // A server that just hung up would make recv return 0, so this demands a full reply even to a
    // malformed request.
    ASSERT_GE(recv(fd, &rep, sizeof rep, 0), static_cast<ssize_t>(sizeof rep)) << c.what;
    EXPECT_LT(rep.rc, 0) << c.what;
    close(fd);
  }
  // A descriptor of something that is no node: requests on it are refused.
  int devnull = open("/dev/null", O_RDWR);
  EXPECT_EQ(qlx_plat_dev_ioctl(devnull, VFIO_GET_API_VERSION), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(devnull);
  EXPECT_EQ(m.Ctl("ping"), 0);
  EXPECT_EQ(m.Ctl("no such command"), -EINVAL);
  // An unknown device index is an invalid argument to "dma" but a missing device to "ccp", hence
  // the different errors.
  EXPECT_EQ(m.Ctl("dma 9 read 0 4"), -EINVAL);
  EXPECT_EQ(m.Ctl("ccp 9 latency 0 1"), -ENODEV);
}

TEST(SimNodes, CommandLineControl) {
  SimMachine m;
  struct Case {
    const char *args;
    const char *out;
    int status;
  } cases[] = {
      {"ctl ping", "pong\n", 0},
      {"ctl dmafault add 0x1000 0x10", "", 0},
      {"ctl no-such-knob", "", 1},
      {"start", "", 1},  // one server per root
  };
  for (const Case &c : cases) {
    // Error text is discarded, so only standard output is compared; failing commands are expected
    // to print nothing there.
    std::string cmd = SimMachine::ServerPath() + " --root " + m.root() + " " + c.args + " 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    // A command that did not exit normally gives -1, which matches no expected status.
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.status) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
  }
  std::string got;
  EXPECT_EQ(m.Ctl("dma 0 read 0x1008 1", &got), -EFAULT);
}

TEST(SimNodes, ServerOfACrashedTestStopsByItself) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    auto *m = new SimMachine();  // never destroyed: the process "crashes"
    std::string root = m->root() + "\n";
    ssize_t w = write(pipefd[1], root.data(), root.size());
    _exit(w > 0 ? 0 : 1);
  }
  // While the parent held a write end, its read would never see end of file, and a child that died
  // before writing would leave the test hanging.
  close(pipefd[1]);
  char buf[512] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  ASSERT_EQ(wait_child(pid), 0);
  ASSERT_GT(n, 1);
  // Drops the newline that the child added after the path.
  std::string root(buf, static_cast<size_t>(n) - 1);
  // The server notices within a few of its half-second checks.
  bool gone = false;
  // Up to 100 waits of 100 ms, 10 s in all, ending as soon as the socket file is gone.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !std::filesystem::exists(root + "/sim.sock");
    if (!gone) usleep(100 * 1000);
  }
  EXPECT_TRUE(gone);
  // No SimMachine destructor runs for this root, so the test deletes it here; the error_code form
  // keeps a failed clean-up from throwing.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

namespace {

// The field of /proc/PID/stat after the command name: 1 state, 2 ppid,
// 3 process group, 4 session; -1 when unreadable.
long StatField(pid_t pid, int field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ")", so the numbered
  // fields are counted from the last ")". After "(a b) S 1 500 400", field 3 is 500 and field 4 is
  // 400.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string v;
  for (int i = 0; i < field && rest >> v; ++i) {
  }
  // Running out of words leaves the stream failed, which gives -1 and keeps stol from seeing an
  // empty string.
  return rest ? std::stol(v) : -1;
}

}  // namespace

// The server leaves the caller's process group (a terminal's signals to
// the test do not stop it) but stays in its session: the kernel shares
// processor time out by session first, so a server in a session of its own
// would get one share against all its clients together, and clients that
// poll for completions on a two-processor machine would starve the engine
// threads they wait for.
TEST(SimNodes, ServerSharesTheCallersSessionInItsOwnProcessGroup) {
  SimMachine m;
  std::ifstream pf(m.Sys("/run/qlxsim.pid"));
  pid_t server = 0;
  ASSERT_TRUE(pf >> server);
  EXPECT_EQ(StatField(server, 4), static_cast<long>(getsid(0)));
  const long group = StatField(server, 3);
  // Rules out the -1 of an unreadable stat file, which would otherwise pass the inequality below.
  EXPECT_GT(group, 0);
  EXPECT_NE(group, static_cast<long>(getpgrp()));
}
