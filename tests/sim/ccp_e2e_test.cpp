// labels: sim;mp
// End to end through the qlxsim server: a co-processor opened through the
// platform seam as the VFIO set-up does, a queue programmed and pass-through
// descriptors written by hand, the doorbell rung with reg_write32, and the
// bytes found in the DMA buffer; a forked child and a process that gets the
// device descriptor over SCM_RIGHTS see the same registers; server control
// lines reach the model (stall, DMA faults, traces).
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/regs.h"
#include "support/sim_machine.h"
#include "tests/sim/ccp_support/local_device.h"
#include "tests/sim/ccp_support/vfio_device.h"

namespace {

using qlx::test::DescFields;
using qlx::test::SimMachine;
using qlx::test::VfioDevice;

constexpr uint64_t kIova = 0x300000000ull;       // above 4 GiB: ring address bits in control
constexpr size_t kDmaLen = 2u << 20;
constexpr uint64_t kRing = kIova;                 // queue 0 ring, 8192 entries
constexpr uint64_t kData = kIova + 0x100000;
constexpr uint32_t kQ0 = 0x1000;
constexpr uint32_t kCtl = (12u << 3) | (static_cast<uint32_t>(kIova >> 32) << 16);

uint32_t Rd(VfioDevice &v, uint32_t off) { return reg_read32(v.bar + off); }
void Wr(VfioDevice &v, uint32_t off, uint32_t val) { reg_write32(v.bar + off, val); }

// Pass-through descriptors of the local device support.
constexpr auto Pt = &qlx::test::PassthruDesc;

void Put(VfioDevice &v, uint64_t at, const DescFields &f, int version) {
  uint32_t w[8];
  qlx::test::EncodeDesc(f, version, w);
  std::memcpy(v.At(at), w, 32);
}

// Programs queue 0 as the library's initialiser does: stop, tail, head
// (read back), run.
void ProgramQueue0(VfioDevice &v) {
  Wr(v, kQ0 + 0x000, kCtl);
  Wr(v, kQ0 + 0x004, static_cast<uint32_t>(kRing));
  do Wr(v, kQ0 + 0x008, static_cast<uint32_t>(kRing));
  while (Rd(v, kQ0 + 0x008) != static_cast<uint32_t>(kRing));
  Wr(v, kQ0 + 0x000, kCtl | 1u);
}

// Waits (bounded, 10 s) for head to reach |pos| or the queue to halt.
uint32_t WaitHead(VfioDevice &v, uint32_t pos) {
  for (int i = 0; i < 10000; ++i) {
    uint32_t h = Rd(v, kQ0 + 0x008);
    if (h == pos || ((Rd(v, kQ0 + 0x100) >> 7) & 7u) == 2u) return h;
    usleep(1000);
  }
  return Rd(v, kQ0 + 0x008);
}

// The model's dispatcher wake-ups so far.
uint64_t Wakes(const SimMachine &m) {
  std::string reply;
  if (m.Ctl("ccp 0 counters", &reply) != 0) return 0;
  size_t at = reply.find("\nwakes ");
  return at == std::string::npos ? 0 : std::stoull(reply.substr(at + 7));
}

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

class CcpEndToEnd : public ::testing::TestWithParam<int> {
 protected:
  std::string Json() const {
    return R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": )" +
           std::to_string(GetParam()) + "}]}";
  }
};

TEST_P(CcpEndToEnd, PassthroughCopyThroughTheServer) {
  const int ver = GetParam();
  SimMachine m(Json());
  VfioDevice v;
  ASSERT_TRUE(v.Open(7, "0000:05:00.2", kIova, kDmaLen)) << v.error;
  EXPECT_EQ(Rd(v, 0x100) & 0x3Fu, static_cast<uint32_t>(ver));
  EXPECT_EQ(Rd(v, 0x000) & 0x1Fu, 0x1Fu);

  const std::vector<uint8_t> in = Random(4096);
  std::memcpy(v.At(kData), in.data(), in.size());
  ProgramQueue0(v);
  // Memory -> LSB (slots 8..15), LSB -> memory, and memory -> memory.
  Put(v, kRing + 0, Pt(kData, 0, 8 * 32, 1, 256), ver);
  Put(v, kRing + 32, Pt(8 * 32, 1, kData + 0x10000, 0, 256), ver);
  Put(v, kRing + 64, Pt(kData, 0, kData + 0x20000, 0, 4096), ver);
  const uint32_t end = static_cast<uint32_t>(kRing + 96);
  Wr(v, kQ0 + 0x004, end);  // doorbell
  ASSERT_EQ(WaitHead(v, end), end);
  EXPECT_EQ(Rd(v, kQ0 + 0x100) & 0x3Fu, 0u);
  EXPECT_EQ(0, std::memcmp(v.At(kData + 0x10000), in.data(), 256));
  EXPECT_EQ(0, std::memcmp(v.At(kData + 0x20000), in.data(), 4096));

  std::string reply;
  ASSERT_EQ(m.Ctl("ccp 0 counters", &reply), 0);
  EXPECT_NE(reply.find("doorbells.0 2\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("descriptors.0 3\n"), std::string::npos) << reply;
  ASSERT_EQ(m.Ctl("ccp 0 trace regs 1", &reply), 0);
  char want[128];
  std::snprintf(want, sizeof want, "pid=%u dev=0 off=0x1004 val=0x%08x\n", static_cast<unsigned>(getpid()), end);
  EXPECT_NE(reply.find(want), std::string::npos) << reply;
  ASSERT_EQ(m.Ctl("ccp 0 trace desc 3", &reply), 0);
  EXPECT_NE(reply.find("len=4096 src=0x300100000/0 dst=0x300120000/0"), std::string::npos) << reply;
}

// A forked child (inherited descriptors and mappings) and a process that
// receives the device descriptor over SCM_RIGHTS and maps BAR 2 itself see
// the same registers; the child's doorbell is traced under its own pid and
// its copy lands in the parent's DMA buffer.
TEST_P(CcpEndToEnd, ForkedAndReceivingProcessesShareTheDevice) {
  const int ver = GetParam();
  SimMachine m(Json());
  VfioDevice v;
  ASSERT_TRUE(v.Open(7, "0000:05:00.2", kIova, kDmaLen)) << v.error;
  const std::vector<uint8_t> in = Random(512);
  std::memcpy(v.At(kData), in.data(), in.size());
  ProgramQueue0(v);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Same registers through the inherited mapping; submit one copy.
    int ok = Rd(v, 0x100) == reg_read32(v.bar + 0x100) && (Rd(v, kQ0) & 1u) &&
             Rd(v, kQ0 + 0x008) == static_cast<uint32_t>(kRing);
    Put(v, kRing, Pt(kData, 0, kData + 0x1000, 0, 512), ver);
    Wr(v, kQ0 + 0x004, static_cast<uint32_t>(kRing + 32));
    ok = ok && WaitHead(v, static_cast<uint32_t>(kRing + 32)) == static_cast<uint32_t>(kRing + 32);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(0, std::memcmp(v.At(kData + 0x1000), in.data(), 512));
  std::string reply;
  ASSERT_EQ(m.Ctl("ccp 0 trace regs 1", &reply), 0);
  char want[128];
  std::snprintf(want, sizeof want, "pid=%u dev=0 off=0x1004", static_cast<unsigned>(child));
  EXPECT_NE(reply.find(want), std::string::npos) << reply;

  // A second child closes what it inherited and maps BAR 2 from a device
  // descriptor received over SCM_RIGHTS.
  pid_t rx = fork();
  ASSERT_GE(rx, 0);
  if (rx == 0) {
    close(sv[0]);
    qlx_plat_dev_munmap(v.bar, v.bar_len);
    char byte;
    char cbuf[CMSG_SPACE(sizeof(int))];
    iovec iov = {&byte, 1};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    if (recvmsg(sv[1], &msg, 0) != 1) _exit(2);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) _exit(3);
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    vfio_region_info ri = {};
    ri.argsz = sizeof ri;
    ri.index = VFIO_PCI_BAR2_REGION_INDEX;
    if (qlx_plat_dev_ioctl(fd, VFIO_DEVICE_GET_REGION_INFO, &ri) != 0) _exit(4);
    void *p = qlx_plat_dev_mmap(nullptr, ri.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                static_cast<off_t>(ri.offset));
    if (p == MAP_FAILED) _exit(5);
    auto *bar = static_cast<uint8_t *>(p);
    bool same = reg_read32(bar + kQ0 + 0x008) == static_cast<uint32_t>(kRing + 32) &&
                (reg_read32(bar + 0x100) & 0x3Fu) == static_cast<uint32_t>(ver);
    _exit(same ? 0 : 6);
  }
  close(sv[1]);
  char byte = 'd';
  char cbuf[CMSG_SPACE(sizeof(int))] = {};
  iovec iov = {&byte, 1};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof cbuf;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &v.device, sizeof(int));
  ASSERT_EQ(sendmsg(sv[0], &msg, 0), 1);
  ASSERT_EQ(waitpid(rx, &status, 0), rx);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(sv[0]);
}

// Control lines through the server: a stalled queue does not move; an
// unmapped device address halts the queue with its error bits while the
// server keeps serving.
TEST_P(CcpEndToEnd, StallAndDmaFaultThroughTheServer) {
  const int ver = GetParam();
  SimMachine m(Json());
  VfioDevice v;
  ASSERT_TRUE(v.Open(7, "0000:05:00.2", kIova, kDmaLen)) << v.error;
  ProgramQueue0(v);
  ASSERT_EQ(m.Ctl("ccp 0 stall 0"), 0);
  Put(v, kRing, Pt(kData, 0, kData + 64, 0, 32), ver);
  Wr(v, kQ0 + 0x004, static_cast<uint32_t>(kRing + 32));
  std::string reply;
  const uint64_t w0 = Wakes(m);
  for (int i = 0; i < 10000 && Wakes(m) < w0 + 3; ++i) usleep(1000);  // the model looked again
  EXPECT_GE(Wakes(m), w0 + 3);
  EXPECT_EQ(Rd(v, kQ0 + 0x008), static_cast<uint32_t>(kRing));
  ASSERT_EQ(m.Ctl("ccp 0 unstall 0"), 0);
  ASSERT_EQ(WaitHead(v, static_cast<uint32_t>(kRing + 32)), static_cast<uint32_t>(kRing + 32));

  Wr(v, kQ0 + 0x00C, 3);  // interrupt enable
  Put(v, kRing + 32, Pt(kIova + kDmaLen, 0, kData, 0, 32), ver);  // source just past the mapping
  Wr(v, kQ0 + 0x004, static_cast<uint32_t>(kRing + 64));
  EXPECT_EQ(WaitHead(v, static_cast<uint32_t>(kRing + 64)), static_cast<uint32_t>(kRing + 32));
  const uint32_t st = Rd(v, kQ0 + 0x100);
  EXPECT_EQ(st & 0x3Fu, 5u);          // DMA read fault
  EXPECT_EQ((st >> 7) & 7u, 2u);      // halted
  EXPECT_EQ(Rd(v, kQ0) & 1u, 0u);     // run cleared
  EXPECT_EQ(Rd(v, kQ0 + 0x108), 1u | (2u << 10) | (1u << 16));
  EXPECT_EQ(Rd(v, kQ0 + 0x10C), static_cast<uint32_t>(kIova + kDmaLen));
  EXPECT_NE(Rd(v, kQ0 + 0x104) & 2u, 0u);
  ASSERT_EQ(m.Ctl("ccp 0 counters", &reply), 0);
  EXPECT_NE(reply.find("dma_faults 1\n"), std::string::npos) << reply;
  EXPECT_EQ(m.Ctl("ccp 0 frobnicate", &reply), -EOPNOTSUPP);
}

// machine.json's executor_spin_us reaches the model (the model reports the
// setting it runs with; what a spinning executor does is shown by the
// doorbell wake tests, in process), and the device still runs with it.
TEST_P(CcpEndToEnd, ExecutorSpinFromTheMachineDescription) {
  const int ver = GetParam();
  SimMachine m(R"({"executor_spin_us": 250000, "cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": )" +
               std::to_string(ver) + "}]}");
  VfioDevice v;
  ASSERT_TRUE(v.Open(7, "0000:05:00.2", kIova, kDmaLen)) << v.error;
  ProgramQueue0(v);
  std::string reply;
  ASSERT_EQ(m.Ctl("ccp 0 counters", &reply), 0);
  EXPECT_NE(reply.find("\nexecutor_spin_us 250000\n"), std::string::npos) << reply;
  for (uint32_t i = 1; i <= 8; ++i) {
    Put(v, kRing + 32 * (i - 1), Pt(kData, 0, kData + 64, 0, 32), ver);
    Wr(v, kQ0 + 0x004, static_cast<uint32_t>(kRing + 32 * i));
    ASSERT_EQ(WaitHead(v, static_cast<uint32_t>(kRing + 32 * i)), static_cast<uint32_t>(kRing + 32 * i));
  }
  ASSERT_EQ(m.Ctl("ccp 0 spin 0", &reply), 0);
  ASSERT_EQ(m.Ctl("ccp 0 counters", &reply), 0);
  EXPECT_NE(reply.find("\nexecutor_spin_us 0\n"), std::string::npos) << reply;
}

INSTANTIATE_TEST_SUITE_P(Versions, CcpEndToEnd, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

}  // namespace
