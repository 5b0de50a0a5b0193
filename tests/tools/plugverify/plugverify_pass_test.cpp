// labels: sim
// plugverify from outside with the provider, on simulated machines: every
// check passes on a machine whose co-processor reports every algorithm
// (its "ccp" and "auto" modes reach the co-processor model) and on one
// without co-processor functions (they run in software, as the provider
// says); an argument on the command line is only warned about. In a
// sanitizer build these runs carry the label slow as well (the library's
// unoptimised software SM4 makes them last many minutes there).
#include <gtest/gtest.h>

#include <string>

#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/tools/plugverify/plugverify_run.h"

namespace {

using qlx::test::CountOf;
using qlx::test::ExpectedVerdicts;
using qlx::test::RunPlugverify;
using qlx::test::SimMachine;

// One co-processor on bare metal, bound to the kernel ccp driver.
const char kDeviceMachine[] = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"}]})";
const char kNoDeviceMachine[] = R"({"cpu": {"hypervisor": false}, "devices": []})";

const char kAllPass[] = "plan=1..8 tests=8 passed=8 failed=0 skip_all=- comments=0 unknown=0 errors=0\n";

TEST(PlugverifyWithProvider, EveryCheckPassesWhereTheDeviceReportsEveryAlgorithm) {
  SimMachine m(kDeviceMachine);
  const auto r = RunPlugverify(qlx::test::ProviderDir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ExpectedVerdicts({})) << r.err;
  EXPECT_EQ(qlx::test::TapSummary(r.out), kAllPass);
  EXPECT_EQ(CountOf(r.err, "Test failed at"), 0u) << r.err;
  EXPECT_EQ(CountOf(r.err, "run in software"), 0u) << r.err;
  // "ccp" and "auto" went to the co-processor model.
  EXPECT_GT(qlx::test::SimCcpCounter(m, 0, "descriptors.0"), 0u);
}

TEST(PlugverifyWithProvider, WithoutTheDeviceCcpRunsInSoftwareAndAnArgumentIsOnlyWarnedAbout) {
  SimMachine m(kNoDeviceMachine);
  const auto r = RunPlugverify(qlx::test::ProviderDir(), {}, {"extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ExpectedVerdicts({})) << r.err;
  EXPECT_EQ(qlx::test::TapSummary(r.out), kAllPass);
  EXPECT_EQ(CountOf(r.err, "qlx.mode=ccp and qlx.mode=auto run in software"), 1u) << r.err;
  EXPECT_EQ(CountOf(r.err, "# Warning ignored command-line argument 0: extra\n"), 1u) << r.err;
  EXPECT_EQ(CountOf(r.err, "Test failed at"), 0u) << r.err;
}

}  // namespace
