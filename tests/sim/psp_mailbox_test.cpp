// The simulated PSP on a host: its sysfs functions and driver nodes, the
// mailbox, the platform commands with their statuses and knobs, and
// malformed buffers that leave it serving. Commands are built by hand.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device.h"
#include "sim/shared/psp_sme_request.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/psp_host.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::psp;

unsigned long long PspCounter(const SimMachine &m, const std::string &name) {
  std::istringstream in(Ctl(m, "psp counters"));
  std::string k;
  unsigned long long v;
  while (in >> k >> v)
    if (k == name) return v;
  return 0;
}

TEST(PspSim, SysfsFunctionsAndDriverNodes) {
  SimMachine m(PspHost());
  const struct {
    const char *bdf;
    const char *device;
    uint32_t feature;
  } fns[] = {{"0000:13:00.2", "0x1456\n", 0}, {"0000:12:00.2", "0x1486\n", 0},
             {"0000:14:00.2", "0x14a6\n", 1}, {"0000:11:00.2", "0x14c6\n", 0}};
  for (const auto &f : fns) {
    const std::string dir = m.Sys(std::string("/sys/bus/pci/devices/") + f.bdf + "/");
    EXPECT_EQ(ReadFile(dir + "vendor"), "0x1d94\n") << f.bdf;
    EXPECT_EQ(ReadFile(dir + "device"), f.device);
    EXPECT_EQ(ReadFile(dir + "enable"), "0\n");
    std::istringstream res(ReadFile(dir + "resource"));
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(res, line);
    unsigned long long s, e, fl;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llx %llx %llx", &s, &e, &fl), 3);
    EXPECT_EQ(e - s + 1, 0x100000u);
    EXPECT_TRUE(fl & 0x200);
    PspBar bar((std::string("/sys/bus/pci/devices/") + f.bdf + "/resource2").c_str());
    EXPECT_EQ(bar.Read(kFeature) & 1, f.feature) << f.bdf;
  }
  // Knob: the master's feature bit cleared.
  Ctl(m, "psp feature clear");
  EXPECT_EQ(PspBar().Read(kFeature) & 1, 0u);
  Ctl(m, "psp feature set");
  // The BAR size ioctl, the pin (recorded, never followed), the mutex page.
  int fd = qlx_plat_dev_open("/dev/vaqel_psp_resource2", O_RDWR);
  ASSERT_GE(fd, 0);
  uint64_t size = 0;
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0xC0085201ul, &size), 0);
  EXPECT_EQ(size, 0x100000u);
  qlx_plat_dev_close(fd);
  MutexPage mp;
  EXPECT_EQ(qlx_plat_dev_ioctl(mp.fd(), 0xC0084804ul, reinterpret_cast<void *>(0x7f0000200000ul)), 0);
  EXPECT_NE(Ctl(m, "psp pins").find("0x7f0000200000"), std::string::npos);
  Ctl(m, "psp mutex hold");
  EXPECT_EQ(__atomic_load_n(mp.word(), __ATOMIC_ACQUIRE), 1u);
  EXPECT_FALSE(mp.Lock(50));
  Ctl(m, "psp mutex release");
  EXPECT_TRUE(mp.Lock(1000));
  mp.Unlock();
  // Failing node calls: each knob fails its call once.
  Ctl(m, "psp nodefail pin 1 5");
  errno = 0;
  EXPECT_EQ(qlx_plat_dev_ioctl(mp.fd(), 0xC0084804ul, reinterpret_cast<void *>(0x1000ul)), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(qlx_plat_dev_ioctl(mp.fd(), 0xC0084804ul, reinterpret_cast<void *>(0x1000ul)), 0);
  Ctl(m, "psp nodefail enable 1");
  EXPECT_EQ(qlx_plat_dev_ioctl(mp.fd(), 0xC0084801ul, 0), -1);
  EXPECT_EQ(qlx_plat_dev_ioctl(mp.fd(), 0xC0084801ul, 0), 0);
  Ctl(m, "psp nodefail barsize 1 13");
  fd = qlx_plat_dev_open("/dev/vaqel_psp_resource2", O_RDWR);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0xC0085201ul, &size), -1);
  EXPECT_EQ(errno, 13);
  qlx_plat_dev_close(fd);
  Ctl(m, "psp nodefail open 1 13");
  errno = 0;
  EXPECT_EQ(qlx_plat_dev_open("/dev/vaqel_psp_config", O_RDWR), -1);
  EXPECT_EQ(errno, 13);
  fd = qlx_plat_dev_open("/dev/vaqel_psp_config", O_RDWR);
  EXPECT_GE(fd, 0);
  qlx_plat_dev_close(fd);
  EXPECT_EQ(m.Ctl("psp nodefail reboot 1"), -EINVAL);
}

TEST(PspSim, MachineDescriptionSettings) {
  // Without the driver and SEV nodes the functions are still in sysfs.
  {
    SimMachine m(R"({"psp": {"nodes": false, "sev": false}})");
    EXPECT_FALSE(std::filesystem::exists(m.Sys("/dev/vaqel_psp_config")));
    EXPECT_FALSE(std::filesystem::exists(m.Sys("/dev/vaqel_psp_resource2")));
    EXPECT_FALSE(std::filesystem::exists(m.Sys("/dev/sev")));
    PspBar bar("/sys/bus/pci/devices/0000:14:00.2/resource2");
    PageFile pf("p");
    EXPECT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  }
  {
    SimMachine m(R"({"psp": {"present": false}})");
    EXPECT_FALSE(std::filesystem::exists(m.Sys("/sys/bus/pci/devices/0000:14:00.2")));
    EXPECT_EQ(m.Ctl("psp trace"), -ENODEV);
  }
  // Refused descriptions.
  for (const char *bad : {R"({"psp": {"ikek": "0011"}})", R"({"psp": {"chip_id": "xyz0"}})",
                          R"({"psp": {"fw_build": -1}})", R"({"guest_phys_offset": 4096})",
                          R"({"cpu": {"hypervisor": true}, "guest_phys_offset": 100})",
                          R"({"psp": {}, "devices": [{"bdf": "0000:14:00.2", "iommu_group": 3}]})"})
    EXPECT_THROW(SimMachine m(bad), std::runtime_error) << bad;
}

TEST(PspSim, SevInitialisesThePlatform) {
  SimMachine m(PspHost());
  PageFile pf("sev");
  PspBar bar;
  ASSERT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_EQ(pf.va()[2], 0);  // not initialised
  struct __attribute__((packed)) {
    uint32_t cmd;
    uint64_t data;
    uint32_t error;
  } blk{101, 0x1234, 0};
  int fd = qlx_plat_dev_open("/dev/sev", O_RDWR);
  ASSERT_GE(fd, 0);
  Ctl(m, "psp nodefail sev 1");
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0xC0105300ul, &blk), -1);
  EXPECT_EQ(blk.error, 0u);  // the library reads a failed ioctl with error 0 as 21
  EXPECT_EQ(qlx_plat_dev_ioctl(fd, 0xC0105300ul, &blk), 0);
  EXPECT_EQ(blk.error, 0u);
  qlx_plat_dev_close(fd);
  ASSERT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_EQ(pf.va()[2], 1);
}

// Sm4Encrypt: the oracle for command 0x99 (OpenSSL).
std::vector<uint8_t> Sm4Encrypt(const std::vector<uint8_t> &key, const uint8_t in[16]) {
  std::vector<uint8_t> out(32);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(c);
  out.resize(16);
  return out;
}

TEST(PspSim, PlatformCommandsByMailbox) {
  SimMachine m(PspHost());
  PageFile pf("platform");
  PspBar bar;
  uint8_t *b = pf.va();
  auto put64 = [](uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); };
  auto put32 = [](uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); };
  // Status, init, status, shutdown.
  EXPECT_EQ(bar.Mailbox(0x01, pf.pa()), 0);
  std::memset(b, 0, 64);
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(U32(b + 4), 2300u);
  EXPECT_EQ(bar.Mailbox(0x02, pf.pa()), 0);
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_EQ(b[2], 0);
  // Download: up to 0x80000 bytes, the image at 0x20.
  const struct {
    uint32_t len;
    int status;
  } dl[] = {{0x80000, 0}, {1, 0}, {0x80001, 13}, {0, 13}};
  for (const auto &d : dl) {
    put64(b, pf.pa() + 0x20);
    put32(b + 8, d.len);
    EXPECT_EQ(bar.Mailbox(0x0B, pf.pa()), d.status) << d.len;
  }
  put64(b, 0x7000000000ull);  // an image that is no memory
  put32(b + 8, 16);
  EXPECT_EQ(bar.Mailbox(0x0B, pf.pa()), 3);
  // Get id: the machine's chip id, zero beyond it.
  std::memset(b + 0x1000, 0xEE, 64);
  put64(b, pf.pa() + 0x1000);
  put32(b + 8, 8);
  EXPECT_EQ(bar.Mailbox(0x0C, pf.pa()), 0);
  const uint8_t want_id[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b + 0x1000, want_id, 8), 0);
  EXPECT_EQ(b[0x1008], 0xEE);
  // 0x99: one SM4 block decrypted under the model IKEK.
  std::vector<uint8_t> key(16);
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(std::stoul(std::string(kIkekHex + 2 * i, 2), nullptr, 16));
  uint8_t plain[16];
  for (int i = 0; i < 16; ++i) plain[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> ct = Sm4Encrypt(key, plain);
  std::memcpy(b, ct.data(), 16);
  EXPECT_EQ(bar.Mailbox(0x99, pf.pa()), 0);
  EXPECT_EQ(std::memcmp(b, plain, 16), 0);
  // 0x301: the shared request word; 2 without memory encryption.
  put32(b, PSP_SME_REQUEST_WORD);
  put32(b + 4, 0);
  EXPECT_EQ(bar.Mailbox(0x301, pf.pa()), 0);
  EXPECT_EQ(U32(b + 4), 2u);
  put32(b, 0x12345678);
  EXPECT_EQ(bar.Mailbox(0x301, pf.pa()), 13);
  EXPECT_EQ(bar.Mailbox(0x302, pf.pa()), 0);
  EXPECT_EQ(U32(b + 4), 2300u);
  // Knobs: no certificate (21) until one is imported; unsupported (17).
  Ctl(m, "psp cert off");
  put32(b, PSP_SME_REQUEST_WORD);
  EXPECT_EQ(bar.Mailbox(0x301, pf.pa()), 21);
  EXPECT_EQ(bar.Mailbox(0x302, pf.pa()), 21);
  put64(b + 0x40, pf.pa() + 0x2000);
  put32(b + 0x48, 32);
  put32(b + 0x4C, 0);
  put64(b + 0x50, pf.pa() + 0x3000);
  put32(b + 0x58, 300);
  EXPECT_EQ(bar.Mailbox(0x300, pf.pa() + 0x40), 0);
  EXPECT_EQ(bar.Mailbox(0x302, pf.pa()), 0);
  put32(b + 0x58, 0x20000);
  EXPECT_EQ(bar.Mailbox(0x300, pf.pa() + 0x40), 13);
  for (uint32_t id : {0x300u, 0x301u, 0x302u}) {
    Ctl(m, "psp unsupported " + std::to_string(id) + " on");
    EXPECT_EQ(bar.Mailbox(id, pf.pa() + 0x40), 17) << id;
    Ctl(m, "psp unsupported " + std::to_string(id) + " off");
  }
  // The trace names ids and paths, never buffer contents.
  const std::string trace = Ctl(m, "psp trace 100");
  EXPECT_NE(trace.find("id=0x99 path=mailbox prio=- vid=0"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("a1b2"), std::string::npos);
}

TEST(PspSim, MailboxCarriesVidAndStripsTheSmeBit) {
  SimMachine m(PspHost(R"(, "sme": true)"));
  PageFile pf("vid");
  PspBar bar;
  KmTest(pf.va(), 41);
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa() | (1ull << 47), 0xA7), 0);
  EXPECT_EQ(U32(pf.va() + 12), 42u);
  EXPECT_EQ(bar.Read(kAddrHi) >> 24, 0xA7u);
  EXPECT_NE(Ctl(m, "psp trace 1").find("id=0x120 path=mailbox prio=- vid=167 sub=0x0 size=4096"), std::string::npos);
  uint32_t w = PSP_SME_REQUEST_WORD;
  std::memcpy(pf.va(), &w, 4);
  EXPECT_EQ(bar.Mailbox(0x301, pf.pa() | (1ull << 47)), 0);
  EXPECT_EQ(U32(pf.va() + 4), 1u);  // memory encryption active
}

// The mailbox path is register writes only: each is traced and rings the
// executor's bell (a futex wake only while it sleeps); the server's socket
// sees nothing per command.
TEST(PspSim, MailboxIsTracedWritesAndBells) {
  SimMachine m(PspHost());
  PageFile pf("bells");
  PspBar bar;
  const unsigned long long ioctls = m.Counter("ioctl"), writes = PspCounter(m, "reg_writes");
  const int kN = 50;
  for (int i = 0; i < kN; ++i) ASSERT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_EQ(m.Counter("ioctl"), ioctls);
  EXPECT_EQ(PspCounter(m, "reg_writes"), writes + 3 * kN);
  EXPECT_LE(PspCounter(m, "futex_wakes"), 3u * kN);
  EXPECT_EQ(PspCounter(m, "mailbox"), static_cast<unsigned long long>(kN));
  const std::string regs = Ctl(m, "psp regtrace 3");
  EXPECT_NE(regs.find("off=0x10580 value=0x40000"), std::string::npos) << regs;
}

// machine.json's executor_spin_us reaches the PSP's executor: after a
// command it stays awake for the next one (caught without a futex wake;
// a spin ends early when the machine is busy, so the test waits for a
// first catch rather than expecting every one), and a held completion is
// still delivered while it spins. Without the setting it never spins.
TEST(PspSim, ExecutorSpinCatchesTheNextCommand) {
  {
    SimMachine m(PspHost());
    PageFile pf("nospin");
    PspBar bar;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
    EXPECT_EQ(PspCounter(m, "spin_hits"), 0u);
  }
  SimMachine m(std::string(R"({"executor_spin_us": 1000000,)") + PspHost().substr(1));
  PageFile pf("spin");
  PspBar bar;
  for (int i = 0; i < 100000 && PspCounter(m, "spin_hits") == 0; ++i) ASSERT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_GT(PspCounter(m, "spin_hits"), 0u);
  Ctl(m, "psp latency 3000");
  const uint64_t t0 = NowMs();
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_GE(NowMs() - t0, 2u);
  Ctl(m, "psp latency 0");
}

// Knobs on the mailbox: injected status of the N-th command, latency, a
// completion after the caller gave up, never, the dead device, null firmware.
TEST(PspSim, MailboxKnobs) {
  SimMachine m(PspHost(R"(, "offset_mode": false)"));
  PageFile pf("knobs");
  PspBar bar;
  KmTest(pf.va(), 1);
  EXPECT_EQ(bar.Mailbox(0x128, pf.pa()), 17);  // offset mode not understood
  EXPECT_EQ(U32(pf.va() + 12), 1u);
  Ctl(m, "psp status 0x120 2 7");
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa()), 0);
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa()), 7);  // the second: injected, not run
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa()), 0);
  EXPECT_EQ(U32(pf.va() + 12), 3u);
  Ctl(m, "psp late 400");
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa(), 0, 50), -1);  // the caller's time-out passes
  EXPECT_EQ(bar.WaitDone(20000), 0);                  // and the answer still comes
  Ctl(m, "psp never 1");
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa(), 0, 100), -1);
  Ctl(m, "psp release");
  EXPECT_EQ(bar.WaitDone(20000), 0);
  Ctl(m, "psp latency 20000");
  const uint64_t t0 = NowMs();
  EXPECT_EQ(bar.Mailbox(0x04, pf.pa()), 0);
  EXPECT_GE(NowMs() - t0, 15u);
  Ctl(m, "psp latency 0");
  Ctl(m, "psp cmdresp ones");
  EXPECT_EQ(bar.Read(kCmdResp), 0xFFFFFFFFu);
  Ctl(m, "psp cmdresp normal");
  Ctl(m, "psp null on");
  KmTest(pf.va(), 10);
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa()), 0);
  EXPECT_EQ(U32(pf.va() + 12), 10u);  // answered, not run
}

// Malformed commands: every bound answers a status and the PSP keeps serving.
TEST(PspSim, CorruptBuffersLeaveItServing) {
  SimMachine m(PspHost());
  PageFile pf("corrupt");
  PspBar bar;
  uint8_t *b = pf.va();
  const struct {
    uint32_t size, length;
    int status;
  } frames[] = {{0, 0, 13}, {11, 0, 13}, {4096, 4097, 13}, {0x200001, 16, 13}, {0xFFFFFFFF, 16, 13},
                {0x200000, 16, 3}};  // the frame runs past the 2 MiB page file: no memory
  for (const auto &f : frames) {
    const uint32_t h[3] = {f.size, f.length, 0};
    std::memcpy(b + 0x1000, h, sizeof h);
    EXPECT_EQ(bar.Mailbox(0x120, pf.pa() + 0x1000), f.status) << f.size;
  }
  EXPECT_EQ(bar.Mailbox(0x120, 0x10), 3);               // no memory at all
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa() + kPage - 4), 3);  // head crosses the end
  const uint32_t sub = 0x1005;  // a sub-command no command uses
  KmTest(b, 0);
  std::memcpy(b + 8, &sub, 4);
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa()), 18);  // a sub-command this model does not serve
  EXPECT_EQ(bar.Mailbox(0x3FF, pf.pa()), 17);  // an unknown id
  KmTest(b, 99);
  EXPECT_EQ(bar.Mailbox(0x120, pf.pa()), 0);
  EXPECT_EQ(U32(b + 12), 100u);
  EXPECT_GE(PspCounter(m, "bad_buffers"), 8u);
}

}  // namespace
