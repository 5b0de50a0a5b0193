// labels: sim;mp
// The module's shared IOMMU range: one IOVA space for the machine, with
// each mapping owned by the open descriptions of the module node that made
// it. An identical request (same IOVA, length and memory behind it) shares
// a mapping; any other overlap answers EEXIST; operation 2 and the last
// close of a description (process exit or kill included) drop only that
// description's references. The oracle is the device's own view of memory
// (the "dma DEV read/write" control lines) compared with the bytes the
// processes hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/device.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;

constexpr unsigned long kModuleIoctl = 0xC0204301;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kX = 0x10000000;  // a window both processes map
constexpr uint64_t kY = 0x20000000;  // a window of one process only

const char kMachine[] = R"({
  "cpu": {"hypervisor": false},
  "module": {"present": true},
  "devices": [{"bdf": "0000:06:00.1", "driver": "ccp", "ccp_node": 0, "version": 5}]})";

struct ModArg {
  uint8_t op;
  uint8_t pad[7];
  uint64_t v[3];
};
static_assert(sizeof(ModArg) == 32);

// module_op: 0, or -errno of the request.
int module_op(int fd, uint8_t op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  ModArg arg{};
  arg.op = op;
  arg.v[0] = a;
  arg.v[1] = b;
  arg.v[2] = c;
  return qlx_plat_dev_ioctl(fd, kModuleIoctl, &arg) == 0 ? 0 : -errno;
}

int map_range(int fd, const void *va, uint64_t iova, uint64_t len) {
  return module_op(fd, 1, reinterpret_cast<uintptr_t>(va), iova, len);
}

uint8_t *shared_buf(size_t len, uint8_t seed) {
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto *b = static_cast<uint8_t *>(p);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}

// device_read: the device's view of [iova, iova+n) as hex (n <= 4096), or
// "fault".
std::string device_read(const SimMachine &m, uint64_t iova, size_t n) {
  std::string got;
  char line[96];
  std::snprintf(line, sizeof line, "dma 0 read 0x%llx %zu", static_cast<unsigned long long>(iova), n);
  if (m.Ctl(line, &got) != 0) return "fault";
  while (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

// device_sees: the device reads exactly the |n| bytes at |p| at |iova|.
bool device_sees(const SimMachine &m, uint64_t iova, const uint8_t *p, size_t n) {
  for (size_t at = 0; at < n; at += 1024) {
    size_t k = n - at < 1024 ? n - at : 1024;
    if (device_read(m, iova + at, k) != hex(p + at, k)) return false;
  }
  return true;
}

int device_write(const SimMachine &m, uint64_t iova, const std::string &hexbytes) {
  char line[64];
  std::snprintf(line, sizeof line, "dma 0 write 0x%llx ", static_cast<unsigned long long>(iova));
  return m.Ctl(line + hexbytes);
}

// Two processes map the same memory at the same window (the second shares
// it) and windows of their own; the child's unmapping and exit leave the
// parent's DMA working, and the parent's unmapping takes the rest down.
TEST(SimSharedRange, TwoProcessesShareAWindowAndUnmapOnlyTheirOwn) {
  SimMachine m(kMachine);
  uint8_t *b = shared_buf(2 * kPage, 0x11);
  uint8_t *own = shared_buf(kPage, 0x5a);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(own, nullptr);
  int fd = qlx_plat_dev_open("/dev/ccp_share", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(map_range(fd, b, kX, 2 * kPage), 0);
  EXPECT_EQ(m.Counter("shared_map"), 1u);

  std::string r = RunInChild([&]() -> std::string {
    // The child's own description of the node (the inherited one is the
    // parent's).
    int cfd = qlx_plat_dev_open("/dev/ccp_share", O_RDWR | O_CLOEXEC);
    if (cfd < 0) return "open";
    uint8_t *other = shared_buf(2 * kPage, 0x77);
    uint8_t *priv = static_cast<uint8_t *>(
        mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (other == nullptr || priv == MAP_FAILED) return "mmap";
    struct Case {
      const char *what;
      const void *va;
      uint64_t iova, len;
      int want;
    };
    const Case cases[] = {
        {"identical range shares", b, kX, 2 * kPage, 0},
        {"identical again adds a reference", b, kX, 2 * kPage, 0},
        {"same memory, shorter", b, kX, kPage, -EEXIST},
        {"same memory, inside", b + kPage, kX + kPage, kPage, -EEXIST},
        {"other memory, same window", other, kX, 2 * kPage, -EEXIST},
        {"other memory, straddling", other, kX - kPage, 2 * kPage, -EEXIST},
        {"own window", own, kY, kPage, 0},
        {"private memory next to it", priv, kY + kPage, kPage, 0},
        {"unaligned", b, kY + 3 * kPage + 1, kPage, -EINVAL},
    };
    for (const Case &c : cases) {
      int got = map_range(cfd, c.va, c.iova, c.len);
      if (got != c.want) return std::string(c.what) + ": " + std::to_string(got);
    }
    if (m.Counter("shared_map_shared") != 2) return "shared count";
    if (m.Counter("shared_mappings") != 3) return "mappings " + std::to_string(m.Counter("shared_mappings"));
    // The device reaches the child's private memory while the child lives.
    std::memset(priv, 0xc3, 16);
    if (device_read(m, kY + kPage, 16) != hex(priv, 16)) return "private read";
    // Operation 2 drops the child's references only.
    if (module_op(cfd, 2) != 0) return "unmap";
    if (device_read(m, kY, 8) != "fault") return "own window still mapped";
    if (device_read(m, kY + kPage, 8) != "fault") return "private window still mapped";
    if (!device_sees(m, kX, b, 2 * kPage)) return "shared window lost";
    // Map again and leave by exiting: the close at exit drops these.
    if (map_range(cfd, own, kY, kPage) != 0) return "remap own";
    if (map_range(cfd, b, kX, 2 * kPage) != 0) return "reshare";
    return "";
  });
  ASSERT_EQ(r, "");
  // The parent's window is still visible, both ways.
  EXPECT_TRUE(device_sees(m, kX, b, 2 * kPage));
  ASSERT_EQ(device_write(m, kX + kPage + 8, "deadbeef"), 0);
  EXPECT_EQ(hex(b + kPage + 8, 4), "deadbeef");
  // The ended child's window can be taken by other memory at once.
  uint8_t *again = shared_buf(kPage, 0x99);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(map_range(fd, again, kY, kPage), 0);
  EXPECT_EQ(device_read(m, kY, 32), hex(again, 32));
  // The parent's unmapping takes what is left down.
  EXPECT_EQ(module_op(fd, 2), 0);
  EXPECT_EQ(m.Counter("shared_mappings"), 0u);
  EXPECT_EQ(device_read(m, kX, 8), "fault");
  EXPECT_EQ(device_read(m, kY, 8), "fault");
  EXPECT_EQ(module_op(fd, 2), 0);  // nothing left: still fine
  qlx_plat_dev_close(fd);
  munmap(again, kPage);
  munmap(own, kPage);
  munmap(b, 2 * kPage);
}

// A process that ends without unmapping (normal exit, or killed) gives its
// windows back; the next process maps the same window with other memory
// without waiting, and the device sees the new memory.
TEST(SimSharedRange, AnEndedProcessWindowCanBeMappedAgain) {
  struct Case {
    const char *how;
    bool kill;
  };
  for (const Case &c : {Case{"exit", false}, Case{"SIGKILL", true}}) {
    SCOPED_TRACE(c.how);
    SimMachine m(kMachine);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      int cfd = qlx_plat_dev_open("/dev/qlx_share", O_RDWR | O_CLOEXEC);
      uint8_t *mine = shared_buf(4 * kPage, 0x21);
      char ok = cfd >= 0 && mine != nullptr && map_range(cfd, mine, kX, 4 * kPage) == 0 ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      if (c.kill) pause();
      _exit(ok ? 0 : 1);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    if (c.kill) kill(pid, SIGKILL);
    int code = qlx::test::WaitChild(pid, 20000);
    EXPECT_EQ(code, c.kill ? 128 + SIGKILL : 0);
    // A range of its own (not the child's memory): mapping it overlaps the
    // ended process's window, which must be free now.
    int fd = qlx_plat_dev_open("/dev/qlx_share", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t *b = shared_buf(2 * kPage, 0x42);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(map_range(fd, b, kX + kPage, 2 * kPage), 0);
    EXPECT_TRUE(device_sees(m, kX + kPage, b, 2 * kPage));
    EXPECT_EQ(device_read(m, kX, 8), "fault");  // the child's first page went too
    EXPECT_EQ(m.Counter("shared_mappings"), 1u);
    qlx_plat_dev_close(fd);
    munmap(b, 2 * kPage);
  }
}

// References follow open descriptions, not processes: a forked child's
// copy of the parent's descriptor is the same description (its close does
// not unmap), two opens in one process are two owners, and the last close
// of each drops its references.
TEST(SimSharedRange, ReferencesFollowOpenDescriptions) {
  SimMachine m(kMachine);
  uint8_t *b = shared_buf(kPage, 0x33);
  ASSERT_NE(b, nullptr);
  int d1 = qlx_plat_dev_open("/dev/ccp_share", O_RDWR | O_CLOEXEC);
  int d2 = qlx_plat_dev_open("/dev/qlx_share", O_RDWR | O_CLOEXEC);
  ASSERT_GE(d1, 0);
  ASSERT_GE(d2, 0);
  ASSERT_EQ(map_range(d1, b, kX, kPage), 0);
  // A child maps through the inherited description and closes its copy.
  EXPECT_EQ(RunInChild([&]() -> std::string {
              uint8_t *c = shared_buf(kPage, 0x44);
              if (c == nullptr || map_range(d1, c, kY, kPage) != 0) return "map";
              qlx_plat_dev_close(d1);
              qlx_plat_dev_close(d2);
              return "";
            }),
            "");
  // The parent still holds that description: the child's window stays
  // (its memory too: the server keeps the object mapped).
  EXPECT_EQ(device_read(m, kY, 4), hex(reinterpret_cast<const uint8_t *>("\x44\x4b\x52\x59"), 4));
  EXPECT_EQ(m.Counter("shared_mappings"), 2u);
  // Second owner of kX in the same process.
  EXPECT_EQ(map_range(d2, b, kX, kPage), 0);
  qlx_plat_dev_close(d1);  // the last close of d1: kY goes, kX keeps d2's reference
  EXPECT_EQ(device_read(m, kY, 4), "fault");
  EXPECT_TRUE(device_sees(m, kX, b, kPage));
  EXPECT_EQ(m.Counter("shared_mappings"), 1u);
  qlx_plat_dev_close(d2);
  EXPECT_EQ(device_read(m, kX, 4), "fault");
  EXPECT_EQ(m.Counter("shared_mappings"), 0u);
  munmap(b, kPage);
}

// The library's start-up maps its common area at device address 0 in every
// process: identical requests share the one mapping, while other memory
// already sitting at address 0 makes the start-up fail (the device must not
// be pointed at it), and succeeds once that memory's holder has gone.
TEST(SimSharedRange, StartUpSharesTheCommonAreaAndRefusesOtherMemoryThere) {
  EXPECT_EQ(RunInChild([]() -> std::string {
              SimMachine m(qlx::test::KernelCcpMachine());
              int fd = qlx_plat_dev_open("/dev/ccp_share", O_RDWR | O_CLOEXEC);
              uint8_t *other = shared_buf(kPage, 0x66);
              if (fd < 0 || other == nullptr || map_range(fd, other, 0, kPage) != 0) return "foreign map";
              if (qlx_ccp_init(0) == 0) return "start-up accepted other memory at address 0";
              qlx_ccp_destroy();
              if (!device_sees(m, 0, other, 64)) return "foreign mapping disturbed";
              qlx_plat_dev_close(fd);
              if (qlx_ccp_init(0) != 0) return "start-up after the holder closed";
              const uint64_t shared_before = m.Counter("shared_map_shared");
              std::string r = RunInChild([]() -> std::string {
                if (qlx_ccp_init(0) != 0) return "second process";
                qlx_ccp_destroy();
                return "";
              });
              if (!r.empty()) return r;
              if (m.Counter("shared_map_shared") <= shared_before) return "common area not shared";
              qlx_ccp_destroy();
              if (m.Counter("shared_mappings") != 0) return "mappings left";
              munmap(other, kPage);
              return "";
            }),
            "");
}

}  // namespace
