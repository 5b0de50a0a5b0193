// labels: sim
// The co-processor ECC driver (NIST P-256) on a simulated machine against
// OpenSSL: ECDSA signatures both ways, k*G, l*P and key pairs equal to
// EC_POINT_mul; argument checks, async refused on every operation, the DMA
// size edges, K_INVALID repetitions, a NULL pub_len (mended: -22).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccp/alg/ecc/ecc_ccp.h"
#include "ccp/ccp_queue_pool.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/ecdsa_ref.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/sim/ccp_sim_checks.h"
#include "tests/sim/ec_mul_ossl.h"

namespace {

using qlx::test::CountOf;
using qlx::test::SimMachine;

// Checks the P-256 driver from its public calls down to a simulated co-processor, with OpenSSL
// computing the expected points and signatures. The fixture starts the machine, then the library,
// then a context, and puts a fresh key pair into that context for the tests to use. Besides
// results, the tests read two side channels of the machine: its system log, for the driver's
// messages, and an engine counter, for how many commands were really submitted. This description
// gives the machine one version 5 device bound to the ccp driver.
const char kDevice[] = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"}]})";

using qlx::test::OsslEcdsaSign;
using qlx::test::OsslEcdsaVerify;

// Clearing the top bit keeps the big-endian scalar below 2^255, which is less than the P-256 group
// order, and setting the lowest bit keeps it from being zero.
void RandScalar(uint8_t k[32]) {
  RAND_bytes(k, 32);
  k[0] &= 0x7f;
  k[31] |= 1;
}

class EccDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(kDevice);
    ASSERT_EQ(qlx_ccp_init(0), 0);
    std::memset(&ctx_, 0, sizeof ctx_);
    ASSERT_EQ(qlx_ccp_ecc_akcipher_init(&ctx_), 0);
    size_t n = 0;
    // The pair is written straight into the context, so later sign and verify calls work with it
    // and OpenSSL can be given the same key.
    ASSERT_EQ(qlx_ccp_ecc_gen_keypair(&ctx_, ctx_.d_key, 32, ctx_.e_key, &n), 0);
    ASSERT_EQ(n, 64u);
  }
  void TearDown() override {
    // A refused context init leaves ctx null, and then there is nothing to clean up. The order is
    // the reverse of SetUp: context, library, and the machine last, since the library runs on it.
    if (ctx_.ctx != nullptr) {
      EXPECT_EQ(qlx_ccp_ecc_akcipher_cleanup(&ctx_), 0);
    }
    qlx_ccp_destroy();
    m_.reset();
  }
  // The log covers the whole life of the machine, so tests compare counts before and after a step.
  size_t Lines(const char *text) { return CountOf(qlx::test::ReadSyslog(*m_), text); }
  uint64_t Runs() { return qlx::test::SimCcpCounter(*m_, 0, "engine.8"); }

  std::unique_ptr<SimMachine> m_;
  ECC_CCP_PKEY_CTX ctx_;
};

TEST_F(EccDriver, KeyPairAndPointsEqualOpenSsl) {
  uint8_t want[64], kg[64], lp[64], l[32], lk[32];
  size_t n = 0;
  ASSERT_TRUE(ectest::OsslMul(NID_X9_62_prime256v1, ctx_.d_key, nullptr, want));
  EXPECT_EQ(0, std::memcmp(ctx_.e_key, want, 64));
  ASSERT_EQ(qlx_ccp_ecc_akcipher_get_kg(&ctx_, ctx_.d_key, 32, kg, &n), 0);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(0, std::memcmp(kg, want, 64));
  RandScalar(l);
  // get_lp takes its point from the context, not from an argument. With P = d*G the result must be
  // (l*d mod n)*G, so the oracle needs only a multiplication of G.
  std::memcpy(ctx_.p_data, kg, 64);
  ASSERT_EQ(qlx_ccp_ecc_akcipher_get_lp(&ctx_, l, 32, lp, &n), 0);
  ASSERT_TRUE(ectest::OsslMulModN(NID_X9_62_prime256v1, l, ctx_.d_key, lk));
  ASSERT_TRUE(ectest::OsslMul(NID_X9_62_prime256v1, lk, nullptr, want));
  EXPECT_EQ(0, std::memcmp(lp, want, 64));
}

TEST_F(EccDriver, SignaturesCheckWithOpenSslBothWays) {
  for (int i = 0; i < 3; ++i) {
    uint8_t e[32], sig[64], ors[64];
    size_t n = 0;
    RAND_bytes(e, 32);
    ASSERT_EQ(qlx_ccp_ecc_akcipher_sign(&ctx_, e, 32, sig, &n), 0);
    EXPECT_EQ(n, 64u);
    EXPECT_TRUE(OsslEcdsaVerify(ctx_.e_key, e, sig));
    OsslEcdsaSign(ctx_.d_key, ctx_.e_key, e, ors);
    EXPECT_EQ(qlx_ccp_ecc_akcipher_verify(&ctx_, e, 32, ors, 64), 0);
    // One flipped digest bit makes a good signature wrong. The driver answers -74 and logs no
    // status line, so a mismatch is kept apart from an engine failure.
    e[3] ^= 1;
    const size_t errs = Lines("status");
    EXPECT_EQ(qlx_ccp_ecc_akcipher_verify(&ctx_, e, 32, ors, 64), -74);
    EXPECT_EQ(Lines("status"), errs);
  }
}

TEST_F(EccDriver, ArgumentsAsyncAndNullPubLen) {
  uint8_t b[64] = {1}, out[64];
  size_t n = 0;
  EXPECT_EQ(qlx_ccp_ecc_akcipher_sign(&ctx_, b, 31, out, &n), -22);
  EXPECT_EQ(qlx_ccp_ecc_akcipher_verify(&ctx_, b, 32, b, 63), -22);
  EXPECT_EQ(qlx_ccp_ecc_akcipher_get_kg(&ctx_, b, 33, out, &n), -22);
  EXPECT_EQ(qlx_ccp_ecc_akcipher_get_lp(&ctx_, b, 32, out, nullptr), -22);
  EXPECT_EQ(qlx_ccp_ecc_akcipher_sign(nullptr, b, 32, out, &n), -22);
  // The counts are taken after the calls above, so that only the three key-pair refusals below are
  // measured: two lines of the first text and one of the second.
  const size_t e0 = Lines("input parameter error"), e1 = Lines("pri_keylen != ECC_OPERAND_LEN");
  EXPECT_EQ(qlx_ccp_ecc_gen_keypair(&ctx_, out, 0, b, &n), -22);
  EXPECT_EQ(qlx_ccp_ecc_gen_keypair(&ctx_, out, 16, b, &n), -22);
  // Mended: a NULL pub_len was written through.
  EXPECT_EQ(qlx_ccp_ecc_gen_keypair(&ctx_, out, 32, b, nullptr), -22);
  EXPECT_EQ(Lines("input parameter error") - e0, 2u);
  EXPECT_EQ(Lines("pri_keylen != ECC_OPERAND_LEN") - e1, 1u);
  ctx_.async = 1;
  const uint64_t runs = Runs();
  struct Op {
    const char *name;
    int rc;
  };
  // The five calls run while this array is built, before the loop looks at any result; the
  // unchanged engine counter then shows that they were refused without a submission.
  const Op ops[] = {
      {"qlx_ccp_ecc_gen_keypair not support async", qlx_ccp_ecc_gen_keypair(&ctx_, out, 32, b, &n)},
      {"qlx_ccp_ecc_akcipher_sign not support async", qlx_ccp_ecc_akcipher_sign(&ctx_, b, 32, out, &n)},
      {"qlx_ccp_ecc_akcipher_verify not support async", qlx_ccp_ecc_akcipher_verify(&ctx_, b, 32, b, 64)},
      {"qlx_ccp_ecc_akcipher_get_kg not support async", qlx_ccp_ecc_akcipher_get_kg(&ctx_, b, 32, out, &n)},
      {"qlx_ccp_ecc_akcipher_get_lp not support async", qlx_ccp_ecc_akcipher_get_lp(&ctx_, b, 32, out, &n)}};
  for (const Op &o : ops) {
    EXPECT_EQ(o.rc, -22) << o.name;
    EXPECT_EQ(Lines(o.name), 1u) << o.name;
  }
  EXPECT_EQ(Runs(), runs);
  ctx_.async = 0;
}

// 287 bytes refuse sign and verify; k*G, l*P and the key pair still run;
// 288 serves all.
TEST_F(EccDriver, DmaSizeEdges) {
  // The size is changed on each queue found, so the outcome does not depend on which queue serves
  // a call. The old values are kept to be put back before TearDown.
  std::vector<std::pair<ccp_cmd_queue *, uint64_t>> saved;
  for (int v = 0; v < CCP_MAX_VQ; v++)
    if (ccp_cmd_queue *q = ccp_vq_queue(v)) saved.emplace_back(q, q->usr_half_size);
  for (uint64_t size : {uint64_t{159}, uint64_t{160}, uint64_t{287}, uint64_t{288}}) {
    for (auto &s : saved) s.first->usr_half_size = size;
    uint8_t e[32] = {7}, sig[64], out[64], d[32], pub[64];
    size_t n = 0;
    // At 159 all five calls give -12; at 160 and 287 the key pair, k*G and l*P succeed while sign
    // and verify still give -12; at 288 all succeed.
    const int small = size < 160 ? -12 : 0, big = size < 288 ? -12 : 0;
    std::memcpy(ctx_.p_data, ctx_.e_key, 64);
    EXPECT_EQ(qlx_ccp_ecc_gen_keypair(&ctx_, d, 32, pub, &n), small) << size;
    EXPECT_EQ(qlx_ccp_ecc_akcipher_get_kg(&ctx_, e, 32, out, &n), small) << size;
    EXPECT_EQ(qlx_ccp_ecc_akcipher_get_lp(&ctx_, e, 32, out, &n), small) << size;
    EXPECT_EQ(qlx_ccp_ecc_akcipher_sign(&ctx_, e, 32, sig, &n), big) << size;
    // OpenSSL's signature replaces whatever sign left, so verify has a valid one to check even at
    // sizes where sign was refused.
    OsslEcdsaSign(ctx_.d_key, ctx_.e_key, e, sig);
    EXPECT_EQ(qlx_ccp_ecc_akcipher_verify(&ctx_, e, 32, sig, 64), big) << size;
  }
  for (auto &s : saved) s.first->usr_half_size = s.second;
}

// A k the engine always rejects: 12 submissions, 11 retry lines, -5; one
// drawn K_INVALID in sign is repeated and the signature verifies.
TEST_F(EccDriver, KInvalidRepetitions) {
  // Zero is not a valid scalar, and the caller fixes it, so repeating cannot help: one first try
  // and 11 retries make the 12 submissions, after which the driver gives up.
  uint8_t zero[32] = {}, out[64];
  size_t n = 0;
  const uint64_t runs = Runs();
  const size_t retry0 = Lines("KG failed because of invalid random number, retry");
  EXPECT_EQ(qlx_ccp_ecc_akcipher_get_kg(&ctx_, zero, 32, out, &n), -5);
  EXPECT_EQ(Runs() - runs, 12u);
  EXPECT_EQ(Lines("KG failed because of invalid random number, retry") - retry0, 11u);
  EXPECT_EQ(Lines("Retry KG failed"), 1u);
  // Sign takes no k from its caller, so the bad draw has to be forced from the machine's side.
  ASSERT_EQ(m_->Ctl("ccp 0 sm2 k 0"), 0);
  uint8_t e[32] = {9}, sig[64];
  EXPECT_EQ(qlx_ccp_ecc_akcipher_sign(&ctx_, e, 32, sig, &n), 0);
  EXPECT_EQ(Lines("Retry ecc sign succeed"), 1u);
  EXPECT_TRUE(OsslEcdsaVerify(ctx_.e_key, e, sig));
}

// Init without the key-information descriptor form (no P-256 offered):
// -22 with its line.
TEST(EccDriverInit, RefusedWithoutCurveSupport) {
  SimMachine m(kDevice);
  // The older form must be set before the library starts on this machine. The first context init
  // fails with -1 just because the library is not running; only the second reaches the curve
  // check.
  qlx::test::LegacyDescriptorForm(m);
  ECC_CCP_PKEY_CTX ctx{};
  EXPECT_EQ(qlx_ccp_ecc_akcipher_init(&ctx), -1);  // library not started
  ASSERT_EQ(qlx_ccp_init(0), 0);
  EXPECT_EQ(qlx_ccp_ecc_akcipher_init(&ctx), -22);
  EXPECT_EQ(CountOf(qlx::test::ReadSyslog(m), "alg CCP_ECC is not supported"), 1u);
  EXPECT_EQ(ctx.ctx, nullptr);
  qlx_ccp_destroy();
}

}  // namespace
