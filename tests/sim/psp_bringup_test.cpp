// labels: sim;mp
// Bringing the PSP layer up with psp_dev_init/zor_dev_init against the
// simulated PSP, every bring-up in its own forked child (a process's
// bring-up is final for its life). The simulator's command trace and the
// state file as the parent reads it from the machine root are the oracles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <sys/utsname.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <cstring>
#include <string>

#include "platform/path.h"
#include "psp/psp_config.h"
#include "psp/psp_heap.h"
#include "psp/psp_init.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"

namespace {

using qlx::test::RunInChild;
using qlx::test::SimMachine;
using namespace qlx::test::psp;

// Firmware below 2205 keeps its keys in a host buffer the library announces.
std::string Host(uint32_t fw = 2200) {
  return R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(fw) +
         R"(, "ikek": "0123456789abcdeffedcba9876543210", "chip_id": "a1b2c3d4"}})";
}

size_t Count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

std::string Sys(const char *path) {
  char p[PATH_MAX];
  EXPECT_EQ(qlx_plat_path(path, p, sizeof p), 0);
  return p;
}

// Record: reads or writes fields of the state file from outside.
template <typename T>
T Read(size_t off) {
  T v{};
  const int fd = open(Sys(PSP_CONFIG_PATH).c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, &v, sizeof v, static_cast<off_t>(off)), static_cast<ssize_t>(sizeof v));
  close(fd);
  return v;
}
template <typename T>
void Write(size_t off, T v) {
  const int fd = open(Sys(PSP_CONFIG_PATH).c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, PSP_CONFIG_SIZE), 0);
  ASSERT_EQ(pwrite(fd, &v, sizeof v, static_cast<off_t>(off)), static_cast<ssize_t>(sizeof v));
  close(fd);
}

// Up: a child that brings the layer up with |with_zor| and reports the
// result ("" when it is |want|).
std::string Up(int with_zor, int want = 0) {
  return RunInChild([=]() -> std::string {
    qlx::test::PspAttach::ForgetInherited();
    const int r = psp_dev_init(with_zor);
    return r == want ? "" : "psp_dev_init " + std::to_string(r);
  });
}

class Bringup : public ::testing::Test {
 protected:
  void SetUp() override { m_ = std::make_unique<SimMachine>(Host()); }
  std::string Trace() { return Ctl(*m_, "psp trace 4096"); }
  std::unique_ptr<SimMachine> m_;
};

TEST_F(Bringup, FreshThenReattachThenFailedStartReusesTheKeyBuffer) {
  ASSERT_EQ(Up(1), "");
  EXPECT_EQ(Read<uint8_t>(0) & 1, 1);
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, fw_version)), 2200u);
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, zor_init_state)), 1u);
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, zor_init_pid)), 0u);
  const uint64_t keybuf = Read<uint64_t>(offsetof(psp_config, keybuf));
  EXPECT_NE(keybuf, 0u);
  EXPECT_EQ(Read<uint64_t>(offsetof(psp_config, keybuf_size)), 2097080u);
  EXPECT_EQ(Count(Trace(), "sub=0x1000 "), 1u);
  // A later process (alone: exclusive re-attach) finds the service started.
  ASSERT_EQ(Up(1), "");
  EXPECT_EQ(Count(Trace(), "sub=0x1000 "), 1u);
  // A later process's failed start left 3 -> 0: the next first start
  // announces the same buffer again instead of taking another 2 MiB.
  Write<uint32_t>(offsetof(psp_config, zor_init_state), 0);
  ASSERT_EQ(Up(1), "");
  EXPECT_EQ(Read<uint64_t>(offsetof(psp_config, keybuf)), keybuf);
  EXPECT_EQ(Count(Trace(), "sub=0x1000 "), 2u);
}

TEST_F(Bringup, WithZorZeroThenOneRunsTheKeyManagementStartOnce) {
  EXPECT_EQ(RunInChild([]() -> std::string {
              qlx::test::PspAttach::ForgetInherited();
              if (psp_dev_init(0) != 0) return "first";
              if (g_psp_config->keybuf != 0 || g_psp_config->zor_init_state != 0) return "started without asking";
              if (psp_dev_init(1) != 0 || g_psp_config->keybuf == 0) return "not started when asked";
              if (psp_dev_init(1) != 0 || zor_dev_init() != 0) return "later calls";
              return "";
            }),
            "");
  EXPECT_EQ(Count(Trace(), "sub=0x1000 "), 1u);
}

TEST_F(Bringup, StaleWordsOfDeadProcessesAreRepairedByTheExclusiveReattach) {
  ASSERT_EQ(Up(1), "");
  // A process died holding the command mutex, the permanent heap's mutex
  // and the key-management start (3).
  Write<uint64_t>(offsetof(psp_config, mailbox_mutex), 1);
  Write<uint64_t>(offsetof(psp_config, user_locked), 1);
  Write<uint64_t>(offsetof(psp_config, global_heap), 1);
  Write<uint32_t>(offsetof(psp_config, zor_init_state), 3);
  EXPECT_EQ(RunInChild([]() -> std::string {
              qlx::test::PspAttach::ForgetInherited();
              setenv("ZOR_TIMEOUT_MS", "2000", 1);
              if (int r = psp_dev_init(1); r != 0) return "psp_dev_init " + std::to_string(r);
              void *p = psp_mem_alloc_global(4096);
              if (p == nullptr) return "permanent heap dead";
              return psp_mem_free_global(p) == 0 ? "" : "free";
            }),
            "");
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, zor_init_state)), 1u);
}

TEST_F(Bringup, MarkerLostInitialisesAgain) {
  ASSERT_EQ(Up(0), "");
  Write<uint32_t>(offsetof(psp_config, fw_version), 1234);  // would survive a re-attach
  char first[PSP_PATH_LEN] = {};
  const int fd = open(Sys(PSP_CONFIG_PATH).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, first, sizeof first, offsetof(psp_config, heap) + offsetof(psp_heap, pages) +
                                               offsetof(psp_page, path)),
            static_cast<ssize_t>(sizeof first));
  close(fd);
  const std::string marker = first[0] == '\0' || std::string(first) == "/dev/mem" ? PSP_INITED_PATH : first;
  ASSERT_EQ(unlink(Sys(marker.c_str()).c_str()), 0) << marker;
  ASSERT_EQ(Up(0), "");
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, fw_version)), 2200u);
}

// A machine restart: the hugetlbfs and /run contents are gone, the state
// file on disk says "inited" with its marker missing, so the next process
// initialises again on new page files, which take the physical addresses
// from the start again; the key store keeps its device keys.
TEST_F(Bringup, MachineRebootInitialisesAgainOnFreshPagesAndKeepsDeviceKeys) {
  ASSERT_EQ(Up(1), "");
  const size_t page0 = offsetof(psp_config, heap) + offsetof(psp_heap, pages);
  const uint64_t pa = Read<uint64_t>(page0 + offsetof(psp_page, pa));
  char first[PSP_PATH_LEN] = {};
  const int fd = open(Sys(PSP_CONFIG_PATH).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, first, sizeof first, page0 + offsetof(psp_page, path)), static_cast<ssize_t>(sizeof first));
  close(fd);
  ASSERT_NE(first[0], '\0');
  struct stat before;
  ASSERT_EQ(stat(Sys(first).c_str(), &before), 0);
  const std::string device_keys = Ctl(*m_, "psp km dump");
  Write<uint32_t>(offsetof(psp_config, fw_version), 1234);  // would survive a re-attach

  ASSERT_EQ(m_->Ctl("reboot"), 0);
  struct stat gone;
  EXPECT_NE(stat(Sys(first).c_str(), &gone), 0) << first;
  EXPECT_NE(access(Sys(PSP_INITED_PATH).c_str(), F_OK), 0);
  EXPECT_EQ(access(Sys(PSP_CONFIG_PATH).c_str(), F_OK), 0);  // on disk

  ASSERT_EQ(Up(1), "");
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, fw_version)), 2200u);
  EXPECT_EQ(Count(Trace(), "sub=0x1000 "), 2u);  // the key-management start ran again
  struct stat after;
  ASSERT_EQ(stat(Sys(first).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Read<uint64_t>(page0 + offsetof(psp_page, pa)), pa);  // the first base again
  EXPECT_EQ(Ctl(*m_, "psp km dump"), device_keys);
}

TEST_F(Bringup, HolderKilledInTheKeyManagementStartIsReleasedAfterTheBound) {
  // A live process keeps the file shared so that nobody re-attaches alone.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t keeper = fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    qlx::test::PspAttach::ForgetInherited();
    close(hold[1]);
    const int r = psp_dev_init(0);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(r == 0 ? 0 : 1);
  }
  close(hold[0]);
  // Wait for the keeper's bring-up (the marker appears).
  auto inited = [] {
    uint8_t b = 0;
    const int fd = open(Sys(PSP_CONFIG_PATH).c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool got = pread(fd, &b, 1, 0) == 1;
    close(fd);
    return got && (b & 1) != 0;
  };
  for (int i = 0; i < 60000 && !inited(); ++i) usleep(1000);  // safety net only
  ASSERT_EQ(Read<uint8_t>(0) & 1, 1);
  // A process dies inside the key-management start, holding 2.
  EXPECT_NE(RunInChild([]() -> std::string {
              qlx::test::PspAttach::ForgetInherited();
              psp_zor_hold_hook_for_test = [] { _exit(9); };
              (void)psp_dev_init(1);
              return "";
            }),
            "");
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, zor_init_state)), 2u);
  EXPECT_NE(Read<uint32_t>(offsetof(psp_config, zor_init_pid)), 0u);
  // The next one waits out the bound, releases the dead holder's word and
  // does the first start itself.
  EXPECT_EQ(RunInChild([]() -> std::string {
              qlx::test::PspAttach::ForgetInherited();
              setenv("ZOR_TIMEOUT_MS", "300", 1);
              const int r = psp_dev_init(1);
              return r == 0 ? "" : std::to_string(r);
            }),
            "");
  EXPECT_EQ(Read<uint32_t>(offsetof(psp_config, zor_init_state)), 1u);
  EXPECT_NE(Read<uint64_t>(offsetof(psp_config, keybuf)), 0u);
  close(hold[1]);
  EXPECT_EQ(qlx::test::WaitChild(keeper, 60000), 0);
}

// A full file system under /etc (a 64 KiB tmpfs in a mount namespace of
// the child's own): the record cannot be allocated, the bring-up fails
// with a code and a log line instead of a SIGBUS, and no record is left
// half-made.
TEST_F(Bringup, FullEtcFailsWithoutAFault) {
  const std::string etc = Sys("/etc");
  const std::string r = RunInChild([etc]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
    if (mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip";
    qlx::test::PspAttach::ForgetInherited();
    const int rc = psp_dev_init(0);
    struct stat st;
    const bool left = stat(Sys(PSP_CONFIG_PATH).c_str(), &st) == 0 && st.st_size != 0;
    if (rc == 0) return "brought up on a full /etc";
    return left ? "record left with " + std::to_string(st.st_size) + " bytes" : "";
  });
  if (r == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r, "");
}

TEST_F(Bringup, GuestOldAttachKeepsReturningMinusOne) {
  m_.reset();
  m_ = std::make_unique<SimMachine>(R"({"cpu": {"hypervisor": true}, "psp": {"fw_build": 2300}})");
  Write<uint8_t>(0, (2 << 1) | 1);  // layout 2, initialised
  Write<uint8_t>(offsetof(psp_config, guest), 1);
  const int fd = open(Sys(PSP_INITED_PATH).c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(RunInChild([]() -> std::string {
              qlx::test::PspAttach::ForgetInherited();
              const int a = psp_dev_init(0), b = psp_dev_init(0), c = zor_dev_init();
              return a == -1 && b == -1 && c == -4097 ? "" : std::to_string(a) + " " + std::to_string(b);
            }),
            "");
}

// Older state files: layout 3 is attached at the legacy addresses; layout 2
// takes the old attach, which keeps no lock on a host.
TEST_F(Bringup, OlderLayoutsOnAHost) {
  const struct {
    uint8_t first;
    bool legacy_address;
  } cases[] = {{(3 << 1) | 1, true}, {(2 << 1) | 1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    m_.reset();
    m_ = std::make_unique<SimMachine>(Host());
    Write<uint8_t>(0, c.first);
    char path[PSP_PATH_LEN] = "/dev/vaqel_psp_resource2";
    for (size_t i = 0; i < sizeof path; i += 8) {
      uint64_t w;
      std::memcpy(&w, path + i, 8);
      Write<uint64_t>(offsetof(psp_config, mmio_path) + i, w);
    }
    Write<uint64_t>(offsetof(psp_config, mmio_size), 0x100000);
    const int fd = open(Sys(PSP_INITED_PATH).c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    close(fd);
    const bool legacy = c.legacy_address;
    EXPECT_EQ(RunInChild([legacy]() -> std::string {
                qlx::test::PspAttach::ForgetInherited();
                if (int r = psp_dev_init(0); r != 0) return "psp_dev_init " + std::to_string(r);
                const uint64_t at = reinterpret_cast<uint64_t>(g_psp_config);
                if (at != (legacy ? QLX_VA_PSP_CONFIG_OLD : QLX_VA_PSP_CONFIG)) return "mapped at " + std::to_string(at);
                // The old attach holds no lock after it; the others hold a shared one.
                const int other = open(Sys(PSP_CONFIG_PATH).c_str(), O_RDWR);
                const bool free = flock(other, LOCK_EX | LOCK_NB) == 0;
                close(other);
                if (free == legacy) return std::string(free ? "no lock held" : "lock kept");
                return std::string(psp_dev_init(0) == 0 ? "" : "second call");
              }),
              "");
    EXPECT_EQ(Read<uint8_t>(0), c.first);  // neither is initialised again
  }
}

TEST_F(Bringup, FreshGuest) {
  m_.reset();
  m_ = std::make_unique<SimMachine>(R"({"cpu": {"hypervisor": true}, "psp": {"fw_build": 2300}})");
  EXPECT_EQ(RunInChild([]() -> std::string {
              qlx::test::PspAttach::ForgetInherited();
              if (int r = psp_dev_init(1); r != 0) return "psp_dev_init " + std::to_string(r);
              if (g_psp_config->guest != 1 || g_psp_config->sme_state != 2) return std::string("record");
              if (g_psp_config->fw_version != 2300 || g_psp_config->zor_init_state != 1) return std::string("zor");
              if (psp_mem_alloc_global(64) != nullptr) return std::string("a guest has no permanent heap");
              return std::string();
            }),
            "");
}

// The state file cannot be opened (-256); a process that holds the file
// exclusively for longer than the bound makes the shared wait give up
// (-262) instead of waiting for ever.
TEST_F(Bringup, StateFileRefusedAndSharedWaitBounded) {
  ASSERT_EQ(mkdir(Sys(PSP_CONFIG_PATH).c_str(), 0700), 0);
  EXPECT_EQ(Up(0, -256), "");
  ASSERT_EQ(rmdir(Sys(PSP_CONFIG_PATH).c_str()), 0);
  Write<uint8_t>(0, 0);
  const int held = open(Sys(PSP_CONFIG_PATH).c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(RunInChild([]() -> std::string {
              qlx::test::PspAttach::ForgetInherited();
              setenv("ZOR_TIMEOUT_MS", "300", 1);
              const int r = psp_dev_init(0);
              if (r != -262) return "held: " + std::to_string(r);
              return psp_state == 0 ? "" : "state";
            }),
            "");
  close(held);
  EXPECT_EQ(Up(0), "");
}

// A failing bring-up ends cleanly (no heap page left mapped), so racing
// threads retry it and succeed once the device is well again.
TEST_F(Bringup, FailuresByKnobThenThreadsRetryInTheSameProcess) {
  const struct {
    const char *knob, *undo;
    int code;
  } cases[] = {{"psp feature clear", "psp feature set", -265}, {"psp cmdresp ones", "psp cmdresp normal", -261},
               // After the normal heap's pages are mapped: the retry maps them again.
               {"psp unsupported 0x301 on", "psp unsupported 0x301 off", -259}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.knob);
    m_.reset();
    m_ = std::make_unique<SimMachine>(Host());
    const SimMachine *m = m_.get();
    EXPECT_EQ(RunInChild([&]() -> std::string {
                qlx::test::PspAttach::ForgetInherited();
                if (m->Ctl(c.knob) != 0) return "knob";
                std::atomic<int> wrong{0};
                std::vector<std::thread> ts;
                for (int i = 0; i < 4; ++i)
                  ts.emplace_back([&] { wrong += psp_dev_init(0) != c.code; });
                for (auto &t : ts) t.join();
                if (wrong != 0) return "failures " + std::to_string(wrong.load());
                if (psp_state != 0 || g_psp_config != nullptr) return "not ended";
                if (m->Ctl(c.undo) != 0) return "undo";
                ts.clear();
                for (int i = 0; i < 4; ++i) ts.emplace_back([&] { wrong += psp_dev_init(1) != 0; });
                for (auto &t : ts) t.join();
                if (wrong != 0) return "retries " + std::to_string(wrong.load());
                return psp_state == 2 ? "" : "state";
              }),
              "");
  }
}

// Many processes at once (sixteen, or four a processor on a smaller
// machine: more would only queue behind one another), the winner of the
// election held between its initialisation and the downgrade of its lock:
// one initialiser, no exclusive re-attach, everybody attached.
TEST_F(Bringup, ManyProcessesAtOnceElectOneInitialiser) {
  static const int kProcs = std::clamp(4 * qlx::test::Processors(), 8, 16);
  auto *shared = static_cast<std::atomic<int> *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);  // election winners
  new (&shared[1]) std::atomic<int>(0);  // attached
  new (&shared[2]) std::atomic<int>(0);  // started
  static std::atomic<int> *g_shared;
  g_shared = shared;
  const std::vector<int> codes = qlx::test::RunChildren(
      kProcs,
      [](int) {
        qlx::test::PspAttach::ForgetInherited();
        // The winner stops inside its lock conversion (no flock held at
        // all) until every other process has started its bring-up; none
        // may elect itself meanwhile.
        psp_init_convert_hook_for_test = [] {
          g_shared[0] += 1;
          for (int i = 0; i < 20000 && g_shared[2].load() < kProcs; ++i) usleep(1000);  // safety bound only
          usleep(200000);  // widens the moment a late starter could use
        };
        g_shared[2] += 1;
        const int r = psp_dev_init(1);
        g_shared[1] += 1;
        // Stay attached until all are (safety bound only).
        for (int i = 0; i < qlx::test::ScaledMs(120000) && g_shared[1].load() < kProcs; ++i) usleep(1000);
        return r == 0 ? 0 : 1;
      },
      120000);
  for (int i = 0; i < kProcs; ++i) EXPECT_EQ(codes[i], 0) << "process " << i;
  EXPECT_EQ(shared[0].load(), 1);
  EXPECT_EQ(shared[1].load(), kProcs);
  EXPECT_EQ(Count(Trace(), "sub=0x1000 "), 1u);
  munmap(shared, 4096);
}

// get_sme_stat asks its sources in turn; the first that decides wins. The
// files live in the machine root; CPUID from the machine's profile.
TEST(BringupSme, EachSourceDecidesInItsTurn) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::string config = std::string("/boot/config-") + u.release;
  const std::string on = "CONFIG_AMD_MEM_ENCRYPT=y\n", dflt = "CONFIG_AMD_MEM_ENCRYPT_ACTIVE_BY_DEFAULT=y\n";
  const std::string phrase = "[    0.000000] AMD Memory Encryption Features active: SME\n";
  const struct {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;
    bool cpu_sme;
    bool msr23;
    int want;
  } cases[] = {
      {"sme.active enable", {{"/var/sme.active", "SME enable\n"}}, false, false, 1},
      {"sme.active disable beats dmesg", {{"/var/sme.active", "disable\n"}, {"/var/log/dmesg", phrase}}, true, true, 2},
      {"dmesg", {{"/var/log/dmesg", phrase}}, false, false, 1},
      {"kmsg", {{"/dev/kmsg", "6,1,0,-;" + phrase}}, false, false, 1},
      {"no msr, cmdline off", {{"/proc/cmdline", "ro mem_encrypt=off\n"}, {config, on}}, true, true, 2},
      {"nothing known", {{"/proc/cmdline", "ro\n"}}, true, true, 0},
      {"hardware without SME", {{"/proc/cmdline", "ro\n"}, {config, on + dflt}, {"msr", ""}}, false, true, 2},
      {"MSR bit 23 clear", {{"/proc/cmdline", "ro\n"}, {config, on + dflt}, {"msr", ""}}, true, false, 2},
      {"active by default", {{"/proc/cmdline", "ro\n"}, {config, on + dflt}, {"msr", ""}}, true, true, 1},
      {"active by default, cmdline off", {{"/proc/cmdline", "mem_encrypt=off\n"}, {config, on + dflt}, {"msr", ""}}, true, true, 2},
      {"cmdline on", {{"/proc/cmdline", "mem_encrypt=on\n"}, {config, on}, {"msr", ""}}, true, true, 1},
      {"not on by default, no cmdline", {{"/proc/cmdline", "ro\n"}, {config, on}, {"msr", ""}}, true, true, 2},
      {"kernel without it", {{"/proc/cmdline", "mem_encrypt=on\n"}, {config, "CONFIG_X=y\n"}, {"msr", ""}}, true, true, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine m(std::string(R"({"cpu": {"hypervisor": false, "sme": )") + (c.cpu_sme ? "true" : "false") +
                 R"(}, "psp": {"fw_build": 2200}})");
    for (const auto &[path, text] : c.files) {
      if (path == "msr") {
        const std::string p = Sys("/dev/cpu/0/msr");
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const uint64_t v = c.msr23 ? 1ULL << 23 : 0;
        ASSERT_EQ(pwrite(fd, &v, 8, 0xC0010010), 8);
        close(fd);
        continue;
      }
      const std::string p = Sys(path.c_str());
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      std::ofstream(p) << text;
    }
    EXPECT_EQ(RunInChild([&]() -> std::string {
                const int r = get_sme_stat();
                return r == c.want ? "" : "get_sme_stat " + std::to_string(r);
              }),
              "");
  }
}

TEST(BringupEnv, TimeoutTable) {
  const struct {
    const char *value;
    int rc;
    uint64_t ms;
  } cases[] = {{nullptr, 0, 0},   {"0", 0, 0},     {"1500", 0, 1500},        {"12ab", -1, 0},
               {"-5", -1, 0},     {"", -1, 0},     {"99999999999999999999", -1, 0}};
  for (const auto &c : cases) {
    if (c.value == nullptr) {
      unsetenv("ZOR_TIMEOUT_MS");
    } else {
      setenv("ZOR_TIMEOUT_MS", c.value, 1);
    }
    EXPECT_EQ(get_zor_max_timeout(), c.rc) << (c.value ? c.value : "unset");
    EXPECT_EQ(global_zor_timeout, c.ms) << (c.value ? c.value : "unset");
  }
  unsetenv("ZOR_TIMEOUT_MS");
  global_zor_timeout = 0;
}

}  // namespace
