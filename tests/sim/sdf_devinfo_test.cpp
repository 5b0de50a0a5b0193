// labels: sim;mp
// Device services against the simulated machine: the device information
// from the machine description (serial from the chip id, version from the
// firmware build, the name from the processor's model lines: none, one,
// several, one shorter than the name's place), random bytes on the
// processor and the co-processor paths (0 bytes, failing sources), the
// certificate's size query and the configuration items. Oracles: the
// machine description and the simulator's store dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "qlx_sdf.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;

// SdfMachine gets this number for the firmware, and the name test expects the same number back in
// DeviceVersion.
constexpr uint32_t kBuild = 2356;

// A host (with a co-processor) whose processor description has |names|.
std::string Machine(const std::vector<std::string> &names) {
  std::string j = SdfMachine(kBuild, true);
  std::string list = "[";
  // The list starts as a lone bracket, so a size over 1 means an earlier name is there and a comma
  // is due: two names A and B give ["A", "B"], no names give []. Names are not escaped, so they
  // must hold no quote or backslash.
  for (const std::string &n : names) list += (list.size() > 1 ? ", \"" : "\"") + n + "\"";
  list += "]";
  const std::string cpu = R"("cpu": {"hypervisor": false})";
  // The search text must match SdfMachine's cpu object character for character; otherwise find
  // yields npos and replace throws std::out_of_range.
  return j.replace(j.find(cpu), cpu.size(), R"("cpu": {"hypervisor": false, "model_names": )" + list + "}");
}

// Opens a device and a session inside InChild, so the library's state ends with that child. A
// check in |fn| reports through the returned text: "" is success, anything else names what failed.
std::string WithSession(const std::function<std::string(void *s)> &fn) {
  return InChild([&]() -> std::string {
    void *d = nullptr, *s = nullptr;
    if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
    // The result is kept first, so the device is closed whether |fn| passed or failed.
    const std::string r = fn(s);
    SDF_CloseDevice(d);
    return r;
  });
}

// |what| becomes part of the test's name, so it may hold only letters, digits and underscores.
struct NameCase {
  const char *what;
  std::vector<std::string> names;
  std::string want;  // DeviceName's first 4 bytes
};

// The model lines are part of the machine's description, so each case builds its own machine
// instead of sharing one from a fixture.
class SdfDeviceName : public testing::TestWithParam<NameCase> {};

TEST_P(SdfDeviceName, FromTheModelLines) {
  SimMachine m(Machine(GetParam().names));
  WriteFile(m, "/etc/qlx_config", GoodConfig());
  const std::string want = GetParam().want;
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              DEVICEINFO info;
              // With every byte preset to 0xEE, a zero found later was written by the call and is
              // not left over from the stack.
              std::memset(&info, 0xEE, sizeof info);
              if (int rc = SDF_GetDeviceInfo(s, &info); rc != SDR_OK) return "info " + std::to_string(rc);
              std::string e;
              if (std::memcmp(info.DeviceName, want.data(), want.size()) != 0) e += "name\n";
              // The fill check starts where the wanted name ends: at byte 0 for no model line,
              // byte 1 for "9", byte 4 for "7380".
              for (size_t i = want.size(); i < 16; ++i)
                if (info.DeviceName[i] != 0) e += "name not zero-filled\n";
              // The machine's chip id a1b2c3d4, zero-filled.
              const uint8_t serial[16] = {0xa1, 0xb2, 0xc3, 0xd4};
              if (std::memcmp(info.DeviceSerial, serial, 16) != 0) e += "serial\n";
              if (info.DeviceVersion != kBuild) e += "version\n";
              // Eight bytes are compared: the five letters and the three zeros after them.
              if (std::memcmp(info.IssuerName, "VAQEL\0\0\0", 8) != 0) e += "issuer\n";
              if (info.StandardVersion != 0x00020201 || info.AsymAlgAbility[0] != 0x00030100 ||
                  info.AsymAlgAbility[1] != 2048 || info.SymAlgAbility != 0x10000400 || info.HashAlgAbility != 7 ||
                  info.BufferSize != 0x100000)
                e += "abilities\n";
              // Mismatches are gathered in |e|, so one run shows every wrong field; only a failed
              // call returns early.
              return e;
            }),
            "");
}

// "model name\t: " is 13 characters: the name's place (byte 23 of the
// line) is its 11th character.
INSTANTIATE_TEST_SUITE_P(
    Lines, SdfDeviceName,
    testing::Values(NameCase{"none", {}, ""}, NameCase{"one", {"Simulated 7380 32-core"}, "7380"},
                    NameCase{"several", {"Simulated 1111 8-core", "Simulated 2222 8-core"}, "2222"},
                    NameCase{"shorter", {"Simulated 7380 8-core", "Simulated 9"}, "9"}),
    [](const testing::TestParamInfo<NameCase> &i) { return std::string(i.param.what); });

class SdfDeviceServices : public testing::Test {
 protected:
  SdfDeviceServices() : m_(SdfMachine(kBuild, true)) {}
  // Sends one control line to the simulator and returns its reply. A non-zero result turns into
  // the text "ctl failed", which a caller has to compare for itself.
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed";
  }
  SimMachine m_;
};

TEST_F(SdfDeviceServices, RandomOnTheProcessorPath) {
  WriteFile(m_, "/etc/qlx_config", GoodConfig("cis", "on"));
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              uint8_t b[64] = {};
              // Zero bytes succeed on this path, while the co-processor path answers the same call
              // with SDR_RANDERR.
              if (SDF_GenerateRandom(s, 0, b) != SDR_OK) return "0 bytes";
              if (SDF_GenerateRandom(s, sizeof b, b) != SDR_OK) return "64 bytes";
              if (SDF_GenerateRandom(s, 8, nullptr) != SDR_INARGERR) return "no buffer";
              if (SDF_GenerateRandom(nullptr, 8, b) != SDR_INARGERR) return "no session";
              // The last argument switches the failure on, and the second call switches it off
              // again. The script is set inside the child because that is where the library under
              // test runs.
              qlx_plat_rdrand_script(nullptr, 0, 1);
              if (SDF_GenerateRandom(s, 16, b) != SDR_RANDERR) return "failing source";
              qlx_plat_rdrand_script(nullptr, 0, 0);
              return "";
            }),
            "");
}

TEST_F(SdfDeviceServices, RandomOnTheCoprocessorPath) {
  WriteFile(m_, "/etc/qlx_config", GoodConfig("auto", "off"));
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              uint8_t b[64] = {};
              if (SDF_GenerateRandom(s, 0, b) != SDR_RANDERR) return "0 bytes refused by the source";
              if (SDF_GenerateRandom(s, sizeof b, b) != SDR_OK) return "64 bytes";
              if (Ctl("ccp 0 trng stuck 0xffffffff 0x5a5a5a5a") == "ctl failed") return "stuck";
              // The result is kept before the stuck setting is cleared, so the machine is back to
              // normal whatever the call returned.
              const int rc = SDF_GenerateRandom(s, sizeof b, b);
              Ctl("ccp 0 trng clear");
              return rc == SDR_RANDERR ? "" : "stuck source: " + std::to_string(rc);
            }),
            "");
}

TEST_F(SdfDeviceServices, CertificateAndConfiguration) {
  WriteFile(m_, "/etc/qlx_config", GoodConfig());
  // The certificate is switched on before the dump is taken, because the expected length is read
  // from that dump.
  Ctl("psp cert on");
  const std::string dump = Ctl("psp km dump");
  const size_t at = dump.find("cert len");
  ASSERT_NE(at, std::string::npos) << dump;
  // The first run of digits at or after "cert len" is the length, whatever separates them: "cert
  // len=1234" would give 1234.
  const unsigned long cert_len = std::stoul(dump.substr(dump.find_first_of("0123456789", at)));
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              uint32_t len = 0;
              if (int rc = VQSDF_DevCertExport(s, 0, nullptr, &len); rc != SDR_OK || len != cert_len)
                return "size query " + std::to_string(rc) + " " + std::to_string(len);
              // The buffer is exactly as long as the size query said, so the export has to fit the
              // length it announced.
              std::vector<uint8_t> cert(len);
              if (VQSDF_DevCertExport(s, 0, cert.data(), &len) != SDR_OK || len != cert_len) return "export";
              if (VQSDF_DevCertExport(nullptr, 0, cert.data(), &len) != SDR_INARGERR) return "no session";
              // Session and password are both null here and either would give SDR_INARGERR, so
              // only the log tells which one was checked first.
              const std::string log = Captured([&] {
                EXPECT_EQ(VQSDF_DevConfigSet(nullptr, 2, cert.data(), 64, nullptr, 8), SDR_INARGERR);
              });
              if (!Has(log, "pucSysPassword is null") || Has(log, "hSessionHandle is null"))
                return "the password is to be reported first: " + log;
              uint8_t item[64] = {};
              const std::string sys(g_default_sys_password);
              // Session and password are good this time and the item is one byte short of 64, so
              // the length alone has to cause the refusal, with its own code SDR_EXT_SIZE.
              if (int rc = VQSDF_DevConfigSet(s, 2, item, 63, reinterpret_cast<uint8_t *>(const_cast<char *>(sys.data())),
                                              static_cast<uint32_t>(sys.size()));
                  rc != SDR_EXT_SIZE)
                return "item 2 with 63 bytes: " + std::to_string(rc);
              uint32_t n = 0;
              if (VQSDF_DevConfigShow(nullptr, 2, nullptr, &n) != SDR_INARGERR) return "show: no session";
              return "";
            }),
            "");
}

}  // namespace
