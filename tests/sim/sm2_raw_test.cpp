// labels: sim
// The raw SM2 operations (engine-drawn scalar, k*G, l*P, key pair) on a
// simulated machine against OpenSSL's EC_POINT_mul, synchronous and
// asynchronous; the DMA size edges; K_INVALID repetitions in both paths
// (the asynchronous re-queues are bounded); a refused enqueue is -22; the
// key pair checks its lengths and writes only on success.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/alg/sm2/sm2_raw.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "support/text_count.h"
#include "tests/ccp/async_sched_support.h"
#include "tests/sim/ccp_sim_checks.h"
#include "tests/sim/sm2_device_fixture.h"
#include "tests/sim/ec_mul_ossl.h"

namespace {

using qlx::test::CountOf;
using qlx::test::SimMachine;

std::vector<ccp_cmd_queue *> Queues() {
  std::vector<ccp_cmd_queue *> qs;
  for (int v = 0; v < CCP_MAX_VQ; v++)
    if (ccp_cmd_queue *q = ccp_vq_queue(v)) qs.push_back(q);
  return qs;
}

// Every queue's DMA half size set to |size| for one scope.
class HalfSize {
 public:
  explicit HalfSize(uint64_t size) {
    for (ccp_cmd_queue *q : Queues()) {
      saved_.push_back(q->usr_half_size);
      q->usr_half_size = size;
    }
  }
  ~HalfSize() {
    size_t i = 0;
    for (ccp_cmd_queue *q : Queues()) q->usr_half_size = saved_[i++];
  }

 private:
  std::vector<uint64_t> saved_;
};

void RandScalar(uint8_t k[32]) {
  RAND_bytes(k, 32);
  k[0] &= 0x7f;  // below n of both curves
  k[31] |= 1;
}

class Sm2Raw : public qlx::test::Sm2DeviceTest<bool> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartMachine(5, GetParam()));
    ASSERT_EQ(qlx_ccp_sm2_akcipher_init(&ctx_), 0);
  }
  size_t Lines(const char *text) { return CountOf(qlx::test::ReadSyslog(*m_), text); }
  // Runs an asynchronous request to its end through |finish|: the result
  // of the last finish and the number of re-queues.
  int Finish(int (*finish)(int), int *requeues) {
    *requeues = 0;
    for (;;) {
      Drive();
      const int rc = finish(ctx_.ccp_async_ctx_idx);
      if (rc != 0 || ctx_.task_pause == 0) return rc;
      ++*requeues;
    }
  }
};

TEST_P(Sm2Raw, PointsEqualOpenSslAndComposeSyncAndAsync) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  for (int async : {0, 1}) {
    uint8_t k[32], l[32], kg[64], lp[64], want[64], lk[32], r[32];
    size_t n = 0;
    RandScalar(k);
    RandScalar(l);
    ctx_.async = async;
    int requeues = 0;
    ASSERT_EQ(qlx_ccp_sm2_akcipher_get_kg(&ctx_, k, 32, kg, &n), 0);
    if (async) {
      ASSERT_EQ(Finish(qlx_ccp_sm2_akcipher_get_kg_finish, &requeues), 0);
    }
    EXPECT_EQ(n, 64u);
    ASSERT_TRUE(ectest::OsslMul(NID_sm2, k, nullptr, want));
    EXPECT_EQ(0, std::memcmp(kg, want, 64)) << async;
    std::memcpy(ctx_.p_data, kg, 64);
    n = 0;
    ASSERT_EQ(qlx_ccp_sm2_akcipher_get_lp(&ctx_, l, 32, lp, &n), 0);
    if (async) {
      ASSERT_EQ(Finish(qlx_ccp_sm2_akcipher_get_lp_finish, &requeues), 0);
    }
    EXPECT_EQ(n, 64u);
    // l*(k*G) = (l*k)*G
    ASSERT_TRUE(ectest::OsslMulModN(NID_sm2, l, k, lk));
    ASSERT_TRUE(ectest::OsslMul(NID_sm2, lk, nullptr, want));
    EXPECT_EQ(0, std::memcmp(lp, want, 64)) << async;
    n = 0;
    ASSERT_EQ(qlx_ccp_sm2_akcipher_generate_rand(&ctx_, r, &n), 0);
    if (async) {
      ASSERT_EQ(Finish(qlx_ccp_sm2_akcipher_generate_rand_finish, &requeues), 0);
    }
    EXPECT_EQ(n, 32u);
    EXPECT_TRUE(ectest::OsslMul(NID_sm2, r, nullptr, want));
  }
}

TEST_P(Sm2Raw, ArgumentChecksComeBeforeAnyQueue) {
  uint8_t k[32] = {1}, out[64];
  size_t n = 0;
  for (size_t len : {size_t{31}, size_t{33}, size_t{0}}) {
    EXPECT_EQ(qlx_ccp_sm2_akcipher_get_kg(&ctx_, k, len, out, &n), -22) << len;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_get_lp(&ctx_, k, len, out, &n), -22) << len;
  }
  EXPECT_EQ(qlx_ccp_sm2_akcipher_get_kg(&ctx_, nullptr, 32, out, &n), -22);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_get_lp(&ctx_, k, 32, out, nullptr), -22);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_generate_rand(&ctx_, nullptr, &n), -22);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_generate_rand(nullptr, out, &n), -22);
  QLX_SM2_AKCIPHER_CTX bad = ctx_;
  __sm2_ccp_pkey_ctx fake{};
  bad.ccp_ctx = &fake;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_get_kg(&bad, k, 32, out, &n), -22);
  EXPECT_EQ(qlx::test::SimCcpCounter(*m_, 0, "engine.8"), 0u);
}

// The area edges: 127 refuses the random scalar, 128 serves it; 159
// refuses k*G and l*P, 160 serves them.
TEST_P(Sm2Raw, DmaSizeEdges) {
  uint8_t k[32], out[64];
  size_t n = 0;
  RandScalar(k);
  ASSERT_TRUE(ectest::OsslMul(NID_sm2, k, nullptr, ctx_.p_data));
  struct Case {
    uint64_t size;
    int rand, kg, lp;
  };
  for (const Case &c : {Case{127, -12, -12, -12}, Case{128, 0, -12, -12}, Case{159, 0, -12, -12},
                        Case{160, 0, 0, 0}}) {
    const HalfSize hs(c.size);
    EXPECT_EQ(qlx_ccp_sm2_akcipher_generate_rand(&ctx_, out, &n), c.rand) << c.size;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_get_kg(&ctx_, k, 32, out, &n), c.kg) << c.size;
    EXPECT_EQ(qlx_ccp_sm2_akcipher_get_lp(&ctx_, k, 32, out, &n), c.lp) << c.size;
  }
}

// K_INVALID reports: drawn zeros (the engine's k list) for the random
// scalar 1, 11 and 12 times; the caller's k = 0 for k*G every time; one
// forced report for k*G. Synchronous: 12 submissions at most, then -5.
// Asynchronous: as many re-queues, then -5 (the re-queues were unbounded).
TEST_P(Sm2Raw, KInvalidRepetitionsAreBoundedInBothPaths) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  struct Case {
    int zeros;
    int rc;
  };
  for (int async : {0, 1}) {
    ctx_.async = async;
    for (const Case &c : {Case{1, 0}, Case{11, 0}, Case{12, -5}}) {
      std::string line = "ccp 0 sm2 k";
      for (int i = 0; i < c.zeros; ++i) line += " 0";
      ASSERT_EQ(m_->Ctl("ccp 0 sm2 k clear"), 0);
      ASSERT_EQ(m_->Ctl(line), 0);
      const uint64_t runs0 = qlx::test::SimCcpCounter(*m_, 0, "engine.8");
      uint8_t r[32];
      size_t n = 0;
      int requeues = 0;
      int rc = qlx_ccp_sm2_akcipher_generate_rand(&ctx_, r, &n);
      if (async) {
        ASSERT_EQ(rc, 0);
        rc = Finish(qlx_ccp_sm2_akcipher_generate_rand_finish, &requeues);
        EXPECT_EQ(requeues, c.zeros < 12 ? c.zeros : 11) << c.zeros;
      }
      EXPECT_EQ(rc, c.rc) << async << " " << c.zeros;
      EXPECT_EQ(qlx::test::SimCcpCounter(*m_, 0, "engine.8") - runs0,
                static_cast<uint64_t>(c.zeros < 12 ? c.zeros + 1 : 12))
          << async << " " << c.zeros;
      if (rc == 0) {
        EXPECT_EQ(n, 32u);
        uint8_t p[64];
        EXPECT_TRUE(ectest::OsslMul(NID_sm2, r, nullptr, p));
      }
    }
    ASSERT_EQ(m_->Ctl("ccp 0 sm2 k clear"), 0);
    // The caller's k = 0: rejected every time.
    uint8_t zero[32] = {}, out[64] = {};
    size_t n = 0;
    const uint64_t runs0 = qlx::test::SimCcpCounter(*m_, 0, "engine.8");
    const size_t failed0 = Lines("Retry KG failed");
    int requeues = 0;
    int rc = qlx_ccp_sm2_akcipher_get_kg(&ctx_, zero, 32, out, &n);
    if (async) {
      ASSERT_EQ(rc, 0);
      rc = Finish(qlx_ccp_sm2_akcipher_get_kg_finish, &requeues);
      EXPECT_EQ(requeues, 11);
    }
    EXPECT_EQ(rc, -5) << async;
    EXPECT_EQ(qlx::test::SimCcpCounter(*m_, 0, "engine.8") - runs0, 12u) << async;
    EXPECT_EQ(Lines("Retry KG failed") - failed0, 1u) << async;
    // One forced report, then the right point.
    uint8_t k[32], want[64];
    RandScalar(k);
    ASSERT_TRUE(ectest::OsslMul(NID_sm2, k, nullptr, want));
    ASSERT_EQ(m_->Ctl("ccp 0 status 8 any 1 0x80"), 0);
    rc = qlx_ccp_sm2_akcipher_get_kg(&ctx_, k, 32, out, &n);
    if (async) {
      ASSERT_EQ(rc, 0);
      rc = Finish(qlx_ccp_sm2_akcipher_get_kg_finish, &requeues);
      EXPECT_EQ(requeues, 1);
    }
    EXPECT_EQ(rc, 0) << async;
    EXPECT_EQ(0, std::memcmp(out, want, 64)) << async;
    ASSERT_EQ(m_->Ctl("ccp 0 status clear"), 0);
  }
}

// l*P with a status error: -1 and *out_len 0 (synchronous), -5 and 0
// (asynchronous finish).
TEST_P(Sm2Raw, LpStatusErrorClearsTheLength) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  uint8_t l[32], out[64];
  RandScalar(l);
  ASSERT_TRUE(ectest::OsslMul(NID_sm2, l, nullptr, ctx_.p_data));
  for (int async : {0, 1}) {
    ctx_.async = async;
    size_t n = 99;
    ASSERT_EQ(m_->Ctl("ccp 0 status 8 any 1 0x4"), 0);
    int rc = qlx_ccp_sm2_akcipher_get_lp(&ctx_, l, 32, out, &n);
    if (async) {
      ASSERT_EQ(rc, 0);
      int requeues = 0;
      rc = Finish(qlx_ccp_sm2_akcipher_get_lp_finish, &requeues);
    }
    EXPECT_EQ(rc, async ? -5 : -1);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(m_->Ctl("ccp 0 status clear"), 0);
  }
}

// Mended: an enqueue the thread's preparing ring refuses is -22 with a log
// line (it returned 0 and the caller waited for a finish that never came).
TEST_P(Sm2Raw, RefusedEnqueueIsAnError) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ctx_.async = 1;
  uint8_t r[32];
  size_t n = 0;
  int requeues = 0;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_generate_rand(&ctx_, r, &n), 0);
  ASSERT_EQ(Finish(qlx_ccp_sm2_akcipher_generate_rand_finish, &requeues), 0);
  ccp_thread_async_buffer_t *b = ccp_get_thread_async_buffer();
  ASSERT_NE(b, nullptr);
  ccp_set_thread_async_buffer(nullptr);
  const size_t lines0 = Lines("enqueue preparing failed");
  uint8_t k[32] = {1}, out[64];
  const int kg = qlx_ccp_sm2_akcipher_get_kg(&ctx_, k, 32, out, &n);
  const int lp = qlx_ccp_sm2_akcipher_get_lp(&ctx_, k, 32, out, &n);
  const int rnd = qlx_ccp_sm2_akcipher_generate_rand(&ctx_, r, &n);
  ccp_set_thread_async_buffer(b);
  EXPECT_EQ(kg, -22);
  EXPECT_EQ(lp, -22);
  EXPECT_EQ(rnd, -22);
  EXPECT_EQ(ctx_.task_pause, 0);
  EXPECT_EQ(Lines("enqueue preparing failed") - lines0, 3u);
}

// The key pair: d*G = public key (OpenSSL and get_kg); mended: lengths
// below 32 and 64 are -22 and exactly 32 and 64 bytes are written (the
// call copied the caller's lengths out of a 272-byte buffer).
TEST_P(Sm2Raw, KeyPairChecksLengthsAndMatchesKg) {
  struct Case {
    size_t priv_len, pub_len;
    int rc;
  };
  for (const Case &c : {Case{32, 64, 0}, Case{40, 300, 0}, Case{31, 64, -22}, Case{32, 63, -22},
                        Case{0, 0, -22}}) {
    std::vector<uint8_t> priv(c.priv_len + 8, 0xA5), pub(c.pub_len + 8, 0xA5);
    EXPECT_EQ(qlx_ccp_sm2_gen_keypair(priv.data(), c.priv_len, pub.data(), c.pub_len), c.rc) << c.priv_len;
    const size_t wrote_priv = c.rc == 0 ? 32 : 0, wrote_pub = c.rc == 0 ? 64 : 0;
    for (size_t i = wrote_priv; i < priv.size(); ++i) ASSERT_EQ(priv[i], 0xA5) << i;
    for (size_t i = wrote_pub; i < pub.size(); ++i) ASSERT_EQ(pub[i], 0xA5) << i;
    if (c.rc != 0) continue;
    uint8_t want[64], kg[64];
    size_t n = 0;
    ASSERT_TRUE(ectest::OsslMul(NID_sm2, priv.data(), nullptr, want));
    EXPECT_EQ(0, std::memcmp(pub.data(), want, 64));
    ASSERT_EQ(qlx_ccp_sm2_akcipher_get_kg(&ctx_, priv.data(), 32, kg, &n), 0);
    EXPECT_EQ(0, std::memcmp(kg, want, 64));
  }
  EXPECT_EQ(qlx_ccp_sm2_gen_keypair(nullptr, 32, nullptr, 64), -22);
  // One failed engine status: the batch resubmits the request once.
  uint8_t priv[32], pub[64], want[64];
  ASSERT_EQ(m_->Ctl("ccp 0 status 8 any 1 0x4"), 0);
  EXPECT_EQ(qlx_ccp_sm2_gen_keypair(priv, 32, pub, 64), 0);
  ASSERT_EQ(m_->Ctl("ccp 0 status clear"), 0);
  ASSERT_TRUE(ectest::OsslMul(NID_sm2, priv, nullptr, want));
  EXPECT_EQ(0, std::memcmp(pub, want, 64));
  // A failed call (no slot fits the burst buffer) writes nothing.
  std::memset(priv, 0xA5, 32);
  std::memset(pub, 0xA5, 64);
  const uint64_t saved = DMA_MEM_SIZE;
  DMA_MEM_SIZE = 100;
  const int rc = qlx_ccp_sm2_gen_keypair(priv, 32, pub, 64);
  DMA_MEM_SIZE = saved;
  EXPECT_EQ(rc, -12);
  for (uint8_t b : priv) EXPECT_EQ(b, 0xA5);
  for (uint8_t b : pub) EXPECT_EQ(b, 0xA5);
}

// No scalar stays in DMA memory after the calls.
TEST_P(Sm2Raw, ScalarsAreWipedFromDmaMemory) {
  uint8_t k[32], out[64], d[32], pub[64];
  size_t n = 0;
  RandScalar(k);
  ASSERT_EQ(qlx_ccp_sm2_akcipher_get_kg(&ctx_, k, 32, out, &n), 0);
  ASSERT_EQ(qlx_ccp_sm2_gen_keypair(d, 32, pub, 64), 0);
  for (ccp_cmd_queue *q : Queues()) {
    const auto *a = reinterpret_cast<const uint8_t *>(q->usr_va);
    const std::string area(reinterpret_cast<const char *>(a), 2 * q->usr_half_size);
    EXPECT_EQ(area.find(std::string(reinterpret_cast<const char *>(k), 32)), std::string::npos);
    EXPECT_EQ(area.find(std::string(reinterpret_cast<const char *>(d), 32)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Sm2Raw, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "KeyInfo" : "Legacy"; });

}  // namespace
