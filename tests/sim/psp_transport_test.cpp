// The PSP transport of the library against the simulated PSP: discovery of
// the master's BAR, the mailbox with its result contract and routing, the
// container restriction, the quarantine of buffers of commands that may
// still run, and the platform commands. The simulator's command and
// register traces are the oracle of what reached the firmware.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/path.h"
#include "platform/regs.h"
#include "psp/psp_cmd.h"
#include "psp/psp_guest.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_mmio.h"
#include "psp/psp_platform.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/psp_frames.h"
#include "tests/sim/psp_support/psp_host.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using namespace qlx::test::psp;

// A host machine with the record, heaps and transport of this process.
class Transport : public ::testing::Test {
 protected:
  void Start(const std::string &json = PspHost(), uint32_t fw = 2300, bool driver_mutex = true) {
    m_ = std::make_unique<SimMachine>(json);
    ASSERT_EQ(att_.Create(), "");
    ASSERT_EQ(att_.Transport(fw, driver_mutex), "");
  }
  void TearDown() override {
    att_.Detach();
    global_zor_timeout = 0;
  }
  // A key-management test frame (sub-command |sub| at 8) in a heap block.
  static uint8_t *Frame(uint32_t sub, uint32_t v = 1) { return HeapFrame(v, sub); }
  static uint64_t Pa(const void *p) { return HeapPa(p); }
  std::string Trace() { return Ctl(*m_, "psp trace 64"); }

  std::unique_ptr<SimMachine> m_;
  PspAttach att_;
};

// --- discovery and MMIO ---

TEST_F(Transport, DiscoveryByDriverNodeAndBySysfs) {
  Start();
  EXPECT_STREQ(g_psp_config->mmio_path, "/dev/vaqel_psp_resource2");
  EXPECT_EQ(g_psp_config->mmio_base, 0u);
  EXPECT_EQ(g_psp_config->mmio_size, 0x100000u);
  EXPECT_EQ(reg_read32(PSP_REG_FEATURE) & 1, 1u);
  att_.Detach();
  m_.reset();
  // Without the driver nodes: the sysfs scan chooses the master (bus 0x14)
  // at once although bus 0x11 is lower, and enables it.
  Start(PspHost(R"(, "nodes": false)"), 2300, false);
  EXPECT_STREQ(g_psp_config->mmio_path, "/sys/bus/pci/devices/0000:14:00.2/resource2");
  EXPECT_NE(g_psp_config->mmio_base, 0u);
  EXPECT_EQ(g_psp_config->mmio_size, 0x100000u);
  EXPECT_EQ(ReadFile(m_->Sys("/sys/bus/pci/devices/0000:14:00.2/enable")).substr(0, 1), "1");
  EXPECT_EQ(reg_read32(PSP_REG_FEATURE) & 1, 1u);
  // No function reports the master bit: the lowest bus wins.
  Ctl(*m_, "psp feature clear");
  psp_mmio_res res{};
  ASSERT_EQ(get_master_psp_mmio_resource(&res), 0);
  EXPECT_STREQ(res.mmio_path, "/sys/bus/pci/devices/0000:11:00.2/resource2");
  EXPECT_EQ(ReadFile(m_->Sys("/sys/bus/pci/devices/0000:11:00.2/enable")).substr(0, 1), "1");
}

TEST_F(Transport, ResourceLinesAndShortBar) {
  Start();
  const std::string dir = "/sys/bus/pci/devices/fake";
  std::filesystem::create_directories(m_->Sys(dir));
  const struct {
    const char *line;
    int result;
    uint64_t base, size;
  } cases[] = {{"0xfe400000 0xfe4fffff 0x40200", 0, 0xfe400000, 0x100000},
               {"0xfe400000 0xfe4fffff 0x40100", -1, 0, 0},
               {"0xfe400000 0xfe4fffff", -1, 0, 0},
               {"0xfe400000 zz 0x40200", -1, 0, 0}};
  for (const auto &c : cases) {
    std::ofstream(m_->Sys(dir + "/resource")) << "0x0 0x0 0x0\n0x0 0x0 0x0\n" << c.line << "\n";
    psp_mmio_res res{};
    EXPECT_EQ(parse_pci_mmio_resource(dir.c_str(), &res), c.result) << c.line;
    if (c.result == 0) {
      EXPECT_EQ(res.mmio_base, c.base);
      EXPECT_EQ(res.mmio_size, c.size);
      EXPECT_EQ(std::string(res.mmio_path), dir + "/resource2");
    }
  }
  // A BAR too short for the mailbox registers is never mapped.
  psp_munmap_mmio();
  g_psp_config->mmio_size = 0x10000;
  EXPECT_EQ(psp_mmap_mmio(), -1);
  EXPECT_EQ(PSP_REG_CMDRESP, nullptr);
}

TEST_F(Transport, SevIoctl) {
  Start();
  uint32_t zero = 0, err = 99;
  EXPECT_EQ(sev_ioctl(101, &zero, &err), 0);
  EXPECT_EQ(err, 0u);
  Ctl(*m_, "psp nodefail sev 1");
  EXPECT_NE(sev_ioctl(101, &zero, &err), 0);
  EXPECT_EQ(err, 21u);  // the ioctl failed without a firmware error
  att_.Detach();
  m_.reset();
  Start(PspHost(R"(, "sev": false)"));
  EXPECT_EQ(sev_ioctl(101, &zero, &err), -256);
}

// --- mailbox, result contract, routing ---

TEST_F(Transport, ResultContract) {
  Start();
  uint8_t *f = Frame(0);
  uint32_t st = 77;
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &st, 0), 0);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(U32(f + 12), 2u);  // the firmware test command answered
  Ctl(*m_, "psp status 0x120 1 5");
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &st, 0), -5);
  EXPECT_EQ(st, 5u);
  Ctl(*m_, "psp status 0x120 1 65533");
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &st, 0), -65533);
  EXPECT_EQ(st, 65533u);
  EXPECT_EQ(__atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(g_psp_config->user_locked, 0u);
  EXPECT_EQ(psp_mem_free(f), 0);
}

TEST_F(Transport, AllOnesAddressTakesNoLock) {
  Start();
  const std::string before = Ctl(*m_, "psp regtrace 1000");
  Ctl(*m_, "psp mutex hold");  // any lock taken would block
  uint32_t st = 0;
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, ~uint64_t{0}, &st, 0), -22);
  EXPECT_EQ(Ctl(*m_, "psp regtrace 1000"), before);
  EXPECT_EQ(psp_sig_disabled, 0);
  Ctl(*m_, "psp mutex release");
}

TEST_F(Transport, RoutingTakesTheMailboxOutsideTheRingRange) {
  Start();
  uint8_t *f = Frame(0);
  uint32_t st = 0;
  // Ids outside 0x120-0x12F never use the ring (the model answers 17 for
  // ids it does not know: the path is what matters here).
  for (uint32_t id : {0x11Fu, 0x130u, 0x04u}) (void)psp_dispatch_cmd(id, Pa(f), &st, 0);
  EXPECT_EQ(Count(Trace(), "path=mailbox"), 3u);
  EXPECT_EQ(Count(Trace(), "path=ring"), 0u);
  // Before the bring-up finished, at firmware 1912 and with a failed ring,
  // even 0x120 goes by mailbox.
  struct {
    int ready;
    uint32_t fw;
    uint8_t state;
  } gates[] = {{0, 2300, 0}, {1, 1912, 0}, {1, 2300, 2}};
  for (const auto &g : gates) {
    psp_dev_ready = g.ready;
    g_psp_config->fw_version = g.fw;
    g_psp_config->rb_state = g.state;
    EXPECT_EQ(psp_cmd_route_ring(0x120), 0);
  }
  psp_dev_ready = 1;
  g_psp_config->fw_version = 1913;
  g_psp_config->rb_state = 0;
  EXPECT_EQ(psp_cmd_route_ring(0x120), 1);
  EXPECT_EQ(psp_cmd_route_ring(0x12F), 1);
  EXPECT_EQ(psp_cmd_route_ring(0x130), 0);
  EXPECT_EQ(psp_cmd_route_ring(0x11F), 0);
  EXPECT_EQ(psp_cmd_is_low_prio(0x1000), 1);
  EXPECT_EQ(psp_cmd_is_low_prio(0x1110), 1);
  EXPECT_EQ(psp_cmd_is_low_prio(0x1113), 0);
  EXPECT_EQ(psp_cmd_is_low_prio(0x1001), 0);
  EXPECT_EQ(psp_mem_free(f), 0);
}

// --- container identity and restriction ---

class Container : public Transport {
 protected:
  void Environ(const std::string &entries) {
    std::filesystem::create_directories(m_->Sys("/proc/1"));
    std::ofstream(m_->Sys("/proc/1/environ"), std::ios::binary) << entries;
    psp_vid_forget();
  }
};

TEST_F(Container, VidSources) {
  Start();
  const struct {
    bool file;
    std::string environ;
    const char *own;
    uint16_t vid;
  } cases[] = {{true, std::string("A=1\0ZOR_VID=9\0", 14), "7", 9},
               {true, std::string("A=1\0B=2\0", 8), "7", 0},
               {false, "", "7", 7},
               {false, "", "7x", 0xFFFF},
               {false, "", "-3", 0xFFFF},
               {false, "", "256", 256},
               {false, "", "65541", 0xFFFF},
               {false, "", "-65531", 0xFFFF},
               {false, "", "", 0xFFFF},
               {true, std::string("ZOR_VID=65541\0", 14), nullptr, 0xFFFF},
               {true, std::string("ZOR_VID=-65531\0", 15), nullptr, 0xFFFF},
               {true, std::string("ZOR_VID=4294967301\0", 19), nullptr, 0xFFFF},
               {true, std::string("ZOR_VID=5x\0", 11), nullptr, 0xFFFF},
               {true, std::string("ZOR_VID=255\0", 12), nullptr, 255},
               {false, "", nullptr, 0}};
  for (const auto &c : cases) {
    std::filesystem::remove(m_->Sys("/proc/1/environ"));
    if (c.file) Environ(c.environ);
    if (c.own) setenv("ZOR_VID", c.own, 1); else unsetenv("ZOR_VID");
    psp_vid_forget();
    EXPECT_EQ(try_get_vid_env_by_container(), c.vid) << c.environ << " / " << (c.own ? c.own : "unset");
  }
  unsetenv("ZOR_VID");
}

TEST_F(Container, RefusalsLeaveTheSignalGuardAlone) {
  Start();
  Environ(std::string("ZOR_VID=7\0", 10));
  sigset_t before, after;
  sigemptyset(&before);
  sigemptyset(&after);
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  uint32_t st = 0;
  const struct {
    uint32_t id, sub;
    bool allowed;
  } cases[] = {{0x128, 0x903, false}, {0x128, 0x900, false}, {0x128, 0x905, false}, {0x128, 0x906, false},
               {0x128, 0x1000, false}, {0x100, 0, false},    {0x04, 0, false},      {0x128, 0x904, true},
               {0x128, 0x1001, true},  {0x120, 0, true}};
  for (const auto &c : cases) {
    uint8_t *f = Frame(c.sub);
    const int r = psp_dispatch_cmd(c.id, Pa(f), &st, 0);
    if (!c.allowed) EXPECT_EQ(r, -1) << std::hex << c.id << " " << c.sub;
    else EXPECT_NE(r, -1) << std::hex << c.id << " " << c.sub;
    EXPECT_EQ(psp_sig_disabled, 0);
    EXPECT_EQ(psp_mem_free(f), 0);
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < SIGRTMAX; ++sig) EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
  // Only the three allowed commands reached the firmware, with VID 7.
  const std::string t = Trace();
  EXPECT_EQ(Count(t, "vid=7"), 3u);
  EXPECT_EQ(Count(t, "seq="), 3u);
  // A buffer outside the heaps: -22.
  EXPECT_EQ(psp_dispatch_cmd(0x128, 0x1000, &st, 0), -22);
}

TEST_F(Container, VidAboveByteIsRefused) {
  Start();
  // 256 would travel as 0 and read as the host; the others, cut to 16 bits,
  // as instance 5.
  struct {
    bool file;
    std::string value;
  } cases[] = {{true, "256"},       {true, "65541"}, {true, "-65531"}, {true, "4294967301"},
               {true, "5 "},        {false, "65541"}, {false, "-65531"}, {false, "0x5"}};
  for (const auto &c : cases) {
    std::filesystem::remove(m_->Sys("/proc/1/environ"));
    unsetenv("ZOR_VID");
    if (c.file) {
      Environ("ZOR_VID=" + c.value + std::string(1, '\0'));
    } else {
      setenv("ZOR_VID", c.value.c_str(), 1);
      psp_vid_forget();
    }
    uint8_t *f = Frame(0);
    uint32_t st = 0;
    EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &st, 0), -1) << c.value;
    EXPECT_EQ(psp_mem_free(f), 0);
  }
  unsetenv("ZOR_VID");
  EXPECT_EQ(Count(Trace(), "seq="), 0u);
}

// --- quarantine of buffers of commands that may still run ---

// The mailbox command of a frame answering 42 times out and its frame is
// freed at once (kept); the time-out is back to its default afterwards.
uint8_t *TimeOutAndFree(SimMachine &m) {
  uint8_t *f = HeapFrame(41);
  std::memset(f + 64, 0xA5, 256);  // an authorisation code, say
  uint32_t st = 0;
  Ctl(m, "psp never 1");
  global_zor_timeout = 200;
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, HeapPa(f), &st, 0), PSP_ERR_TIMEOUT);
  global_zor_timeout = 0;
  EXPECT_EQ(psp_mem_free(f), 0);
  return f;
}

// The held answer comes: the late completion writes into the kept block
// and the mailbox shows the answer (bit 31).
void AnswerLate(SimMachine &m, const uint8_t *f) {
  Ctl(m, "psp release");
  const uint64_t end = NowMs() + 20000;
  while ((U32(f + 12) != 42 || (reg_read32(PSP_REG_CMDRESP) & 0x80000000u) == 0) && NowMs() < end) usleep(1000);
  EXPECT_EQ(U32(f + 12), 42u);
}

void OneCommand() {
  uint8_t *g = HeapFrame(1);
  uint32_t st = 0;
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, HeapPa(g), &st, 0), 0);
  EXPECT_EQ(psp_mem_free(g), 0);
}

TEST_F(Transport, TimedOutBufferIsWipedAndFreedOnceAnswered) {
  Start();
  const uint64_t kept = psp_quarantined_blocks;
  uint8_t *f = TimeOutAndFree(*m_);
  const uint64_t live = psp_heap_live_blocks_for_test(0);  // f still allocated
  EXPECT_EQ(psp_quarantined_blocks, kept + 1);
  AnswerLate(*m_, f);
  // The next command sees the answer: the kept block is wiped and freed.
  OneCommand();
  EXPECT_EQ(psp_quarantined_blocks, kept);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live - 1);
  EXPECT_EQ(psp_heap_free_dirty_bytes_for_test(0), 0u);
  // Its memory serves the next allocation of its size.
  uint8_t *again = HeapFrame(7);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, f);
  EXPECT_EQ(U32(again + 64), 0u);
  EXPECT_EQ(psp_mem_free(again), 0);
}

TEST_F(Transport, TimedOutBufferOverwrittenUnansweredStaysKept) {
  Start();
  const uint64_t kept = psp_quarantined_blocks;
  uint8_t *f = TimeOutAndFree(*m_);
  const uint64_t live = psp_heap_live_blocks_for_test(0);
  // The next command goes out before the answer: the mailbox's answer is
  // the new command's, the old one may still write its buffer.
  OneCommand();
  EXPECT_EQ(psp_quarantined_blocks, kept + 1);
  AnswerLate(*m_, f);
  OneCommand();
  EXPECT_EQ(psp_quarantined_blocks, kept + 1);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live);
}

// --- platform commands ---

TEST_F(Transport, PlatformCommands) {
  Start();
  uint8_t status[12] = {};
  EXPECT_EQ(platform_status(status), 0);
  EXPECT_EQ(platform_init(), 0);
  EXPECT_EQ(platform_status(status), 0);
  EXPECT_NE(status[2], 0);
  EXPECT_EQ(platform_shutdown(), 0);
  // get_id: 64 bytes, copied only on success.
  uint8_t id[64];
  std::memset(id, 0xEE, sizeof id);
  psp_blob blob{reinterpret_cast<uint64_t>(id), sizeof id};
  EXPECT_EQ(get_id(&blob), 0);
  const uint8_t chip[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  EXPECT_EQ(std::memcmp(id, chip, 4), 0);
  EXPECT_EQ(id[63], 0);
  std::memset(id, 0xEE, sizeof id);
  Ctl(*m_, "psp status 0xc 1 9");
  EXPECT_EQ(get_id(&blob), -9);
  EXPECT_EQ(id[0], 0xEE);
  // decrypt_by_ikek against OpenSSL's SM4-ECB under the model IKEK.
  uint8_t key[16], block[16], want[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(std::stoi(std::string(kIkekHex + 2 * i, 2), nullptr, 16));
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i * 7);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, want, &n, block, 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  uint8_t orig[16];
  std::memcpy(orig, block, 16);
  Ctl(*m_, "psp status 0x99 1 4");
  EXPECT_EQ(decrypt_by_ikek(block), -4);
  EXPECT_EQ(std::memcmp(block, orig, 16), 0);  // untouched on failure
  EXPECT_EQ(decrypt_by_ikek(block), 0);
  EXPECT_EQ(std::memcmp(block, want, 16), 0);
  EXPECT_EQ(decrypt_by_ikek(nullptr), -2);
  // download_firmware bounds.
  std::vector<uint8_t> img(0x80001, 0x5A);
  psp_blob fw{reinterpret_cast<uint64_t>(img.data()), 0x80000};
  EXPECT_EQ(download_firmware(&fw), 0);
  fw.len = 0x80001;
  EXPECT_EQ(download_firmware(&fw), -1);
  fw.len = 0;
  EXPECT_EQ(download_firmware(&fw), -1);
  // State queries: -17 and -21 are debug lines, not errors.
  uint8_t state[28];
  uint32_t sme = 0;
  EXPECT_EQ(psp_get_sme_state(&sme), 0);
  EXPECT_EQ(sme, 2u);
  EXPECT_EQ(psp_get_state(state), 0);
  Ctl(*m_, "psp unsupported 0x302 on");
  testing::internal::CaptureStderr();
  EXPECT_EQ(psp_get_state(state), -17);
  Ctl(*m_, "psp cert off");
  EXPECT_EQ(psp_get_sme_state(&sme), -21);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("psp_dispatch_cmd failed"), std::string::npos) << err;
  EXPECT_EQ(get_hyp_rc_str(21), std::string("HYP_NOXQSC"));
  EXPECT_EQ(get_hyp_rc_str(5), nullptr);
  // Certificate import refuses null buffers before copying anything.
  xqsc_cert_param p{0, 16, reinterpret_cast<uint64_t>(img.data()), 16};
  EXPECT_EQ(xqsc_cert_import(&p), -1);
  p = {reinterpret_cast<uint64_t>(img.data()), 16, 0, 16};
  EXPECT_EQ(xqsc_cert_import(&p), -1);
  EXPECT_EQ(xqsc_cert_import(nullptr), -1);
}

}  // namespace
