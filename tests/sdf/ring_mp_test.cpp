// labels: unit;mp
// The shared request ring across processes: 8 processes x 4 threads with
// distinct inputs, two processes alternating on one sub-ring, 16 processes
// starting at once, and a caller killed at each step (survivors succeed or
// time out by T, later requests batch, the ring empties, the pool stays
// whole and the dead caller's blocks return).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sdf/ring_fixture.h"
#include "foundation/bitmap.h"
#include "foundation/process_id.h"
#include "sdf/sdf_owner.h"
#include "sdf/sdf_pool_testing.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

// |threads| threads of this process, |each| requests apiece, tags from
// |base|: 0 when every output was right, else 1.
int Work(int threads, int each, uint32_t base, bool timeouts_ok = false) {
  std::vector<int> bad(threads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string e = OneRequest(base + static_cast<uint32_t>(t * 10000 + i), 1 + (i * 7) % 96);
        if (!e.empty() && !(timeouts_ok && e == "rc " + std::to_string(static_cast<int>(SDR_EXT_TIMEOUT)))) {
          bad[t] = 1;
          fprintf(stderr, "request %d of thread %d: %s\n", i, t, e.c_str());
          break;
        }
      }
    });
  for (auto &t : ts) t.join();
  for (int b : bad)
    if (b != 0) return 1;
  return 0;
}

TEST(SdfRingMp, ProcessesAndThreadsGetTheirOwnOutputs) {
  TempRoot root;
  ResetBatchState();
  EXPECT_EQ(RunInChild(
                [] {
                  REQUIRE(RingAndPool());
                  FixLevel(0, 8);
                  BatchState()->hold = 1;  // the first call waits until three wait behind it
                  BatchState()->hold_for = 3;
                  constexpr int kProcs = 8, kThreads = 4, kEach = 100;
                  const std::vector<int> rcs = RunChildren(
                      kProcs, [](int proc) { return Work(kThreads, kEach, static_cast<uint32_t>(proc) << 20); }, 120000);
                  for (size_t i = 0; i < rcs.size(); ++i)
                    if (rcs[i] != 0) return "child " + std::to_string(i) + " ended " + std::to_string(rcs[i]);
                  REQUIRE(BatchState()->entries == static_cast<uint64_t>(kProcs * kThreads * kEach));
                  REQUIRE(BatchState()->largest > 1);
                  REQUIRE(sdf_ring_reclaim_dead() >= 0);
                  REQUIRE(sdf_ring_free_space(0) == 4095);
                  REQUIRE(sdf_ring_validate(0) == nullptr);
                  REQUIRE(sdf_pool_validate(static_cast<sdf_pool_head *>(g_sdf_mem_pool), 1u << 22) == nullptr);
                  return std::string();
                },
                180000),
            "");
}

TEST(SdfRingMp, TwoProcessesAlternating) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              FixLevel(0, 2);
              // Turn by turn: the parent posts, the child posts, the parent
              // leads both, each takes its own record back.
              int to_child[2], to_parent[2];
              REQUIRE(pipe(to_child) == 0 && pipe(to_parent) == 0);
              const pid_t pid = fork();
              if (pid == 0) {
                for (uint32_t round = 0; round < 20; ++round) {
                  char c;
                  if (read(to_child[0], &c, 1) != 1) _exit(2);
                  void *blk = sdf_thread_buf(SDF_BUF_SIGN);
                  TestReq q{};
                  q.status = 0xFFFFFFFFu;
                  q.in = reinterpret_cast<uint64_t>(blk);
                  q.out = q.in + 64;
                  q.len = 8;
                  std::memset(blk, static_cast<int>(round + 100), 8);
                  const int s = ring_enqueue(0, &q);
                  if (s < 0) _exit(3);
                  (void)!write(to_parent[1], "p", 1);
                  uint32_t st = 1;
                  if (poll_sdf_ring(0, static_cast<uint32_t>(s), &st) != 1 || st != 0) _exit(4);
                  TestReq got{};
                  retrieve_response(0, static_cast<uint32_t>(s), &got);
                  if (got.status != 2000 + round || got.in != q.in) _exit(5);
                }
                _exit(0);
              }
              void *blk = sdf_thread_buf(SDF_BUF_SIGN);
              for (uint32_t round = 0; round < 20; ++round) {
                TestReq q{};
                q.in = reinterpret_cast<uint64_t>(blk);
                q.status = 0xFFFFFFFFu;
                const int s = ring_enqueue(0, &q);
                REQUIRE(s >= 0);
                (void)!write(to_child[1], "c", 1);
                char c;
                REQUIRE(read(to_parent[0], &c, 1) == 1);
                uint32_t st = 1;
                REQUIRE(poll_sdf_ring(0, static_cast<uint32_t>(s), &st) == 0);
                void *first = nullptr;
                REQUIRE(get_reqs_and_update_wait_head(0, &first, static_cast<uint32_t>(s)) == 2);
                auto *recs = static_cast<TestReq *>(first);
                recs[0].status = 1000 + round;  // per-request statuses
                recs[1].status = 2000 + round;
                wakeup_ring(0, static_cast<uint32_t>(s), 2, 0);
                TestReq got{};
                retrieve_response(0, static_cast<uint32_t>(s), &got);
                REQUIRE(got.status == 1000 + round && got.in == q.in);
              }
              REQUIRE(WaitChild(pid, 20000) == 0);
              return std::string();
            }),
            "");
}

// --- creation ---

uint32_t *g_inits = nullptr;
void CountInit(int point, int, uint32_t) {
  if (point == SDF_RING_STOP_INIT_ELECTED) __atomic_fetch_add(g_inits, 1, __ATOMIC_ACQ_REL);
}

TEST(SdfRingMp, SixteenStartersOneInitialisation) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              g_inits = &BatchState()->hold;  // a shared word nobody else uses here
              *g_inits = 0;
              BatchState()->holding = 0;
              __atomic_store_n(&sdf_ring_test_stop, &CountInit, __ATOMIC_RELEASE);
              const std::vector<int> rcs = RunChildren(16, [](int) {
                if (sdf_ring_create() == nullptr) return 1;
                // Attached until all are: a process that starts after every
                // other has ended initialises the object again, rightly.
                uint32_t *attached = &BatchState()->holding;
                __atomic_fetch_add(attached, 1, __ATOMIC_ACQ_REL);
                for (int i = 0; i < 4000000 && __atomic_load_n(attached, __ATOMIC_ACQUIRE) < 16; ++i) sched_yield();
                sdf_sub_ring *r = sdf_ring_get(4);
                return r->entry_size == 116 && r->mask == SDF_RING_MASK ? 0 : 2;
              });
              for (int rc : rcs) REQUIRE(rc == 0);
              REQUIRE(__atomic_load_n(g_inits, __ATOMIC_ACQUIRE) == 1);
              return std::string();
            }),
            "");
}

// --- a caller killed at each step ---

int g_kill_point = 0;
int g_kill_fd = -1;

void VictimStop(int point, int, uint32_t) {
  if (g_kill_point == SDF_RING_STOP_IN_BATCH && point == SDF_RING_STOP_POSTED) {
    // Lead a batch with the survivors' requests in it: posted first, the
    // survivors are started now.
    const uint32_t posted = 1;
    (void)!write(g_kill_fd, &posted, sizeof posted);
    sdf_sub_ring *r = sdf_ring_get(0);
    for (int i = 0; i < 4000000 && __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE) < 3; ++i) sched_yield();
  }
  if (point != g_kill_point) return;
  const uint32_t me = sdf_owner_word();
  (void)!write(g_kill_fd, &me, sizeof me);
  for (;;) pause();
}

[[noreturn]] void Victim(int point, int fd) {
  (void)sdf_thread_buf(SDF_BUF_SIGN);  // a block of its own
  g_kill_point = point;
  g_kill_fd = fd;
  __atomic_store_n(&sdf_ring_test_stop, &VictimStop, __ATOMIC_RELEASE);
  if (point == SDF_RING_STOP_RECLAIM) {
    (void)sdf_ring_reclaim(0);
  } else {
    if (point == SDF_RING_STOP_LEARN) {
      sdf_sub_ring *r = sdf_ring_get(0);
      r->learning = 1;
      r->last_step_ms = g_frozen_ms - 100;
    }
    (void)OneRequest(1);
  }
  _exit(3);  // the stop point was never reached
}

std::string KillAt(int point) {
  REQUIRE(RingAndPool());
  sdf_set_timeout_ms(300);
  FixLevel(0, 4);
  sdf_sub_ring *r = sdf_ring_get(0);
  int fds[2];
  REQUIRE(pipe(fds) == 0);
  const pid_t victim = fork();
  if (victim == 0) Victim(point, fds[1]);
  close(fds[1]);  // a victim that ends early ends the reads below
  const bool survivors_first = point == SDF_RING_STOP_IN_BATCH;
  pid_t survivors = -1;
  auto start_survivors = [&] {
    survivors = fork();
    if (survivors == 0) _exit(Work(2, 3, 7u << 20, true));
  };
  if (survivors_first) {
    uint32_t posted = 0;
    REQUIRE(read(fds[0], &posted, sizeof posted) == sizeof posted && posted == 1);
    start_survivors();
  }
  uint32_t dead = 0;
  REQUIRE(read(fds[0], &dead, sizeof dead) == sizeof dead && dead != 0);
  if (!survivors_first) start_survivors();
  kill(victim, SIGKILL);
  REQUIRE(WaitChild(victim, 20000) == 128 + SIGKILL);
  REQUIRE(WaitChild(survivors, 30000) == 0);  // each succeeded or timed out
  // Later requests: all succeed, and batch.
  if (point == SDF_RING_STOP_LEARN) {
    const uint32_t before = r->threshold;
    g_frozen_ms += 20;
    try_update_ring_threshold(0, 1);
    REQUIRE(r->threshold != before);  // learning goes on
    FixLevel(0, 4);
  }
  // The short bound served the survivors, which may time out behind the
  // dead caller; the later requests must not, however busy the machine.
  sdf_set_timeout_ms(30000);
  ResetBatchState();
  BatchState()->hold = 1;  // the first call waits until three wait behind it
  BatchState()->hold_for = 3;
  const int later = RunChildren(1, [](int) { return Work(4, 20, 9u << 20); }, 60000)[0];
  if (later != 0) {
    std::string d = "later requests: child ended " + std::to_string(later) + " head " + std::to_string(r->head) +
                    " tail " + std::to_string(r->tail) + " calls " + std::to_string(BatchState()->calls) + ":";
    for (uint64_t p = 0; p < r->tail && p < 40; ++p) {
      char b[64];
      snprintf(b, sizeof b, " %x/%x", r->status[p], r->wait_start[p]);
      d += b;
    }
    return d;
  }
  REQUIRE(BatchState()->largest > 1);
  // Idle: the ring empties, the pool holds, the dead caller's blocks return.
  REQUIRE(sdf_ring_reclaim_dead() >= 0);
  if (sdf_ring_free_space(0) != 4095)
    return "free space " + std::to_string(sdf_ring_free_space(0)) + " head " + std::to_string(r->head) + " rec " +
           std::to_string(r->reclaimed) + " st " + std::to_string(r->status[r->reclaimed & 0xFFF]);
  if (const char *why = sdf_ring_validate(0)) return why;
  auto *pool = static_cast<sdf_pool_head *>(g_sdf_mem_pool);
  REQUIRE(sdf_pool_validate(pool, 1u << 22) == nullptr);
  for (char *c = reinterpret_cast<char *>(pool) + SDF_POOL_HEAD_SIZE; c < reinterpret_cast<char *>(pool) + SDF_POOL_HEAD_SIZE + (1u << 22);
       c += reinterpret_cast<sdf_pool_block *>(c)->size) {
    const auto *b = reinterpret_cast<const sdf_pool_block *>(c);
    REQUIRE(b->in_use == 0 || (b->owner_id & ~SDF_BLOCK_FLAGS) != dead);
    if (b->size == 0) break;
  }
  return "";
}

TEST(SdfRingMp, CallerKilledAtEachStep) {
  const struct {
    const char *name;
    int point;
  } table[] = {
      {"poster before publish", SDF_RING_STOP_RESERVED},
      {"poster waiting", SDF_RING_STOP_POSTED},
      {"leader after election", SDF_RING_STOP_ELECTED},
      {"leader in the batch call", SDF_RING_STOP_IN_BATCH},
      {"reclaim-lock holder", SDF_RING_STOP_RECLAIM},
      {"learning step", SDF_RING_STOP_LEARN},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.name);
    TempRoot root;
    ResetBatchState();
    EXPECT_EQ(RunInChild([&] { return KillAt(row.point); }, 90000), "");
  }
}

// --- a dead owner's id taken by a later process ---

TEST(SdfRingMp, DeadOwnerToldFromTheLaterTakerOfItsId) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              REQUIRE(RingAndPool());
              FixLevel(0, 4);
              int fds[2];
              REQUIRE(pipe(fds) == 0);
              // The first owner: a block, and a request posted and never
              // retrieved; killed.
              const pid_t a = fork();
              if (a == 0) {
                void *blk = sdf_thread_buf(SDF_BUF_SIGN);
                TestReq q{};
                q.in = reinterpret_cast<uint64_t>(blk);
                (void)sdf_mem_alloc(g_sdf_mem_pool, 500);
                if (ring_enqueue(0, &q) < 0) _exit(2);
                const uint32_t w[2] = {sdf_owner_word(), static_cast<uint32_t>(g_id)};
                (void)!write(fds[1], w, sizeof w);
                for (;;) pause();
              }
              uint32_t wa[2] = {0, 0};
              REQUIRE(read(fds[0], wa, sizeof wa) == sizeof wa);
              kill(a, SIGKILL);
              REQUIRE(WaitChild(a, 20000) == 128 + SIGKILL);
              // Its id is free again (a walk, or by hand where the walk
              // keeps it for queue words it cannot read yet).
              qlx_g_ids_lock_state_walk(g_qlx_gid_bitmap);
              qlx_clear_bit(g_qlx_gid_bitmap->map, static_cast<int>((wa[1] >> QLX_GID_SHIFT) - 1));
              // The later taker: the same id, alive, with blocks of its own.
              const pid_t b = fork();
              if (b == 0) {
                (void)sdf_thread_buf(SDF_BUF_SIGN);
                const uint32_t w[2] = {sdf_owner_word(), static_cast<uint32_t>(g_id)};
                (void)!write(fds[1], w, sizeof w);
                for (;;) pause();
              }
              uint32_t wb[2] = {0, 0};
              const bool got = read(fds[0], wb, sizeof wb) == sizeof wb;
              const std::string result = [&]() -> std::string {
                REQUIRE(got && wb[1] == wa[1] && wb[0] != wa[0]);  // same id, another take
                REQUIRE(sdf_owner_gone(wa[0]) == 1 && sdf_owner_gone(wb[0]) == 0);
                REQUIRE(sdf_mem_reclaim_owner(g_sdf_mem_pool, wa[1]) == -1);  // by id alone: alive
                REQUIRE(sdf_ring_reclaim_dead() == 2);  // the first owner's two blocks
                REQUIRE(sdf_ring_free_space(0) == 4095);
                REQUIRE(sdf_ring_validate(0) == nullptr);
                auto *pool = static_cast<sdf_pool_head *>(g_sdf_mem_pool);
                int own_b = 0;
                for (char *c = reinterpret_cast<char *>(pool) + SDF_POOL_HEAD_SIZE;
                     c < reinterpret_cast<char *>(pool) + SDF_POOL_HEAD_SIZE + (1u << 22);
                     c += reinterpret_cast<sdf_pool_block *>(c)->size) {
                  const auto *blk = reinterpret_cast<const sdf_pool_block *>(c);
                  if (blk->in_use == 1 && (blk->owner_id & ~SDF_BLOCK_FLAGS) == wa[0]) return "a block of the dead owner";
                  if (blk->in_use == 1 && (blk->owner_id & ~SDF_BLOCK_FLAGS) == wb[0]) ++own_b;
                }
                REQUIRE(own_b == 1);
                return "";
              }();
              kill(b, SIGKILL);
              (void)WaitChild(b, 20000);
              return result;
            }),
            "");
}

}  // namespace
