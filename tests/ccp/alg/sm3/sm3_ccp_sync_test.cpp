// labels: sim
// The co-processor SM3 driver, synchronous, on simulated machines with one
// device of version 5 or 6 behind the kernel ccp driver (queue mode) or the
// maker's module (slot mode for short runs, queue mode otherwise):
// digests against OpenSSL over sizes and feeds, the standard's examples,
// the commands of the runs, state hand-over with software, duplicates,
// the load balancer with every queue held, a stalled device, and small DMA
// areas.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/alg/sm3/sm3_ccp_ctx.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/shared_cfg.h"
#include "qlx_ccp.h"
#include "qlx_sm3.h"
#include "tests/ccp/alg/hash_fixture.h"

namespace {

using namespace qlx::test::hash;
using qlx::test::SimMachine;

class Sm3Sync : public OneDeviceTest {
 protected:
  // Short runs use DMA slots only with the module's DMA mapping.
  bool Slots() const { return get_ccp_vfio_mode_type() == 3; }
  // One stream: init, the feed, final; the digest (empty on a failure).
  std::vector<uint8_t> Run(const std::vector<uint8_t> &msg, size_t how) {
    QLX_SM3_DIGEST_CTX ctx = {};
    std::vector<uint8_t> md(32);
    int bad = 0;
    if (qlx_ccp_sm3_digest_init(&ctx) != 0) return {};
    Feed(msg, how, [&](const uint8_t *p, size_t n) { return qlx_ccp_sm3_digest_update(&ctx, p, n); }, &bad);
    if (qlx_ccp_sm3_digest_final(&ctx, md.data()) != 0) ++bad;
    EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
    return bad ? std::vector<uint8_t>() : md;
  }
};

// The largest queue-mode data chunk and the slot-mode limit of this
// machine: the sizes around them cross from one run shape to the next.
uint64_t QueueChunk() {
  for (int v = 0; v < CCP_MAX_VQ; ++v)
    if (const ccp_cmd_queue *q = ccp_vq_queue(v)) return (q->usr_half_size - 64) & ~uint64_t{63};
  return 0;
}

TEST_P(Sm3Sync, DigestsMatchOpenSslOverSizesAndFeeds) {
  const uint64_t slot_limit = vq_dma_mem_min_slot_size - 64, chunk = QueueChunk();
  ASSERT_GT(chunk, 8192u);
  std::vector<size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 4095, 4096, 4097, 8192, 1u << 20};
  for (uint64_t s : {slot_limit - 1, slot_limit, slot_limit + 1, chunk - 1, chunk, chunk + 1})
    if (s <= (4u << 20)) sizes.push_back(s);
  for (size_t size : sizes) {
    const std::vector<uint8_t> msg = Random(size);
    const std::vector<uint8_t> want = Digest(EVP_sm3(), msg.data(), msg.size());
    for (size_t how : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, kSplit4097}) {
      if (how == 1 && size > (1u << 20)) continue;
      EXPECT_EQ(Run(msg, how), want) << "size " << size << " feed " << how;
    }
  }
}

// GM/T 0004's examples ("abc", and "abcd" 16 times), and two finals in a
// row: the second digests the empty message.
TEST_P(Sm3Sync, StandardExamplesAndRepeatedFinal) {
  const uint8_t abc[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                           0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                           0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  const uint8_t abcd[32] = {0xde, 0xbe, 0x9f, 0xf9, 0x22, 0x75, 0xb8, 0xa1, 0x38, 0x60, 0x48,
                            0x89, 0xc1, 0x8e, 0x5a, 0x4d, 0x6f, 0xdb, 0x70, 0xe5, 0x38, 0x7e,
                            0x57, 0x65, 0x29, 0x3d, 0xcb, 0xa3, 0x9c, 0x0c, 0x57, 0x32};
  EXPECT_EQ(Run({'a', 'b', 'c'}, 0), std::vector<uint8_t>(abc, abc + 32));
  std::vector<uint8_t> m64;
  for (int i = 0; i < 16; ++i) m64.insert(m64.end(), {'a', 'b', 'c', 'd'});
  EXPECT_EQ(Run(m64, 0), std::vector<uint8_t>(abcd, abcd + 32));

  QLX_SM3_DIGEST_CTX ctx = {};
  uint8_t md[32];
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, abc, 32), 0);  // creates the context itself
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), nullptr, 0));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), -22);
}

// The commands of the runs: a final after one 8192-byte update loads the
// chaining value and hashes the driver's padding block (0x80, zeros, the
// bit length 65536) without end-of-message, then saves; a message of at
// most 4096 bytes is one command with init and end-of-message and no load
// (in a DMA slot on the module machine).
TEST_P(Sm3Sync, CommandsOfTheRuns) {
  const std::vector<uint8_t> msg = Random(8192);
  QLX_SM3_DIGEST_CTX ctx = {};
  uint8_t md[32];
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()), 0);
  ClearTrace(*m_, 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), msg.size()));
  std::vector<Traced> t = Trace(*m_, 0, 16);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].engine == 5 && t[0].src_mem == 0 && t[0].dst_mem == 1 && t[0].len == 32);
  EXPECT_TRUE(t[1].engine == 9 && t[1].len == 64 && !t[1].init && !t[1].eom);
  const uint8_t *pad = VaOf(t[1].src);
  ASSERT_NE(pad, nullptr);
  uint8_t want[64] = {0x80};
  want[61] = 0x01;  // 65536 big-endian in bytes 56..63
  EXPECT_EQ(0, std::memcmp(pad, want, 64));
  EXPECT_TRUE(t[2].engine == 5 && t[2].src_mem == 1 && t[2].dst_mem == 0 && t[2].len == 32);
  EXPECT_EQ(t[0].dst, t[2].src);  // the same LSB slot

  for (size_t n : {size_t{3}, size_t{4096}}) {
    ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), n), 0);
    ClearTrace(*m_, 0);
    ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
    EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), n));
    t = Trace(*m_, 0, 16);
    ASSERT_EQ(t.size(), 2u) << n;
    EXPECT_TRUE(t[0].engine == 9 && t[0].init && t[0].eom && t[0].len == n && t[0].dst == 8 * n) << n;
    EXPECT_EQ(AreaOf(t[0].src), Slots() ? 2 : 1) << n;
    EXPECT_EQ(t[1].engine, 5u);
  }
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
}

// software -> co-processor -> software: the stream moves with
// qlx_sm3_switch_ctx (through the drivers' own hand-over) and gives the
// plain digest.
TEST_P(Sm3Sync, StreamMovesBetweenSoftwareAndCoprocessor) {
  const std::vector<uint8_t> msg = Random(3 * 8192 + 100);
  QLX_SM3_DIGEST_CTX ctx = {};
  ASSERT_EQ(qlx_sw_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_sw_sm3_digest_update(&ctx, msg.data(), 8192 + 30), 0);
  ASSERT_EQ(ctx.accel_meth, QLX_ACCEL_SW);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data() + 8192 + 30, 8192 + 5), 0);  // switches over
  ASSERT_EQ(ctx.accel_meth, QLX_ACCEL_CCP);
  ASSERT_EQ(qlx_sw_sm3_digest_update(&ctx, msg.data() + 2 * 8192 + 35, msg.size() - 2 * 8192 - 35), 0);
  uint8_t md[32];
  ASSERT_EQ(qlx_sw_sm3_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), msg.size()));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
  EXPECT_EQ(qlx_sw_sm3_digest_cleanup(&ctx), 0);
}

// A duplicate taken mid-stream continues on its own.
TEST_P(Sm3Sync, DuplicateContinuesIndependently) {
  const std::vector<uint8_t> a = Random(10000), b = Random(7000), c = Random(3);
  QLX_SM3_DIGEST_CTX src = {}, dst = {};
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&src), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&src, a.data(), a.size()), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_dupctx(&dst, &src), 0);
  ASSERT_NE(dst.ccp_ctx, src.ccp_ctx);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&src, b.data(), b.size()), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&dst, c.data(), c.size()), 0);
  uint8_t m1[32], m2[32];
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&src, m1), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&dst, m2), 0);
  const std::vector<uint8_t> ab = Concat(a, b), ac = Concat(a, c);
  EXPECT_EQ(std::vector<uint8_t>(m1, m1 + 32), Digest(EVP_sm3(), ab.data(), ab.size()));
  EXPECT_EQ(std::vector<uint8_t>(m2, m2 + 32), Digest(EVP_sm3(), ac.data(), ac.size()));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&src), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&dst), 0);
}

// Load balancing on and every queue held: -11, the context as it was, and
// the same request succeeds once a queue is free.
TEST_P(Sm3Sync, BalancerWithEveryQueueHeldGivesBusy) {
  const std::vector<uint8_t> msg = Random(5000);
  QLX_SM3_DIGEST_CTX ctx = {};
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), 1000), 0);
  std::vector<ccp_cmd_queue *> held;
  for (int v = 0; v < CCP_MAX_VQ; ++v)
    if (ccp_vq_queue(v) != nullptr) {
      ccp_cmd_queue *q = ccp_get_specific_queue(v, 3);
      ASSERT_NE(q, nullptr);
      held.push_back(q);
    }
  ASSERT_EQ(qlx_set_load_balance(1), 0);
  auto *c = static_cast<__sm3_ccp_digest_ctx *>(ctx.ccp_ctx);
  const __sm3_ccp_digest_ctx before = *c;
  const std::vector<uint8_t> buf(c->buffer, c->buffer + c->buffered);
  uint8_t md[32];
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data() + 1000, 4000), -11);
  EXPECT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), -11);
  EXPECT_EQ(0, std::memcmp(&before, c, sizeof before));
  EXPECT_EQ(std::vector<uint8_t>(c->buffer, c->buffer + c->buffered), buf);
  for (ccp_cmd_queue *q : held) ccp_put_queue(q);
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data() + 1000, 4000), 0);
  ASSERT_EQ(qlx_set_load_balance(0), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), msg.size()));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
}

// Argument and life-cycle checks that need no device run.
TEST_P(Sm3Sync, ArgumentsAndLifeCycle) {
  QLX_SM3_DIGEST_CTX ctx = {};
  uint8_t md[32];
  const uint8_t b = 1;
  EXPECT_EQ(qlx_ccp_sm3_digest_init(nullptr), -22);
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, &b, 0), 0);  // nothing to add: a no-op
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, nullptr, 0), 0);
  EXPECT_EQ(ctx.ccp_ctx, nullptr);
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, nullptr, 1), -22);
  EXPECT_EQ(qlx_ccp_sm3_digest_final(&ctx, nullptr), -22);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), -22);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  EXPECT_EQ(ctx.vq_idx, -1);
  auto *c = static_cast<__sm3_ccp_digest_ctx *>(ctx.ccp_ctx);
  c->magic ^= 1;
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, &b, 1), -22);
  EXPECT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), -22);
  QLX_SM3_DIGEST_CTX dup = {};
  EXPECT_EQ(qlx_ccp_sm3_digest_dupctx(&dup, &ctx), -22);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), -22);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);  // resets the tag, keeps the buffer
  EXPECT_EQ(ctx.ccp_ctx, c);
  // An outstanding asynchronous request keeps everything in place.
  ctx.task_pause = 1;
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), -16);
  EXPECT_EQ(ctx.ccp_ctx, c);
  ctx.task_pause = 0;
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
  EXPECT_EQ(ctx.ccp_ctx, nullptr);
  // The hook refuses device work (but not buffering).
  ctx.async_init = [](void *, int family) { return family == 2 ? 0 : 1; };
  const std::vector<uint8_t> msg = Random(5000);
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), 100), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), 4000), -22);
  EXPECT_EQ(static_cast<__sm3_ccp_digest_ctx *>(ctx.ccp_ctx)->buffered, 100u);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
}

// DMA areas too small for a run: -12 instead of an endless update (a chunk
// capacity of 0) or a slot test that wraps below 64 bytes.
TEST_P(Sm3Sync, SmallAreasAreRefused) {
  const std::vector<uint8_t> msg = Random(5000);
  std::vector<std::pair<ccp_cmd_queue *, uint64_t>> saved;
  for (int v = 0; v < CCP_MAX_VQ; ++v)
    if (ccp_cmd_queue *q = ccp_vq_queue(v)) saved.push_back({q, q->usr_half_size});
  const uint32_t min_slot = vq_dma_mem_min_slot_size;
  QLX_SM3_DIGEST_CTX ctx = {};
  uint8_t md[32];
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  for (auto &s : saved) s.first->usr_half_size = 100;
  vq_dma_mem_min_slot_size = 32;  // queue mode for everything
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()), -12);
  for (auto &s : saved) s.first->usr_half_size = s.second;
  // A slot size below 64 bytes: still queue mode, and right.
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), 10), 0);
  ClearTrace(*m_, 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  vq_dma_mem_min_slot_size = min_slot;
  const std::vector<Traced> t = Trace(*m_, 0, 4);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(AreaOf(t[0].src), 1);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), 10));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
}

// A device that does not run the commands: -110 after the watchdog (also
// between the chunks of a long update); the stream restarts with init once
// the device runs again.
TEST_P(Sm3Sync, StalledDeviceTimesOut) {
  const std::vector<uint8_t> msg = Random(5000);
  QLX_SM3_DIGEST_CTX ctx = {};
  uint8_t md[32];
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ASSERT_TRUE(StallAll(true));
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()), -110);
  // An update larger than the queue's area waits between its chunks, with
  // the same watchdog.
  const std::vector<uint8_t> big = Random(QueueChunk() + 1000);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  EXPECT_EQ(qlx_ccp_sm3_digest_update(&ctx, big.data(), big.size()), -110);
  ASSERT_TRUE(StallAll(false));
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), 0);
  EXPECT_EQ(std::vector<uint8_t>(md, md + 32), Digest(EVP_sm3(), msg.data(), msg.size()));
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, Sm3Sync, OneDeviceMachines(), OneDeviceName);

}  // namespace
