// labels: sim;mp
// SDF_OpenDevice and SDF_CloseDevice against the simulated machine: the
// configuration cases, firmware builds 1836 and 1837, the ZOR_TIMEOUT_MS
// values, balance policy "cis" (no co-processor, no random source), a
// failure at each step that can fail (device unlinked, global_lock
// released, out variable unchanged), out variables that hold an open
// device, garbage or a closed device, two devices in one process (the
// random source keeps running for the other), and two processes opening
// at once. Oracles: the simulator (its firmware build, its co-processor
// or the lack of one) and the shared objects in its root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qlx_ccp_rand.h"
#include "qlx_sdf.h"
#include "sdf/sdf_device.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::RunChildren;
using qlx::test::SimMachine;
using namespace qlx::test::sdf;

void *const kSentinel = reinterpret_cast<void *>(0x7e57ab1e0);

// Opens with an out variable holding |*h|; the result and the log.
int Open(void **h, std::string *log) {
  int rc = 0;
  *log = Captured([&] { rc = SDF_OpenDevice(h); });
  return rc;
}

TEST(SdfOpenDevice, ConfigurationCases) {
  SimMachine m(SdfMachine(1837, false));
  struct Case {
    const char *what;
    const char *config;  // nullptr: no file
    bool sdf_config;
    int want;
    const char *msg, *absent;
  } cases[] = {
      {"no configuration", nullptr, false, SDR_FILENOEXIST, "qlx_config_file_parse failed", "please rename"},
      {"only the old file", nullptr, true, SDR_FILENOEXIST,
       "please rename /etc/sdf_config to /etc/qlx_config and try again!!!", nullptr},
      {"no file key", R"({"balance_policy": "cis"})", false, SDR_NOTSUPPORT, "file key not set", nullptr},
      {"index without password", R"({"filekey_index": 1, "balance_policy": "cis"})", false, SDR_NOTSUPPORT,
       "file key not set", nullptr},
      {"file-key index 0", R"({"filekey_index": 0, "filekey_auth": "x", "balance_policy": "cis"})", false,
       SDR_PRKRERR, "calculate_authcode_from_password failed", nullptr},
      {"no co-processor on this machine", R"({"filekey_index": 1, "filekey_auth": "p", "balance_policy": "auto"})",
       false, SDR_OPENDEVICE, "qlx_ccp_init failed", nullptr},
      {"policy cis needs none; build 1837 passes", R"({"filekey_index": 1, "filekey_auth": "p",
        "balance_policy": "cis", "optimize_nc": "off"})", false, SDR_OK, nullptr, "error"},
  };
  for (const Case &c : cases) {
    WriteFile(m, "/etc/qlx_config", c.config == nullptr ? "" : c.config, c.config == nullptr);
    WriteFile(m, "/etc/sdf_config", "{}", !c.sdf_config);
    EXPECT_EQ(InChild([&c]() -> std::string {
                void *h = kSentinel;
                std::string log;
                const int rc = Open(&h, &log);
                if (rc != c.want) return "code " + std::to_string(rc) + "\n" + log;
                if (c.msg != nullptr && !Has(log, c.msg)) return "no message: " + log;
                if (c.absent != nullptr && Has(log, c.absent)) return "unexpected: " + log;
                if (rc != SDR_OK) return h == kSentinel && device_list == nullptr ? "" : "out variable or list changed";
                // Policy cis with optimize_nc off: still no random source.
                if (qlx_ccp_rand_destroy() != 0) return std::string("the random source was started");
                return SDF_CloseDevice(h) == SDR_OK ? "" : "close";
              }),
              "")
        << c.what;
  }
}

TEST(SdfOpenDevice, Build1836IsTooLow) {
  SimMachine m(SdfMachine(1836, false));
  WriteFile(m, "/etc/qlx_config", GoodConfig());
  EXPECT_EQ(InChild([]() -> std::string {
              void *h = kSentinel;
              std::string log;
              const int rc = Open(&h, &log);
              if (rc != SDR_NOTSUPPORT) return "code " + std::to_string(rc);
              if (!Has(log, "current bios version (1836) too low")) return "message: " + log;
              return h == kSentinel && g_fw_version == 1836 ? "" : "state";
            }),
            "");
}

TEST(SdfOpenDevice, TimeoutFromTheEnvironment) {
  SimMachine m(SdfMachine(1837, false));
  WriteFile(m, "/etc/qlx_config", GoodConfig());
  struct Case {
    const char *value;  // nullptr: unset
    uint64_t want;
    const char *msg;
  } cases[] = {
      {"2500", 2500, nullptr},
      {"25x", 0, "invalid environment variables ZOR_TIMEOUT_MS : 25x"},
      {"-1", 0, "invalid environment variables ZOR_TIMEOUT_MS : -1"},
      {"0", 0, nullptr},
      {"", 0, nullptr},
      {nullptr, 0, nullptr},
      {"99999999999999999999", 0, "parse environment variables ZOR_TIMEOUT_MS: 99999999999999999999 failed"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(InChild([&c]() -> std::string {
                if (c.value == nullptr) unsetenv("ZOR_TIMEOUT_MS");
                else setenv("ZOR_TIMEOUT_MS", c.value, 1);
                global_sdf_timeout = 77;
                void *h = nullptr;
                std::string log;
                if (Open(&h, &log) != SDR_OK) return "open: " + log;
                if (global_sdf_timeout != c.want) return "timeout " + std::to_string(global_sdf_timeout);
                if (c.msg == nullptr && Has(log, "get_sdf_max_timeout")) return "a message: " + log;
                if (c.msg != nullptr && (!Has(log, c.msg) || !Has(log, "get_sdf_max_timeout failed")))
                  return "messages: " + log;
                return SDF_CloseDevice(h) == SDR_OK ? "" : "close";
              }),
              "")
        << (c.value == nullptr ? "unset" : c.value);
  }
}

int g_fail_step = 0;
int FailAt(int step) { return step == g_fail_step ? -5 : 0; }

// A failed open leaves no device linked, global_lock free, the out
// variable as it was, and the process able to open.
std::string AfterFailure(void *h) {
  if (h != kSentinel) return "out variable changed";
  if (device_list != nullptr || g_sdf_devices.Size() != 0) return "device left linked";
  if (__atomic_load_n(&global_lock, __ATOMIC_RELAXED) != 0) return "global_lock held";
  return "";
}

TEST(SdfOpenDevice, FailureAtEachStepLeavesNothing) {
  SimMachine m(SdfMachine(2300, true));
  WriteFile(m, "/etc/qlx_config", GoodConfig("auto", "off"));
  EXPECT_EQ(InChild([]() -> std::string {
              const struct {
                int step, want;
              } cases[] = {
                  {SDF_OPEN_STEP_LOCK_TABLE, SDR_OPENDEVICE}, {SDF_OPEN_STEP_COPROCESSOR, SDR_OPENDEVICE},
                  {SDF_OPEN_STEP_PSP, SDR_OPENDEVICE},        {SDF_OPEN_STEP_FILE_KEY, SDR_PRKRERR},
                  {SDF_OPEN_STEP_FW_INFO, SDR_COMMFAIL},      {SDF_OPEN_STEP_GLOBAL_LOCK, SDR_EXT_TIMEOUT},
                  {SDF_OPEN_STEP_LINK, SDR_EXT_TIMEOUT},      {SDF_OPEN_STEP_RING, SDR_NOBUFFER},
                  {SDF_OPEN_STEP_POOL, SDR_NOBUFFER},         {SDF_OPEN_STEP_RANDOM, SDR_RANDERR},
              };
              sdf_open_test_fail = FailAt;
              std::string errors;
              for (const auto &c : cases) {
                g_fail_step = c.step;
                void *h = kSentinel;
                std::string log;
                const int rc = Open(&h, &log);
                if (rc != c.want) errors += "step " + std::to_string(c.step) + ": " + std::to_string(rc) + "\n";
                const std::string left = AfterFailure(h);
                if (!left.empty()) errors += "step " + std::to_string(c.step) + ": " + left + "\n";
              }
              sdf_open_test_fail = nullptr;
              // The real lock, held by someone who never gives it back.
              setenv("ZOR_TIMEOUT_MS", "50", 1);
              global_lock = 1;
              void *h = kSentinel;
              std::string log;
              if (Open(&h, &log) != SDR_EXT_TIMEOUT || !Has(log, "lock timeout")) errors += "real lock: " + log;
              global_lock = 0;
              if (h != kSentinel) errors += "real lock: out variable changed\n";
              unsetenv("ZOR_TIMEOUT_MS");
              if (Open(&h, &log) != SDR_OK) return errors + "open after the failures: " + log;
              if (SDF_CloseDevice(h) != SDR_OK) errors += "close\n";
              // Every random-source start was ended: none is left.
              if (qlx_ccp_rand_destroy() != 0) errors += "random source left started\n";
              return errors;
            }),
            "");
}

TEST(SdfOpenDevice, OutVariablesTwoDevicesAndSharedObjects) {
  SimMachine m(SdfMachine(2300, true));
  WriteFile(m, "/etc/qlx_config", GoodConfig("auto", "off"));
  EXPECT_EQ(InChild([]() -> std::string {
              void *d1 = nullptr;
              std::string log;
              if (Open(&d1, &log) != SDR_OK) return "first open: " + log;
              // An out variable that holds an open device: refused silently.
              void *h = d1;
              if (Open(&h, &log) != SDR_UNKNOWERR || h != d1 || !log.empty() || g_sdf_devices.Size() != 1)
                return "open device in the out variable: " + log;
              // Garbage and a closed device are only looked up.
              void *d2 = reinterpret_cast<void *>(0xdeadbeef0);
              if (Open(&d2, &log) != SDR_OK || d2 == d1) return "garbage: " + log;
              void *d3 = nullptr;
              if (Open(&d3, &log) != SDR_OK || SDF_CloseDevice(d3) != SDR_OK) return "third";
              if (Open(&d3, &log) != SDR_OK || !device_handle_is_valid(d3)) return "closed one: " + log;
              if (SDF_CloseDevice(d3) != SDR_OK) return "close third";
              // Closing one device leaves random numbers to the other.
              if (SDF_CloseDevice(d1) != SDR_OK) return "close first";
              uint8_t buf[32];
              if (qlx_ccp_rand_bytes(buf, sizeof buf) != 1) return "no random numbers after one close";
              if (SDF_CloseDevice(d2) != SDR_OK) return "close second";
              if (qlx_ccp_rand_destroy() != 0) return "random source left started";
              return "";
            }),
            "");
  for (const char *name : {"sdf_ring_shared", "sdf_mem_pool", "sdf_status"}) {
    struct stat st{};
    ASSERT_EQ(stat((m.root() + "/dev/shm/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
  }
}

// Both create or attach the shared ring, pool and statistics areas.
TEST(SdfOpenDevice, TwoProcessesAtOnce) {
  SimMachine m(SdfMachine(2300, false));
  WriteFile(m, "/etc/qlx_config", GoodConfig());
  const std::vector<int> codes = RunChildren(
      2,
      [](int) {
        qlx::test::PspAttach::ForgetInherited();
        void *d = nullptr, *s = nullptr;
        if (SDF_OpenDevice(&d) != SDR_OK) return 1;
        if (SDF_OpenSession(d, &s) != SDR_OK) return 2;
        if (SDF_CloseSession(s) != SDR_OK) return 3;
        return SDF_CloseDevice(d) == SDR_OK ? 0 : 4;
      },
      60000);
  for (int c : codes) EXPECT_EQ(c, 0);
}

}  // namespace
