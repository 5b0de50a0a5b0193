// labels: sim
// The ECC front end on a simulated co-processor: each NULL argument the
// table lists gives -22 with its message, reaches no engine (no descriptor
// in the simulator's trace) and leaves the record unchanged; engine
// failures come back unchanged with their message (a signature that does
// not verify: -74); key pairs, our signatures verified by OpenSSL and
// OpenSSL's verified by ours, silently. Oracles: OpenSSL ECDSA and the
// simulator's trace.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qlx_ccp.h"
#include "qlx_single.h"
#include "support/ecdsa_ref.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/hash_machines.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::hash;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using qlx::test::OsslEcdsaSign;
using qlx::test::OsslEcdsaVerify;

// Runs the ECC calls against a simulated machine that is rebuilt for each test. SetUp brings up
// the machine, then the co-processor layer, then the context, and fills that context with a new
// key pair. Both tests work on this one context: the first signs and verifies in both directions
// with OpenSSL, the second walks a table of failing calls and then forces an init failure.
// TearDown undoes the steps in reverse, because the context needs the layer and the layer needs
// the machine.
class EccFront : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(OneDeviceMachine(Kind::kKernel, 5));
    ASSERT_EQ(qlx_ccp_init(0), 0);
    ASSERT_EQ(qlx_ecc_akcipher_init(&ctx_), 0);
    size_t n = 0;
    // The keys go straight into the context's own fields, so later sign and verify calls and the
    // OpenSSL helpers share one pair.
    ASSERT_EQ(qlx_ecc_gen_keypair(&ctx_, ctx_.d_key, 32, ctx_.e_key, &n), 0);
    ASSERT_EQ(n, 64u);
  }
  void TearDown() override {
    EXPECT_EQ(qlx_ecc_akcipher_cleanup(&ctx_), 0);
    qlx_ccp_destroy();
    m_.reset();
  }
  std::unique_ptr<SimMachine> m_;
  ECC_CCP_PKEY_CTX ctx_ = {};
};

TEST_F(EccFront, SignaturesCrossCheckWithOpenSslSilently) {
  for (int round = 0; round < 4; ++round) {
    uint8_t e[32], ours[64], theirs[64];
    RAND_bytes(e, sizeof e);
    // Starts at 0 so that the 64 checked below must have been written by the sign call.
    size_t siglen = 0;
    // One capture spans both our sign and our verify, so a line printed by either fails the round.
    CaptureStderr();
    EXPECT_EQ(qlx_ecc_akcipher_sign(&ctx_, e, 32, ours, &siglen), 0);
    OsslEcdsaSign(ctx_.d_key, ctx_.e_key, e, theirs);
    EXPECT_EQ(qlx_ecc_akcipher_verify(&ctx_, e, 32, theirs, 64), 0);
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_EQ(siglen, 64u);
    EXPECT_TRUE(OsslEcdsaVerify(ctx_.e_key, e, ours));
  }
}

// One table row. An empty message means stderr must stay empty; otherwise the text must appear in
// the log together with the "[error]" tag.
struct Case {
  const char *what;
  std::function<int()> call;
  int rc;
  std::string message;
  bool reaches_engine;
};

TEST_F(EccFront, RefusalsAndEngineFailures) {
  uint8_t e[32] = {1}, sig[64] = {}, priv[32], pub[64];
  size_t n = 0;
  // The signature is valid for this digest and key, so each refused verify row has just its NULL
  // argument wrong.
  OsslEcdsaSign(ctx_.d_key, ctx_.e_key, e, sig);
  uint8_t bad[64];
  std::memcpy(bad, sig, 64);
  // Flipping one bit keeps the length at 64 and all pointers valid, so the call passes the
  // argument checks and fails only in verification.
  bad[63] ^= 1;
  // Zeroed and never initialised: it passes the NULL checks but has no driver context, which is
  // why its rows expect different messages.
  ECC_CCP_PKEY_CTX fresh = {};
  // The lambdas capture by reference and run only in the loop below, so they see the locals as
  // they are then.
  const std::vector<Case> table = {
      {"init NULL", [&] { return qlx_ecc_akcipher_init(nullptr); }, -22, "Invalid ecc_ctx", false},
      {"cleanup NULL", [&] { return qlx_ecc_akcipher_cleanup(nullptr); }, -22, "Invalid ecc_ctx", false},
      {"sign NULL ctx", [&] { return qlx_ecc_akcipher_sign(nullptr, e, 32, sig, &n); }, -22, "Invalid parameters",
       false},
      {"sign NULL digest", [&] { return qlx_ecc_akcipher_sign(&ctx_, nullptr, 32, sig, &n); }, -22,
       "Invalid parameters", false},
      {"sign NULL sig", [&] { return qlx_ecc_akcipher_sign(&ctx_, e, 32, nullptr, &n); }, -22, "Invalid parameters",
       false},
      {"sign NULL siglen", [&] { return qlx_ecc_akcipher_sign(&ctx_, e, 32, sig, nullptr); }, -22,
       "Invalid parameters", false},
      {"verify NULL ctx", [&] { return qlx_ecc_akcipher_verify(nullptr, e, 32, sig, 64); }, -22,
       "Invalid parameters", false},
      {"verify NULL digest", [&] { return qlx_ecc_akcipher_verify(&ctx_, nullptr, 32, sig, 64); }, -22,
       "Invalid parameters", false},
      {"verify NULL sig", [&] { return qlx_ecc_akcipher_verify(&ctx_, e, 32, nullptr, 64); }, -22,
       "Invalid parameters", false},
      {"keypair NULL ctx", [&] { return qlx_ecc_gen_keypair(nullptr, priv, 32, pub, &n); }, -22,
       "Invalid parameters", false},
      {"keypair NULL priv", [&] { return qlx_ecc_gen_keypair(&ctx_, nullptr, 32, pub, &n); }, -22,
       "Invalid parameters", false},
      {"keypair NULL pub", [&] { return qlx_ecc_gen_keypair(&ctx_, priv, 32, nullptr, &n); }, -22,
       "Invalid parameters", false},
      {"keypair NULL pub_len", [&] { return qlx_ecc_gen_keypair(&ctx_, priv, 32, pub, nullptr); }, -22,
       "Invalid parameters", false},
      // An invalid signature is an answer, not a fault: nothing is printed.
      {"verify a bad signature", [&] { return qlx_ecc_akcipher_verify(&ctx_, e, 32, bad, 64); }, -74, "", true},
      {"cleanup without a driver context", [&] { return qlx_ecc_akcipher_cleanup(&fresh); }, -22,
       "CCP ecc akcipher cleanup failed", false},
      {"sign without a driver context", [&] { return qlx_ecc_akcipher_sign(&fresh, e, 32, sig, &n); }, -22,
       "qlx_ccp_ecc_akcipher_sign failed with -22", false},
  };
  // A single snapshot serves all rows. The comparison is of raw bytes, so a pointer member is
  // checked by its address, not by what it points to.
  const ECC_CCP_PKEY_CTX before = ctx_;
  for (const Case &c : table) {
    // Drops descriptors left by SetUp or an earlier row, which would otherwise count against this
    // one.
    ClearTrace(*m_, 0);
    CaptureStderr();
    EXPECT_EQ(c.call(), c.rc) << c.what;
    const std::string log = GetCapturedStderr();
    if (c.message.empty()) {
      EXPECT_EQ(log, "") << c.what;
    } else {
      EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
      EXPECT_NE(log.find("[error]"), std::string::npos) << c.what << ": " << log;
    }
    // Works both ways: a row marked true needs at least one descriptor, a row marked false needs
    // none.
    EXPECT_EQ(Trace(*m_, 0, 50).empty(), !c.reaches_engine) << c.what;
    EXPECT_EQ(std::memcmp(&ctx_, &before, sizeof ctx_), 0) << c.what;
  }
  // While the co-processor layer is not ready the driver's init gives -1.
  const int32_t state = __atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE);
  // Replaces only the low byte with 1 and keeps the upper bits; a state of 0x1203, for example,
  // would become 0x1201.
  __atomic_store_n(&qlx_ccp_state, (state & ~0xFF) | 1, __ATOMIC_RELEASE);
  CaptureStderr();
  const int rc = qlx_ecc_akcipher_init(&fresh);
  const std::string log = GetCapturedStderr();
  // Restored before the checks, with the result and log already saved, so TearDown runs against
  // the real state.
  __atomic_store_n(&qlx_ccp_state, state, __ATOMIC_RELEASE);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(log.find("CCP ecc akcipher init failed"), std::string::npos) << log;
  // Nothing cleans up this context afterwards, so a failed init must not leave a driver context in
  // it.
  EXPECT_EQ(fresh.ctx, nullptr);
}

}  // namespace
