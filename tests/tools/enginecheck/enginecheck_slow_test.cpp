// labels: sim;slow
// Device runs beyond the default suite's one (each runs the SM4 iteration
// check on the co-processor): enginecheck11 against enginecheck, the P-256
// signature faults, and the asynchronous faults with pausing jobs; and the
// probe's asynchronous case (a kernel ccp node in user mode), a long run
// of every check with the asynchronous rows in software.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/sim_machine.h"
#include "tests/tools/enginecheck/enginecheck_run.h"
#include "tests/tools/preload/fault_preload.h"

namespace qlx::test {
namespace {

// A kernel ccp node set to user-space mode: the probe's asynchronous case.
std::string UserModeCcpJson() {
  return R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 7, "version": 6, "device": "0x14b9", "user_mode": true}]})";
}

// No word: a kernel ccp node in user mode registers the asynchronous rows.
TEST(EngineCheckRegistrationProbe, UserModeNodeRegistersTheAsynchronousRows) {
  SimMachine m(UserModeCcpJson());
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = "find_zero";
  o.bound_ms = 600000;  // a long run (every check): about two minutes on a loaded machine
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> v = Verdicts(r.out);
  ASSERT_EQ(v.size(), 13u) << r.out;
  EXPECT_EQ(v[7], "ok async_sm2enc_vfio_ccp_test");
  EXPECT_EQ(v[11], "ok async_sm4_vfio_ccp_test");
}

// Without co-processor enginecheck11 gives enginecheck's verdicts and lines.
TEST(EngineCheck11NoDevice, SameVerdictsAndLinesAsEnginecheck) {
  SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": []})");
  CheckOptions o;
  const CheckRun r = RunEngineCheck(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  o.program = ENGINECHECK11_PATH;
  const CheckRun r11 = RunEngineCheck(o);
  ASSERT_EQ(r11.status, 0) << r11.out << r11.err;
  EXPECT_EQ(r11.out, r.out);
  EXPECT_EQ(WithoutTimes(r11.err), WithoutTimes(r.err));
}

TEST(EngineCheck11Device, SameVerdictsAndLinesAsEnginecheck) {
  SimMachine m;
  CheckOptions o;
  o.args = {"qlx"};
  o.bound_ms = 600000;
  const CheckRun r = RunEngineCheck(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  o.program = ENGINECHECK11_PATH;
  const CheckRun r11 = RunEngineCheck(o);
  ASSERT_EQ(r11.status, 0) << r11.out << r11.err;
  EXPECT_EQ(r11.out, r.out);
  EXPECT_EQ(WithoutTimes(r11.err), WithoutTimes(r.err));
  EXPECT_EQ(TapCount(r11.out), "plan=1..16 tests=16 passed=16 failed=0 skip_all=- comments=0 unknown=0 errors=0");
  std::cout << r11.err;
}

const char kP256Key[] = "\"C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721\", \"message digest\")";

// Raw r || s: the engine verifies OpenSSL's signatures but OpenSSL cannot
// read the engine's. Signing refused: the first run (software signs)
// passes, the second fails, the third does not run.
TEST(EngineCheckDeviceFaults, P256SignatureFaults) {
  SimMachine m;
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.args = {"vfio-pci"};
  o.bound_ms = 600000;
  o.fault = "raw_signature";
  CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasCheckFailure(r.err, "sm2sign_vfio_ccp_test", "test_sm2_sign_verify_with_md(1, 0)")) << r.err;
  EXPECT_EQ(r.err.find(std::string("test_ecc_sw_sign_vfio_ccp_verify(") + kP256Key), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.find("not ok 8 - ecc_sigver_vfio_ccp_test\n") != std::string::npos) << r.out << r.err;

  o.fault = "refuse_sign";
  r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasCheckFailure(r.err, "ecc_sigver_vfio_ccp_test", std::string("test_ecc_vfio_ccp_sign_verify(") + kP256Key))
      << r.err;
  EXPECT_EQ(r.err.find(std::string("test_ecc_sw_sign_vfio_ccp_verify(") + kP256Key), std::string::npos);
  EXPECT_EQ(r.err.find(std::string("test_ecc_vfio_ccp_sign_sw_verify(") + kP256Key), std::string::npos);
}

// On the co-processor, with the fault library in front of the library:
// SM2 and P-256 verifiers that accept every signature and a TRNG of one
// constant fill. The SM2 signature checks (also inside a job), the P-256
// check (at its first run, where the engine verifies) and the random check
// fail; every other check passes.
TEST(EngineCheckDeviceFaults, AcceptingVerifiersAndConstantRandomFail) {
  SimMachine m;
  CheckOptions o;
  o.args = {"qlx"};
  o.bound_ms = 600000;
  o.env = FaultPreloadEnv("sm2-accept,ecc-accept,rand-constant");
  const CheckRun r = RunEngineCheck(o);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> failing = {"sm2sign_vfio_ccp_test", "ecc_sigver_vfio_ccp_test",
                                            "async_sm2sign_vfio_ccp_test", "rand_bytes_vfio_ccp_test"};
  for (const std::string &v : Verdicts(r.out)) {
    bool named = false;
    for (const std::string &f : failing) named = named || v.substr(v.rfind(' ') + 1) == f;
    EXPECT_EQ(v.rfind(named ? "not ok " : "ok ", 0), 0u) << v;
  }
  EXPECT_EQ(Verdicts(r.out).size(), 16u) << r.out;
  EXPECT_TRUE(HasCheckFailure(r.err, "ecc_sigver_vfio_ccp_test",
                              std::string("test_ecc_sw_sign_vfio_ccp_verify(") + kP256Key))
      << r.err;
  EXPECT_TRUE(HasCheckFailure(r.err, "test_ecc_sw_sign_vfio_ccp_verify", "ok")) << r.err;
  EXPECT_NE(r.err.find("engine P-256 verification answered 1 for a damaged signature"), std::string::npos);
  EXPECT_NE(r.err.find("two random draws of 32 bytes are equal!\n"), std::string::npos) << r.err;
}

// The asynchronous faults: once the synchronous checks are done (the AES
// verdict), every queue gets a 200 us latency so that jobs pause.
CheckRun AsyncFaultRun(SimMachine &m, const char *fault) {
  CheckOptions o;
  o.engines = QLX_ENGINES_FAULTS_DIR;
  o.fault = fault;
  o.args = {"qlx"};
  o.bound_ms = 900000;
  bool slowed = false;
  return RunEngineCheck(o, [&](const std::string &out) {
    if (slowed || out.find("ok 10 - aes_vfio_ccp_test\n") == std::string::npos) return;
    for (int q = 0; q < 5; ++q) (void)m.Ctl("ccp 0 latency " + std::to_string(q) + " 200");
    slowed = true;
  });
}

const char *const kAsyncChecks[] = {"async_sm2enc_vfio_ccp_test", "async_sm2sign_vfio_ccp_test",
                                    "async_sm3_vfio_ccp_test", "async_sm3_hmac_vfio_ccp_test",
                                    "async_sm4_vfio_ccp_test"};

TEST(EngineCheckDeviceFaults, TwoWaitDescriptorsFailTheAsynchronousChecks) {
  SimMachine m;
  const CheckRun r = AsyncFaultRun(m, "two_wait_fds");
  EXPECT_EQ(r.status, 1);
  for (const char *c : kAsyncChecks)
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("not ok [0-9]+ - ") + c + "\n"))) << c << r.out;
  EXPECT_GE(CountOf(r.err, "too many fds in ASYNC_WAIT_CTX\n"), 5u) << r.err;
  EXPECT_TRUE(HasCheckFailure(r.err, "async_sm4_vfio_ccp_test", "process_async_job(do_sm4_validate, NULL, 0)"));
}

TEST(EngineCheckDeviceFaults, NoWaitDescriptorResumesTheJob) {
  SimMachine m;
  const CheckRun r = AsyncFaultRun(m, "no_wait_fd");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(CountOf(r.err, "Test failed"), 0u) << r.err;
  EXPECT_GT(Pauses(r.err), 0u) << r.err;
}

// A completion never delivered: the engine's bound ends the request, the
// job fails, and the check stops before event mode (one failed request per
// check).
TEST(EngineCheckDeviceFaults, NeverDeliveredCompletionFailsWithinTheBound) {
  SimMachine m;
  const CheckRun r = AsyncFaultRun(m, "never_deliver");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasCheckFailure(r.err, "async_sm3_vfio_ccp_test", "process_async_job(do_sm3_hash_validate, NULL, 0)"))
      << r.err;
  EXPECT_EQ(CountOf(r.err, "not done within"), 5u) << r.err;
}

}  // namespace
}  // namespace qlx::test
