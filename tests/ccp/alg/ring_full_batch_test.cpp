// labels: sim
// The batched calls when one group's queue has no ring space: a queue is
// stalled with its ring filled by another submission, so the writers of
// the group that takes it find the ring full for the watchdog's time and
// its doorbell rings nothing. The queue then runs again (unstalled as soon
// as the library logs the drop). A dropped group is a timed-out group: the
// call fails and delivers nothing of it, for the SM4, SM4-GCM and SM3
// batches; the queues come back free and a later call is exact (OpenSSL).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ccp/alg/sm3/sm3_burst.h"
#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/alg/sm4/ccp_sm4_gcm.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "platform/regs.h"
#include "qlx_ccp.h"
#include "support/sim_machine.h"
#include "support/sm4gcm_ref.h"
#include "support/stderr_watch.h"
#include "tests/ccp/alg/hash_machines.h"
#include "tests/ccp/alg/sm4/sm4_machine.h"
#include "tests/ccp/alg/sm4/sm4_oracle.h"

namespace {

using qlx::test::RefSm4Gcm;
using qlx::test::SimMachine;
using qlx::test::StderrWatch;
using Bytes = std::vector<uint8_t>;
namespace o = qlx::test::sm4;

constexpr int kFill = 8191;  // pass-through entries: the ring is full (one slot always stays free)

// One batched call of two requests: |call| runs it and returns its
// result, |exact| tells whether every request's output equals the
// oracle's, |again| makes fresh inputs and cleared outputs.
struct Batch {
  std::function<int()> call;
  std::function<bool()> exact;
  std::function<void()> again;
};

class RingFull : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(o::OneDevice(5));
    ASSERT_EQ(qlx_ccp_init(0), 0);
  }
  void TearDown() override {
    qlx_ccp_destroy();
    m_.reset();
  }
  void Ctl(const std::string &what, ccp_cmd_queue *q) {
    ASSERT_EQ(m_->Ctl("ccp 0 " + what + " " + std::to_string(q->id)), 0);
  }
  // Leaves two queues free, one of them (returned) stalled with its ring
  // full of pass-through entries rung before.
  ccp_cmd_queue *FillOne() {
    for (ccp_cmd_queue *q; (q = ccp_get_queue_no_wait()) != nullptr;) held_.push_back(q);
    EXPECT_GE(held_.size(), 3u);
    if (held_.size() < 3) return nullptr;
    ccp_cmd_queue *v = held_.back();
    held_.pop_back();
    ccp_put_queue(held_.back());
    held_.pop_back();
    Ctl("stall", v);
    pt_ = static_cast<uint8_t *>(mem_pool_dma_alloc(64));
    EXPECT_NE(pt_, nullptr);
    ccp_passthru_param p{reinterpret_cast<uintptr_t>(pt_), static_cast<uint64_t>(v->lsb_pt_slot) * 32u, 0, 0, 32, 1};
    for (int i = 0; i < kFill; ++i) v->ccp->actions->passthru(&p, v, 0, 0);
    (void)ccp_crypto_run(v);
    ccp_put_queue(v);
    return v;
  }
  // The queue runs again; it runs until idle (its pass-through entries
  // and anything rung after them).
  void Unstall(ccp_cmd_queue *v) {
    Ctl("unstall", v);
    auto idle = [v] { return reg_read32(v->head_reg) == reg_read32(v->reg_base + CCP_Q_TAIL_LO); };
    for (int i = 0; i < 60000 && !idle(); ++i) usleep(1000);
    EXPECT_TRUE(idle());
  }
  void Release() {
    for (ccp_cmd_queue *q : held_) ccp_put_queue(q);
    held_.clear();
    mem_pool_dma_free(pt_);
    pt_ = nullptr;
  }
  // Runs |b| with one group's queue full; the call must fail, and after
  // the queue ran again a later call is exact.
  void DroppedGroupFails(Batch &b) {
    ccp_cmd_queue *v = FillOne();
    ASSERT_NE(v, nullptr);
    int rc = 0;
    {
      StderrWatch log;
      std::thread t([&] { rc = b.call(); });
      const bool seen = log.WaitFor("submission dropped");
      Unstall(v);
      t.join();
      EXPECT_TRUE(seen) << log.Text();
    }
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(b.exact());
    Release();
    EXPECT_TRUE(o::AllQueuesFree());
    b.again();
    EXPECT_EQ(b.call(), 0);
    EXPECT_TRUE(b.exact());
  }

  std::unique_ptr<SimMachine> m_;
  std::vector<ccp_cmd_queue *> held_;
  uint8_t *pt_ = nullptr;
};

// SM4-CBC, 64 bytes per request.
TEST_F(RingFull, Sm4CbcBatch) {
  Bytes key[2], iv[2], iv_in[2], in[2], out[2], want[2];
  std::vector<sm4_burst_req> r(2);
  Batch b;
  b.again = [&] {
    for (int i = 0; i < 2; ++i) {
      key[i] = o::Random(16);
      iv[i] = iv_in[i] = o::Random(16);
      in[i] = o::Random(64);
      out[i].assign(64, 0);
      want[i].assign(64, 0);
      o::Stream s(QLX_CRYPTO_CIPHER_SM4_CBC, true, key[i].data(), iv[i].data());
      want[i] = s.Next(in[i]);
      r[i] = sm4_burst_req{nullptr, QLX_CRYPTO_CIPHER_SM4_CBC, 1, key[i].data(), iv[i].data(), out[i].data(),
                           in[i].data(), 64};
    }
  };
  b.call = [&] { return qlx_ccp_sm4_cipher_burst(r.data(), 2); };
  b.exact = [&] { return out[0] == want[0] && out[1] == want[1]; };
  b.again();
  DroppedGroupFails(b);
}

// SM4-GCM: the messages' blocks go through the SM4 batch as CTR.
TEST_F(RingFull, Sm4GcmBatch) {
  QLX_SM4_GCM_CTX g{};
  ASSERT_EQ(qlx_ccp_sm4_gcm_ctrl(&g, GCM_CTRL_INIT, 0, nullptr), 0);
  const Bytes key = o::Random(16);
  ASSERT_EQ(qlx_ccp_sm4_gcm_init_key(&g, key.data(), o::Random(12).data(), 1), 0);
  Bytes iv[2], in[2], out[2], tag[2], want[2], want_tag[2];
  std::vector<sm4_gcm_burst_req> r(2);
  Batch b;
  b.again = [&] {
    for (int i = 0; i < 2; ++i) {
      iv[i] = o::Random(12);
      in[i] = o::Random(64);
      out[i].assign(64, 0);
      tag[i].assign(16, 0);
      uint8_t t[16];
      ASSERT_TRUE(RefSm4Gcm(key, iv[i], Bytes(), true, in[i], &want[i], t));
      want_tag[i] = Bytes(t, t + 16);
      r[i] = {};
      r[i].gctx = &g;
      r[i].req.key = key.data();
      r[i].req.iv = iv[i].data();
      r[i].req.in = in[i].data();
      r[i].req.out = out[i].data();
      r[i].req.len = 64;
      r[i].tag = tag[i].data();
      r[i].tag_len = 16;
    }
  };
  b.call = [&] { return qlx_ccp_sm4_gcm_cipher_burst(r.data(), 2); };
  b.exact = [&] {
    return out[0] == want[0] && out[1] == want[1] && tag[0] == want_tag[0] && tag[1] == want_tag[1];
  };
  b.again();
  DroppedGroupFails(b);
  EXPECT_EQ(qlx_ccp_sm4_gcm_cleanup(&g), 0);
}

// SM3: whole messages, one request each.
TEST_F(RingFull, Sm3Batch) {
  Bytes msg[2], md[2];
  std::vector<sm3_burst_req> r(2);
  Batch b;
  b.again = [&] {
    for (int i = 0; i < 2; ++i) {
      msg[i] = o::Random(200 + 64 * i);
      md[i].assign(32, 0);
      r[i] = sm3_burst_req{};
      r[i].first = 1;
      r[i].final = 1;
      r[i].data = msg[i].data();
      r[i].len = static_cast<uint32_t>(msg[i].size());
      r[i].md = md[i].data();
    }
  };
  b.call = [&] { return qlx_ccp_sm3_digest_burst(r.data(), 2); };
  b.exact = [&] {
    using qlx::test::hash::Digest;
    return md[0] == Digest(EVP_sm3(), msg[0].data(), msg[0].size()) &&
           md[1] == Digest(EVP_sm3(), msg[1].data(), msg[1].size());
  };
  b.again();
  DroppedGroupFails(b);
}

}  // namespace
