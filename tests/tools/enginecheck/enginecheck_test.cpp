// labels: sim
// enginecheck and enginecheck11 against the engine of the build tree and
// its test copy, on a simulated machine with a co-processor that reports
// every algorithm and on one without co-processor functions: verdicts,
// registration, the version report, the failure lines of deliberate
// faults, and a run without the engine.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "tests/tools/enginecheck/enginecheck_run.h"
#include "tests/tools/preload/fault_preload.h"

namespace qlx::test {
namespace {

std::string NoCcpJson() { return R"({"cpu": {"hypervisor": false}, "devices": []})"; }

struct Rows {
  bool ecc = false, sha2 = false, aes = false, async = false;
};

// The verdicts of a passing run with the given checks registered.
std::vector<std::string> Passing(Rows r) {
  std::vector<std::string> v = {"ok sm2enc_vfio_ccp_test", "ok sm2sign_vfio_ccp_test", "ok sm3_vfio_ccp_test",
                                "ok sm3_vfio_sw_test",     "ok sm4_vfio_ccp_test",     "ok sm4_vfio_sw_test",
                                "ok sm3_hmac_vfio_ccp_test"};
  if (r.ecc) v.push_back("ok ecc_sigver_vfio_ccp_test");
  if (r.sha2) v.push_back("ok sha2_vfio_ccp_test");
  if (r.aes) v.push_back("ok aes_vfio_ccp_test");
  if (r.async) {
    for (const char *n : {"ok async_sm2enc_vfio_ccp_test", "ok async_sm2sign_vfio_ccp_test", "ok async_sm3_vfio_ccp_test",
                          "ok async_sm3_hmac_vfio_ccp_test", "ok async_sm4_vfio_ccp_test"})
      v.push_back(n);
  }
  v.push_back("ok rand_bytes_vfio_ccp_test");
  return v;
}

// |v| with the checks named in |failing| as "not ok".
std::vector<std::string> Failing(std::vector<std::string> v, const std::vector<std::string> &failing) {
  for (std::string &s : v)
    for (const std::string &f : failing)
      if (s == "ok " + f) s = "not ok " + f;
  return v;
}

std::string Plan(size_t n) {
  return "plan=1.." + std::to_string(n) + " tests=" + std::to_string(n) + " passed=" + std::to_string(n) +
         " failed=0 skip_all=- comments=0 unknown=0 errors=0";
}

// Both SM4 iteration answers (co-processor or its fallback, and software)
// were reached; their run times go to the test log.
void ExpectIterations(const std::string &err) {
  EXPECT_EQ(CountOf(err, "1000000 sm4 encryptions: "), 2u) << err;
  std::istringstream s(err);
  for (std::string line; std::getline(s, line);)
    if (line.find("1000000 sm4 encryptions") != std::string::npos) std::cout << line << "\n";
}

// Every check on a co-processor that reports every algorithm; once the
// synchronous checks are done (the AES verdict), every queue gets a
// 200 us latency so that the asynchronous jobs really pause.
TEST(EngineCheckDevice, EveryCheckPassesWithPausingJobs) {
  SimMachine m;
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;  // without a fault: the real engine plus its counters
  o.args = {"qlx"};
  o.bound_ms = 600000;
  bool slowed = false;
  const CheckRun r = RunEngineCheck(o, [&](const std::string &out) {
    if (slowed || out.find("ok 10 - aes_vfio_ccp_test\n") == std::string::npos) return;
    for (int q = 0; q < 5; ++q) (void)m.Ctl("ccp 0 latency " + std::to_string(q) + " 200");
    slowed = true;
  });
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Verdicts(r.out), Passing({true, true, true, true}));
  EXPECT_EQ(TapCount(r.out), Plan(16));
  EXPECT_TRUE(slowed);
  EXPECT_GT(Pauses(r.err), 0u) << r.err;
  EXPECT_NE(r.err.find("qlx_test in qlx mode!\n"), std::string::npos);
  EXPECT_EQ(r.out.find("[info]"), std::string::npos) << "log lines belong on standard error";
  EXPECT_EQ(CountOf(r.err, "Test failed"), 0u) << r.err;
  ExpectIterations(r.err);
}

// Without co-processor the engine runs in software and reports no ECC,
// SHA-2 or AES, and the probe finds no asynchronous mode: both builds pass
// the eight checks (the slow tests compare their lines).
class EngineCheckNoDevice : public ::testing::TestWithParam<const char *> {};

TEST_P(EngineCheckNoDevice, EightChecksPass) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.program = GetParam();
  const CheckRun r = RunEngineCheck(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Verdicts(r.out), Passing({}));
  EXPECT_EQ(TapCount(r.out), Plan(8));
  ExpectIterations(r.err);
}

INSTANTIATE_TEST_SUITE_P(Builds, EngineCheckNoDevice, ::testing::Values(ENGINECHECK_PATH, ENGINECHECK11_PATH),
                         [](const auto &info) {
                           return std::string(info.index == 0 ? "enginecheck" : "enginecheck11");
                         });

// The test copy's answers to "find_algo_in_qlx" decide rows 8-10 (a fault
// given with a list answers from it), the mode word rows 11-15.
struct RegistrationCase {
  const char *name;
  const char *fault;
  std::vector<std::string> args;
  Rows rows;
};

class EngineCheckRegistration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(EngineCheckRegistration, RowsFollowTheAnswers) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = GetParam().fault;
  o.args = GetParam().args;
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Verdicts(r.out), Passing(GetParam().rows));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EngineCheckRegistration,
    ::testing::Values(RegistrationCase{"NoneNoWord", "find_zero", {}, {}},
                      RegistrationCase{"NoneQlx", "find_zero", {"qlx"}, {false, false, false, true}},
                      RegistrationCase{"Sha512Only", "find_listed:22", {"vfio-pci"}, {false, true, false, false}},
                      RegistrationCase{"EccSha256Gcm", "find_listed:13,21,19", {"vfio-pci"}, {true, true, true, false}}),
    [](const auto &info) { return std::string(info.param.name); });

// Wrong decryption in the engine: SM4 passes both known answers and rows
// 1-5 of the 16-byte length and fails at row 6; AES fails at its first
// software-encrypting round trip.
TEST(EngineCheckFaults, WrongDecryptionFailsAtTheFirstEngineDecryption) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = "wrong_decrypt:14";
  o.args = {"vfio-pci"};
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Verdicts(r.out), Failing(Passing({false, false, true, false}),
                                     {"sm4_vfio_ccp_test", "sm4_vfio_sw_test", "aes_vfio_ccp_test"}));
  const std::string sm4_row6 = "test_sm4_sw_enc_qlx_dec(EVP_sm4_ecb(), lengths_list[i], QLX_TEST_CIPHER_USE_PADDING)";
  EXPECT_TRUE(HasCheckFailure(r.err, "sm4_vfio_ccp_test", sm4_row6)) << r.err;
  EXPECT_TRUE(HasCheckFailure(r.err, "sm4_vfio_sw_test", sm4_row6)) << r.err;
  EXPECT_TRUE(HasCheckFailure(r.err, "test_sm4_sw_enc_qlx_dec", "ok"));
  EXPECT_FALSE(HasCheckFailure(r.err, "test_sm4_qlx_enc_sw_dec", "ok"));
  EXPECT_TRUE(
      HasCheckFailure(r.err, "aes_vfio_ccp_test", "test_aes_sw_enc_qlx_dec(EVP_aes_128_ecb(), test_data_len[i])"))
      << r.err;
  // Each failure: the sub-check's line, then the check's.
  EXPECT_EQ(CountOf(r.err, "Test failed at"), 6u) << r.err;
}

// With only AES-GCM reported the known answers and the ECB and CBC rows
// are skipped: the first failure is the GCM round trip where the engine
// decrypts (the tag verifies, the plaintext does not).
TEST(EngineCheckFaults, OnlyGcmReportedRunsTheGcmRowsAlone) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = "wrong_decrypt:19";
  o.args = {"vfio-pci"};
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasCheckFailure(r.err, "aes_vfio_ccp_test",
                              "test_aes_gcm_sw_enc_qlx_dec(EVP_aes_128_gcm(), test_data_len[i])"))
      << r.err;
  EXPECT_TRUE(HasCheckFailure(r.err, "test_aes_gcm_sw_enc_qlx_dec", "ok"));
}

TEST(EngineCheckFaults, RefusedModeCommandFailsWithTheCall) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = "refuse_mode:13";
  o.args = {"vfio-pci"};
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Verdicts(r.out), Failing(Passing({true, false, false, false}),
                                     {"sm2enc_vfio_ccp_test", "sm2sign_vfio_ccp_test", "sm3_vfio_ccp_test",
                                      "sm3_vfio_sw_test", "sm4_vfio_ccp_test", "sm4_vfio_sw_test",
                                      "sm3_hmac_vfio_ccp_test", "ecc_sigver_vfio_ccp_test"}));
  const std::string ccp = R"(ENGINE_ctrl_cmd(e, "use_ccp_all", 0, NULL, NULL, 0))";
  const std::string sw = R"(ENGINE_ctrl_cmd(e, "use_qlx_sw_sel", 0, NULL, NULL, 0))";
  for (const char *f : {"sm2enc_vfio_ccp_test", "sm2sign_vfio_ccp_test", "sm3_vfio_ccp_test", "sm4_vfio_ccp_test",
                        "sm3_hmac_vfio_ccp_test", "ecc_sigver_vfio_ccp_test"})
    EXPECT_TRUE(HasCheckFailure(r.err, f, ccp)) << f << "\n" << r.err;
  for (const char *f : {"sm3_vfio_sw_test", "sm4_vfio_sw_test"}) EXPECT_TRUE(HasCheckFailure(r.err, f, sw)) << f;
  // The SM2 signature check's digest-sign runs come before its mode
  // command, and passed; nothing else failed.
  EXPECT_EQ(CountOf(r.err, "Test failed at"), 8u) << r.err;
}

// Engine signatures as raw r || s, or engine signing refused: the SM2
// check fails at its first digest-sign run where the engine signs (the
// software-signing run before it passed). Without co-processor the
// engine's P-256 is OpenSSL's own, so the P-256 faults run on the device
// (the slow tests).
TEST(EngineCheckFaults, SignatureFaultsFailTheEngineSigningDirection) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.args = {"vfio-pci"};
  for (const char *fault : {"raw_signature", "refuse_sign"}) {
    SCOPED_TRACE(fault);
    o.fault = fault;
    const CheckRun r = RunEngineCheck(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Verdicts(r.out), Failing(Passing({}), {"sm2sign_vfio_ccp_test"}));
    EXPECT_TRUE(HasCheckFailure(r.err, "sm2sign_vfio_ccp_test", "test_sm2_sign_verify_with_md(1, 0)")) << r.err;
    EXPECT_EQ(CountOf(r.err, "Test failed at"), 1u) << r.err;
  }
}

// A random source that reports success without writing is caught by the
// all-zero test: validate_random_data's line, then the check's.
TEST(EngineCheckFaults, RandomSuccessWithoutDataFails) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = "rand_no_write";
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Verdicts(r.out).back(), "not ok rand_bytes_vfio_ccp_test");
  EXPECT_EQ(CountOf(r.err, "validate random data fail!\n"), 2u) << r.err;
  EXPECT_NE(r.err.find("[error] validate_random_data("), std::string::npos);
  EXPECT_NE(r.err.find("[error] Draw("), std::string::npos);
}

// The fault library in front of the library and OpenSSL: an SM2 verifier
// that accepts every signature, and random bytes of one constant fill
// (not zero). Each program fails exactly the SM2 signature check (at its
// first run where the engine verifies: the damaged signature is
// accepted) and the random check (two draws are equal).
class EngineCheckPreloadedFaults : public ::testing::TestWithParam<const char *> {};

TEST_P(EngineCheckPreloadedFaults, AcceptingVerifierAndConstantRandomFail) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.program = GetParam();
  o.env = FaultPreloadEnv("sm2-accept,rand-constant");
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Verdicts(r.out), Failing(Passing({}), {"sm2sign_vfio_ccp_test", "rand_bytes_vfio_ccp_test"})) << r.err;
  EXPECT_TRUE(HasCheckFailure(r.err, "sm2sign_vfio_ccp_test", "test_sm2_sign_verify_with_md(0, 1)")) << r.err;
  EXPECT_NE(r.err.find("engine SM2 digest verification answered 1 for a damaged signature, not a refusal\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(CountOf(r.err, "two random draws of 32 bytes are equal!\n"), 1u) << r.err;
  EXPECT_EQ(CountOf(r.err, "Test failed at"), 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Builds, EngineCheckPreloadedFaults, ::testing::Values(ENGINECHECK_PATH, ENGINECHECK11_PATH),
                         [](const auto &info) {
                           return std::string(info.index == 0 ? "enginecheck" : "enginecheck11");
                         });

// Without the engine every check fails and the run ends with 1: the SM2
// checks without a line of their own, the others with "e != NULL".
TEST(EngineCheckFaults, WithoutTheEngineEveryCheckFails) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.engines = "/nonexistent-engines";
  o.args = {"qlx"};
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> v = Verdicts(r.out);
  ASSERT_EQ(v.size(), 13u) << r.out;
  for (const std::string &s : v) EXPECT_EQ(s.rfind("not ok ", 0), 0u) << s;
  EXPECT_EQ(TapCount(r.out), "plan=1..13 tests=13 passed=0 failed=13 skip_all=- comments=0 unknown=0 errors=0");
  EXPECT_EQ(r.err.find("] sm2enc_vfio_ccp_test("), std::string::npos);
  EXPECT_EQ(r.err.find("] sm2sign_vfio_ccp_test("), std::string::npos);
  for (const char *f : {"sm3_vfio_ccp_test", "sm4_vfio_sw_test", "async_sm2enc_vfio_ccp_test", "async_sm4_vfio_ccp_test",
                        "rand_bytes_vfio_ccp_test"})
    EXPECT_TRUE(HasCheckFailure(r.err, f, "e != NULL")) << f;
}

TEST(EngineCheckVersion, ReportsBothVersionsAndRunsNoCheck) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.args = {"version"};
  CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("1..0 # Skipped: ") + ENGINECHECK_PATH + "\n");
  EXPECT_EQ(TapCount(r.out), std::string("plan=1..0 tests=0 passed=0 failed=0 skip_all=") + ENGINECHECK_PATH +
                                 " comments=0 unknown=0 errors=0");
  EXPECT_NE(r.err.find("get qlx information !\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[info\] print_version_info\([0-9]+\): qlx\.so version    : )"
                                                  R"(\S+  qlx\.so build time    : [^\n]+ \n)")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[info\] print_version_info\([0-9]+\): libqlx\.so version : )"
                                                  R"(\S+  libqlx\.so build time : [^\n]+ \n)")))
      << r.err;

  // Library entry left unfilled: the error line, no half report.
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = "version_unfilled";
  r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("get version info failed, please update qlx to 2.0.0.20240430_rc \n"), std::string::npos);
  EXPECT_EQ(r.err.find("version    :"), std::string::npos);

  // No engine: its own error line, still no failure.
  o.engines = "/nonexistent-engines";
  o.fault.clear();
  r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("engine init failed \n"), std::string::npos);
}

// "version" with a second argument, or another spelling, is no version
// report: the checks run (the spelling as the mode word).
TEST(EngineCheckVersion, OtherCommandLinesRunTheChecks) {
  SimMachine m(NoCcpJson());
  CheckOptions o;
  o.args = {"version", "x"};
  CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Verdicts(r.out), Passing({}));
  EXPECT_EQ(r.err.find("get qlx information"), std::string::npos);
  EXPECT_EQ(r.err.find(" mode!"), std::string::npos);

  o.args = {"Version"};
  r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Verdicts(r.out), Passing({}));
  EXPECT_NE(r.err.find("qlx_test in Version mode!\n"), std::string::npos);
}

}  // namespace
}  // namespace qlx::test
