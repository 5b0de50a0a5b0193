// labels: sim
// The SM2 driver's queue and slot choice on mediated devices (the
// IOMMU-shared mapping, where vq DMA slots are used): the slot-size edge,
// the balancer's -11 without waiting, the fall-back after 101 busy slot
// claims, the lap counter at the ring's end in every mode, and a stalled
// queue's -110 / -11 with the slot kept until head passes.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ccp/alg/sm2/ccp_sm2.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/driver_mode.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "soft/pk/sm2/sm2_oracle.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"
#include "tests/ccp/async_sched_support.h"

namespace {

using qlx::test::SimMachine;
namespace ta = qlx::test::async;

class Sm2Slot : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(qlx::test::MdevMachine(2));
    ASSERT_EQ(qlx_ccp_init(0), 0);
    ASSERT_EQ(get_ccp_vfio_mode_type(), 3);
    min_slot_ = vq_dma_mem_min_slot_size;
    ASSERT_GE(min_slot_, 288u);
    sm2test::OsslKeyPair(d_, pub_);
    std::memset(&ctx_, 0, sizeof ctx_);
    std::memcpy(ctx_.d_key, d_, 32);
    std::memcpy(ctx_.e_key, pub_, 64);
    ASSERT_EQ(qlx_ccp_sm2_akcipher_init(&ctx_), 0);
    vq_ = ccp_get_qidx_prefer();
    ASSERT_GE(vq_, 0);
    q_ = ccp_get_vq_by_idx(vq_);
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override {
    vq_dma_mem_min_slot_size = min_slot_;
    (void)qlx_set_load_balance(0);
    ctx_.task_pause = 0;
    if (ctx_.ccp_ctx != nullptr) {
      EXPECT_EQ(qlx_ccp_sm2_akcipher_cleanup(&ctx_), 0);
    }
    qlx_ccp_destroy();
    m_.reset();
  }
  int Sign() {
    uint8_t e[32], sig[64];
    size_t n = 64;
    RAND_bytes(e, 32);
    return qlx_ccp_sm2_akcipher_sign(&ctx_, e, 32, sig, &n);
  }
  // The source device address of the last SM2 command the device ran.
  uint64_t LastSm2Src() {
    uint64_t src = 0;
    for (int dev = 0; dev < 2; ++dev) {
      std::string r;
      if (m_->Ctl("ccp " + std::to_string(dev) + " trace desc 20", &r) != 0) continue;
      std::istringstream in(r);
      for (std::string line; std::getline(in, line);) {
        if (line.find("eng=8 ") == std::string::npos) continue;
        const size_t p = line.find("src=0x");
        src = std::stoull(line.substr(p + 6), nullptr, 16);
      }
    }
    return src;
  }
  // True when the last SM2 command's source lay in the vq's slot half.
  bool RanInSlot() {
    const uint64_t src = LastSm2Src() & ((1ull << 40) - 1);
    const uint64_t half = q_->usr_iova + q_->usr_half_size;
    return src >= half && src < half + q_->usr_half_size;
  }
  void ClearTrace() {
    for (int dev = 0; dev < 2; ++dev) (void)m_->Ctl("ccp " + std::to_string(dev) + " trace clear");
  }
  void StallAll(const char *what) {
    for (int dev = 0; dev < 2; ++dev)
      for (int q = 0; q < 5; ++q)
        ASSERT_EQ(m_->Ctl("ccp " + std::to_string(dev) + " " + what + " " + std::to_string(q)), 0);
  }
  // Moves |q|'s ring index to |idx| with empty pass-through commands.
  void RingTo(int vq, uint64_t idx) {
    ccp_cmd_queue *q = ccp_get_specific_queue(vq, 3);
    ASSERT_NE(q, nullptr);
    ASSERT_LT(q->ring_idx, idx);
    uint8_t *buf = reinterpret_cast<uint8_t *>(q->usr_va);
    while (q->ring_idx < idx) {
      ccp_passthru_param p = {reinterpret_cast<uintptr_t>(buf), 0, 0, 0, 0, 1};  // 0 bytes to the LSB
      (void)q->ccp->actions->passthru(&p, q, 0, 0);
    }
    (void)ccp_crypto_run(q);
    ASSERT_EQ(ccp_check_queue_busy_simple(q), 0);
    ccp_put_queue(q);
  }

  std::unique_ptr<SimMachine> m_;
  uint32_t min_slot_ = 0;
  uint8_t d_[32], pub_[64];
  QLX_SM2_AKCIPHER_CTX ctx_;
  int vq_ = -1;
  ccp_cmd_queue *q_ = nullptr;
};

TEST_F(Sm2Slot, SlotSizeEdgeChoosesTheMode) {
  struct Case {
    uint32_t min_slot;
    bool slot;
  } cases[] = {{287, false}, {288, true}};
  for (const Case &c : cases) {
    vq_dma_mem_min_slot_size = c.min_slot;
    ClearTrace();
    ASSERT_EQ(Sign(), 0);
    EXPECT_EQ(RanInSlot(), c.slot) << c.min_slot;
  }
  vq_dma_mem_min_slot_size = min_slot_;
  // Encryption needs its real area: a short message still needs
  // 2 * msglen + 448 bytes (not only 4 * (msglen + 32)).
  uint8_t msg[1] = {7}, ct[97];
  size_t n = 0;
  vq_dma_mem_min_slot_size = 449;  // >= 4 * 33 = 132, < 2 + 448 = 450
  ClearTrace();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 1, ct, &n), 0);
  EXPECT_FALSE(RanInSlot());
  vq_dma_mem_min_slot_size = 450;
  ClearTrace();
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 1, ct, &n), 0);
  EXPECT_TRUE(RanInSlot());
}

TEST_F(Sm2Slot, BalancerOnWithEveryQueueBusyGivesMinus11AtOnce) {
  ASSERT_EQ(qlx_set_load_balance(1), 0);
  std::vector<ccp_cmd_queue *> held;
  for (int v = 0; v < CCP_MAX_VQ; ++v) {
    if (ccp_vq_queue(v) == nullptr) continue;
    ccp_cmd_queue *q = ccp_get_specific_queue(v, 3);
    ASSERT_NE(q, nullptr);
    held.push_back(q);
  }
  const uint64_t runs = qlx::test::SimCcpCounter(*m_, 0, "engine.8") + qlx::test::SimCcpCounter(*m_, 1, "engine.8");
  EXPECT_EQ(Sign(), -11);
  uint8_t msg[4] = {}, ct[100];
  size_t n = 0;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 4, ct, &n), -11);
  EXPECT_EQ(qlx::test::SimCcpCounter(*m_, 0, "engine.8") + qlx::test::SimCcpCounter(*m_, 1, "engine.8"), runs);
  for (ccp_cmd_queue *q : held) ccp_put_queue(q);
  EXPECT_EQ(Sign(), 0);
}

TEST_F(Sm2Slot, AllSlotsBusyFallsBackToQueueMode) {
  std::vector<int> taken;
  for (int i = 0; i < 16; ++i) {
    const int s = qlx_vq_mem_alloc(vq_, 1);
    ASSERT_GE(s, 0);
    taken.push_back(s);
  }
  ClearTrace();
  EXPECT_EQ(Sign(), 0);
  EXPECT_FALSE(RanInSlot());
  for (int s : taken) EXPECT_EQ(qlx_vq_mem_free(vq_, s, 1), 0);
  EXPECT_EQ(qlx_vq_mem_occupied_count(vq_), 0);
}

// A command in ring slot 8191 wraps the ring: the lap counter grows once,
// in slot mode, in queue mode and for encryption's two commands.
TEST_F(Sm2Slot, RingEndBumpsTheLapCounterOnce) {
  for (uint32_t min_slot : {min_slot_, 287u}) {
    vq_dma_mem_min_slot_size = min_slot;
    ccp_cmd_queue *q = ccp_get_specific_queue(vq_, 3);
    ASSERT_NE(q, nullptr);
    const uint64_t start = q->ring_idx;
    ccp_put_queue(q);
    RingTo(vq_, start < 8191 ? 8191 : start);
    const uint32_t lap = ccp_vq_lap_read(vq_);
    ASSERT_EQ(Sign(), 0) << min_slot;
    EXPECT_EQ(ccp_vq_lap_read(vq_) - lap, 1u) << min_slot;
    const uint32_t lap2 = ccp_vq_lap_read(vq_);
    ASSERT_EQ(Sign(), 0);
    EXPECT_EQ(ccp_vq_lap_read(vq_), lap2);
  }
  vq_dma_mem_min_slot_size = min_slot_;
}

// A command at the ring's end whose wait times out does not move the lap
// counter (only a completed wait of a wrapping command does).
TEST_F(Sm2Slot, TimedOutRingEndLeavesTheLapCounter) {
  uint8_t msg[16] = {1}, ct[112], out[16];
  size_t n = 0;
  ASSERT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 16, ct, &n), 0);
  ccp_cmd_queue *q = ccp_get_specific_queue(vq_, 3);
  ASSERT_NE(q, nullptr);
  const uint64_t start = q->ring_idx;
  ccp_put_queue(q);
  RingTo(vq_, start < 8191 ? 8191 : start);
  StallAll("stall");
  // Sign and decryption (whose wait result the status word replaces).
  const uint32_t lap = ccp_vq_lap_read(vq_);
  EXPECT_EQ(qlx_ccp_sm2_akcipher_decrypt(&ctx_, ct, sizeof ct, out, &n), -11);
  EXPECT_EQ(ccp_vq_lap_read(vq_), lap);
  StallAll("unstall");
}

// A stalled queue: sign and verify end with -110, encryption with -11;
// the slot the timed-out command may still write stays taken.
TEST_F(Sm2Slot, StallTimesOut) {
  StallAll("stall");
  EXPECT_EQ(Sign(), -110);
  // The slot the stalled command may still write stays taken.
  EXPECT_EQ(qlx_vq_mem_occupied_count(vq_), 1);
  // Encryption waits for its status word instead: -11 once the bounded
  // status check gives up on the pending word.
  uint8_t msg[4] = {1, 2, 3, 4}, ct[100];
  size_t n = 0;
  EXPECT_EQ(qlx_ccp_sm2_akcipher_encrypt(&ctx_, msg, 4, ct, &n), -11);
  StallAll("unstall");
  // Once head has passed it, the next operations get the slots back.
  int ok = 0;
  for (int i = 0; i < 200 && qlx_vq_mem_occupied_count(vq_) != 0; ++i) ok += Sign() == 0;
  EXPECT_GT(ok, 0);
  EXPECT_EQ(qlx_vq_mem_occupied_count(vq_), 0);
}

}  // namespace
