// labels: sim;mp
// SM2 of the qlx OpenSSL provider on a simulated machine, through OpenSSL
// alone: the interoperation table with the default provider, key checks,
// tampered ciphertexts and long identities in co-processor and balanced
// mode, the device's SM2 engine busy in co-processor mode; and a machine
// without co-processor functions, where both modes run in software. Each
// case runs in a child process of its own on a fresh machine.
#include <gtest/gtest.h>

#include <string>

#include "support/ccp_machines.h"
#include "tests/modules/prov_pkey_checks.h"
#include "tests/modules/prov_sim_support.h"

namespace {

using qlx::test::InMachine;
using qlx::test::LoadedLib;
using qlx::test::SimMachine;

// Requests the SM2 engine of device 0 ran.
uint64_t Sm2EngineRuns(const SimMachine &m) { return qlx::test::SimCcpCounter(m, 0, "engine.8"); }

class ProviderPkeySim : public ::testing::TestWithParam<const char *> {};

TEST_P(ProviderPkeySim, Sm2TablesAgainstTheDefaultProvider) {
  const char *mode = GetParam();
  EXPECT_EQ(InMachine(qlx::test::Machine(),
                      [mode](SimMachine &m, LoadedLib &q) -> std::string {
                        const uint64_t e0 = Sm2EngineRuns(m);
                        std::string r = qlx::test::Sm2Interop(q.lib(), mode, 8);
                        if (r.empty()) r = qlx::test::Sm2KeyCheckTable(q.lib(), mode);
                        if (r.empty()) r = qlx::test::Sm2TamperTable(q.lib(), mode);
                        if (r.empty()) r = qlx::test::Sm2LongIdCheck(q.lib(), mode);
                        if (r.empty() && std::string(mode) == "ccp" && Sm2EngineRuns(m) <= e0)
                          r = "ccp mode ran nothing on the SM2 engine";
                        return r;
                      }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ProviderPkeySim, ::testing::Values("ccp", "auto"));

// Without co-processor functions both modes run SM2 in software.
TEST(ProviderPkeySimNoDevice, CcpAndAutoRunInSoftware) {
  EXPECT_EQ(InMachine(qlx::test::kNoDevice,
                      [](SimMachine &, LoadedLib &q) -> std::string {
                        std::string r = qlx::test::Sm2Interop(q.lib(), "ccp", 4);
                        if (r.empty()) r = qlx::test::Sm2Interop(q.lib(), "auto", 4);
                        return r;
                      }),
            "");
}

}  // namespace
