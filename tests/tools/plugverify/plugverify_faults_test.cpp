// labels: sim;slow
// plugverify against the provider's test copy, whose faults the fault
// switch chooses, or with the fault library preloaded in front of the
// library: each fault fails exactly the check that covers it, with
// that check's lines, and the program exits with 1. Faults of disjoint
// checks share a run. On a machine without co-processor functions, so
// "ccp" and "auto" run in software.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/tools/plugverify/plugverify_run.h"
#include "tests/tools/preload/fault_preload.h"

namespace {

using qlx::test::CountOf;

struct FaultRun {
  const char *faults;                   // the fault switch's list
  std::vector<int> failing;             // the checks that must fail
  std::vector<std::string> lines;       // texts standard error must hold
  std::vector<std::string> absent;      // ... and must not
  size_t content_reports = 0;           // "Wrong ciphertext content!" lines
  const char *preload = nullptr;        // the fault library's faults, or none
};

const FaultRun kRuns[] = {
    {"fourth-param,carry,distid-ignored,aigis-accept",
     {1, 4, 5, 6, 7, 8},
     {"): The quantity of qlx gettable_param is wrong\n", "): Checking provider failed !\n",
      "[error] sm4_static_testcase_multiple_update_multiple_block_test(", "): Wrong ciphertext content!\n",
      "): sm4_static_testcase_multiple_update_multiple_block_test failed!\n", "): ccp mode test failed!\n",
      "): sw mode test failed!\n", "): qlx sm2 ccp mode digest sign test failed!\n",
      "): Test failed at 'sm4_static_testcase_test(\"sm4-ecb\", \"provider=qlx,qlx.mode=ccp\", 1, 1)'\n",
      "): qlx sm2 sw mode digest sign test failed!\n"},
     {"Some param data is NULL", "mode enc test failed", "mode sign test failed", "verify wrong signature"},
     2},
    {"buildinfo-dash,raw-signature",
     {1, 6, 7},
     {"): The provider buildinfo is wrong: qlx-3.0.9-2512d11\n", "): Some param data is NULL !\n",
      "): Checking provider failed !\n", "): qlx sm2 ccp mode sign test failed!\n",
      "): qlx sm2 sw mode sign test failed!\n", "): OpenSSL verify "},
     {"mode enc test failed", "digest sign test failed"}},
    {"distid-init-only",
     {6, 7},
     {"): qlx sm2 ccp mode digest sign test failed!\n", "): qlx sm2 sw mode digest sign test failed!\n"},
     {"mode enc test failed", "mode sign test failed"}},
    // An error for a bad signature is no refusal: the damaged signatures of
    // both modes' DigestVerify rows meet it.
    {"minus-one",
     {6, 7},
     {"[error] qlx_prov_sm2_digestsign_digestverify_test(", "): qlx verify error !\n",
      "): qlx sm2 ccp mode digest sign test failed!\n", "): qlx sm2 sw mode digest sign test failed!\n"},
     {"mode enc test failed", "mode sign test failed"}},
    // A library SM2 verifier that accepts every signature: in both modes the
    // damaged signature of the first raw-signature round is accepted where
    // OpenSSL signed and the provider verifies.
    {"",
     {6, 7},
     {"): qlx sm2 ccp mode sign test failed!\n", "): qlx sm2 sw mode sign test failed!\n",
      "[error] qlx_prov_sm2_sign_verify_test(", "): QLX verify accepted a damaged signature!\n"},
     {"OpenSSL verify accepted", "mode enc test failed", "digest sign test failed"},
     0,
     "sm2-accept"},
};

// Shown by its fault list in test names and messages.
void PrintTo(const FaultRun &f, std::ostream *os) {
  *os << f.faults;
  if (f.preload != nullptr) *os << " preload " << f.preload;
}

class PlugverifyFaults : public testing::TestWithParam<FaultRun> {};

TEST_P(PlugverifyFaults, EachFaultFailsExactlyItsCheck) {
  const FaultRun &f = GetParam();
  qlx::test::SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  std::vector<std::string> env = {std::string("QLX_MODULE_FAULT=") + f.faults};
  if (f.preload != nullptr) {
    const std::vector<std::string> more = qlx::test::FaultPreloadEnv(f.preload);
    env.insert(env.end(), more.begin(), more.end());
  }
  const auto r = qlx::test::RunPlugverify(qlx::test::FaultsProviderDir(), env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, qlx::test::ExpectedVerdicts(f.failing)) << r.err;
  for (const std::string &l : f.lines) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
  for (const std::string &l : f.absent) EXPECT_EQ(r.err.find(l), std::string::npos) << l << "\n" << r.err;
  // Each content report lists at most ten differing positions.
  const size_t reports = CountOf(r.err, "): Wrong ciphertext content!\n");
  const size_t diffs = CountOf(r.err, "[info] __print_bytes_diff(");
  EXPECT_EQ(reports, f.content_reports);
  EXPECT_GE(diffs, reports);
  EXPECT_LE(diffs, 10 * reports);
}

INSTANTIATE_TEST_SUITE_P(TestCopy, PlugverifyFaults, testing::ValuesIn(kRuns), [](const auto &info) {
  return "Run" + std::to_string(info.index);
});

}  // namespace
