// labels: unit;sim
// Completion of asynchronous contexts: the in-flight window test, the
// dequeue by ring position over both stretches of a wrapped prepared ring,
// chunk references, the software fallback; and contexts submitted on a
// simulated co-processor whose ring sits above 2^31, collected by position
// until every one came back with its data.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ccp/async/ccp_async.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/host_share.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "support/sim_machine.h"
#include "tests/sim/ccp_support/hand_device.h"
#include "tests/sim/ccp_support/vfio_device.h"

// Drives the completion side of asynchronous contexts: a context leaves the preparing ring either
// for software or, once its descriptors are submitted, for a queue's prepared ring, from which it
// is collected when its ring position falls outside the running window. The hand-built fixtures
// write ring entries, queue records and registers directly, while the last test runs the same
// dequeue against a simulated device. The state lies in process-wide tables and in a buffer
// attached to the calling thread, so the pool must be initialised before that buffer is used.
// Tests that point the tables at their own memory clear them before that memory goes away.
extern "C" void set_ccp_vfio_mode_type(int mode);

namespace {

// Runs fn on a new thread, which has no async buffer attached, and joins it before returning. That
// is how the tests reach the "is not inited" answers without tearing down the buffer of the main
// thread.
template <typename F>
void OnThread(F fn) {
  std::thread t(fn);
  t.join();
}

// Destroys the buffer by slot first, then detaches it, so that no later call on this thread
// reaches the destroyed buffer. A slot of -1 skips the destructor, which lets a test that has
// already destroyed its buffer and reset the index go through TearDown.
void DropOwn() {
  const int slot = ccp_get_thread_idx();
  if (slot >= 0) ccp_thread_actx_pool_destructor(slot);
  ccp_set_thread_async_buffer(nullptr);
  ccp_set_thread_idx(-1);
}

// One row for task_finish: done is 0 when pos lies in the half-open window from head up to, but
// not including, tail, and 1 otherwise.
struct FinishCase {
  uint32_t pos, head, tail;
  int done;
};

TEST(AsyncComplete, TaskFinishWindow) {
  // With head above tail the window wraps: for head 0x7E0 and tail 0x40, 0x20 is in flight because
  // it is below tail, while 0x100 is neither at or above head nor below tail and so is done. Equal
  // head and tail make an empty window, so any position counts as done, as the two 0x300 rows
  // show.
  const FinishCase cases[] = {
      {0x100, 0x100, 0x200, 0}, {0x1E0, 0x100, 0x200, 0}, {0x200, 0x100, 0x200, 1},
      {0x80, 0x100, 0x200, 1},  {0x20, 0x7E0, 0x40, 0},   {0x100, 0x7E0, 0x40, 1},
      {0x7E0, 0x7E0, 0x40, 0},  {0x40, 0x7E0, 0x40, 1},   {0x5, 0x300, 0x300, 1},
      {0xFFFFFFE0u, 0x300, 0x300, 1},
      // Rings above 2^31: compared as unsigned positions.
      {0xC0001000u, 0xC0001000u, 0xC0002000u, 0}, {0xC0000FE0u, 0xC0001000u, 0xC0002000u, 1},
      {0xC0002000u, 0xC0001000u, 0xC0002000u, 1}, {0xFFFFFFE0u, 0xFFFFF000u, 0xFFFC0040u, 0},
      {0xFFFC0020u, 0xFFFFF000u, 0xFFFC0040u, 0}, {0xFFFC0040u, 0xFFFFF000u, 0xFFFC0040u, 1},
  };
  for (const FinishCase &c : cases)
    EXPECT_EQ(task_finish(c.pos, c.head, c.tail), c.done) << std::hex << c.pos << " " << c.head << " " << c.tail;
}

// A thread with a buffer and a fake queue record at vq 5 (device slot 5).
class Prepared : public testing::Test {
 protected:
  static constexpr int kVq = 5;
  // Pool init has to come first, since it creates the buffer fetched on the next line. Publishing
  // q_ in the table is what gets vq 5 past the null-queue check that vq 6 fails in the refusal
  // tests, and the zeroed page stands in for the shared page that holds the busy flag.
  void SetUp() override {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    b_ = ccp_get_thread_async_buffer();
    q_.vq_idx = kVq;
    q_.id = 0;
    ccp_vq_table[kVq] = &q_;
    qlx_shr_pg_cfg[kVq] = page_.data();
  }
  // The tables outlive the fixture, so the pointers to q_ and page_ are withdrawn before those
  // members are destroyed.
  void TearDown() override {
    ccp_vq_table[kVq] = nullptr;
    qlx_shr_pg_cfg[kVq] = nullptr;
    DropOwn();
  }
  // Puts contexts with positions |pos| on the prepared ring from |rd|.
  void Fill(uint32_t rd, const std::vector<uint32_t> &pos) {
    // Context k gets pos[k], so the collected order can be checked by context index. The ring has
    // 16384 entries and the mask wraps the index: six positions from rd 16380 fill slots 16380 to
    // 16383, then 0 and 1, and leave wr at 2. An empty list leaves rd equal to wr, which is an
    // empty ring.
    ccp_prepared_pool *pp = b_->prepared_pool;
    pp->rd[kVq] = rd;
    uint32_t i = rd;
    for (size_t k = 0; k < pos.size(); k++, i = (i + 1) & 0x3FFF) {
      ccp_async_ctx *c = ccp_get_async_ctx_by_idx(static_cast<int>(k));
      c->pos = pos[k];
      pp->ring[kVq][i] = c;
    }
    pp->wr[kVq] = i;
  }
  int32_t *Busy() { return reinterpret_cast<int32_t *>(page_.data() + QLX_PG_QUEUE_ASYNC_BUSY); }
  ccp_thread_async_buffer_t *b_ = nullptr;
  ccp_cmd_queue q_{};
  std::vector<uint8_t> page_ = std::vector<uint8_t>(4096, 0);
};

// One dequeue call: ring start and positions, the limit and the window going in; the count, the
// status and the read index afterwards coming out.
struct DeqCase {
  const char *name;
  uint32_t rd;
  std::vector<uint32_t> pos;
  int max;
  uint32_t head, tail;
  int result, status;
  uint32_t rd_after;
};

TEST_F(Prepared, DequeueTable) {
  // Window [0x1000, 0x2000): 0x800 finished, 0x1800 in flight.
  const uint32_t F = 0x800, U = 0x1800, H = 0x1000, T = 0x2000;
  // From rd 16380 the first stretch holds four entries and the second begins at slot 0. Stopping
  // at an unfinished context gives -202 if it is the oldest and -203 further into the first
  // stretch, but a stop in the second stretch still reports -200. So -200 does not mean the ring
  // is empty: "second stretch stops" returns 5 with one context left at slot 1.
  const DeqCase cases[] = {
      {"wrapped, all done", 16380, {F, F, F, F, F, F}, 10, H, T, 6, -200, 2},
      {"wrapped, max inside first", 16380, {F, F, F, F, F, F}, 3, H, T, 3, -200, 16383},
      {"wrapped, max reaches 2nd", 16380, {F, F, F, F, F, F}, 5, H, T, 5, -200, 1},
      {"second stretch stops", 16380, {F, F, F, F, F, U}, 10, H, T, 5, -200, 1},
      {"second stretch first undone", 16380, {F, F, F, F, U, F}, 10, H, T, 4, -200, 0},
      {"first stretch stops", 16380, {F, F, U, F, F, F}, 10, H, T, 2, -203, 16382},
      {"oldest undone", 16380, {U, F, F}, 10, H, T, 0, -202, 16380},
      {"straight, partial", 7, {F, F, F, U, F}, 10, H, T, 3, -203, 10},
      {"straight, all", 7, {F, F, F}, 10, H, T, 3, -200, 10},
      {"max 0", 7, {F, F}, 0, H, T, 0, -200, 7},
      {"idle queue: all done", 16000, {U, U, U}, 10, H, H, 3, -200, 16003},
      {"positions above 2^31", 0, {0xC0000FE0u, 0xC0001000u}, 10, 0xC0001000u, 0xC0002000u, 1, -203, 1},
  };
  for (const DeqCase &c : cases) {
    // Fill sets both rd and wr, so what an earlier row left on the ring does not carry over into
    // this one.
    Fill(c.rd, c.pos);
    std::vector<ccp_async_ctx *> out(16, nullptr);
    int st = 0;
    const int n = ccp_dequeue_async_ctx_arr_by_pos(kVq, out.data(), c.max, c.head, c.tail, &st);
    EXPECT_EQ(n, c.result) << c.name;
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(b_->prepared_pool->rd[kVq], c.rd_after) << c.name;
    for (int k = 0; k < n && k < 16; k++) EXPECT_EQ(out[k], ccp_get_async_ctx_by_idx(k)) << c.name;
  }
}

TEST_F(Prepared, DequeueRefusals) {
  int st = 0;
  ccp_async_ctx *out[4];
  // Nothing is stored, so rd and wr are both 3 and the answer is 0 contexts with status -201,
  // which is distinct from the -1 for bad arguments.
  Fill(3, {});
  EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(kVq, out, 4, 0, 0, &st), 0);
  EXPECT_EQ(st, -201);
  EXPECT_EQ(ccp_prepared_queue_empty(kVq), 1);
  Fill(3, {0x10});
  EXPECT_EQ(ccp_prepared_queue_empty(kVq), 0);
  EXPECT_EQ(ccp_prepared_queue_empty(240), -1);
  EXPECT_EQ(ccp_prepared_queue_empty(-1), -1);
  // 0x4000 is one past the last slot, 0x3FFF. A read index out of range gives 0 contexts with
  // status -204, whereas a bad vq, a missing queue or a null status pointer gives -1.
  b_->prepared_pool->rd[kVq] = 0x4000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(kVq, out, 4, 0, 0, &st), 0);
  EXPECT_EQ(st, -204);
  EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(240, out, 4, 0, 0, &st), -1);
  EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(6, out, 4, 0, 0, &st), -1);  // no queue
  EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(kVq, out, 4, 0, 0, nullptr), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ccp get async ctx of vq 5 error, current tail is 16384"), std::string::npos) << err;
  EXPECT_NE(err.find("Invalid vq 240"), std::string::npos) << err;
  EXPECT_NE(err.find("cmd_q is NULL"), std::string::npos) << err;
  OnThread([] {
    int s = 0;
    ccp_async_ctx *o[1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(kVq, o, 1, 0, 0, &s), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("prepared_pool (nil) is not inited"),
              std::string::npos);
    EXPECT_EQ(ccp_prepared_queue_empty(kVq), -1);
  });
}

TEST_F(Prepared, IdleQueueClearsAsyncBusy) {
  int st = 0;
  ccp_async_ctx *out[4];
  *Busy() = 1;
  Fill(0, {0x10});
  // Position 0x10 lies outside the window from 0x20 to 0x40, so the context is collected although
  // the queue is still running. The busy flag therefore follows head and tail, not whether the
  // prepared ring was emptied.
  EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(kVq, out, 4, 0x20, 0x40, &st), 1);
  EXPECT_EQ(*Busy(), 1);  // queue still running
  Fill(0, {0x10});
  EXPECT_EQ(ccp_dequeue_async_ctx_arr_by_pos(kVq, out, 4, 0x40, 0x40, &st), 1);
  EXPECT_EQ(*Busy(), 0);
}

// Chunk references: the last one frees the chunk and unpublishes its
// position, once; later releases are harmless.
TEST_F(Prepared, ChunkReferenceRelease) {
  std::vector<uint8_t> cfg(QLX_SHARED_CFG_SIZE, 0);
  qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg.data());
  // Both arrays hold 16 entries per queue, so the entries of vq 5 start at element 80 and state[1]
  // is its chunk 1.
  auto *state = reinterpret_cast<int32_t *>(cfg.data() + offsetof(qlx_shared_cfg_t, dma_mem_state)) + kVq * 16;
  auto *cpos = reinterpret_cast<int32_t *>(cfg.data() + offsetof(qlx_shared_cfg_t, vq_chunk_pos)) + kVq * 16;
  // An area of 0x10000 bytes in slots of 0x1000 gives chunks 0 to 15. A release finds its chunk by
  // dividing the offset by the slot size, so 0x1010 and 0x1FFF both belong to chunk 1.
  vq_dma_mem_slot_size[kVq] = 0x1000;
  vq_dma_mem_size[kVq] = 0x10000;
  ASSERT_EQ(qlx_vq_mem_alloc(kVq, 1), 0);
  ASSERT_EQ(qlx_vq_mem_alloc(kVq, 1), 1);
  cpos[1] = 0x4560;
  b_->vq_dma_chunk_refs[kVq][1] = 2;
  EXPECT_EQ(ccp_vq_mem_release(kVq, 0x1010), 0);
  EXPECT_EQ(b_->vq_dma_chunk_refs[kVq][1], 1);
  EXPECT_EQ(state[1], 1);
  EXPECT_EQ(cpos[1], 0x4560);
  EXPECT_EQ(ccp_vq_mem_release(kVq, 0x1FFF), 0);
  EXPECT_EQ(b_->vq_dma_chunk_refs[kVq][1], 0);
  EXPECT_EQ(state[1], 0);
  EXPECT_EQ(cpos[1], -1);
  EXPECT_EQ(state[0], 1);  // the other chunk untouched
  // A second release of the last reference: debug line, 0, nothing freed.
  setenv("QLX_LOG_LEVEL", "LOG_DEBUG", 1);
  // The level was raised to debug just before this, since the message is expected as a debug line.
  // The checks below also require that no error line appears and that dma_mem_state is not
  // mentioned.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ccp_vq_mem_release(kVq, 0x1000), 0);
  const std::string err1 = testing::internal::GetCapturedStderr();
  unsetenv("QLX_LOG_LEVEL");
  EXPECT_NE(err1.find("[debug] ccp_vq_mem_release("), std::string::npos) << err1;
  EXPECT_NE(err1.find("reference 0 of vq 5 chunk 1 shouldn't less than 1"), std::string::npos) << err1;
  EXPECT_EQ(err1.find("[error]"), std::string::npos) << err1;
  EXPECT_EQ(err1.find("dma_mem_state"), std::string::npos) << err1;
  EXPECT_EQ(b_->vq_dma_chunk_refs[kVq][1], 0);
  testing::internal::CaptureStderr();
  // Offset 16 * 0x1000 is 65536, which gives index 16, one past the last chunk.
  EXPECT_EQ(ccp_vq_mem_release(kVq, 16 * 0x1000), -1);
  EXPECT_EQ(ccp_vq_mem_release(6, 0), -1);  // no queue
  vq_dma_mem_slot_size[kVq] = 0;            // queue without DMA area
  EXPECT_EQ(ccp_vq_mem_release(kVq, 0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid vq_dma_idx 16, vq_idx 5, mem_off 65536"), std::string::npos) << err;
  EXPECT_NE(err.find("Invalid vq 6"), std::string::npos) << err;
  // These globals outlive the test, and qlx_shared_cfg points into the local cfg vector, so both
  // are reset before cfg is freed.
  vq_dma_mem_size[kVq] = 0;
  qlx_shared_cfg = nullptr;
}

// A buffer destroyed with uncollected contexts: chunks on an idle queue
// are given back, chunks on a queue still running stay taken.
TEST_F(Prepared, DestroyedBufferGivesIdleChunksBack) {
  std::vector<uint8_t> cfg(QLX_SHARED_CFG_SIZE, 0);
  qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg.data());
  auto *state = reinterpret_cast<int32_t *>(cfg.data() + offsetof(qlx_shared_cfg_t, dma_mem_state)) + kVq * 16;
  auto *cpos = reinterpret_cast<int32_t *>(cfg.data() + offsetof(qlx_shared_cfg_t, vq_chunk_pos)) + kVq * 16;
  alignas(8) uint8_t regs[0x200] = {};
  // The queue takes its head and tail from this local array, which lets the test switch between
  // running and idle by writing two words. The pointer is cleared at the end because q_ outlives
  // the array.
  q_.reg_base = regs;
  auto *head = reinterpret_cast<uint32_t *>(regs + CCP_Q_HEAD_LO);
  auto *tail = reinterpret_cast<uint32_t *>(regs + CCP_Q_TAIL_LO);
  vq_dma_mem_slot_size[kVq] = 0x1000;
  vq_dma_mem_size[kVq] = 0x10000;
  ASSERT_EQ(qlx_vq_mem_alloc(kVq, 1), 0);
  ASSERT_EQ(qlx_vq_mem_alloc(kVq, 1), 1);
  cpos[0] = 0x100;
  cpos[1] = 0x200;
  b_->vq_dma_chunk_refs[kVq][0] = 2;
  b_->vq_dma_chunk_refs[kVq][1] = 1;
  *head = 0x40;
  *tail = 0x80;  // running
  testing::internal::CaptureStderr();
  // The result counts chunks, not references: chunk 0 has two references and chunk 1 has one, and
  // the answer is 2. Head 0x40 and tail 0x80 mean the device may still use the memory, so both
  // chunks keep their state and position.
  EXPECT_EQ(ccp_async_drop_chunk_refs(b_), 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("vq 5 chunk 0 stays taken"), std::string::npos);
  EXPECT_EQ(state[0], 1);
  EXPECT_EQ(cpos[1], 0x200);
  *head = 0x80;  // idle: the destructor gives both chunks back
  // Called here rather than left to TearDown, which withdraws the queue record first. Resetting
  // the index afterwards keeps DropOwn from destroying the same slot twice.
  ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
  ccp_set_thread_async_buffer(nullptr);
  ccp_set_thread_idx(-1);
  EXPECT_EQ(state[0], 0);
  EXPECT_EQ(state[1], 0);
  EXPECT_EQ(cpos[0], -1);
  EXPECT_EQ(cpos[1], -1);
  q_.reg_base = nullptr;
  vq_dma_mem_size[kVq] = vq_dma_mem_slot_size[kVq] = 0;
  qlx_shared_cfg = nullptr;
}

// Software fallback. |n| contexts on the preparing ring, indexes 0..n-1,
// |enc2| of them (from the front) second-pass SM2 encryptions.
class SwFallback : public testing::Test {
 protected:
  void SetUp() override {
    // The switch must be on before the pool is initialised, because init takes the copy that the
    // dequeue tests.
    ASSERT_EQ(qlx_set_load_balance(1), 0);
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);  // copies the switch
    b_ = ccp_get_thread_async_buffer();
  }
  void TearDown() override {
    DropOwn();
    qlx_set_load_balance(0);
  }
  // Writes the ring directly instead of going through the enqueue call, so the contexts sit in
  // slots in allocation order and wr ends one past the last.
  void Queue(int n, int enc2 = 0) {
    for (int i = 0; i < n; i++) {
      ccp_async_ctx *c = ccp_alloc_async_ctx();
      c->algo = i < enc2 ? CCP_ASYNC_SM2_ENC : CCP_ASYNC_SM4;
      c->dispatched = i < enc2 ? CCP_ACTX_DEVICE : CCP_ACTX_QUEUED;
      ccp_actx_ring *r = b_->preparing_pool;
      r->items[r->wr] = c;
      r->wr = (r->wr + 1) & 0x3FFF;
    }
  }
  // Lists the indexes of the waiting contexts from oldest to newest without taking them.
  std::vector<int> Preparing() {
    std::vector<int> v;
    ccp_actx_ring *r = b_->preparing_pool;
    for (uint32_t i = r->rd; i != r->wr; i = (i + 1) & 0x3FFF) v.push_back(r->items[i]->index);
    return v;
  }
  ccp_thread_async_buffer_t *b_ = nullptr;
};

TEST_F(SwFallback, TakesAtLeastEightAndParksTheRest) {
  Queue(20);
  ccp_async_ctx *out[8] = {};
  // The call takes eight contexts for a limit of 4: indexes 0 to 3 go to the caller and 4 to 7 are
  // parked on the software ring, leaving 12 of 20 waiting. The next call is served from the parked
  // ones, so the preparing ring stays at 12.
  ASSERT_EQ(qlx_dequeue_actx_for_sw(out, 4), 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(out[i]->index, i);
    EXPECT_EQ(out[i]->dispatched, CCP_ACTX_SW);
  }
  EXPECT_EQ(qlx_async_sw_queue_count(), 4);
  EXPECT_EQ(static_cast<int>(ccp_actx_ring_count(b_->preparing_pool)), 12);
  ASSERT_EQ(qlx_dequeue_actx_for_sw(out, 4), 4);  // the parked ones first
  for (int i = 0; i < 4; i++) EXPECT_EQ(out[i]->index, 4 + i);
  EXPECT_EQ(qlx_async_sw_queue_count(), 0);
  EXPECT_EQ(static_cast<int>(ccp_actx_ring_count(b_->preparing_pool)), 12);
  // Larger max: parked none, takes up to max, leaves the last waiting one.
  ccp_async_ctx *big[200] = {};
  // Of the 12 waiting, indexes 8 to 18 are taken and 19 stays. A single waiting context is not
  // taken, so the next call returns 0.
  EXPECT_EQ(qlx_dequeue_actx_for_sw(big, 200), 11);
  EXPECT_EQ(Preparing(), std::vector<int>{19});
  EXPECT_EQ(qlx_dequeue_actx_for_sw(big, 200), 0);
}

TEST_F(SwFallback, SecondPassEncryptionStaysForTheDevice) {
  Queue(3, 1);
  ccp_async_ctx *out[8] = {};
  ASSERT_EQ(qlx_dequeue_actx_for_sw(out, 8), 2);
  EXPECT_EQ(out[0]->index, 1);
  EXPECT_EQ(out[1]->index, 2);
  EXPECT_EQ(Preparing(), std::vector<int>{0});
  // The scan goes past all three entries, then puts context 0 back just before the write index. It
  // has moved from slot 0 to slot 2, which is why rd is 2 while wr stays 3.
  EXPECT_EQ(b_->preparing_pool->rd, 2u);
  EXPECT_EQ(ccp_get_async_ctx_by_idx(0)->dispatched, CCP_ACTX_DEVICE);
}

TEST_F(SwFallback, KeptAsideScanEndsAt128) {
  Queue(130, 128);
  ccp_async_ctx *out[8] = {};
  // The first 128 contexts must stay for the device, and the scan gives up after setting that many
  // aside. Contexts 128 and 129 could run in software but are not reached, and the ring keeps its
  // order.
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 8), 0);
  std::vector<int> all(130);
  for (int i = 0; i < 130; i++) all[i] = i;
  EXPECT_EQ(Preparing(), all);
}

TEST_F(SwFallback, RingSizesOutsideTheStealRange) {
  ccp_async_ctx *out[8] = {};
  Queue(1);
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 8), 0);
  Queue(2048);
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 8), 0);  // 2049 waiting
  EXPECT_EQ(static_cast<int>(ccp_actx_ring_count(b_->preparing_pool)), 2049);
}

TEST_F(SwFallback, SwitchOffRefreshesAndTakesNothing) {
  Queue(20);
  // Only the switch changes here. The dequeue tests its own copy, qlx_lb_status, and refreshes it
  // on a call that finds the copy off, and such a call takes nothing. Turning the switch on
  // therefore shows its effect one call later.
  qlx_set_load_balance(0);
  ccp_async_ctx *out[8] = {};
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 8), 8);  // the copy is still on
  EXPECT_EQ(qlx_lb_status, 1);
  qlx_lb_status = 0;
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 8), 0);
  qlx_set_load_balance(1);
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 8), 0);  // refreshes the copy only
  EXPECT_EQ(qlx_lb_status, 1);
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 8), 8);
}

// Contexts that neither the caller's array nor the software ring can take
// go back to the front of the preparing ring, not taken.
TEST_F(SwFallback, UnstorableContextsReturnToThePreparingRing) {
  Queue(20);
  b_->sw_pool->wr = 0x4000;  // the software ring refuses every store
  ccp_async_ctx *out[4] = {};
  testing::internal::CaptureStderr();
  // Eight contexts leave the ring for a limit of 4. Indexes 4 to 7 fit neither the array nor the
  // refusing software ring, so they go back in front of 8 in their old order and are marked queued
  // again.
  EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 4), 4);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ccp equeue async ctx error. cur_head is 16384"), std::string::npos) << err;
  std::vector<int> want;
  for (int i = 4; i < 20; i++) want.push_back(i);
  EXPECT_EQ(Preparing(), want);
  for (int i = 4; i < 8; i++) EXPECT_EQ(ccp_get_async_ctx_by_idx(i)->dispatched, CCP_ACTX_QUEUED);
  b_->sw_pool->wr = 0;
}

// Shared mode: one thread queues contexts while another takes them for
// software on the same buffer; every context arrives exactly once, either
// taken or still waiting.
TEST(SwFallbackShared, ConcurrentEnqueueAndStealLoseNothing) {
  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ccp_thread_async_buffer_t *b = ccp_get_thread_async_buffer();
  const int slot = ccp_get_thread_idx();
  // Fewer contexts than the 16384 ring entries, so they fit even if the consumer takes none. Every
  // 500th one is a second-pass encryption, which must be left for the device.
  constexpr int kCount = 12000;
  std::vector<ccp_async_ctx *> ctxs;
  for (int i = 0; i < kCount; i++) {
    ccp_async_ctx *c = ccp_alloc_async_ctx();
    c->algo = i % 500 == 0 ? CCP_ASYNC_SM2_ENC : CCP_ASYNC_SM3_UPDATE;
    c->dispatched = i % 500 == 0 ? CCP_ACTX_DEVICE : CCP_ACTX_QUEUED;
    ctxs.push_back(c);
  }
  std::atomic<bool> producing{true};
  std::vector<int> seen(kCount, 0);
  int taken = 0;
  std::thread producer([&] {
    // Both threads attach the main thread's buffer and slot, so they work on the same rings. They
    // must be joined before DropOwn destroys that buffer.
    ccp_set_thread_async_buffer(b);
    ccp_set_thread_idx(slot);
    for (ccp_async_ctx *c : ctxs) {
      // Stay within the stealing range (at most 2048 waiting) most of the
      // time; the bound keeps the producer going whatever the consumer does.
      for (int spin = 0; spin < 100000 && ccp_actx_ring_count(b->preparing_pool) > 1000; spin++)
        std::this_thread::yield();
      while (ccp_enqueue_preparing_async_ctx(c) != 0) std::this_thread::yield();
    }
    producing = false;
  });
  std::thread consumer([&] {
    ccp_set_thread_async_buffer(b);
    ccp_set_thread_idx(slot);
    // Set directly on the consumer thread, because this test does not turn the switch on.
    qlx_lb_status = 1;
    ccp_async_ctx *out[16];
    for (;;) {
      // Read before the dequeue, so that the empty result ending the loop comes from a call made
      // after the producer's last enqueue. Parked contexts are served first, so stopping on zero
      // also leaves the software ring empty.
      const bool last = !producing.load();
      const int n = qlx_dequeue_actx_for_sw(out, 16);
      taken += n;
      for (int i = 0; i < n; i++) {
        seen[out[i]->index]++;
        // Adding 100 makes the exactly-once check fail for a context that arrived with the wrong
        // mark or should have stayed for the device.
        if (out[i]->dispatched != CCP_ACTX_SW || out[i]->algo == CCP_ASYNC_SM2_ENC) seen[out[i]->index] += 100;
      }
      if (last && n == 0) break;
    }
  });
  producer.join();
  consumer.join();
  ccp_actx_ring *r = b->preparing_pool;
  // The contexts not taken are counted from the ring after both joins, so seen is not touched by
  // two threads at once. Each index must then have been met once in total.
  for (uint32_t i = r->rd; i != r->wr; i = (i + 1) & 0x3FFF) seen[r->items[i]->index]++;
  for (int i = 0; i < kCount; i++) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_GT(taken, 0);
  EXPECT_EQ(qlx_async_sw_queue_count(), 0);
  printf("taken for software: %d of %d\n", taken, kCount);
  DropOwn();
}

TEST(SwFallbackNoBuffer, AnswersZero) {
  OnThread([] {
    ccp_async_ctx *out[4];
    testing::internal::CaptureStderr();
    EXPECT_EQ(qlx_dequeue_actx_for_sw(out, 4), 0);
    EXPECT_EQ(qlx_async_sw_queue_count(), 0);
    EXPECT_EQ(qlx_enqueue_sw_async_ctx(nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("sw_pool (nil) is not inited"), std::string::npos);
  });
}

// ---- on a simulated co-processor ----

struct SimRing {
  uint64_t ring_iova;  // device address of the ring
  uint64_t data_iova;  // device address of the data area
};

constexpr size_t kDataLen = 2u << 20;
qlx::test::VfioDevice *g_ring_dev = nullptr, *g_data_dev = nullptr;

}  // namespace

// Translates a host address through whichever of the two mappings holds it: byte 0x100 of a
// mapping becomes its device address plus 0x100, and an address in neither gives all ones. Being
// weak, it yields to a strong definition at link time.
extern "C" __attribute__((weak)) uint64_t va_to_iova(ccp_cmd_queue *, uint64_t va) {
  for (qlx::test::VfioDevice *d : {g_ring_dev, g_data_dev}) {
    if (d == nullptr) continue;
    const uint64_t b = reinterpret_cast<uintptr_t>(d->dma);
    if (va >= b && va < b + d->dma_len) return d->iova + (va - b);
  }
  return ~0ull;
}

namespace {

// A scheduler of the test's own: batches of contexts in DMA chunks, two
// pass-through descriptors per context (source -> LSB -> destination), one
// doorbell per batch; the dequeue collects them by position and every
// destination is compared with its source.
class SimAsync : public testing::TestWithParam<SimRing> {};

// Submission and collection take turns on one thread, so the device is the only other party moving
// state. A batch goes out when a chunk is free, then whatever has finished is collected, compared
// and released, which frees chunks for later batches.
TEST_P(SimAsync, EveryContextComesBackWithItsData) {
  const SimRing p = GetParam();
  qlx::test::SimMachine m(
      R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  qlx::test::VfioDevice v;
  ASSERT_TRUE(v.Open(7, "0000:05:00.2", p.data_iova, kDataLen)) << v.error;
  g_data_dev = &v;
  // The ring in a second mapping at its own device address.
  void *ring = mmap(nullptr, CCP_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ring, MAP_FAILED);
  vfio_iommu_type1_dma_map dm = {};
  dm.argsz = sizeof dm;
  dm.flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE;
  dm.vaddr = reinterpret_cast<uintptr_t>(ring);
  dm.iova = p.ring_iova;
  dm.size = CCP_RING_BYTES;
  ASSERT_EQ(qlx_plat_dev_ioctl(v.container, VFIO_IOMMU_MAP_DMA, &dm), 0);
  // This record has no device opened behind it. It gives va_to_iova the range of the ring, which
  // lies in a mapping separate from the data.
  qlx::test::VfioDevice rv;  // address lookup only
  rv.dma = static_cast<uint8_t *>(ring);
  rv.dma_len = CCP_RING_BYTES;
  rv.iova = p.ring_iova;
  g_ring_dev = &rv;

  qlx::test::HandDevice hd;
  ASSERT_EQ(hd.Init(v, 1,
                    [&](int, uint64_t *va, uint64_t *iova) {
                      *va = reinterpret_cast<uintptr_t>(ring);
                      *iova = p.ring_iova;
                    }),
            0);
  const int vq = 0;
  constexpr uint32_t kLen = 128, kPer = 2 * kLen;  // source + destination per context
  // A chunk is 2 MiB / 16 = 131072 bytes, and a full batch uses 200 * 256 = 51200 of them.
  constexpr uint32_t kSlot = kDataLen / 16;
  // 16 chunks in flight at most, 2 descriptors per context: 6400 ring
  // entries, so a batch never overwrites descriptors the device has not run.
  constexpr int kBatch = 200;
  static_assert(kBatch * kPer <= kSlot && 16 * kBatch * 2 < 8192);
  vq_dma_mem_size[vq] = kDataLen;
  vq_dma_mem_slot_size[vq] = kSlot;
  ASSERT_EQ(m.Ctl("ccp 0 latency 0 5"), 0);  // completion really comes later

  ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
  ccp_thread_async_buffer_t *b = ccp_get_thread_async_buffer();
  ccp_prepared_pool *pp = b->prepared_pool;
  constexpr int kTotal = 12000;  // 24000 descriptors: the ring wraps twice
  int submitted = 0, done = 0, bad = 0, wraps = 0, batches = 0, pending = 0;
  std::vector<ccp_async_ctx *> out(256);
  while (done < kTotal) {
    // Submit one batch when a chunk is free and work is left.
    const int chunk = submitted < kTotal ? qlx_vq_mem_alloc(vq, 1) : -1;
    if (chunk >= 0) {
      ccp_cmd_queue *q = ccp_get_specific_queue(vq, 1);
      ASSERT_NE(q, nullptr);
      const int n = std::min<int>(kBatch, kTotal - submitted);
      // One reference per context, so a full batch needs 200 releases before its chunk can be
      // handed out again.
      b->vq_dma_chunk_refs[vq][chunk] += n;
      uint32_t off = static_cast<uint32_t>(chunk) * kSlot;
      for (int i = 0; i < n; i++, off += kPer) {
        ccp_async_ctx *c = ccp_alloc_async_ctx();
        ASSERT_NE(c, nullptr);
        c->algo = CCP_ASYNC_SM4;
        c->vq = q->vq_idx;
        c->dma_off = static_cast<int32_t>(off);
        c->dma_bytes = kPer;
        uint8_t *src = v.dma + off, *dst = src + kLen;
        ASSERT_EQ(RAND_bytes(src, kLen), 1);
        memset(dst, 0, kLen);
        const uint64_t lsb = 16u * 32u;
        ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src), lsb, 0, 0, kLen, 1};
        ccp_passthru_param o = {lsb, reinterpret_cast<uintptr_t>(dst), 0, 0, kLen, 0};
        q->ccp->actions->passthru(&in, q, 0, 0);
        // The position kept is that of the second descriptor, the copy out to the destination.
        // Taking the first one's would let the context count as finished before its destination
        // was written.
        c->pos = q->ccp->actions->passthru(&o, q, 0, 0).pos;
        pp->ring[vq][pp->wr[vq]] = c;
        // The entry is stored before the release store of wr, so a reader that sees the new index
        // also sees the context.
        __atomic_store_n(&pp->wr[vq], (pp->wr[vq] + 1) & 0x3FFF, __ATOMIC_RELEASE);
        // Each context uses two descriptors and the ring has an even number, so the index returns
        // to 0 only between contexts. The 24000 descriptors pass the end of the 8192 entries
        // twice.
        if (q->ring_idx == 0) {  // ended at the ring's end: drain, count the lap
          ccp_crypto_run(q);
          ASSERT_EQ(ccp_check_queue_busy_simple(q), 0);
          ccp_vq_lap_bump(vq);
          wraps++;
        }
      }
      ccp_crypto_run(q);
      ccp_put_queue(q);
      submitted += n;
      batches++;
    }
    uint32_t head = 0, tail = 0;
    // Head is read before tail, and tail moves only through this thread's own submissions. A head
    // that has since advanced just leaves some finished contexts for the next round.
    ASSERT_EQ(ccp_get_vq_head(vq, &head), 0);
    ASSERT_EQ(ccp_get_vq_tail(vq, &tail), 0);
    int st = 0;
    const int got = ccp_dequeue_async_ctx_arr_by_pos(vq, out.data(), 256, head, tail, &st);
    ASSERT_GE(got, 0);
    pending += st == -202 || st == -203;
    for (int i = 0; i < got; i++) {
      ccp_async_ctx *c = out[i];
      const uint8_t *src = v.dma + c->dma_off;
      if (memcmp(src, src + kLen, kLen) != 0) bad++;
      // The chunk reference goes first because its queue and offset are read from the context,
      // which may be reused once it is released.
      ASSERT_EQ(ccp_vq_mem_release(c->vq, static_cast<unsigned>(c->dma_off)), 0);
      ASSERT_EQ(ccp_release_async_ctx(c), 0);
      done++;
    }
    // With no batch sent and nothing collected, the loop can only wait for the device, so it gives
    // up its time slice.
    if (chunk < 0 && got == 0) std::this_thread::yield();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(done, kTotal);
  EXPECT_GE(wraps, 2);
  EXPECT_GT(batches, 10);
  EXPECT_GT(pending, 0);  // the dequeue did meet contexts still in flight
  EXPECT_EQ(qlx_vq_mem_occupied_count(vq), 0);
  EXPECT_EQ(ccp_prepared_queue_empty(vq), 1);
  for (int c = 0; c < 16; c++) EXPECT_EQ(b->vq_dma_chunk_refs[vq][c], 0);
  // The buffer goes first, while its queue is still registered. The globals are then cleared
  // because they refer to the ring, the device objects and other state that ends with this test.
  DropOwn();
  ccp_pool_reset();
  ccp_devs = nullptr;
  qlx_shr_pg_cfg[0] = nullptr;
  qlx_shared_cfg = nullptr;
  vq_dma_mem_size[vq] = vq_dma_mem_slot_size[vq] = 0;
  g_ring_dev = g_data_dev = nullptr;
  munmap(ring, CCP_RING_BYTES);
}

// The rings start at 3 GiB, at 256 KiB below 4 GiB and at 1 GiB, so positions are tried above
// 2^31, close to the 32-bit limit and below 2^31. The data area sits at 12 GiB, clear of all
// three.
INSTANTIATE_TEST_SUITE_P(RingAddresses, SimAsync,
                         testing::Values(SimRing{0xC0000000ull, 0x300000000ull},
                                         SimRing{0xFFFC0000ull, 0x300000000ull},
                                         SimRing{0x40000000ull, 0x300000000ull}));

}  // namespace
