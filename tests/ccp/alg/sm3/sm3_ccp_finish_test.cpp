// The SM3 driver's finish routines on a thread's asynchronous pool with a
// stand-in queue record (no device): positions are unsigned (a ring above
// 2^31 is fine, only 0xFFFFFFFF means none), a request the engine marked
// failed gives -22 and takes no chaining value or digest, the chunk
// reference is kept or dropped as each failure says, a chain piece queues
// the next one, and a final finish readies the context and its method
// word for a new message.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/alg/sm3/sm3_ccp_ctx.h"
#include "ccp/alg/sm3/sm3_ccp_internal.h"
#include "ccp/async/ccp_async.h"
#include "foundation/shared_cfg.h"

namespace {

using qlx::ccp::sm3::Record;
using qlx::ccp::sm3::sm3_async_ctx;

constexpr int kVq = 7;
constexpr uint32_t kSlot = 8192, kOff = 128, kData = 64;

class Sm3Finish : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    q_.vq_idx = kVq;
    q_.usr_va = reinterpret_cast<uintptr_t>(dma_.data());
    q_.usr_half_size = dma_.size() / 2;
    ccp_vq_table[kVq] = &q_;
    saved_slot_ = vq_dma_mem_slot_size[kVq];
    saved_min_ = vq_dma_mem_min_slot_size;
    vq_dma_mem_slot_size[kVq] = kSlot;
    vq_dma_mem_min_slot_size = kSlot;
    c_.magic = QLX_SM3_CCP_MAGIC;
    c_.buffer = buffer_.data();
    c_.first_block = 1;
    ctx_.ccp_ctx = &c_;
    ctx_.accel_meth = QLX_ACCEL_CCP;
    a_ = ccp_alloc_async_ctx();
    ASSERT_NE(a_, nullptr);
    c_.actx = a_;
  }
  void TearDown() override {
    ccp_vq_table[kVq] = nullptr;
    vq_dma_mem_slot_size[kVq] = saved_slot_;
    vq_dma_mem_min_slot_size = saved_min_;
    if (ccp_get_thread_async_buffer() != nullptr) *Ref() = 0;  // nothing is in flight
    const int slot = ccp_get_thread_idx();
    if (slot >= 0) ccp_thread_actx_pool_destructor(slot);
    ccp_set_thread_async_buffer(nullptr);
    ccp_set_thread_idx(-1);
  }
  // A submitted request of |algo| at kOff whose state area holds |value|.
  void Submitted(int algo, uint32_t pos, uint8_t value) {
    sm3_async_ctx *r = Record(a_);
    *r = sm3_async_ctx{};
    r->ctx = &ctx_;
    r->md = md_;
    r->data_len = kData;
    a_->algo = algo;
    a_->vq = kVq;
    a_->pos = pos;
    a_->dma_off = kOff;
    a_->qlx_async_ctx_idx = 0;
    a_->failed = 0;
    a_->dispatched = CCP_ACTX_DEVICE;
    std::memset(StateArea(), value, 32);
    ctx_.task_pause = 1;
    *Ref() = 2;
  }
  uint8_t *StateArea() { return dma_.data() + q_.usr_half_size + kOff + kData; }
  int32_t *Ref() { return &ccp_get_thread_async_buffer()->vq_dma_chunk_refs[kVq][kOff / kSlot]; }

  std::vector<uint8_t> dma_ = std::vector<uint8_t>(1 << 17, 0);
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(QLX_SM3_CCP_BUFFER_SIZE, 0);
  ccp_cmd_queue q_{};
  __sm3_ccp_digest_ctx c_{};
  QLX_SM3_DIGEST_CTX ctx_{};
  ccp_async_ctx *a_ = nullptr;
  uint8_t md_[32] = {};
  uint32_t saved_slot_ = 0, saved_min_ = 0;
};

struct PosCase {
  uint32_t pos;
  int result;
};

TEST_F(Sm3Finish, PositionsAreUnsigned) {
  for (const PosCase &pc : {PosCase{0x20, 0}, PosCase{0x7FFFFFE0u, 0}, PosCase{0x80000000u, 0},
                            PosCase{0xC0001000u, 0}, PosCase{0xFFFFFFE0u, 0}, PosCase{0xFFFFFFFFu, -22}}) {
    Submitted(CCP_ASYNC_SM3_UPDATE, pc.pos, 0xA5);
    std::memset(c_.state, 0, 32);
    EXPECT_EQ(qlx_ccp_sm3_digest_update_finish(a_->index), pc.result) << std::hex << pc.pos;
    EXPECT_EQ(c_.state[0], pc.result == 0 ? 0xA5 : 0) << std::hex << pc.pos;
    EXPECT_EQ(*Ref(), pc.result == 0 ? 1 : 2) << std::hex << pc.pos;
    Submitted(CCP_ASYNC_SM3_FINAL, pc.pos, 0x5A);
    std::memset(md_, 0, 32);
    EXPECT_EQ(qlx_ccp_sm3_digest_final_finish(a_->index), pc.result) << std::hex << pc.pos;
    EXPECT_EQ(md_[31], pc.result == 0 ? 0x5A : 0) << std::hex << pc.pos;
  }
}

// A request the scheduler marked failed (its submit failed, or it was not
// written): -22, nothing taken from DMA memory, the chunk given back.
TEST_F(Sm3Finish, FailedRequestTakesNothing) {
  for (int rc : {-22, -110, -90}) {
    Submitted(CCP_ASYNC_SM3_UPDATE, 0x40, 0xEE);
    a_->failed = rc;
    std::memset(c_.state, 0x11, 32);
    EXPECT_EQ(qlx_ccp_sm3_digest_update_finish(a_->index), -22);
    EXPECT_EQ(c_.state[0], 0x11);
    EXPECT_EQ(c_.first_block, 1u);
    EXPECT_EQ(ctx_.task_pause, 0);
    EXPECT_EQ(*Ref(), 1);
    Submitted(CCP_ASYNC_SM3_FINAL, 0x40, 0xEE);
    a_->failed = rc;
    c_.total_bits = 512;
    EXPECT_EQ(qlx_ccp_sm3_digest_final_finish(a_->index), -22);
    EXPECT_EQ(md_[0], 0);
    EXPECT_EQ(c_.total_bits, 512u);
    EXPECT_EQ(*Ref(), 1);
  }
}

// Without a caller context the update finish keeps the chunk reference,
// the final finish drops it; a bad index or field changes nothing.
TEST_F(Sm3Finish, ChunkReferenceOnFailures) {
  Submitted(CCP_ASYNC_SM3_UPDATE, 0x40, 1);
  Record(a_)->ctx = nullptr;
  EXPECT_EQ(qlx_ccp_sm3_digest_update_finish(a_->index), -22);
  EXPECT_EQ(*Ref(), 2);
  Submitted(CCP_ASYNC_SM3_FINAL, 0x40, 1);
  Record(a_)->ctx = nullptr;
  EXPECT_EQ(qlx_ccp_sm3_digest_final_finish(a_->index), -22);
  EXPECT_EQ(*Ref(), 1);
  Submitted(CCP_ASYNC_SM3_FINAL, 0x40, 1);
  Record(a_)->md = nullptr;
  EXPECT_EQ(qlx_ccp_sm3_digest_final_finish(a_->index), -22);
  EXPECT_EQ(*Ref(), 1);
  for (int idx : {-1, CCP_ACTX_POOL_SIZE}) {
    EXPECT_EQ(qlx_ccp_sm3_digest_update_finish(idx), -22);
    EXPECT_EQ(qlx_ccp_sm3_digest_final_finish(idx), -22);
  }
  Submitted(CCP_ASYNC_SM3_UPDATE, 0x40, 1);
  a_->dma_off = -1;
  EXPECT_EQ(qlx_ccp_sm3_digest_update_finish(a_->index), -22);
  EXPECT_EQ(ctx_.task_pause, 1);
  EXPECT_EQ(*Ref(), 2);
}

// A chain piece: the finish takes the chaining value, gives the chunk
// back and queues the next piece with task_pause set again.
TEST_F(Sm3Finish, ChainPieceQueuesTheNext) {
  const std::vector<uint8_t> input(20000, 7);
  Submitted(CCP_ASYNC_SM3_UPDATE, 0x40, 0x33);
  sm3_async_ctx *r = Record(a_);
  r->more = 1;
  r->input = input.data() + 100;
  r->input_len = input.size() - 100;
  c_.total_bits = 8 * 8000;
  const int before = ccp_preparing_count();
  EXPECT_EQ(qlx_ccp_sm3_digest_update_finish(a_->index), 0);
  EXPECT_EQ(c_.state[0], 0x33);
  EXPECT_EQ(ctx_.task_pause, 1);
  EXPECT_EQ(ctx_.ccp_async_ctx_idx, a_->index);
  EXPECT_EQ(ccp_preparing_count(), before + 1);
  EXPECT_EQ(r->more, 0u);
  const uint64_t cap = (kSlot - 65) & ~uint64_t{63};
  EXPECT_EQ(static_cast<uint64_t>(r->data_len), cap);
  EXPECT_EQ(a_->dma_bytes, cap + 64);
  EXPECT_LT(a_->dma_bytes, kSlot);  // the scheduler takes it
  EXPECT_EQ(a_->desc_count, 3);
  EXPECT_EQ(*Ref(), 1);
}

// After a final finish the context starts a new message, and a method word
// a software steal left behind no longer refuses its requests.
TEST_F(Sm3Finish, FinalReadiesContextAndMethod) {
  Submitted(CCP_ASYNC_SM3_FINAL, 0x40, 0x77);
  c_.total_bits = 4096;
  c_.buffered = 10;
  c_.first_block = 0;
  EXPECT_EQ(qlx_ccp_sm3_digest_final_finish(a_->index), 0);
  EXPECT_TRUE(c_.total_bits == 0 && c_.buffered == 0 && c_.first_block == 1);
  EXPECT_EQ(a_->dispatched, CCP_ACTX_QUEUED);
}

}  // namespace
