// labels: sim
// The SM3 driver's asynchronous path through the real scheduler on
// simulated machines (one device, version 5 or 6; module and vfio-pci DMA
// mappings): many streams whose requests share DMA chunks and doorbells,
// the commands of first and later requests with the interrupt request on
// the state save only, an update larger than a chunk as a chain of pieces,
// a final too large for a slot, and a stream after a software steal. Every
// digest is checked against OpenSSL.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/alg/sm3/sm3_ccp_ctx.h"
#include "ccp/async/ccp_async.h"
#include "foundation/shared_cfg.h"
#include "qlx_ccp.h"
#include "qlx_sm3.h"
#include "support/ccp_machines.h"
#include "tests/ccp/alg/hash_machines.h"
#include "tests/ccp/async_sched_support.h"

namespace {

using namespace qlx::test::hash;
using qlx::test::SimMachine;
namespace ta = qlx::test::async;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct DriveStats {
  int finishes = 0, failed = 0, pieces = 0;  // pieces: finishes that queued the next piece
  bool shared_chunk = false;                 // two requests of one collection in one chunk
};

class Sm3Async : public ::testing::TestWithParam<std::tuple<Kind, int>> {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(OneDeviceMachine(std::get<0>(GetParam()), std::get<1>(GetParam())));
    ASSERT_EQ(qlx_ccp_init(0), 0);
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  }
  void TearDown() override {
    const int slot = ccp_get_thread_idx();
    if (slot >= 0) ccp_thread_actx_pool_destructor(slot);
    ccp_set_thread_async_buffer(nullptr);
    ccp_set_thread_idx(-1);
    qlx_ccp_destroy();
    m_.reset();
  }
  // Schedules and finishes until no stream has a request outstanding.
  bool Drive(const std::vector<QLX_SM3_DIGEST_CTX *> &ctxs, DriveStats *st) {
    double progress = Now();
    auto pending = [&] {
      for (auto *c : ctxs)
        if (c->task_pause) return true;
      return false;
    };
    while (pending()) {
      const int s = ccp_enqueue_prepared_async_ctx(ta::OnVq);
      // Requests in flight together in one chunk, seen right after they
      // were placed (collections alone see them together only when they
      // happen to complete between the same two looks).
      std::map<std::pair<int, int>, int> placed;
      for (auto *c : ctxs) {
        if (!c->task_pause) continue;
        const ccp_async_ctx *a = ccp_get_async_ctx_by_idx(c->ccp_async_ctx_idx);
        if (a == nullptr || a->dispatched != CCP_ACTX_DEVICE || a->dma_off < 0 || a->vq < 0) continue;
        const uint32_t slot = vq_dma_mem_slot_size[a->vq];
        if (slot != 0 && ++placed[{a->vq, a->dma_off / static_cast<int>(slot)}] > 1) st->shared_chunk = true;
      }
      std::map<std::pair<int, int>, std::set<int>> chunks;
      const int got = ta::Collect([&](ccp_async_ctx *c) {
        const uint32_t slot = vq_dma_mem_slot_size[c->vq];
        chunks[{c->vq, slot ? c->dma_off / static_cast<int>(slot) : -1}].insert(c->dma_off);
        const int rc = c->algo == CCP_ASYNC_SM3_UPDATE ? qlx_ccp_sm3_digest_update_finish(c->index)
                                                        : qlx_ccp_sm3_digest_final_finish(c->index);
        st->finishes++;
        if (rc != 0) st->failed++;
        auto *ctx = reinterpret_cast<QLX_SM3_DIGEST_CTX *const *>(static_cast<uint8_t *>(c->algo_ctx) + 8)[0];
        if (rc == 0 && ctx != nullptr && ctx->task_pause) st->pieces++;
      });
      for (auto &kv : chunks)
        if (kv.second.size() > 1) st->shared_chunk = true;
      if (s > 0 || got > 0) progress = Now();
      if (Now() - progress > 60.0) return false;  // a hang guard, not a speed check
    }
    return true;
  }
  std::unique_ptr<SimMachine> m_;
};

// 24 streams, three rounds of updates of random size, then finals; every
// round's requests are scheduled together.
TEST_P(Sm3Async, ManyStreamsShareChunks) {
  constexpr int kStreams = 24;
  std::vector<QLX_SM3_DIGEST_CTX> ctx(kStreams);
  std::vector<QLX_SM3_DIGEST_CTX *> all;
  std::vector<std::vector<uint8_t>> msg(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    ctx[i] = QLX_SM3_DIGEST_CTX{};
    ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx[i]), 0);
    ctx[i].async = 1;
    ctx[i].qlx_async_ctx_idx = i;
    all.push_back(&ctx[i]);
  }
  DriveStats st;
  std::vector<std::vector<uint8_t>> pieces;
  pieces.reserve(4 * kStreams);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kStreams; ++i) {
      std::vector<uint8_t> p = Random(1 + (Random(2)[0] | Random(2)[1] << 8) % 20000);
      msg[i].insert(msg[i].end(), p.begin(), p.end());
      pieces.push_back(std::move(p));  // stays valid until the request completed
      ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx[i], pieces.back().data(), pieces.back().size()), 0);
    }
    ASSERT_TRUE(Drive(all, &st));
  }
  std::vector<std::vector<uint8_t>> md(kStreams, std::vector<uint8_t>(32));
  for (int i = 0; i < kStreams; ++i) ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx[i], md[i].data()), 0);
  ASSERT_TRUE(Drive(all, &st));
  EXPECT_EQ(st.failed, 0);
  EXPECT_TRUE(st.shared_chunk);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(md[i], Digest(EVP_sm3(), msg[i].data(), msg[i].size())) << i;
    EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx[i]), 0);
  }
}

// A first update writes no state load (init flag instead); a later one
// loads; with async 2 the notification comes before the request's
// commands are rung and only the state save asks for an interrupt.
TEST_P(Sm3Async, CommandsOfTheRequests) {
  for (int async : {1, 2}) {
    const std::vector<uint8_t> msg = Random(10000);
    QLX_SM3_DIGEST_CTX ctx = {};
    ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
    ctx.async = async;
    DriveStats st;
    ClearTrace(*m_, 0);
    const uint64_t notifies = qlx::test::SimCcpCounter(*m_, 0, "notifies");
    ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), 5000), 0);
    ASSERT_TRUE(Drive({&ctx}, &st));
    // async 2: the notification reached the device before the doorbell of
    // the request's batch.
    EXPECT_EQ(qlx::test::SimCcpCounter(*m_, 0, "notifies"), notifies + (async == 2 ? 1 : 0));
    if (async == 2) {
      std::string regs;
      ASSERT_EQ(m_->Ctl("ccp 0 trace regs 64", &regs), 0);
      const size_t note = regs.rfind(" queue=");
      ASSERT_NE(note, std::string::npos) << regs;
      EXPECT_NE(regs.find("004 val=", note), std::string::npos) << "no doorbell after the notification\n" << regs;
    }
    std::vector<Traced> t = Trace(*m_, 0, 8);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].engine == 9 && t[0].init && !t[0].eom && t[0].len == 4992 && !t[0].notify);
    EXPECT_TRUE(t[1].engine == 5 && t[1].src_mem == 1 && t[1].notify == (async == 2));
    ClearTrace(*m_, 0);
    ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data() + 5000, 5000), 0);
    ASSERT_TRUE(Drive({&ctx}, &st));
    t = Trace(*m_, 0, 8);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_TRUE(t[0].engine == 5 && t[0].dst_mem == 1 && !t[0].notify);
    EXPECT_TRUE(t[1].engine == 9 && !t[1].init && t[1].len == 4992 && !t[1].notify);
    EXPECT_TRUE(t[2].engine == 5 && t[2].notify == (async == 2));
    uint8_t md[32];
    ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
    ASSERT_TRUE(Drive({&ctx}, &st));
    EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), msg.size()));
    EXPECT_EQ(st.failed, 0);
    EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
  }
}

// An update with more whole blocks than one request may carry runs as a
// chain of pieces (each finish but the last queues the next one).
TEST_P(Sm3Async, LargeUpdateRunsAsAChain) {
  const uint64_t cap = (vq_dma_mem_min_slot_size - 65) & ~uint64_t{63};
  const std::vector<uint8_t> msg = Random(3 * cap + 1000);
  QLX_SM3_DIGEST_CTX ctx = {};
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ctx.async = 1;
  DriveStats st;
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), 100), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data() + 100, msg.size() - 100), 0);
  ASSERT_TRUE(Drive({&ctx}, &st));
  EXPECT_EQ(st.pieces, 3);
  uint8_t md[32];
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  ASSERT_TRUE(Drive({&ctx}, &st));
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), msg.size()));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
}

// A final whose buffered bytes and 128 do not stay below the smallest slot
// is refused before anything is queued.
TEST_P(Sm3Async, FinalTooLargeForASlot) {
  const std::vector<uint8_t> msg = Random(4000);
  QLX_SM3_DIGEST_CTX ctx = {};
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ctx.async = 1;
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()), 0);
  const uint32_t min_slot = vq_dma_mem_min_slot_size;
  vq_dma_mem_min_slot_size = 4000 + 128;
  uint8_t md[32];
  EXPECT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), -12);
  EXPECT_EQ(ctx.task_pause, 0);
  EXPECT_EQ(ccp_preparing_count(), 0);
  vq_dma_mem_min_slot_size = 100;  // and an update's pieces would be empty
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()), -12);
  vq_dma_mem_min_slot_size = min_slot;
  DriveStats st;
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  ASSERT_TRUE(Drive({&ctx}, &st));
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), msg.size()));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
}

// A final taken by the software fallback (method word 2) and completed in
// software; the context's next stream runs asynchronously on the device.
TEST_P(Sm3Async, StreamAfterSoftwareSteal) {
  const std::vector<uint8_t> a = Random(6000), b = Random(9000);
  QLX_SM3_DIGEST_CTX ctx = {}, other = {};
  ASSERT_EQ(qlx_sw_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&other), 0);
  ctx.async = other.async = 1;
  DriveStats st;
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, a.data(), a.size()), 0);
  ASSERT_TRUE(Drive({&ctx}, &st));
  uint8_t md[32], md2[32];
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&other, md2), 0);
  ccp_async_ctx *stolen[2] = {};
  ASSERT_EQ(qlx_dequeue_preparing_async_ctx_for_sw(stolen, 2), 1);
  ASSERT_EQ(stolen[0]->index, ctx.ccp_async_ctx_idx);
  EXPECT_EQ(stolen[0]->dispatched, CCP_ACTX_SW);
  // The software path completes it.
  ASSERT_EQ(qlx_sw_sm3_digest_final(&ctx, md), 0);
  ctx.task_pause = 0;
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), a.data(), a.size()));
  ASSERT_TRUE(Drive({&other}, &st));
  // A new stream on the same context.
  ASSERT_EQ(qlx_sw_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ctx.async = 1;
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, b.data(), 100), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, b.data() + 100, b.size() - 100), 0);
  ASSERT_TRUE(Drive({&ctx}, &st));
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  ASSERT_TRUE(Drive({&ctx}, &st));
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), b.data(), b.size()));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&other), 0);
  EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&ctx), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, Sm3Async,
                         ::testing::Combine(::testing::Values(Kind::kVfio, Kind::kMdev), ::testing::Values(5, 6)),
                         [](const auto &i) {
                           return KindName(std::get<0>(i.param)) + "_v" + std::to_string(std::get<1>(i.param));
                         });

}  // namespace
