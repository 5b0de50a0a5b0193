// labels: sim
// The asynchronous scheduler: ring room arithmetic, the preparing ring
// (limits, full ring, wake-up, holes), ccp_submit_cmd's dispatch and
// failure marking, the vq choice, and batches on a simulated co-processor
// brought up by qlx_ccp_init: one doorbell per batch, a failed submission
// that still returns in order, a ring wrap drained and counted (shared and
// polling mode), a drain that times out on a stalled queue, ring room that
// counts synchronous descriptors the device has not run, a chunk this
// thread still references, and load balancing holding back small batches.
// The simulator copies the bytes; the test knows the patterns.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "ccp/async/ccp_async.h"
#include "ccp/async/ccp_async_sched_internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/shared_cfg_layout.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "support/sim_machine.h"
#include "tests/ccp/async_sched_support.h"

namespace {

using qlx::test::SimMachine;
namespace ta = qlx::test::async;
namespace sa = qlx::ccp::async;

template <typename F>
void OnThread(F fn) {
  std::thread t(fn);
  t.join();
}

// A pool for the calling thread, destroyed at scope end.
struct Pool {
  bool ok = ccp_async_ctx_pool_init() == 0;
  ~Pool() {
    ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
    ccp_set_thread_async_buffer(nullptr);
    ccp_set_thread_idx(-1);
  }
};

// fn on a thread of its own with a pool (fatal when none), in polling mode
// |polling| (0 or 1; -1 leaves the mode as it is).
template <class F>
void OnPooledThread(int polling, F fn) {
  OnThread([&] {
    Pool p;
    ASSERT_TRUE(p.ok);
    if (polling >= 0) {
      ASSERT_EQ(ccp_set_polling_mode(polling), 0);
    }
    fn();
  });
}

// ---------------------------------------------------------------- room --

struct RoomCase {
  uint32_t tail;
  std::vector<int32_t> pos;
  uint32_t room;
};

TEST(AsyncSchedRoom, PublishedPositionsBoundTheRoom) {
  const RoomCase cases[] = {
      {0x1000, {0x2000}, 127},                         // nearest above the tail
      {0x1000, {0x800}, 8127},                         // only below: wraps round
      {0x1000, {}, 8191},                              // nothing published
      {0x1000, {0x1000, -1}, 8191},                    // at the tail, or free: ignored
      {0x1000, {0x3000, 0x2000, 0x800}, 127},          // the nearest one above wins
      {0x1000, {0x800, 0x400}, 8095},                  // all below: the smallest
      {0xFFFFF000u, {0x20, static_cast<int32_t>(0xFFFFF800u)}, 63},  // rings high in the address space
  };
  for (const RoomCase &c : cases) {
    int32_t pos[CCP_ASYNC_CHUNKS];
    for (int i = 0; i < CCP_ASYNC_CHUNKS; i++)
      pos[i] = i < static_cast<int>(c.pos.size()) ? c.pos[static_cast<size_t>(i)] : -1;
    EXPECT_EQ(sa::RoomFromPositions(c.tail, pos, CCP_ASYNC_CHUNKS), c.room) << std::hex << c.tail;
  }
}

// ------------------------------------------------------ preparing ring --

TEST(AsyncSchedRing, WithoutBufferEverythingFails) {
  OnThread([] {
    ccp_async_ctx c{};
    int bytes = 0, entries = 0;
    ccp_async_ctx *out[4];
    EXPECT_EQ(ccp_enqueue_preparing_async_ctx(&c), -1);
    EXPECT_EQ(ccp_preparing_count(), 0);
    EXPECT_EQ(ccp_dequeue_preparing_async_ctx(out, 1000, &bytes, &entries, 100), -1);
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(nullptr), -1);
    EXPECT_EQ(ccp_submit_cmd(0, 0), -1);
    ccp_wait_preparing();  // no slot: returns at once
  });
}

struct LimitCase {
  int byte_limit, entry_limit, taken, bytes, entries;
  int32_t failed;  // of every context taken
};

TEST(AsyncSchedRing, BatchStopsBeforeEitherLimitIsReached) {
  const LimitCase cases[] = {
      {200, 100, 3, 192, 6, 0},   // a fourth would reach 256 >= 200 bytes
      {1000, 7, 3, 192, 6, 0},    // a fourth would reach 8 >= 7 entries
      {1000, 8, 3, 192, 6, 0},    // reaching the limit exactly also stops
      // Each context alone reaches the chunk size: none could ever be
      // scheduled, so all are taken failed (using no bytes or entries)
      // instead of blocking the ring for good.
      {64, 100, 5, 0, 0, -EMSGSIZE},
      {100000, 100000, 5, 320, 10, 0},
  };
  for (const LimitCase &lc : cases) {
    OnPooledThread(-1, [&] {
      for (int i = 0; i < 5; i++) {
        ccp_async_ctx *c = ccp_alloc_async_ctx();
        ta::Fill(c, CCP_ASYNC_SM4, i, 32, i);
        ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0);
      }
      ccp_async_ctx *out[8];
      int bytes = 0, entries = 0;
      EXPECT_EQ(ccp_dequeue_preparing_async_ctx(out, lc.byte_limit, &bytes, &entries, lc.entry_limit), lc.taken);
      EXPECT_EQ(bytes, lc.bytes);
      EXPECT_EQ(entries, lc.entries);
      EXPECT_EQ(ccp_preparing_count(), 5 - lc.taken);
      for (int i = 0; i < lc.taken; i++) {
        EXPECT_EQ(out[i]->index, i);  // oldest first
        EXPECT_EQ(out[i]->failed, lc.failed);
      }
    });
  }
}

TEST(AsyncSchedRing, SharedModeMarksSm2EncryptionsTaken) {
  for (unsigned mode : {0u, 1u}) {
    OnPooledThread(mode, [&] {
      ccp_async_ctx *a = ccp_alloc_async_ctx(), *b = ccp_alloc_async_ctx();
      ta::Fill(a, CCP_ASYNC_SM2_ENC, 1, 32, 0);
      ta::Fill(b, CCP_ASYNC_SM2_SIGN, 2, 32, 1);
      ASSERT_EQ(ccp_enqueue_preparing_async_ctx(a), 0);
      ASSERT_EQ(ccp_enqueue_preparing_async_ctx(b), 0);
      ccp_async_ctx *out[2];
      int bytes = 0, entries = 0;
      ASSERT_EQ(ccp_dequeue_preparing_async_ctx(out, 1 << 20, &bytes, &entries, 100), 2);
      EXPECT_EQ(a->dispatched, mode == 0 ? CCP_ACTX_DEVICE : CCP_ACTX_QUEUED) << mode;
      EXPECT_EQ(b->dispatched, CCP_ACTX_QUEUED);
      ASSERT_EQ(ccp_set_polling_mode(0), 0);
    });
  }
}

// A context taken back before any batch took it: the others keep their
// order (also across the ring's end); one already taken, or never queued,
// is refused.
TEST(AsyncSchedRing, WithdrawnContextLeavesTheRestInOrder) {
  const struct {
    unsigned mode;
    uint32_t start;  // ring index of the oldest context
    int withdraw;    // which of the five
  } cases[] = {{0, 0, 0}, {0, 0, 2}, {1, 0, 4}, {0, CCP_ACTX_RING_MASK - 1, 1}, {1, CCP_ACTX_RING_MASK, 3}};
  for (const auto &k : cases) {
    SCOPED_TRACE(::testing::Message() << k.mode << " " << k.start << " " << k.withdraw);
    OnPooledThread(k.mode, [&] {
      ccp_actx_ring *r = ccp_get_thread_async_buffer()->preparing_pool;
      __atomic_store_n(&r->rd, k.start, __ATOMIC_RELAXED);
      __atomic_store_n(&r->wr, k.start, __ATOMIC_RELAXED);
      ccp_async_ctx *c[6];
      for (int i = 0; i < 6; i++) {
        c[i] = ccp_alloc_async_ctx();
        ta::Fill(c[i], CCP_ASYNC_SM4, i, 32, i);
        if (i < 5) {
          ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c[i]), 0);
        }
      }
      EXPECT_EQ(ccp_withdraw_preparing_async_ctx(c[5]), -1);  // never queued
      EXPECT_EQ(ccp_withdraw_preparing_async_ctx(nullptr), -1);
      ASSERT_EQ(ccp_withdraw_preparing_async_ctx(c[k.withdraw]), 0);
      EXPECT_EQ(ccp_withdraw_preparing_async_ctx(c[k.withdraw]), -1);  // once
      EXPECT_EQ(ccp_preparing_count(), 4);
      ccp_async_ctx *out[8];
      int bytes = 0, entries = 0;
      ASSERT_EQ(ccp_dequeue_preparing_async_ctx(out, 1 << 20, &bytes, &entries, 100), 4);
      for (int i = 0, j = 0; i < 5; i++)
        if (i != k.withdraw) {
          EXPECT_EQ(out[j++], c[i]);
        }
      EXPECT_EQ(ccp_withdraw_preparing_async_ctx(out[0]), -1);  // taken by a batch already
      ASSERT_EQ(ccp_set_polling_mode(0), 0);
    });
  }
}

TEST(AsyncSchedRing, FullRingRefusesAndHolesAreSkipped) {
  OnThread([] {
    Pool p;
    ASSERT_TRUE(p.ok);
    ccp_async_ctx *c = ccp_alloc_async_ctx();
    ta::Fill(c, CCP_ASYNC_SM4, 0, 32, 0);
    for (uint32_t i = 0; i < CCP_ACTX_RING_MASK; i++) ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0) << i;
    EXPECT_EQ(ccp_enqueue_preparing_async_ctx(c), -1);  // 16383 is the most
    EXPECT_EQ(ccp_preparing_count(), static_cast<int>(CCP_ACTX_RING_MASK));
    EXPECT_EQ(ccp_enqueue_preparing_async_ctx(nullptr), -1);
    // A hole at the oldest place is dropped instead of stopping the ring.
    ccp_actx_ring *r = ccp_get_thread_async_buffer()->preparing_pool;
    r->items[r->rd] = nullptr;
    ccp_async_ctx *out[4];
    int bytes = 0, entries = 0;
    EXPECT_EQ(ccp_dequeue_preparing_async_ctx(out, 1 << 20, &bytes, &entries, 7), 3);
    EXPECT_EQ(ccp_preparing_count(), static_cast<int>(CCP_ACTX_RING_MASK) - 4);
  });
}

TEST(AsyncSchedRing, EnqueueWakesAWaitingSchedulerAbove31) {
  OnThread([] {
    Pool p;
    ASSERT_TRUE(p.ok);
    const int slot = ccp_get_thread_idx();
    ccp_async_ctx *c = ccp_alloc_async_ctx();
    ta::Fill(c, CCP_ASYNC_SM4, 0, 32, 0);
    __atomic_store_n(&ccp_actx_waiting[slot], 1, __ATOMIC_RELEASE);
    int v = -1;
    for (int i = 0; i < 31; i++) ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0);
    sem_getvalue(&ccp_actx_sem[slot], &v);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0);  // the 32nd
    sem_getvalue(&ccp_actx_sem[slot], &v);
    EXPECT_EQ(v, 1);
    __atomic_store_n(&ccp_actx_waiting[slot], 0, __ATOMIC_RELEASE);
    ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0);  // nobody waits
    sem_getvalue(&ccp_actx_sem[slot], &v);
    EXPECT_EQ(v, 1);
    ccp_wait_preparing();  // takes the post
    sem_getvalue(&ccp_actx_sem[slot], &v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(__atomic_load_n(&ccp_actx_waiting[slot], __ATOMIC_ACQUIRE), 0);
  });
}

// ---------------------------------------------------------- submit_cmd --

int g_seen_off = -1;
int RecordOff(ccp_async_ctx *c, int off) {
  g_seen_off = off;
  c->pos = 0x1234;
  return 0;
}
int FailEio(ccp_async_ctx *, int) { return -5; }

TEST(AsyncSchedSubmit, DispatchByAlgoAndFailureMarking) {
  OnThread([] {
    Pool p;
    ASSERT_TRUE(p.ok);
    ccp_async_ctx *c = ccp_alloc_async_ctx();
    EXPECT_EQ(ccp_submit_cmd(-1, 0), -1);
    EXPECT_EQ(ccp_submit_cmd(CCP_ACTX_POOL_SIZE, 0), -1);
    c->algo = 0;  // invalid
    c->vq = -1;
    EXPECT_EQ(ccp_submit_cmd(c->index, 64), -1);
    EXPECT_EQ(c->failed, -EINVAL);
    EXPECT_EQ(c->dma_off, 64);
    EXPECT_EQ(c->pos, 0xFFFFFFFFu);
    c->algo = CCP_ASYNC_SM4;
    __atomic_store_n(&ccp_async_submit_override[CCP_ASYNC_SM4], &RecordOff, __ATOMIC_RELEASE);
    c->ring_wrapped = 1;
    EXPECT_EQ(ccp_submit_cmd(c->index, 128), 0);
    EXPECT_EQ(g_seen_off, 128);
    EXPECT_EQ(c->failed, 0);
    EXPECT_EQ(c->ring_wrapped, 0);  // cleared before each submission
    EXPECT_EQ(c->pos, 0x1234u);
    __atomic_store_n(&ccp_async_submit_override[CCP_ASYNC_SM4], &FailEio, __ATOMIC_RELEASE);
    EXPECT_EQ(ccp_submit_cmd(c->index, 192), -5);
    EXPECT_EQ(c->failed, -5);
    EXPECT_EQ(c->dma_off, 192);
    __atomic_store_n(&ccp_async_submit_override[CCP_ASYNC_SM4], nullptr, __ATOMIC_RELEASE);
    // Without a replacement: the driver's routine when linked, else failed.
    c->algo = CCP_ASYNC_SM2_LP;
    if (ccp_submit_sm2_lp_cmd == nullptr) {
      EXPECT_EQ(ccp_submit_cmd(c->index, 0), -1);
      EXPECT_EQ(c->failed, -ENOSYS);
    }
  });
}

// ------------------------------------------------ on a simulated device --

constexpr const char *kOneDevice =
    R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})";
constexpr const char *kTwoDevices = R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
    {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6}]})";

class AsyncSchedSim : public ::testing::Test {
 protected:
  void Start(const char *json) {
    m_ = std::make_unique<SimMachine>(json);
    ASSERT_EQ(qlx_ccp_init(0), 0);
    for (int v = 0; v < CCP_MAX_VQ; v++)
      if (ccp_vq_queue(v) != nullptr) vqs_.push_back(v);
    ASSERT_FALSE(vqs_.empty());
    ta::InstallPtSubmit();
  }
  void TearDown() override {
    ta::InstallPtSubmit(nullptr);
    (void)ccp_set_polling_mode(0);
    for (auto [v, c] : held_chunks_) (void)qlx_vq_mem_free(v, c, 1);
    if (m_) qlx_ccp_destroy();
  }
  // Takes every chunk of every vq but |keep|, so batches go to |keep|.
  void OnlyVq(int keep) {
    for (int v : vqs_) {
      if (v == keep) continue;
      for (int c; (c = qlx_vq_mem_alloc(v, 1)) >= 0;) held_chunks_.push_back({v, c});
    }
  }
  uint64_t Counter(const std::string &name) const {
    std::string reply;
    if (m_->Ctl("ccp 0 counters", &reply) != 0) return ~0ull;
    size_t at = reply.find(name + " ");
    while (at != std::string::npos && at != 0 && reply[at - 1] != '\n') at = reply.find(name + " ", at + 1);
    return at == std::string::npos ? ~0ull : std::stoull(reply.substr(at + name.size() + 1));
  }
  // Writes |pairs| pass-through pairs on |vq| synchronously and rings;
  // with |wait| drains and checks the bytes, otherwise leaves them running.
  bool SyncCopies(int vq, uint32_t pairs, bool wait) {
    ccp_cmd_queue *q = ccp_get_specific_queue(vq, 3);
    if (q == nullptr) return false;
    uint8_t *src = ta::AsyncArea(q) + q->usr_half_size - 64;
    uint8_t *dst = src + 32;
    for (int i = 0; i < 32; i++) src[i] = static_cast<uint8_t>(0xA5 ^ i);
    memset(dst, 0, 32);
    const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot) * 32u;
    ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src), lsb, 0, 0, 32, 1};
    ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst), 0, 0, 32, 0};
    for (uint32_t i = 0; i < pairs; i++) {
      q->ccp->actions->passthru(&in, q, 0, 0);
      q->ccp->actions->passthru(&out, q, 0, 0);
    }
    ccp_crypto_run(q);
    bool ok = true;
    if (wait) ok = ccp_check_queue_busy_simple(q) == 0 && memcmp(src, dst, 32) == 0;
    ccp_put_queue(q);
    return ok;
  }
  // Queues |n| test contexts (idx 0..n-1); |fail_at| >= 0 makes that one's
  // routine fail.
  static void Queue(int n, int fail_at = -1, int algo = CCP_ASYNC_SM4) {
    for (int i = 0; i < n; i++) {
      ccp_async_ctx *c = ccp_alloc_async_ctx();
      ASSERT_NE(c, nullptr);
      ta::Fill(c, algo, 0x5000 + i, 1 + i % 32, i);
      ta::Rec(c)->fail = i == fail_at;
      ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0);
    }
  }
  struct Back {
    int n = 0, bad = 0, order = 0;
    std::vector<int32_t> failed;
    std::vector<uint32_t> pos;
  };
  // Collects until |want| contexts came back (bounded by a hang guard).
  static Back CollectAll(int want) {
    Back b;
    for (int spins = 0; b.n < want && spins < 2000000; spins++) {
      ta::Collect([&](ccp_async_ctx *c) {
        if (c->qlx_async_ctx_idx != b.n) b.order++;
        b.failed.push_back(c->failed);
        b.pos.push_back(c->pos);
        if (c->failed == 0 && !ta::PtCheck(c)) b.bad++;
        (void)ccp_vq_mem_release(c->vq, static_cast<unsigned>(c->dma_off));
        (void)ccp_release_async_ctx(c);
        b.n++;
      });
    }
    return b;
  }
  std::unique_ptr<SimMachine> m_;
  std::vector<int> vqs_;
  std::vector<std::pair<int, int>> held_chunks_;
};

TEST_F(AsyncSchedSim, VqChoice) {
  Start(kTwoDevices);
  OnThread([&] {
    EXPECT_EQ(ccp_get_valid_async_vq_after(-2), -1);
    EXPECT_EQ(ccp_get_valid_async_vq_after(239), 0);  // round to the first
    EXPECT_EQ(ccp_get_valid_async_vq_after(0), 1);    // device 1's first queue
    // A held queue is passed over, and so is one with 4 of 16 chunks taken.
    ccp_cmd_queue *q1 = ccp_get_specific_queue(1, 3);
    ASSERT_NE(q1, nullptr);
    EXPECT_EQ(ccp_get_valid_async_vq_after(0), 48);
    int chunks[4];
    for (int &c : chunks) c = qlx_vq_mem_alloc(48, 1);
    EXPECT_EQ(ccp_get_valid_async_vq_after(0), 49);
    for (int c : chunks) qlx_vq_mem_free(48, c, 1);
    ccp_put_queue(q1);
    // -1: the thread's NUMA-local list (or its preferred vq).
    EXPECT_GE(ccp_get_valid_async_vq_after(-1), 0);
    EXPECT_GE(ccp_get_valid_async_vq_after(-1), 0);
  });
}

TEST_F(AsyncSchedSim, EmptyRingTakesNothingAndLeavesNothingHeld) {
  Start(kOneDevice);
  for (unsigned mode : {0u, 1u}) {
    OnPooledThread(mode, [&] {
      const uint64_t bells = Counter("doorbells");
      EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 0);
      EXPECT_EQ(Counter("doorbells"), bells);
      for (int v : vqs_) {
        EXPECT_EQ(qlx_vq_mem_occupied_count(v), 0);
        EXPECT_EQ(ccp_get_state(v), 0);
      }
    });
  }
}

TEST_F(AsyncSchedSim, OneDoorbellPerBatchAndAFailedSubmissionReturnsInOrder) {
  Start(kOneDevice);
  OnPooledThread(1, [&] {
    OnlyVq(vqs_[0]);
    Queue(100, 50);
    const uint64_t bells = Counter("doorbells"), descs = Counter("descriptors");
    ASSERT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 100);
    EXPECT_EQ(ccp_preparing_count(), 0);
    Back b = CollectAll(100);
    ASSERT_EQ(b.n, 100);
    EXPECT_EQ(b.order, 0);
    EXPECT_EQ(b.bad, 0);
    for (int i = 0; i < 100; i++) EXPECT_EQ(b.failed[static_cast<size_t>(i)], i == 50 ? -5 : 0) << i;
    EXPECT_EQ(b.pos[50], b.pos[49]);  // it completes with the one before it
    EXPECT_EQ(Counter("doorbells"), bells + 1);
    EXPECT_EQ(Counter("descriptors"), descs + 2 * 99);
    EXPECT_EQ(qlx_vq_mem_occupied_count(vqs_[0]), 0);
    for (int c = 0; c < CCP_ASYNC_CHUNKS; c++) EXPECT_EQ(qlx_shared_cfg->vq_chunk_pos[vqs_[0]][c], -1);
  });
}

class AsyncSchedWrap : public AsyncSchedSim, public ::testing::WithParamInterface<unsigned> {};

// Contexts 0..45 fill ring entries 8100..8191: the scheduler drains the
// queue and counts the lap before context 46 starts the next lap.
TEST_P(AsyncSchedWrap, RingEndIsDrainedAndCounted) {
  Start(kOneDevice);
  const int v = vqs_[0];
  ASSERT_TRUE(SyncCopies(v, 4050, true));
  OnlyVq(v);
  const uint32_t lap = ccp_vq_lap_read(v);
  OnPooledThread(GetParam(), [&] {
    Queue(100);
    const uint64_t bells = Counter("doorbells");
    int sent = 0;
    for (int i = 0; i < 100 && sent < 100; i++) sent += ccp_enqueue_prepared_async_ctx(ta::OnVq);
    ASSERT_EQ(sent, 100);
    EXPECT_EQ(ccp_vq_lap_read(v), lap + 1);
    EXPECT_EQ(Counter("doorbells"), bells + 2);  // the drain's and the batch's
    Back b = CollectAll(100);
    EXPECT_EQ(b.n, 100);
    EXPECT_EQ(b.order, 0);
    EXPECT_EQ(b.bad, 0);
    ccp_cmd_queue *q = ccp_get_specific_queue(v, 3);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->ring_idx, 108u);
    ccp_put_queue(q);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncSchedWrap, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<unsigned> &i) {
                           return i.param ? std::string("Polling") : std::string("Shared");
                         });

// A context that can never fit (DMA bytes of a whole chunk, or more
// descriptors than the ring can ever have free) is failed back in its
// place instead of blocking the ring and its buffer for good; the others
// around it complete, and every chunk is given back.
TEST_P(AsyncSchedWrap, OversizedContextsAreFailedBackInOrder) {
  Start(kOneDevice);
  const int v = vqs_[0];
  OnlyVq(v);
  OnPooledThread(GetParam(), [&] {
    constexpr int kN = 20, kBigBytes = 5, kManyDescs = 12;
    for (int i = 0; i < kN; i++) {
      ccp_async_ctx *c = ccp_alloc_async_ctx();
      ASSERT_NE(c, nullptr);
      ta::Fill(c, CCP_ASYNC_SM4, 0x7000 + i, 1 + i % 32, i);
      if (i == kBigBytes) c->dma_bytes = static_cast<int32_t>(vq_dma_mem_slot_size[v]);
      if (i == kManyDescs) c->desc_count = static_cast<int32_t>(CCP_RING_ENTRIES);
      ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0);
    }
    int sent = 0;
    for (int i = 0; i < 100 && sent < kN; i++) sent += ccp_enqueue_prepared_async_ctx(ta::OnVq);
    ASSERT_EQ(sent, kN);
    EXPECT_EQ(ccp_preparing_count(), 0);
    Back b = CollectAll(kN);
    ASSERT_EQ(b.n, kN);
    EXPECT_EQ(b.order, 0);
    EXPECT_EQ(b.bad, 0);
    for (int i = 0; i < kN; i++)
      EXPECT_EQ(b.failed[static_cast<size_t>(i)], i == kBigBytes || i == kManyDescs ? -EMSGSIZE : 0) << i;
    EXPECT_EQ(qlx_vq_mem_occupied_count(v), 0);
  });
}

// As above with the queue stalled (polling mode): the drain gives up after the watchdog,
// the contexts after the ring's end come back failed, in order, once the
// queue runs again; the lap is not counted.
TEST_F(AsyncSchedSim, StalledDrainIsBoundedAndFailsTheRest) {
  Start(kOneDevice);
  const int v = vqs_[0];
  ASSERT_TRUE(SyncCopies(v, 4050, true));
  OnlyVq(v);
  const uint32_t lap = ccp_vq_lap_read(v);
  const int hwq = v / CCP_MAX_DEVS;
  ASSERT_EQ(m_->Ctl("ccp 0 stall " + std::to_string(hwq)), 0);
  OnPooledThread(1, [&] {
    Queue(100);
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 100);
    EXPECT_EQ(ccp_vq_lap_read(v), lap);
    EXPECT_EQ(ccp_get_state(v), 1);  // released, re-program before use (the drain timed out)
    ASSERT_EQ(m_->Ctl("ccp 0 unstall " + std::to_string(hwq)), 0);
    Back b = CollectAll(100);
    ASSERT_EQ(b.n, 100);
    EXPECT_EQ(b.order, 0);
    EXPECT_EQ(b.bad, 0);
    for (int i = 0; i < 100; i++) EXPECT_EQ(b.failed[static_cast<size_t>(i)], i < 46 ? 0 : -ETIMEDOUT) << i;
    EXPECT_EQ(qlx_vq_mem_occupied_count(v), 0);
  });
}


// Synchronous descriptors the device has not run (queue stalled) leave 191
// free entries: the batch takes 95 contexts (190 entries) instead of
// spinning on a full ring, and every byte arrives once the queue runs.
TEST_F(AsyncSchedSim, RoomCountsSynchronousDescriptorsInFlight) {
  Start(kOneDevice);
  const int v = vqs_[0];
  OnlyVq(v);
  const int hwq = v / CCP_MAX_DEVS;
  ASSERT_EQ(m_->Ctl("ccp 0 stall " + std::to_string(hwq)), 0);
  ASSERT_TRUE(SyncCopies(v, 4000, false));
  ccp_cmd_queue *q = ccp_get_specific_queue(v, 3);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(sa::RingRoom(q), 191u);
  ccp_put_queue(q);
  OnPooledThread(1, [&] {
    Queue(100);
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 95);
    EXPECT_EQ(ccp_preparing_count(), 5);
    ASSERT_EQ(m_->Ctl("ccp 0 unstall " + std::to_string(hwq)), 0);
    Back b = CollectAll(95);
    EXPECT_EQ(b.n, 95);
    EXPECT_EQ(b.bad, 0);
    int sent = 0;
    for (int i = 0; i < 100 && sent < 5; i++) sent += ccp_enqueue_prepared_async_ctx(ta::OnVq);
    EXPECT_EQ(sent, 5);
    Back rest = CollectAll(5);
    EXPECT_EQ(rest.n, 5);
    EXPECT_EQ(rest.bad, 0);
  });
  EXPECT_EQ(Counter("errors"), 0u);
}

// A chunk the thread still references (a count left by earlier contexts)
// is not used: nothing leaves the preparing ring, nothing stays held.
TEST_F(AsyncSchedSim, ChunkStillReferencedKeepsContextsQueued) {
  Start(kOneDevice);
  const int v = vqs_[0];
  OnlyVq(v);
  OnPooledThread(1, [&] {
    int32_t *refs = ccp_get_thread_async_buffer()->vq_dma_chunk_refs[v];
    refs[0] = 1;  // chunk 0 is the first free one
    Queue(10);
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 0);
    EXPECT_EQ(ccp_preparing_count(), 10);
    EXPECT_EQ(qlx_vq_mem_occupied_count(v), 0);
    EXPECT_EQ(ccp_get_state(v), 0);
    refs[0] = 0;
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 10);
    EXPECT_EQ(CollectAll(10).bad, 0);
  });
}

// Shared mode with load balancing on (more busy CPUs than twice the
// devices): 31 or fewer waiting contexts stay for the software fallback,
// unless all are SM2 encryptions in their second pass.
TEST_F(AsyncSchedSim, LoadBalancingHoldsBackSmallBatches) {
  Start(kOneDevice);
  auto *load = reinterpret_cast<int32_t *>(ccp_cfg_at(QLX_CFG_CPU_LOAD));
  ASSERT_NE(load, nullptr);
  for (int i = 0; i < 8; i++) load[i] = 1;
  OnPooledThread(-1, [&] {
    ASSERT_EQ(qlx_set_load_balance(1), 0);
    Queue(3);
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 0);
    EXPECT_EQ(ccp_preparing_count(), 3);
    EXPECT_EQ(qlx_lb_status, 1);
    // The software fallback takes two and leaves the last one for the
    // co-processor; a single waiting context is submitted.
    ccp_async_ctx *sw[4];
    ASSERT_EQ(qlx_dequeue_actx_for_sw(sw, 4), 2);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(sw[i]->dispatched, CCP_ACTX_SW);
      (void)ccp_release_async_ctx(sw[i]);
    }
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 1);
    Back one = CollectAll(1);
    EXPECT_EQ(one.n, 1);
    EXPECT_EQ(one.bad, 0);
    // Second-pass SM2 encryptions are submitted even so.
    for (int i = 0; i < 3; i++) {
      ccp_async_ctx *c = ccp_alloc_async_ctx();
      ta::Fill(c, CCP_ASYNC_SM2_ENC, 0x7000 + i, 32, i);
      c->dispatched = CCP_ACTX_DEVICE;
      ASSERT_EQ(ccp_enqueue_preparing_async_ctx(c), 0);
    }
    EXPECT_EQ(ccp_enqueue_prepared_async_ctx(ta::OnVq), 3);
    Back b = CollectAll(3);
    EXPECT_EQ(b.n, 3);
    EXPECT_EQ(b.bad, 0);
    (void)qlx_set_load_balance(0);
  });
  for (int i = 0; i < 8; i++) load[i] = 0;
}

}  // namespace
