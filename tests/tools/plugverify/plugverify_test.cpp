// labels: sim
// plugverify from outside, on a simulated machine, where it costs little:
// without the provider every check fails cleanly, and the harness's
// indentation and random order hold for this program. The runs with the
// provider are in plugverify_pass_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/tools/plugverify/plugverify_run.h"

namespace {

using qlx::test::CountOf;
using qlx::test::ExpectedVerdicts;
using qlx::test::RunPlugverify;
using qlx::test::SimMachine;

const char kNoDeviceMachine[] = R"({"cpu": {"hypervisor": false}, "devices": []})";

// An empty module directory: "qlx" cannot load anywhere.
std::string NoModules(const SimMachine &m) {
  const std::string dir = m.root() + "/no-modules";
  mkdir(dir.c_str(), 0700);
  return dir;
}

TEST(Plugverify, WithoutTheProviderEveryCheckFailsAndNothingCrashes) {
  SimMachine m(kNoDeviceMachine);
  const auto r = RunPlugverify(NoModules(m));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, ExpectedVerdicts({1, 2, 3, 4, 5, 6, 7, 8})) << r.err;
  EXPECT_EQ(qlx::test::TapSummary(r.out),
            "plan=1..8 tests=8 passed=0 failed=8 skip_all=- comments=0 unknown=0 errors=0\n");
  // Each failing line as its check writes it.
  for (const char *line :
       {"[error] qlx_provider_load_unload_test(", "): OSSL_PROVIDER_load failed !\n",
        "[error] qlx_provider_sm3_ccp_test(",
        "): Test failed at 'sm3_static_testcase_test(\"provider=qlx,qlx.mode=ccp\")'\n",
        "[error] qlx_provider_sm3_sw_test(", "): sw mode test failed!\n",
        "): Test failed at 'sm4_static_testcase_test(\"sm4-ecb\", \"provider=qlx,qlx.mode=sw\", 1, 1)'\n",
        "): load qlx provider failed!\n", "): sm2 ccp mode enc test failed!\n", "): sm2 sw mode enc test failed!\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  // The Aigis check writes only its iterations' lines: one per iteration.
  EXPECT_EQ(CountOf(r.err, "[error] qlx_provider_aigis_test("), 200u);
  // OpenSSL's error lines come after the verdicts as TAP comments.
  EXPECT_EQ(CountOf(r.out, "#"), 0u);
}

// The order that the runner's shuffle gives with seed |seed| (the C
// library's generator, as the harness defines it).
std::vector<std::string> ShuffledNames(unsigned seed) {
  std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7};
  srand(seed);
  for (int i = 7; i >= 1; --i) std::swap(order[i], order[rand() % (i + 1)]);
  std::vector<std::string> names;
  for (int i : order) names.emplace_back(qlx::test::kPlugverifyChecks[i]);
  return names;
}

TEST(Plugverify, IndentationAndRandomOrderAreTheHarnesss) {
  SimMachine m(kNoDeviceMachine);
  const std::string none = NoModules(m);
  const auto r = RunPlugverify(none, {"HARNESS_OSSL_LEVEL=2", "OPENSSL_TEST_RAND_ORDER=7"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string want = "        # RAND SEED 7\n        # Subtest: " PLUGVERIFY_PATH "\n        1..8\n";
  const std::vector<std::string> names = ShuffledNames(7);
  for (int i = 0; i < 8; ++i) want += "        not ok " + std::to_string(i + 1) + " - " + names[i] + "\n";
  EXPECT_EQ(r.out, want);
  // Diagnostics through the harness's stream are indented comments; the
  // check lines bypass it.
  EXPECT_NE(r.err.find("\n        # "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n[error] "), std::string::npos) << r.err;
  const auto again = RunPlugverify(none, {"HARNESS_OSSL_LEVEL=2", "OPENSSL_TEST_RAND_ORDER=7"});
  EXPECT_EQ(again.out, r.out);
}

}  // namespace
