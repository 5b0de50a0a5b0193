// labels: sim
// The SM4 driver's asynchronous path through the real scheduler on a
// simulated co-processor: one-piece and cut requests (finish 1, 1, 0 for
// 2 x limit + 16 bytes) give the synchronous output and IV, CFB decryption
// with a zero fill included; XTS with a partial last block is done inside
// the entry; completion interrupts (async 2) and failed submissions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/shared_cfg.h"
#include "foundation/stats_area.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_stats.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/sm4/sm4_machine.h"
#include "tests/ccp/alg/sm4/sm4_oracle.h"
#include "tests/ccp/async_sched_support.h"

namespace {

using qlx::test::SimMachine;
namespace o = qlx::test::sm4;
namespace ta = qlx::test::async;

using o::OneDevice;

class Sm4Async : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(OneDevice(GetParam()));
    ASSERT_EQ(qlx_ccp_init(0), 0);
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    limit_ = (vq_dma_mem_min_slot_size - 80) & ~15u;
  }
  void TearDown() override {
    ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
    ccp_set_thread_async_buffer(nullptr);
    ccp_set_thread_idx(-1);
    qlx_ccp_destroy();
    m_.reset();
  }
  // Runs the scheduler and the poller until the context's piece is back,
  // then finish; repeats while finish answers 1. The finish results in order.
  std::vector<int> Complete(QLX_SM4_CIPHER_CTX *c, uint32_t pos_bits = 0, int32_t failed = 0) {
    std::vector<int> results;
    for (int guard = 0; guard < 1000000 && c->task_pause != 0; ++guard) {
      (void)ccp_enqueue_prepared_async_ctx(ta::OnVq);
      bool back = false;
      ta::Collect([&](ccp_async_ctx *a) { back = back || a->index == c->ccp_async_ctx_idx; });
      if (!back) continue;
      // A ring whose device address has bit 31 set gives such positions.
      ccp_get_async_ctx_by_idx(c->ccp_async_ctx_idx)->pos |= pos_bits;
      if (failed != 0) ccp_get_async_ctx_by_idx(c->ccp_async_ctx_idx)->failed = failed;
      results.push_back(qlx_ccp_sm4_cipher_do_cipher_finish(c->ccp_async_ctx_idx));
      if (results.back() < 0) break;
    }
    return results;
  }
  std::unique_ptr<SimMachine> m_;
  uint32_t limit_ = 0;
};

struct Ctx {
  QLX_SM4_CIPHER_CTX c{};
  ~Ctx() {
    if (c.ccp_ctx != nullptr) {
      EXPECT_EQ(qlx_ccp_sm4_cipher_cleanup(&c), 0);
    }
  }
};

TEST_P(Sm4Async, RequestsEqualTheSynchronousPath) {
  const int algs[] = {QLX_CRYPTO_CIPHER_SM4_ECB, QLX_CRYPTO_CIPHER_SM4_CBC, QLX_CRYPTO_CIPHER_SM4_CFB,
                      QLX_CRYPTO_CIPHER_SM4_OFB, QLX_CRYPTO_CIPHER_SM4_CTR, QLX_CRYPTO_CIPHER_SM4_XTS};
  const size_t lens[] = {16, 20, 48, limit_ - 16, limit_, 2 * size_t{limit_} + 16, 2 * size_t{limit_} + 9};
  for (int alg : algs)
    for (int enc = 0; enc <= 1; ++enc)
      for (size_t len : lens) {
        const bool whole = alg == QLX_CRYPTO_CIPHER_SM4_ECB || alg == QLX_CRYPTO_CIPHER_SM4_CBC;
        if (whole && len % 16 != 0) continue;
        SCOPED_TRACE(testing::Message() << "alg " << alg << " enc " << enc << " len " << len);
        auto key = o::Random(32), iv = o::Random(16), in = o::Random(len);
        // The synchronous result.
        Ctx s;
        ASSERT_EQ(qlx_ccp_sm4_cipher_init(&s.c, key.data(), alg, enc), 0);
        std::vector<uint8_t> sout(len), siv = iv;
        ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&s.c, sout.data(), siv.data(), in.data(), len), 0);
        // Asynchronously, then a follow-up call that continues the stream.
        Ctx a;
        ASSERT_EQ(qlx_ccp_sm4_cipher_init(&a.c, key.data(), alg, enc), 0);
        a.c.async = 1;
        a.c.qlx_async_ctx_idx = 7;
        std::vector<uint8_t> aout(len), aiv = iv;
        ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&a.c, aout.data(), aiv.data(), in.data(), len), 0);
        const bool steal = alg == QLX_CRYPTO_CIPHER_SM4_XTS && len % 16 != 0;
        if (steal) {
          EXPECT_EQ(a.c.task_pause, 0);  // done inside the entry
        } else {
          EXPECT_EQ(a.c.task_pause, 1);
          const std::vector<int> r = Complete(&a.c);
          std::vector<int> want(len >= limit_ ? (len + limit_ - 1) / limit_ : 1, 1);
          want.back() = 0;
          EXPECT_EQ(r, want);
        }
        EXPECT_EQ(aout, sout);
        EXPECT_EQ(aiv, siv);
        // The next request of each continues from the same state.
        if (whole) continue;
        auto more = o::Random(37);
        std::vector<uint8_t> so(37), ao(37);
        ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&s.c, so.data(), siv.data(), more.data(), 37), 0);
        a.c.async = 0;
        ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&a.c, ao.data(), aiv.data(), more.data(), 37), 0);
        EXPECT_EQ(ao, so);
      }
}

TEST_P(Sm4Async, InterruptModeNotifiesAndCompletes) {
  auto key = o::Random(16), iv = o::Random(16), in = o::Random(64);
  Ctx a;
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&a.c, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
  a.c.async = 2;
  std::vector<uint8_t> out(64), ivb = iv;
  ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&a.c, out.data(), ivb.data(), in.data(), 64), 0);
  const uint64_t notifies0 = qlx::test::SimCcpCounter(*m_, 0, "notifies");
  EXPECT_EQ(Complete(&a.c), std::vector<int>{0});
  EXPECT_EQ(qlx::test::SimCcpCounter(*m_, 0, "notifies") - notifies0, 1u);  // one request per submission
  // A failing request is logged and the submission goes on.
  ASSERT_EQ(m_->Ctl("ccp 0 notify fail 1"), 0);
  std::vector<uint8_t> out2(64), iv2 = ivb;
  ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&a.c, out2.data(), iv2.data(), in.data(), 64), 0);
  EXPECT_EQ(Complete(&a.c), std::vector<int>{0});
  o::Stream s(QLX_CRYPTO_CIPHER_SM4_CBC, true, key.data(), iv.data());
  EXPECT_EQ(out, s.Next(in));
  EXPECT_EQ(out2, s.Next(in));
}

// What finish makes of a returned piece: a ring position with bit 31 set
// (a ring whose device address has it) finishes normally; a context whose
// submission failed finishes with -22 and gives its chunk back.
TEST_P(Sm4Async, FinishOutcomes) {
  struct Case {
    const char *name;
    uint32_t pos_bits;
    int32_t failed;
    int result;
  } cases[] = {{"position_bit_31", 0x80000000u, 0, 0}, {"failed_submission", 0, -22, -22}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    auto key = o::Random(16), iv = o::Random(16), in = o::Random(48);
    Ctx a;
    ASSERT_EQ(qlx_ccp_sm4_cipher_init(&a.c, key.data(), QLX_CRYPTO_CIPHER_SM4_OFB, 0), 0);
    a.c.async = 1;
    std::vector<uint8_t> out(48), ivb = iv;
    ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&a.c, out.data(), ivb.data(), in.data(), 48), 0);
    EXPECT_EQ(Complete(&a.c, k.pos_bits, k.failed), std::vector<int>{k.result});
    EXPECT_EQ(a.c.task_pause, 0);
    for (int v = 0; v < CCP_MAX_VQ; ++v)
      if (ccp_get_vq_by_idx(v) != nullptr) {
        EXPECT_EQ(qlx_vq_mem_occupied_count(v), 0) << v;
      }
    if (k.result != 0) continue;
    o::Stream s(QLX_CRYPTO_CIPHER_SM4_OFB, false, key.data(), iv.data());
    EXPECT_EQ(out, s.Next(in));
  }
}

TEST_P(Sm4Async, FinishRefusesWhatItCannotFinish) {
  EXPECT_EQ(qlx_ccp_sm4_cipher_do_cipher_finish(-1), -22);
  EXPECT_EQ(qlx_ccp_sm4_cipher_do_cipher_finish(20000), -22);
  ccp_async_ctx *c = ccp_alloc_async_ctx();
  ASSERT_NE(c, nullptr);
  c->algo = 0;  // never queued
  EXPECT_EQ(qlx_ccp_sm4_cipher_do_cipher_finish(c->index), -22);
  c->algo = CCP_ASYNC_SM4;
  EXPECT_EQ(ccp_release_async_ctx(c), 0);
}

// A cut request's bytes are counted once (at queueing), and finish's
// results 1 leave no failure records.
TEST_P(Sm4Async, BytesCountedOnce) {
  ASSERT_NE(qlx_azn_qlm_attach(), nullptr);
  g_qlm_monitor = 1;
  const size_t len = 2 * size_t{limit_} + 16;
  auto key = o::Random(16), iv = o::Random(16), in = o::Random(len);
  uint64_t before[2], after[2];
  uint32_t rec0 = 0, rec1 = 0;
  ASSERT_EQ(qlx_get_sym_processbytes(1, before), 0);  // CBC
  ASSERT_EQ(qlx_get_failure_info(nullptr, &rec0), 0);
  Ctx a;
  ASSERT_EQ(qlx_ccp_sm4_cipher_init(&a.c, key.data(), QLX_CRYPTO_CIPHER_SM4_CBC, 1), 0);
  a.c.async = 1;
  std::vector<uint8_t> out(len), ivb = iv;
  ASSERT_EQ(qlx_ccp_sm4_cipher_do_cipher(&a.c, out.data(), ivb.data(), in.data(), len), 0);
  EXPECT_EQ(Complete(&a.c), (std::vector<int>{1, 1, 0}));
  ASSERT_EQ(qlx_get_sym_processbytes(1, after), 0);
  ASSERT_EQ(qlx_get_failure_info(nullptr, &rec1), 0);
  g_qlm_monitor = 0;
  EXPECT_EQ(after[0] + after[1] - before[0] - before[1], len);
  EXPECT_EQ(rec1, rec0);
}

INSTANTIATE_TEST_SUITE_P(Versions, Sm4Async, ::testing::Values(5, 6));

}  // namespace
