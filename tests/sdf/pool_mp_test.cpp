// labels: unit;mp
// The shared request pool across processes: random work of 4 processes x
// 4 threads with the walker at every call, a holder killed at each stop
// point of alloc, free and exit clean-up (the next caller takes over,
// repairs and names the dead holder), exiting processes returning their
// blocks, dead owners' blocks reclaimed, and the object's creation:
// mode and group, an address in use, one initialisation among 16 starters
// with one held in the election, re-initialisation after every process
// died.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process_id.h"
#include "qlx_config.h"
#include "sdf/pool_fixture.h"
#include "support/multiproc.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

#define REQUIRE(c)                                                                   \
  do {                                                                               \
    if (!(c)) return std::string(#c) + " (line " + std::to_string(__LINE__) + ")"; \
  } while (0)

// --- 4 processes x 4 threads ---

// One thread's random work: blocks of random length filled with a pattern
// of their own, checked before they are freed.
int ThreadWork(sdf_pool_head *p, uint32_t seed) {
  std::mt19937 rng(seed);
  struct Held {
    uint8_t *d;
    size_t n;
    uint8_t tag;
  };
  std::vector<Held> held;
  int bad = 0;
  for (int op = 0; op < 3000; ++op) {
    if (held.size() < 8 && (held.empty() || rng() % 2 == 0)) {
      const size_t n = 1 + rng() % 2048;
      auto *d = static_cast<uint8_t *>(sdf_mem_alloc(p, n));
      if (d == nullptr) continue;  // the pool may be full for a moment
      const auto tag = static_cast<uint8_t>(rng());
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(tag + i);
      held.push_back({d, n, tag});
    } else {
      const size_t k = rng() % held.size();
      const Held h = held[k];
      for (size_t i = 0; i < h.n; ++i)
        if (h.d[i] != static_cast<uint8_t>(h.tag + i)) {
          ++bad;
          break;
        }
      sdf_mem_free(h.d);
      held[k] = held.back();
      held.pop_back();
    }
  }
  for (const Held &h : held) sdf_mem_free(h.d);
  return bad;
}

TEST(SdfPoolMp, ProcessesAndThreadsAtRandom) {
  TempRoot root;
  EXPECT_EQ(RunInChild(
                [] {
                  sdf_pool_set_checking(1);
                  sdf_pool_head *p = SmallPool();
                  REQUIRE(p != nullptr);
                  void *kept = sdf_mem_alloc(p, 100);  // the count does not start at 0
                  REQUIRE(kept != nullptr);
                  const uint64_t start = p->blocks_in_use;
                  const std::vector<int> rcs = RunChildren(
                      4,
                      [p](int proc) {
                        std::vector<std::thread> ts;
                        std::vector<int> bad(4, 0);
                        for (int t = 0; t < 4; ++t)
                          ts.emplace_back([&, t] { bad[t] = ThreadWork(p, static_cast<uint32_t>(proc * 16 + t)); });
                        for (auto &t : ts) t.join();
                        int sum = 0;
                        for (int b : bad) sum += b;
                        if (sum != 0) return 1;
                        return sdf_pool_check_failures() == 0 ? 0 : 2;
                      },
                      120000);
                  for (size_t i = 0; i < rcs.size(); ++i)
                    if (rcs[i] != 0) return "child " + std::to_string(i) + " ended " + std::to_string(rcs[i]);
                  REQUIRE(p->blocks_in_use == start);
                  REQUIRE(Walk(p).empty());
                  sdf_mem_free(kept);
                  REQUIRE(FreeList(p).size() == 1);
                  return std::string();
                },
                180000),
            "");
}

// --- a holder killed at each stop point ---

int g_stop_target = 0;
int g_stop_fd = -1;

void StopHere(int point) {
  if (point != g_stop_target) return;
  char c = 's';
  (void)!write(g_stop_fd, &c, 1);
  for (;;) pause();
}

// The victim's work up to |point| (the hook armed only where the point
// belongs to the scenario, not to its set-up).
[[noreturn]] void Victim(sdf_pool_head *p, int point) {
  switch (point) {
    case SDF_POOL_STOP_FREE_LOCKED:
    case SDF_POOL_STOP_FREE_MARKED:
    case SDF_POOL_STOP_FREE_MERGED: {
      void *x = sdf_mem_alloc(p, 300), *y = sdf_mem_alloc(p, 200), *z = sdf_mem_alloc(p, 100);
      sdf_mem_free(y);
      (void)z;
      sdf_pool_test_stop = StopHere;
      sdf_mem_free(x);  // merges with y below it
      break;
    }
    case SDF_POOL_STOP_EXIT_LOOP:
      for (int i = 0; i < 3; ++i) (void)sdf_mem_alloc(p, 64 + 64 * i);
      sdf_pool_test_stop = StopHere;
      exit(0);  // the exit clean-up returns the blocks, and stops between two
    default:
      sdf_pool_test_stop = StopHere;
      (void)sdf_mem_alloc(p, 100);
  }
  _exit(3);  // the stop point was never reached
}

TEST(SdfPoolMp, HolderKilledAtEachStopPoint) {
  const int points[] = {SDF_POOL_STOP_ALLOC_LOCKED, SDF_POOL_STOP_ALLOC_SPLIT, SDF_POOL_STOP_ALLOC_TAKEN,
                        SDF_POOL_STOP_FREE_LOCKED,  SDF_POOL_STOP_FREE_MARKED, SDF_POOL_STOP_FREE_MERGED,
                        SDF_POOL_STOP_EXIT_LOOP};
  for (int point : points) {
    TempRoot root;
    const ChildStreams out = RunWithStreams([point] {
      sdf_set_timeout_ms(5000);
      sdf_pool_set_checking(1);
      sdf_pool_head *p = SmallPool();
      if (p == nullptr) return 10;
      int fds[2];
      if (pipe(fds) != 0) return 11;
      g_stop_target = point;
      g_stop_fd = fds[1];
      const pid_t victim = fork();
      if (victim == 0) Victim(p, point);
      char c;
      if (read(fds[0], &c, 1) != 1) return 12;
      kill(victim, SIGKILL);
      if (WaitChild(victim, 20000) != 128 + SIGKILL) return 13;
      std::printf("victim %d\n", static_cast<int>(victim));
      // The next caller takes the lock over, repairs, and goes on.
      void *a = sdf_mem_alloc(p, 64);
      if (a == nullptr) return 14;
      if (!Walk(p).empty()) return 15;
      sdf_mem_free(a);
      if (!Walk(p).empty() || sdf_pool_check_failures() != 0) return 16;
      if (p->lock != 0 || p->op != 0) return 17;
      return 0;
    });
    EXPECT_EQ(out.status, 0) << "stop point " << point << "\n" << out.err;
    int victim = 0;
    ASSERT_EQ(std::sscanf(out.out.c_str(), "victim %d", &victim), 1) << point;
    // The lock-owner dump names the dead holder.
    const std::string who = "[" + std::to_string(victim) + "]-";
    const size_t at = out.err.find(who);
    EXPECT_NE(at, std::string::npos) << "stop point " << point << "\n" << out.err;
    if (at != std::string::npos) {
      EXPECT_NE(out.err.find("locked path", at), std::string::npos) << point;
    }
    EXPECT_NE(out.err.find("taken over from dead owner"), std::string::npos) << point;
    EXPECT_NE(out.err.find("rebuilding its free list"), std::string::npos) << point;
  }
}

// --- exits and dead owners ---

TEST(SdfPoolMp, ExitReturnsBlocksAndDeadOwnersAreReclaimed) {
  TempRoot root;
  EXPECT_EQ(RunInChild([] {
              sdf_pool_head *p = SmallPool();
              REQUIRE(p != nullptr);
              REQUIRE(sdf_mem_alloc(p, 128) != nullptr);  // the attached parent's own
              // A child holds five blocks (one retired) and exits normally:
              // four come back, the retired one stays its.
              pid_t pid = fork();
              if (pid == 0) {
                void *r = nullptr;
                for (int i = 0; i < 5; ++i) r = sdf_mem_alloc(p, 100 + 10 * i);
                if (sdf_mem_retire(r) != 0) _exit(4);
                exit(0);
              }
              REQUIRE(WaitChild(pid, 20000) == 0);
              REQUIRE(p->blocks_in_use == 2);
              REQUIRE(Walk(p).empty());
              // Its owner is dead now: anyone may return it.
              uint32_t dead = 0;
              for (char *c = Area(p); c < Area(p) + kPoolArea; c += reinterpret_cast<sdf_pool_block *>(c)->size) {
                auto *b = reinterpret_cast<sdf_pool_block *>(c);
                if (b->in_use == 1 && (b->owner_id & SDF_BLOCK_RETIRED) != 0) dead = b->owner_id;
              }
              REQUIRE(dead != 0);
              REQUIRE(sdf_mem_reclaim_owner(p, g_id) == -1);  // alive: never
              REQUIRE(sdf_mem_reclaim_owner(p, dead) == 1);
              REQUIRE(p->blocks_in_use == 1);
              // A killed child's blocks: all of them, retired or not.
              int fds[2];
              REQUIRE(pipe(fds) == 0);
              pid = fork();
              if (pid == 0) {
                void *t = sdf_mem_alloc(p, 64);
                for (int i = 0; i < 3; ++i) (void)sdf_mem_alloc(p, 1000);
                (void)sdf_mem_retire(t);
                const uint32_t me = static_cast<uint32_t>(g_id);
                (void)!write(fds[1], &me, sizeof me);
                for (;;) pause();
              }
              uint32_t killed = 0;
              REQUIRE(read(fds[0], &killed, sizeof killed) == sizeof killed);
              kill(pid, SIGKILL);
              REQUIRE(WaitChild(pid, 20000) == 128 + SIGKILL);
              REQUIRE(p->blocks_in_use == 5);
              REQUIRE(sdf_mem_reclaim_owner(p, killed) == 4);
              REQUIRE(p->blocks_in_use == 1);
              return Walk(p);
            }),
            "");
}

// --- the object ---

gid_t OtherGroup() {
  if (geteuid() == 0) return getegid() + 4242;
  gid_t groups[64];
  const int n = getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] != getegid()) return groups[i];
  return getegid();
}

TEST(SdfPoolMp, ObjectModeGroupAndAddressInUse) {
  TempRoot root;
  const gid_t group = OtherGroup();
  root.WriteFile("/etc/qlx_config", "{\"shm_group\": " + std::to_string(group) + "}");
  // The address is taken: the attach fails, leaving nothing mapped or open.
  EXPECT_EQ(RunInChild([] {
              void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(QLX_VA_SDF_POOL));
              void *m = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                             -1, 0);
              REQUIRE(m == want);
              static_cast<char *>(m)[0] = 42;
              (void)qlx_device_state_table_init();  // what stays open anyway
              (void)qlx_config_shm_group();
              const int fd_probe = dup(0);
              close(fd_probe);
              REQUIRE(SmallPool() == nullptr);
              REQUIRE(static_cast<char *>(m)[0] == 42);  // not replaced
              const int fd_after = dup(0);
              close(fd_after);
              REQUIRE(fd_after == fd_probe);  // no descriptor left open
              munmap(m, 4096);
              REQUIRE(SmallPool() != nullptr);  // free again: the next try works
              return std::string();
            }),
            "");
  struct stat st;
  ASSERT_EQ(stat(root.Sys("/dev/shm/sdf_mem_pool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
}

// Stop-point events of the starters, through pipes made before the forks.
int g_event_fd = -1;
int g_release_fd = -1;

void StarterEvents(int point) {
  char c = 0;
  if (point == SDF_POOL_STOP_ELECTED) c = 'E';
  if (point == SDF_POOL_STOP_ATTACH_WAIT) c = 'W';
  if (point == SDF_POOL_STOP_INITIALISED) c = 'I';
  if (c == 0) return;
  (void)!write(g_event_fd, &c, 1);
  if (c == 'E') (void)!read(g_release_fd, &c, 1);  // held in the election
}

TEST(SdfPoolMp, SixteenStartersOneInitialisation) {
  TempRoot root;
  int ev[2], rel[2];
  ASSERT_EQ(pipe(ev), 0);
  ASSERT_EQ(pipe(rel), 0);
  g_event_fd = ev[1];
  g_release_fd = rel[0];
  constexpr int kProcs = 16;
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  StartGate gate;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!gate.Wait()) _exit(2);
      sdf_pool_test_stop = StarterEvents;
      sdf_set_timeout_ms(120000);
      sdf_pool_head *p = SmallPool();
      if (p == nullptr) _exit(3);
      void *mine = sdf_mem_alloc(p, 64);
      char c = mine != nullptr ? 'A' : 'X';
      (void)!write(done[1], &c, 1);
      for (;;) pause();  // stay attached until the parent has looked
    }
    pids.push_back(pid);
  }
  gate.Open();
  // One starter is elected and held; the others all come to wait for it.
  int elected = 0, waiting = 0, inits = 0;
  while (elected + waiting < kProcs) {
    char c;
    ASSERT_EQ(read(ev[0], &c, 1), 1);
    elected += c == 'E';
    waiting += c == 'W';
    inits += c == 'I';
  }
  EXPECT_EQ(elected, 1);
  EXPECT_EQ(waiting, kProcs - 1);
  char go = 'g';
  ASSERT_EQ(write(rel[1], &go, 1), 1);
  for (int i = 0; i < kProcs; ++i) {
    char c;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    EXPECT_EQ(c, 'A');
  }
  // Every starter has allocated: the one initialisation came before them
  // all, and none cleared another's block.
  ASSERT_EQ(fcntl(ev[0], F_SETFL, O_NONBLOCK), 0);  // the starters keep the pipe open
  char c;
  while (read(ev[0], &c, 1) == 1) inits += c == 'I';
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(RunInChild([] {
              sdf_pool_head *p = SmallPool();  // attached beside them: no clearing
              REQUIRE(p != nullptr);
              REQUIRE(p->blocks_in_use == kProcs);
              return Walk(p);
            }),
            "");
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    EXPECT_EQ(WaitChild(pid, 20000), 128 + SIGKILL);
  }
  // All of them died without their exit clean-up (and so did the check's
  // attacher, by _exit): the next first attacher starts a clean pool.
  EXPECT_EQ(RunInChild([] {
              sdf_pool_head *p = SmallPool();
              REQUIRE(p != nullptr);
              REQUIRE(p->blocks_in_use == 0);
              REQUIRE(FreeList(p).size() == 1 && FreeList(p)[0].second == kPoolArea);
              return Walk(p);
            }),
            "");
}

}  // namespace
