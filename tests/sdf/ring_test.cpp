// The shared request ring in one process: the object's layout, the
// edge cases of the ring operations as one table, the time-outs, a given-up
// head passed, a batch held past its waiter's time-out, a record pointing
// outside the pool, the learning of the level, and threads batching.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "sdf/ring_fixture.h"
#include "sdf/sdf_ring_internal.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

// A record for slot-level tests, its buffers in a pool block.
TestReq Rec(void *blk, uint32_t tag) {
  auto *in = static_cast<uint8_t *>(blk);
  std::memset(in, static_cast<int>(tag), 16);
  TestReq q{};
  q.status = 0xFFFFFFFFu;
  q.len = 16;
  q.in = reinterpret_cast<uint64_t>(in);
  q.out = reinterpret_cast<uint64_t>(in + 32);
  return q;
}

TEST(SdfRing, ObjectLayoutAndCreation) {
  TempRoot root;
  EXPECT_EQ(RunInChild([&] {
              REQUIRE(RingAndPool());
              REQUIRE(sdf_cmd_ring == reinterpret_cast<void *>(QLX_VA_SDF_RING));
              REQUIRE(sdf_ring_create() == sdf_cmd_ring);  // once per process
              const uint32_t sizes[5] = {64, 64, 88, 100, 116};
              const uint32_t offs[5] = {0, 311512, 623024, 1032840, 1491808};
              for (int i = 0; i < SDF_RING_COUNT; ++i) {
                sdf_sub_ring *r = sdf_ring_get(i);
                REQUIRE(reinterpret_cast<char *>(r) == static_cast<char *>(sdf_cmd_ring) + offs[i]);
                REQUIRE(r->entry_size == sizes[i] && r->mask == 0xFFF);
                REQUIRE(r->entries == reinterpret_cast<char *>(r) + SDF_RING_HEADER_SIZE);
                REQUIRE(r->threshold == 1 && r->learning == 1 && r->first_call == 1);
                REQUIRE(r->wait_start[0] == SDF_RING_NO_BATCH && r->wait_start[4095] == SDF_RING_NO_BATCH);
                REQUIRE(r->futex[7] == 0 && r->status[7] == 0 && sdf_ring_free_space(i) == 4095);
              }
              struct stat st;
              REQUIRE(stat(root.Sys("/dev/shm/" SDF_RING_NAME).c_str(), &st) == 0);
              REQUIRE((st.st_mode & 0777) == 0660);
              REQUIRE(st.st_size == SDF_RING_SHM_SIZE);
              return std::string();
            }),
            "");
}

// --- the edge cases, one table ---

struct Edge {
  const char *name;
  std::string (*run)();
};

std::string FirstRequestEver() {
  sdf_sub_ring *r = sdf_ring_get(0);
  __atomic_store_n(&sdf_ring_test_clock, &FrozenClock, __ATOMIC_RELEASE);
  try_update_ring_threshold(0, 1);
  REQUIRE(r->threshold == 0 && r->first_call == 0 && r->learning == 1);
  REQUIRE(OneRequest(1).empty());  // level 0: directly
  REQUIRE(BatchState()->calls == 1 && BatchState()->largest == 1);
  g_frozen_ms += 20;
  try_update_ring_threshold(0, 1);
  REQUIRE(r->threshold == 1);  // still directly
  g_frozen_ms += 20;
  try_update_ring_threshold(0, 1);
  REQUIRE(r->threshold == 2);  // after 40 ms the ring is used
  REQUIRE(OneRequest(2).empty());
  REQUIRE(r->tail == 1 && r->status[0] == SDF_RING_SLOT_TAKEN);
  return "";
}

// Posts |n| records on sub-ring 0 from a fresh block; their slots.
std::vector<int> PostN(int n, void **blk) {
  *blk = sdf_mem_alloc(g_sdf_mem_pool == nullptr ? sdf_mem_pool_attach() : g_sdf_mem_pool, 64 * n + 64);
  std::vector<int> slots;
  for (int i = 0; i < n; ++i) {
    TestReq q = Rec(static_cast<char *>(*blk) + 64 * i, static_cast<uint32_t>(i));
    q.out = q.in;  // unused here
    slots.push_back(ring_enqueue(0, &q));
  }
  return slots;
}

std::string LeaderTakesThreshold() {
  FixLevel(0, 4);
  sdf_set_timeout_ms(300);
  void *blk = nullptr;
  std::vector<int> s = PostN(10, &blk);
  REQUIRE(s[0] == 0 && s[9] == 9);
  uint32_t st = 0;
  REQUIRE(poll_sdf_ring(0, 0, &st) == 0);  // oldest, 10 >= 4 posted
  void *first = nullptr;
  REQUIRE(get_reqs_and_update_wait_head(0, &first, 0) == 4);
  sdf_sub_ring *r = sdf_ring_get(0);
  REQUIRE(first == r->entries && r->head == 4);
  REQUIRE(r->status[3] == SDF_RING_SLOT_RUNNING && r->wait_start[3] == 0 && r->status[4] == SDF_RING_SLOT_POSTED);
  // The next leader waits while the batch before runs and fewer than 4
  // are posted behind it... 6 are: it leads at once.
  REQUIRE(poll_sdf_ring(0, 4, &st) == 0);
  wakeup_ring(0, 0, 4, 0);
  REQUIRE(r->status[3] == 0 && r->wait_start[3] == SDF_RING_NO_BATCH && (r->futex[0] & SDF_RING_DONE) != 0);
  REQUIRE(poll_sdf_ring(0, 3, &st) == 1 && st == 0);
  return "";
}

std::string ThreePostedAfterBatchFinished() {
  FixLevel(0, 4);
  void *blk = nullptr;
  std::vector<int> s = PostN(3, &blk);
  uint32_t st = 0;
  REQUIRE(poll_sdf_ring(0, 0, &st) == 0);  // 3 < 4, but no batch runs before it
  void *first = nullptr;
  REQUIRE(get_reqs_and_update_wait_head(0, &first, 0) == 3);
  return "";
}

std::string RunEndsAt4095() {
  FixLevel(0, 16);
  sdf_sub_ring *r = sdf_ring_get(0);
  r->head = r->tail = r->reclaimed = 4090;
  void *blk = nullptr;
  std::vector<int> s = PostN(10, &blk);
  REQUIRE(s[0] == 4090 && s[5] == 4095 && s[6] == 0 && s[9] == 3);
  uint32_t st = 0;
  REQUIRE(poll_sdf_ring(0, 4090, &st) == 0);
  void *first = nullptr;
  REQUIRE(get_reqs_and_update_wait_head(0, &first, 4090) == 6);
  REQUIRE(r->head == 4096);
  wakeup_ring(0, 4090, 6, 0);
  REQUIRE(poll_sdf_ring(0, 0, &st) == 0);  // the next leader starts at slot 0
  REQUIRE(get_reqs_and_update_wait_head(0, &first, 0) == 4);
  REQUIRE(first == r->entries);
  return "";
}

std::string FullAt3996() {
  FixLevel(0, 16);
  sdf_sub_ring *r = sdf_ring_get(0);
  TestReq q{};
  for (int i = 0; i < 3996; ++i) REQUIRE(ring_enqueue(0, &q) == i);
  REQUIRE(sdf_ring_free_space(0) == 99);
  REQUIRE(ring_enqueue(0, &q) == -1);
  REQUIRE(r->tail == 3996);
  return "";
}

// Abandoned at head: the next waiter passes it and leads.
std::string GivenUpHeadPassed() {
  FixLevel(0, 1);
  void *blk = nullptr;
  std::vector<int> s = PostN(2, &blk);
  sdf_sub_ring *r = sdf_ring_get(0);
  // The owner of slot 0 timed out before anyone led.
  REQUIRE(__atomic_exchange_n(&r->status[0], SDF_RING_SLOT_ABANDONED, __ATOMIC_ACQ_REL) == SDF_RING_SLOT_POSTED);
  uint32_t st = 0;
  REQUIRE(poll_sdf_ring(0, 1, &st) == 0);
  REQUIRE(r->head == 1);
  void *first = nullptr;
  REQUIRE(get_reqs_and_update_wait_head(0, &first, 1) == 1);
  wakeup_ring(0, 1, 1, 0);
  retrieve_response(0, 1, nullptr);
  REQUIRE(sdf_ring_reclaim(0) == 2);  // the abandoned one and the taken one
  REQUIRE(sdf_ring_free_space(0) == 4095);
  return "";
}

// A reservation never published: the leader cuts it after T; the poster's
// late publish fails and it goes directly.
std::string UnpublishedCut() {
  FixLevel(0, 4);
  sdf_set_timeout_ms(300);
  void *blk = nullptr;
  std::vector<int> s = PostN(1, &blk);
  sdf_sub_ring *r = sdf_ring_get(0);
  const uint64_t pos = __atomic_fetch_add(&r->tail, 1, __ATOMIC_ACQ_REL);  // reserved, never published
  REQUIRE(pos == 1);
  uint32_t st = 0;
  REQUIRE(poll_sdf_ring(0, 0, &st) == 0);
  void *first = nullptr;
  REQUIRE(get_reqs_and_update_wait_head(0, &first, 0) == 1);
  REQUIRE(r->status[1] == SDF_RING_SLOT_CUT && r->head == 1);
  wakeup_ring(0, 0, 1, 0);
  retrieve_response(0, 0, nullptr);
  // The reservation's owner comes back: it gives the slot up.
  uint32_t expect = 0;
  REQUIRE(!__atomic_compare_exchange_n(&r->status[1], &expect, SDF_RING_SLOT_POSTED, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE));
  REQUIRE(expect == SDF_RING_SLOT_CUT);
  return "";
}

std::string TwoRecordsOwnStatuses() {
  FixLevel(0, 2);
  void *blk = sdf_mem_alloc(g_sdf_mem_pool, 256);
  TestReq a = Rec(blk, 1), b = Rec(static_cast<char *>(blk) + 128, 2);
  const int sa = ring_enqueue(0, &a), sb = ring_enqueue(0, &b);
  uint32_t st = 0;
  REQUIRE(poll_sdf_ring(0, static_cast<uint32_t>(sa), &st) == 0);
  void *first = nullptr;
  REQUIRE(get_reqs_and_update_wait_head(0, &first, static_cast<uint32_t>(sa)) == 2);
  auto *recs = static_cast<TestReq *>(first);
  recs[0].status = 11;  // per-request statuses as a batch call writes them
  recs[1].status = 22;
  wakeup_ring(0, static_cast<uint32_t>(sa), 2, 0);
  TestReq ra{}, rb{};
  REQUIRE(poll_sdf_ring(0, static_cast<uint32_t>(sb), &st) == 1 && st == 0);
  retrieve_response(0, static_cast<uint32_t>(sb), &rb);
  retrieve_response(0, static_cast<uint32_t>(sa), &ra);
  REQUIRE(ra.status == 11 && rb.status == 22 && ra.in == a.in && rb.in == b.in);
  // Codes never stay in a retrieved entry.
  const char *e = static_cast<const char *>(sdf_ring_get(0)->entries);
  for (int i = 0; i < 128; ++i) REQUIRE(e[i] == 0);
  return "";
}

TEST(SdfRing, EdgeCases) {
  const Edge table[] = {
      {"first request ever", FirstRequestEver},
      {"threshold 4, 10 posted", LeaderTakesThreshold},
      {"threshold 4, 3 posted", ThreePostedAfterBatchFinished},
      {"run ending at 4095", RunEndsAt4095},
      {"3,996 outstanding", FullAt3996},
      {"abandoned head passed", GivenUpHeadPassed},
      {"unpublished reservation cut", UnpublishedCut},
      {"own records and statuses", TwoRecordsOwnStatuses},
  };
  for (const Edge &e : table) {
    SCOPED_TRACE(e.name);
    TempRoot root;
    ResetBatchState();
    EXPECT_EQ(RunInChild([&] {
                REQUIRE(RingAndPool());
                const std::string got = e.run();
                if (!got.empty()) return got;
                const char *why = sdf_ring_validate(0);
                return why == nullptr ? std::string() : std::string(why);
              }),
              "");
  }
}

// --- time-outs ---

TEST(SdfRing, FollowersGiveUpAtT) {
  for (const uint64_t t : {300u, 1500u}) {
    SCOPED_TRACE(t);
    TempRoot root;
    ResetBatchState();
    EXPECT_EQ(RunInChild([&] {
                REQUIRE(RingAndPool());
                sdf_set_timeout_ms(t);
                FixLevel(0, 16);
                void *blk = nullptr;
                std::vector<int> s = PostN(3, &blk);
                sdf_sub_ring *r = sdf_ring_get(0);
                // Not in a batch (slot 1 behind a head that never leads).
                uint32_t st = 0;
                uint64_t t0 = sdf::ring::MonoMs();
                REQUIRE(poll_sdf_ring(0, 1, &st) == -1);
                REQUIRE(sdf::ring::MonoMs() - t0 >= t);
                REQUIRE(r->status[1] == SDF_RING_SLOT_ABANDONED);
                // In a batch whose leader never wakes it: asleep until T.
                r->threshold = 2;  // slot 0 leads with 0 and... slot 1 was given up: alone
                REQUIRE(poll_sdf_ring(0, 0, &st) == 0);
                void *first = nullptr;
                REQUIRE(get_reqs_and_update_wait_head(0, &first, 0) == 1);
                REQUIRE(poll_sdf_ring(0, 2, &st) == 0);  // passes slot 1, leads
                REQUIRE(get_reqs_and_update_wait_head(0, &first, 2) == 1);
                t0 = sdf::ring::MonoMs();
                REQUIRE(poll_sdf_ring(0, 2, &st) == -1);  // its own batch never ends: a stand-in sleeper
                REQUIRE(sdf::ring::MonoMs() - t0 >= t);
                REQUIRE(r->status[2] == SDF_RING_SLOT_LATE);
                wakeup_ring(0, 2, 1, 0);  // the late leader: the slot is taken, nobody retrieves it
                REQUIRE(r->status[2] == SDF_RING_SLOT_TAKEN);
                return std::string();
              }),
              "");
  }
}

// --- a batch held past its waiter's time-out ---

void WaitForTwoPosted(int point, int ring, uint32_t) {
  if (point != SDF_RING_STOP_POSTED || ring != 0) return;
  sdf_sub_ring *r = sdf_ring_get(0);
  for (int i = 0; i < 2000000 && __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE) < 2u;
       ++i)
    sched_yield();
}

TEST(SdfRing, HeldBatchPastWaiterTimeout) {
  TempRoot root;
  ResetBatchState();
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              sdf_set_timeout_ms(300);
              FixLevel(0, 2);
              TestBatchState *bs = BatchState();
              bs->hold = 1;
              bs->hold_call = 0;
              __atomic_store_n(&sdf_ring_test_stop, &WaitForTwoPosted, __ATOMIC_RELEASE);
              std::string leader_err;
              std::thread leader([&] { leader_err = OneRequest(100); });
              void *old_buf = sdf_thread_buf(SDF_BUF_SIGN);
              auto *in = static_cast<uint8_t *>(old_buf);
              void *nb = nullptr;
              // The follower: times out while the leader's batch is held;
              // then its next request, with a canary behind its data.
              const std::string during = [&]() -> std::string {
                REQUIRE(old_buf != nullptr);
                // Posted second: the other thread leads.
                for (int i = 0; i < 2000000 && __atomic_load_n(&sdf_ring_get(0)->tail, __ATOMIC_ACQUIRE) < 1; ++i)
                  sched_yield();
                std::memset(in, 7, 64);
                TestReq q{};
                q.len = 64;
                q.in = reinterpret_cast<uint64_t>(in);
                q.out = reinterpret_cast<uint64_t>(in + 96);
                std::memset(in + 96, 0, 32);
                void *block = old_buf;
                const int rc = sdf_ring_call(0, &q, &block, TestBatch, 1);
                __atomic_store_n(&sdf_ring_test_stop, nullptr, __ATOMIC_RELEASE);
                REQUIRE(rc == static_cast<int>(SDR_EXT_TIMEOUT));
                REQUIRE(block == nullptr && sdf_sign_alloc_data == nullptr);
                REQUIRE(__atomic_load_n(&bs->holding, __ATOMIC_ACQUIRE) == 1);
                nb = sdf_thread_buf(SDF_BUF_SIGN);
                REQUIRE(nb != nullptr && nb != old_buf);
                std::memset(static_cast<char *>(nb) + 128, 0xC5, 32);
                const std::string e = OneRequest(5);
                if (!e.empty()) return e;
                return "";
              }();
              // The late batch ends: its output lands in the retired block only.
              __atomic_store_n(&bs->hold, 0, __ATOMIC_RELEASE);
              leader.join();
              if (!during.empty()) return during;
              REQUIRE(leader_err.empty());
              uint8_t want[32];
              Digest(in, 64, want);
              REQUIRE(std::memcmp(in + 96, want, 32) == 0);
              for (int i = 0; i < 32; ++i) REQUIRE(static_cast<uint8_t *>(nb)[128 + i] == 0xC5);
              REQUIRE(OneRequest(6).empty());
              REQUIRE(sdf_ring_get(0)->status[1] == SDF_RING_SLOT_TAKEN);
              // Freed once the ring passed it.
              REQUIRE(sdf_ring_retired_pending() == 1);
              REQUIRE(sdf_ring_reclaim(0) >= 2);
              REQUIRE(sdf_ring_retired_pending() == 0);
              REQUIRE(sdf_mem_block_owner(old_buf) == 0);
              REQUIRE(sdf_ring_validate(0) == nullptr);
              return std::string();
            }),
            "");
}

// --- a record pointing outside the pool ---

TEST(SdfRing, RecordOutsideThePoolIsRefused) {
  TempRoot root;
  ResetBatchState();
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              FixLevel(0, 4);
              static uint8_t outside[64];
              void *blk = sdf_mem_alloc(g_sdf_mem_pool, 128);
              // Its own caller refuses it before posting.
              TestReq bad = Rec(blk, 1);
              bad.out = reinterpret_cast<uint64_t>(outside);
              void *b = blk;
              REQUIRE(sdf_ring_call(0, &bad, &b, TestBatch, 1) == -22);
              REQUIRE(bad.status == static_cast<uint32_t>(-22) && BatchState()->calls == 0);
              // Posted by another process's caller: the leader refuses it.
              TestReq good = Rec(blk, 2);
              bad = Rec(static_cast<char *>(blk) + 64, 3);
              bad.in = reinterpret_cast<uint64_t>(outside);
              TestReq after = Rec(static_cast<char *>(blk) + 64, 4);
              const int sg = ring_enqueue(0, &good), sbad = ring_enqueue(0, &bad), sa = ring_enqueue(0, &after);
              uint32_t st = 0;
              REQUIRE(poll_sdf_ring(0, static_cast<uint32_t>(sg), &st) == 0);
              void *first = nullptr;
              const uint32_t n = get_reqs_and_update_wait_head(0, &first, static_cast<uint32_t>(sg));
              REQUIRE(n == 1);
              REQUIRE(TestBatch(first, n) == 0);
              wakeup_ring(0, static_cast<uint32_t>(sg), n, 0);
              REQUIRE(BatchState()->entries == 1);
              REQUIRE(poll_sdf_ring(0, static_cast<uint32_t>(sbad), &st) == 1 && st == static_cast<uint32_t>(-22));
              TestReq got{};
              retrieve_response(0, static_cast<uint32_t>(sbad), &got);
              REQUIRE(got.status == static_cast<uint32_t>(-22));
              REQUIRE(poll_sdf_ring(0, static_cast<uint32_t>(sa), &st) == 0);  // the next leads
              return std::string();
            }),
            "");
}

// --- the invariant walker finds broken sub-rings ---

TEST(SdfRing, WalkerFindsBrokenSubRings) {
  const struct {
    const char *name;
    void (*breakit)(sdf_sub_ring *);
    const char *want;
  } table[] = {
      {"head past tail", [](sdf_sub_ring *r) { r->head = r->tail + 1; }, "reclaimed <= head <= tail broken"},
      {"a free slot dirty", [](sdf_sub_ring *r) { r->futex[100] = 0x400; }, "a free slot is not clear"},
      {"posted behind the head",
       [](sdf_sub_ring *r) {
         r->tail = r->head = 2;
         r->status[0] = SDF_RING_SLOT_TAKEN;
         r->status[1] = SDF_RING_SLOT_POSTED;
       },
       "a slot behind the head was never taken"},
      {"running without its batch",
       [](sdf_sub_ring *r) {
         r->tail = r->head = 1;
         r->status[0] = SDF_RING_SLOT_RUNNING;
       },
       "wait_start disagrees with the state"},
      {"a result ahead of the head",
       [](sdf_sub_ring *r) {
         r->tail = 1;
         r->status[0] = 5;
       },
       "a slot ahead of the head holds a batch state"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.name);
    TempRoot root;
    EXPECT_EQ(RunInChild([&] {
                REQUIRE(RingAndPool());
                REQUIRE(sdf_ring_validate(1) == nullptr);
                row.breakit(sdf_ring_get(1));
                const char *why = sdf_ring_validate(1);
                return why == nullptr ? std::string("not found") : std::string(why);
              }),
              row.want);
  }
}

// --- learning ---

TEST(SdfRing, LearningPassKeepsTheBestLevel) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              __atomic_store_n(&sdf_ring_test_clock, &FrozenClock, __ATOMIC_RELEASE);
              sdf_sub_ring *r = sdf_ring_get(0);
              try_update_ring_threshold(0, 1);  // first: level 0
              // Per 20 ms window, the work of level l is 100 - (l - 6)^2.
              for (uint32_t l = 0; l <= 16; ++l) {
                REQUIRE(r->threshold == l);
                const int work = l == 0 ? 1 : 100 - (static_cast<int>(l) - 6) * (static_cast<int>(l) - 6);
                for (int i = 0; i < work; ++i) try_update_ring_threshold(0, 1);
                g_frozen_ms += 20;
                try_update_ring_threshold(0, 0);  // the step (the last one ends the pass)
              }
              REQUIRE(r->learning == 0 && r->threshold == 6);
              for (uint32_t l = 1; l <= 16; ++l) REQUIRE(r->count[l] == 0);
              g_frozen_ms += 4999;
              try_update_ring_threshold(0, 1);
              REQUIRE(r->threshold == 6);
              g_frozen_ms += 1;
              try_update_ring_threshold(0, 1);  // a new pass from 1
              REQUIRE(r->learning == 1 && r->threshold == 1);
              return std::string();
            }),
            "");
}

// --- threads of one process ---

TEST(SdfRing, ThreadsBatchAndGetTheirOwnOutputs) {
  TempRoot root;
  ResetBatchState();
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              FixLevel(0, 8);
              BatchState()->hold = 1;  // the first call waits until three wait behind it: batches form
              BatchState()->hold_for = 3;
              constexpr int kThreads = 8, kEach = 300;
              std::vector<std::string> errs(kThreads);
              std::vector<std::thread> ts;
              for (int t = 0; t < kThreads; ++t)
                ts.emplace_back([&, t] {
                  for (int i = 0; i < kEach && errs[t].empty(); ++i)
                    errs[t] = OneRequest(static_cast<uint32_t>(t * 100000 + i), 1 + (i % 96));
                });
              for (auto &t : ts) t.join();
              for (const std::string &e : errs) REQUIRE(e.empty());
              REQUIRE(BatchState()->entries == static_cast<uint64_t>(kThreads * kEach));
              REQUIRE(BatchState()->largest > 1);
              REQUIRE(sdf_ring_reclaim(0) >= 0);
              REQUIRE(sdf_ring_free_space(0) == 4095);
              REQUIRE(sdf_ring_validate(0) == nullptr);
              return std::string();
            },
                       120000),
            "");
}

}  // namespace
