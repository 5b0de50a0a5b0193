// Per-thread asynchronous context pools: creation and its failures, the
// slot table limit, allocation order, clearing by algorithm, release
// checks, buffers handed between threads, and threads with pools of their
// own working side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ccp/async/ccp_async.h"

// Exercises the per-thread context pools through their calls, and also looks directly into the
// slot table, bitmaps and rings. Most test bodies run on a fresh thread, because a pool's buffer
// pointer and slot index belong to the calling thread. A body creates a pool, works on it and
// destroys it, so that the table ccp_async_buffer, which all threads share, is empty for the next
// test. The variable declared here is shared too: set to n, it makes the nth mapping of a creation
// fail, and it must go back to 0 afterwards.
extern "C" int ccp_async_map_fail_after;

namespace {

// Runs |fn| on a fresh thread (fresh thread-locals) and joins it.
template <typename F>
void OnThread(F fn) {
  // A failed ASSERT inside fn returns from fn alone. The caller carries on after the join, and a
  // DropOwn at the end of fn is skipped, so its slot stays taken and later slot counts can fail as
  // well.
  std::thread t(fn);
  t.join();
}

// Reads the table without a lock, so the count is exact only while no other thread creates or
// destroys a pool.
int OccupiedSlots() {
  int n = 0;
  for (auto *b : ccp_async_buffer) n += b != nullptr;
  return n;
}

// Destroys the calling thread's buffer and forgets it.
void DropOwn() {
  // The destructor takes a slot number, which may belong to another thread's buffer, so the
  // thread's own pointer and index are reset here by hand. Otherwise the pointer would dangle. A
  // thread without a slot has a negative index and skips the destructor.
  const int slot = ccp_get_thread_idx();
  if (slot >= 0) ccp_thread_actx_pool_destructor(slot);
  ccp_set_thread_async_buffer(nullptr);
  ccp_set_thread_idx(-1);
}

TEST(AsyncPool, CreationRegistersAndLaysOutTheBuffer) {
  OnThread([] {
    EXPECT_EQ(is_async_buffer_init(), 0);
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    EXPECT_EQ(is_async_buffer_init(), 1);
    ccp_thread_async_buffer_t *b = ccp_get_thread_async_buffer();
    ASSERT_NE(b, nullptr);
    const int slot = ccp_get_thread_idx();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(ccp_async_buffer[slot], b);
    ASSERT_NE(b->preparing_pool, nullptr);
    ASSERT_NE(b->sw_pool, nullptr);
    ASSERT_NE(b->prepared_pool, nullptr);
    // First, second and last of the 16384 contexts. Records lie 144 bytes apart, so context 16383
    // has its record at byte 2359152. A fresh context has algo and vq 0, while a released one has
    // -1.
    for (int i : {0, 1, 16383}) {
      ccp_async_ctx *c = ccp_get_async_ctx_by_idx(i);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c, &b->raw_actx_pool[i]);
      EXPECT_EQ(c->index, i);
      EXPECT_EQ(c->algo_ctx, b->algo_ctx_buf + 144 * i);
      EXPECT_EQ(c->algo, 0);
      EXPECT_EQ(c->vq, 0);
    }
    // Distinct, writable ring storage for every vq and both rings.
    for (int v = 0; v < CCP_ASYNC_VQS; v++) {
      // Each vq gets a different pointer in its last ring place, and the reading waits for a
      // second loop. If two rings overlapped, a later write would replace an earlier one, which a
      // check inside this loop would miss.
      b->prepared_pool->ring[v][16383] = ccp_get_async_ctx_by_idx(v);
      EXPECT_EQ(b->prepared_pool->wr[v], 0u);
      b->vq_dma_chunk_refs[v][15] = v;
    }
    for (int v = 0; v < CCP_ASYNC_VQS; v++) {
      EXPECT_EQ(b->prepared_pool->ring[v][16383], ccp_get_async_ctx_by_idx(v));
      EXPECT_EQ(b->vq_dma_chunk_refs[v][15], v);
    }
    // The last place of both rings must be writable. The count comes from the read and write
    // indexes, so storing an item does not change it.
    b->preparing_pool->items[16383] = b->sw_pool->items[16383] = nullptr;
    EXPECT_EQ(ccp_actx_ring_count(b->preparing_pool), 0u);
    // A second creation makes a second buffer in another slot.
    ASSERT_EQ(per_thread_ccp_actx_pool_init(), 0);
    // The new buffer replaces the old one as the thread's own without freeing it. DropOwn then
    // frees only the second, and the first has to be destroyed by its saved slot number.
    EXPECT_NE(ccp_get_thread_async_buffer(), b);
    EXPECT_NE(ccp_get_thread_idx(), slot);
    DropOwn();
    ccp_thread_actx_pool_destructor(slot);
    EXPECT_EQ(ccp_async_buffer[slot], nullptr);
  });
  EXPECT_EQ(OccupiedSlots(), 0);
}

// Every mapping of a creation failing in turn: -1, the thread has no
// buffer, no slot stays taken, and the next creation works.
TEST(AsyncPool, FailedCreationLeavesNothingBehind) {
  for (int step = 1; step <= 7; step++) {
    OnThread([step] {
      ccp_async_map_fail_after = step;
      testing::internal::CaptureStderr();
      // EXPECT rather than ASSERT: an early return here would leave stderr captured and the
      // failure setting active for the next creation.
      EXPECT_EQ(ccp_async_ctx_pool_init(), -1) << step;
      const std::string err = testing::internal::GetCapturedStderr();
      ccp_async_map_fail_after = 0;
      EXPECT_FALSE(err.empty()) << step;
      EXPECT_EQ(ccp_get_thread_async_buffer(), nullptr);
      EXPECT_EQ(is_async_buffer_init(), 0);
      EXPECT_EQ(OccupiedSlots(), 0);
    });
  }
  OnThread([] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    DropOwn();
  });
}

TEST(AsyncPool, SlotTableLimitAndReuse) {
  // Occupy slots 0..1023 with stand-ins except slot 7.
  auto *fake = reinterpret_cast<ccp_thread_async_buffer_t *>(uintptr_t{0x1000});
  for (int i = 0; i < CCP_ASYNC_MAX_THREADS; i++)
    if (i != 7) ccp_async_buffer[i] = fake;
  OnThread([] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    EXPECT_EQ(ccp_get_thread_idx(), 7);
    ccp_thread_async_buffer_t *own = ccp_get_thread_async_buffer();
    // The 1025th buffer is refused; the thread keeps the one it had.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccp_async_ctx_pool_init(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The quantity of thread surpassed the allowed limit 1024"),
              std::string::npos)
        << err;
    EXPECT_EQ(ccp_get_thread_async_buffer(), own);
    EXPECT_EQ(ccp_get_thread_idx(), 7);
    // Slot 7 is destroyed by number while the thread still points at it. The next creation
    // replaces both thread values, and with 1023 slots taken it can only get 7 again.
    ccp_thread_actx_pool_destructor(7);
    EXPECT_EQ(ccp_async_buffer[7], nullptr);
    // A freed slot is reused by the next creation.
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    EXPECT_EQ(ccp_get_thread_idx(), 7);
    DropOwn();
  });
  for (auto &b : ccp_async_buffer) b = nullptr;
}

TEST(AsyncPool, DestructorChecksSlotAndFreesOnce) {
  testing::internal::CaptureStderr();
  // 1024 is the first index past the table and -1 the index of a thread without a slot. Both must
  // be reported instead of being used as an index.
  ccp_thread_actx_pool_destructor(1024);
  ccp_thread_actx_pool_destructor(-1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid thread_idx 1024"), std::string::npos) << err;
  EXPECT_NE(err.find("Invalid thread_idx -1"), std::string::npos) << err;
  OnThread([] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    const int slot = ccp_get_thread_idx();
    ccp_thread_actx_pool_destructor(slot);
    ccp_thread_actx_pool_destructor(slot);  // empty slot: nothing happens
    EXPECT_EQ(ccp_async_buffer[slot], nullptr);
  });
  // The release of all slots runs every destructor.
  std::vector<std::thread> ts;
  // These threads end without destroying their pools. The buffers outlive them in the table, which
  // leaves three for the release below to free.
  for (int i = 0; i < 3; i++) ts.emplace_back([] { ASSERT_EQ(ccp_async_ctx_pool_init(), 0); });
  for (auto &t : ts) t.join();
  EXPECT_EQ(OccupiedSlots(), 3);
  EXPECT_EQ(ccp_async_ctx_pool_release(), 0);
  EXPECT_EQ(OccupiedSlots(), 0);
}

TEST(AsyncPool, AllocationTakesLowestFreeIndex) {
  OnThread([] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    for (int i = 0; i < CCP_ACTX_POOL_SIZE; i++) {
      ccp_async_ctx *c = ccp_alloc_async_ctx();
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(c->index, i);
    }
    EXPECT_EQ(ccp_alloc_async_ctx(), nullptr);
    // With the pool full, these two are the only free contexts, and they come back lowest first:
    // 5, then 900, then null again. Their algo is still 0, so the release logs an invalid algo yet
    // returns 0.
    EXPECT_EQ(ccp_release_async_ctx(ccp_get_async_ctx_by_idx(5)), 0);
    EXPECT_EQ(ccp_release_async_ctx(ccp_get_async_ctx_by_idx(900)), 0);
    EXPECT_EQ(ccp_alloc_async_ctx()->index, 5);
    EXPECT_EQ(ccp_alloc_async_ctx()->index, 900);
    EXPECT_EQ(ccp_alloc_async_ctx(), nullptr);
    EXPECT_EQ(ccp_get_async_ctx_by_idx(16384), nullptr);
    EXPECT_EQ(ccp_get_async_ctx_by_idx(-1), nullptr);
    DropOwn();
  });
}

TEST(AsyncPool, WithoutBufferEverythingFails) {
  OnThread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccp_alloc_async_ctx(), nullptr);
    EXPECT_EQ(ccp_get_async_ctx_by_idx(0), nullptr);
    ccp_async_ctx c{};
    EXPECT_EQ(ccp_release_async_ctx(&c), -1);
    EXPECT_EQ(ccp_set_active_vq(3), 1);
    EXPECT_EQ(ccp_clear_active_vq(3), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // "(nil)" is how glibc prints a null pointer with %p, so this text depends on the C library.
    EXPECT_NE(err.find("ccp_thread_async_buffer (nil) is not inited"), std::string::npos) << err;
    EXPECT_EQ(is_async_buffer_init(), 0);
  });
}

// One release case. The cleared bytes are a prefix starting at byte 0, and the rest of the record
// must stay as it was.
struct ClearCase {
  int32_t algo;
  size_t zeroed;  // bytes of the record cleared
  bool logs;
};

TEST(AsyncPool, ReleaseClearsRecordByAlgorithm) {
  // Algo 1 clears the whole record, 2 to 9 the first 48 bytes and 10 the first 72. Values outside
  // 1 to 10 clear nothing and are logged, but the release still succeeds and resets the context.
  const ClearCase cases[] = {{1, 144, false}, {2, 48, false}, {3, 48, false}, {4, 48, false},
                             {5, 48, false},  {6, 48, false}, {7, 48, false}, {8, 48, false},
                             {9, 48, false},  {10, 72, false}, {0, 0, true}, {11, 0, true},
                             {-1, 0, true}};
  OnThread([&] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    for (const ClearCase &k : cases) {
      // Each round releases its context, so the next one gets index 0 again and works on the same
      // record.
      ccp_async_ctx *c = ccp_alloc_async_ctx();
      ASSERT_NE(c, nullptr);
      auto *rec = static_cast<uint8_t *>(c->algo_ctx);
      // A non-zero fill tells cleared bytes from untouched ones. For algo 10, bytes 0 to 71 must
      // read 0 and bytes 72 to 143 must still read 0xA5.
      memset(rec, 0xA5, 144);
      c->algo = k.algo;
      // From here on, each field gets a value different from the one the release must leave, so a
      // field it forgot would show.
      c->vq = 3;
      c->pos = 0x1000;
      c->qlx_async_ctx_idx = 9;
      c->dma_off = 64;
      c->dispatched = 1;
      c->ring_wrapped = 1;
      c->failed = -5;
      testing::internal::CaptureStderr();
      ASSERT_EQ(ccp_release_async_ctx(c), 0);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.find("Invalid algo " + std::to_string(k.algo)) != std::string::npos, k.logs)
          << k.algo << err;
      for (size_t i = 0; i < 144; i++)
        ASSERT_EQ(rec[i], i < k.zeroed ? 0 : 0xA5) << k.algo << " byte " << i;
      EXPECT_EQ(c->algo, -1);
      EXPECT_EQ(c->vq, -1);
      EXPECT_EQ(c->pos, 0xFFFFFFFFu);
      EXPECT_EQ(c->qlx_async_ctx_idx, -1);
      EXPECT_EQ(c->dma_off, -1);
      EXPECT_EQ(c->dispatched, 0);
      EXPECT_EQ(c->ring_wrapped, 0);
      EXPECT_EQ(c->failed, 0);
    }
    // The two calls report null differently: clearing returns -22 (-EINVAL), releasing returns -1.
    EXPECT_EQ(ccp_clear_ccp_async_ctx(nullptr), -22);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ccp_release_async_ctx(nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("free error. ctx is null"),
              std::string::npos);
    DropOwn();
  });
}

// Release only takes back contexts of the buffer the calling thread holds
// now; the buffer may have come from another thread.
TEST(AsyncPool, ReleaseRefusesForeignContexts) {
  OnThread([] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    ccp_thread_async_buffer_t *a = ccp_get_thread_async_buffer();
    const int slot_a = ccp_get_thread_idx();
    ccp_async_ctx *ca = ccp_alloc_async_ctx();
    ASSERT_NE(ca, nullptr);
    // A marker: a refused release must not reset the context, so this value has to survive.
    ca->algo = 8;
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);  // the thread now holds buffer b
    ccp_thread_async_buffer_t *b = ccp_get_thread_async_buffer();
    // Same index and fields as the real context but outside any pool array, so a matching index is
    // not enough to be accepted.
    ccp_async_ctx copy = *ca;
    // Lies within b's array but 8 bytes past the start of a context, so being in range is not
    // enough either.
    auto *odd = reinterpret_cast<ccp_async_ctx *>(reinterpret_cast<uint8_t *>(b->raw_actx_pool) + 8);
    for (ccp_async_ctx *bad : {ca, &copy, odd}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(ccp_release_async_ctx(bad), -1);
      EXPECT_NE(testing::internal::GetCapturedStderr().find("is not in the pool"), std::string::npos);
    }
    EXPECT_EQ(ca->algo, 8);  // untouched
    // The foreign context has index 0. A release going by index alone would touch b's bitmap
    // instead of refusing, while a must keep bit 0 set.
    EXPECT_EQ(b->alloc_bitmap[0], 0u);
    EXPECT_EQ(a->alloc_bitmap[0], 1u);
    // Buffer a handed on to another thread: that thread may release it.
    OnThread([&] {
      // Handing a buffer over means setting both the pointer and the slot index. The join in
      // OnThread makes the other thread's changes visible to the plain reads that follow.
      ccp_set_thread_async_buffer(a);
      ccp_set_thread_idx(slot_a);
      EXPECT_EQ(is_async_buffer_init(), 1);
      EXPECT_EQ(ccp_release_async_ctx(ca), 0);
    });
    EXPECT_EQ(a->alloc_bitmap[0], 0u);
    EXPECT_EQ(ca->algo, -1);
    DropOwn();
    ccp_thread_actx_pool_destructor(slot_a);
  });
}

TEST(AsyncPool, ActiveVqSetAndPollingSwitch) {
  OnThread([] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    ccp_thread_async_buffer_t *b = ccp_get_thread_async_buffer();
    testing::internal::CaptureStderr();
    // Valid vqs are 0 to 239, and one past the end is refused without a message.
    EXPECT_EQ(ccp_set_active_vq(240), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ccp_set_active_vq(0), 0);
    EXPECT_EQ(ccp_set_active_vq(239), 0);
    EXPECT_EQ(ccp_set_active_vq(64), 0);
    EXPECT_EQ(b->active_vq[0], 1u);
    EXPECT_EQ(b->active_vq[1], 1u);
    // Each word holds 64 vqs: 239 falls in word 3, which starts at 192, as bit 47, and 64 is bit 0
    // of word 1.
    EXPECT_EQ(b->active_vq[3], 1ull << (239 - 192));
    EXPECT_EQ(ccp_clear_active_vq(64), 0);
    EXPECT_EQ(b->active_vq[1], 0u);
    DropOwn();
  });
  // Runs outside the pooled thread, as the mode needs no buffer. A refused value leaves the mode
  // alone, and the last call puts it back to 0 for later tests.
  EXPECT_EQ(ccp_get_polling_mode(), 0);
  EXPECT_EQ(ccp_set_polling_mode(1), 0);
  EXPECT_EQ(ccp_get_polling_mode(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ccp_set_polling_mode(2), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mode error: 2"), std::string::npos);
  EXPECT_EQ(ccp_get_polling_mode(), 1);
  EXPECT_EQ(ccp_set_polling_mode(0), 0);
}

TEST(AsyncPool, RingPushFrontKeepsOrderAndRefusesOverflow) {
  OnThread([] {
    ASSERT_EQ(ccp_async_ctx_pool_init(), 0);
    ccp_actx_ring *r = ccp_get_thread_async_buffer()->preparing_pool;
    ccp_async_ctx *c[3] = {ccp_get_async_ctx_by_idx(0), ccp_get_async_ctx_by_idx(1),
                           ccp_get_async_ctx_by_idx(2)};
    r->items[0] = c[2];
    // The read index is 0, so two items in front move it to (0 - 2) mod 16384 = 16382. The count
    // is then (1 - 16382) mod 16384 = 3, and the items read c[0], c[1], c[2].
    r->wr = 1;  // one item at 0; pushing 2 in front wraps below index 0
    ASSERT_EQ(ccp_actx_ring_push_front(r, c, 2, 1), 0);
    EXPECT_EQ(r->rd, 16382u);
    EXPECT_EQ(r->items[16382], c[0]);
    EXPECT_EQ(r->items[16383], c[1]);
    EXPECT_EQ(ccp_actx_ring_count(r), 3u);
    // The ring holds at most 16383 items, since a full 16384 would make both indexes equal and
    // look empty. A push that does not fit is refused whole, leaving the read index at 2.
    r->rd = 2;
    r->wr = 0;  // 16382 items: one more fits, two do not
    EXPECT_EQ(ccp_actx_ring_push_front(r, c, 2, 1), -1);
    EXPECT_EQ(r->rd, 2u);
    EXPECT_EQ(ccp_actx_ring_push_front(r, c, 1, 0), 0);
    EXPECT_EQ(ccp_actx_ring_count(r), 16383u);
    DropOwn();
  });
}

// Eight threads, each with its own pool, allocating and releasing at once.
TEST(AsyncPool, ThreadsWithOwnPoolsDoNotInterfere) {
  constexpr int kThreads = 8, kRounds = 20, kBatch = 700;
  // Worker threads count their failures here, and the total is checked once after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      if (ccp_async_ctx_pool_init() != 0) {
        bad++;
        return;
      }
      std::vector<ccp_async_ctx *> held;
      for (int r = 0; r < kRounds; r++) {
        for (int i = 0; i < kBatch; i++) {
          ccp_async_ctx *c = ccp_alloc_async_ctx();
          // Algo is 0 in a context never used and -1 in a released one, so a positive value means
          // it was handed out without being reset.
          if (c == nullptr || c->algo > 0) bad++;
          if (c == nullptr) continue;
          // Algo 10 makes the release clear 72 bytes, exactly those filled below. The fill t + 1
          // is never 0, so it differs from a cleared record.
          c->algo = 10;
          memset(c->algo_ctx, t + 1, 72);
          // Tags thread and round: thread 3 in round 7 writes 300007. Rounds stay below 100000, so
          // no two threads share a tag.
          c->qlx_async_ctx_idx = t * 100000 + r;
          held.push_back(c);
        }
        for (ccp_async_ctx *c : held) {
          const auto *rec = static_cast<const uint8_t *>(c->algo_ctx);
          // Checked only after the whole batch is held, which gives other threads time to
          // overwrite a record or tag if any storage were shared.
          if (c->qlx_async_ctx_idx != t * 100000 + r || rec[0] != t + 1 || rec[71] != t + 1) bad++;
          if (ccp_release_async_ctx(c) != 0) bad++;
        }
        held.clear();
      }
      ccp_thread_async_buffer_t *b = ccp_get_thread_async_buffer();
      // Everything was released, so any bit still set is a context the pool lost track of.
      for (uint64_t w : b->alloc_bitmap)
        if (w != 0) bad++;
      DropOwn();
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(OccupiedSlots(), 0);
}

}  // namespace
