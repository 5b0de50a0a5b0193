// labels: sim
// The harness helpers that face the "qlx" engine, on a simulated vfio-pci
// machine: the engine's algorithm question, the feeders and builders
// through the engine, and the job driver with the engine's pausing jobs in
// notified and proactive mode. Oracles: OpenSSL's own implementations.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/modules/engine/async_jobs.h"
#include "tools/test_util/accel.h"
#include "tools/test_util/runners.h"
#include "tools/test_util/testutil.h"

namespace qlx::test {
namespace {

// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest owns the environment and deletes it, so it must not be deleted here. The tests
// below share this one environment, which is why the fixture resets what they change.
[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

class HarnessEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body, so no test runs in a mode it didn't ask for.
    // TearDown still runs.
    ASSERT_TRUE(SelectMode("use_ccp_all"));
    ASSERT_TRUE(SelectMode("use_notified_mode"));
    e = EngineEnv::Engine();
    test_proactive = 0;
  }
  void TearDown() override {
    // Tests raise the latency and may stop early at an ASSERT, so it is put back here and not at
    // the end of each test.
    SetLatency(0);
    e = nullptr;
    test_proactive = 0;
  }
};

TEST_F(HarnessEngine, AlgorithmQuestion) {
  struct Case {
    crypto_alg_type alg;
    bool accelerated;
  };
  for (Case c : {Case{CCP_SM3, true}, Case{CCP_SM4_CBC, true}, Case{CCP_SM2_DEC, false}, Case{CCP_SM3_HMAC, false}}) {
    EXPECT_EQ(check_crypto_alg_support(c.alg) != 0, c.accelerated) << c.alg;
  }
}

TEST_F(HarnessEngine, AlgorithmQuestionWithoutTheEngine) {
  const char *saved = engine_id;
  engine_id = "qlxabsent";
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_crypto_alg_support(CCP_SM3), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The checks between the swap and this line are non-fatal, so the saved id is restored even when
  // they fail. Later tests need it.
  engine_id = saved;
  EXPECT_NE(err.find("[error] check_crypto_alg_support("), std::string::npos) << err;
  EXPECT_NE(err.find("): Test failed at 'e != NULL'\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Loading engine error!"), std::string::npos) << err;
  // The failed lookup may leave entries in OpenSSL's error queue, which would otherwise show up in
  // a later test.
  ERR_clear_error();
}

TEST_F(HarnessEngine, FeedersThroughTheEngineEqualOpenSsl) {
  for (size_t len : {1u, 100u, 4096u, 10001u}) {
    const Bytes m = Pattern(len, static_cast<uint32_t>(len));
    for (uint8_t cpy : {0, 1}) {
      EVP_MD_CTX *c = new_md_ctx(EVP_sm3(), EngineEnv::Engine(), cpy);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(digest_multi_update(c, m.data(), m.size()), 1);
      Bytes got(32);
      unsigned n = 0;
      ASSERT_EQ(EVP_DigestFinal_ex(c, got.data(), &n), 1);
      EVP_MD_CTX_free(c);
      EXPECT_EQ(got, Digest(EVP_sm3(), nullptr, m, false)) << len << " copy " << int(cpy);
    }
    const Bytes key = Pattern(16, 7);
    HMAC_CTX *h = HMAC_CTX_new();
    ASSERT_EQ(HMAC_Init_ex(h, key.data(), 16, EVP_sm3(), EngineEnv::Engine()), 1);
    ASSERT_EQ(hmac_multi_update(h, m.data(), m.size()), 1);
    Bytes mac(32);
    unsigned mn = 0;
    ASSERT_EQ(HMAC_Final(h, mac.data(), &mn), 1);
    HMAC_CTX_free(h);
    EXPECT_EQ(mac, HmacSm3(nullptr, key, m)) << len;
  }
  const Bytes key = Pattern(16, 1), iv = Pattern(16, 2), in = Pattern(1000, 3);
  for (uint8_t cpy : {0, 1}) {
    for (int enc : {1, 0}) {
      EVP_CIPHER_CTX *c = new_cipher_ctx(EVP_sm4_cbc(), EngineEnv::Engine(), key.data(), iv.data(),
                                         static_cast<uint8_t>(enc), cpy);
      ASSERT_NE(c, nullptr);
      // No final call follows, so just whole blocks come out: 1000 bytes are 62 blocks of 16 and 8
      // left over. The expected text is therefore made from the first 992 bytes.
      EVP_CIPHER_CTX_set_padding(c, 0);
      Bytes got(1100);
      int n = 0;
      ASSERT_EQ(cipher_multi_update(c, got.data(), &n, in.data(), 1000), 1);
      EVP_CIPHER_CTX_free(c);
      got.resize(static_cast<size_t>(n));
      Bytes want = Crypt(EVP_sm4_cbc(), nullptr, enc == 1, key, iv, Bytes(in.begin(), in.begin() + 992), false, false);
      EXPECT_EQ(got, want) << "copy " << int(cpy) << " enc " << enc;
    }
  }
}

TEST_F(HarnessEngine, JobDriverWithPausingEngineJobs) {
  SetLatency(200);
  const uint64_t before = EngineEnv::Descriptors();
  for (JobWork w : {Sm4Work(4096, 11), Sm3Work(5000, 12)}) {
    // The argument block is the pointer itself, sizeof p bytes, so w has to outlive the call.
    JobWork *p = &w;
    EXPECT_EQ(TEST_process_async_job(JobMain, &p, sizeof p), 1);
  }
  // A correct result could also come from software; the higher descriptor count rules out that all
  // of the work went that way.
  EXPECT_GT(EngineEnv::Descriptors(), before) << "the work reached the co-processor";
}

TEST_F(HarnessEngine, JobDriverInProactiveMode) {
  SetLatency(200);
  // Fetching the poll functions makes the fetching thread proactive: a
  // thread of its own.
  int sum = -1;
  // The lambda writes sum by reference, and join() makes the value ready for the check, which
  // stays on the test's own thread.
  std::thread([&] {
    test_proactive = 1;
    JobWork w = Sm4Work(4096, 21);
    JobWork *p = &w;
    sum = TEST_process_async_job(JobMain, &p, sizeof p);
    JobWork h = HmacWork(3000, 22);
    p = &h;
    sum += TEST_process_async_job(JobMain, &p, sizeof p);
  }).join();
  // Both runs must return 1; a single failure returning 0 would give 1.
  EXPECT_EQ(sum, 2);
}

}  // namespace
}  // namespace qlx::test
