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

#include <climits>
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
