// The library's shared command ring against the simulated PSP: the
// published low tail and inactive marks, the fall-backs to the mailbox, ring
// runs of many threads (legacy and overcommit) where every command runs once
// with its own status, failed starts and exits, and a poller that dies with
// an entry in the ring. The simulator's command trace is the oracle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_ring.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/psp_frames.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using namespace qlx::test::psp;

std::string Host(uint32_t fw) {
  return R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(fw) + "}}";
}

class Ring : public ::testing::Test {
 protected:
  void Start(uint32_t fw) {
    m_ = std::make_unique<SimMachine>(Host(fw));
    ASSERT_EQ(att_.Create(), "");
    ASSERT_EQ(att_.Transport(fw, true), "");
    ASSERT_EQ(g_psp_config->rb_state, 0);
  }
  void TearDown() override {
    att_.Detach();
    global_zor_timeout = 0;
  }
  static psp_queue *Cmd(int p) { return &g_psp_config->rb_queue[2 * p]; }
  static uint16_t *Slot(int p, uint32_t i) {
    return reinterpret_cast<uint16_t *>(g_psp_config->rb_queue[2 * p + 1].base + 16u * (i & PSP_RB_MASK));
  }
  static uint32_t Queued(int p) {
    return __atomic_load_n(&Cmd(p)->tail, __ATOMIC_ACQUIRE) - __atomic_load_n(&Cmd(p)->head, __ATOMIC_ACQUIRE);
  }
  static uint64_t Pa(const void *p) { return HeapPa(p); }
  // A test frame with sub-command |sub| (0: the firmware test command,
  // high priority; 0x1101 reads as low priority and, with no record, answers 13).
  static uint8_t *Frame(uint32_t v, uint32_t sub = 0) { return HeapFrame(v, sub, 256); }
  // |n| threads each send one command of priority |sub| while the PSP
  // command mutex is held elsewhere, so all |n| are queued before any
  // poller can start the ring; then the mutex is released. Results in |r|.
  void QueuedBurst(int n, uint32_t sub, std::vector<int> *r, std::vector<uint32_t> *st) {
    r->assign(n, 99);
    st->assign(n, 0);
    Ctl(*m_, "psp mutex hold");
    const int p = psp_cmd_is_low_prio(sub);
    std::vector<std::thread> ts;
    std::vector<uint8_t *> bufs;
    for (int k = 0; k < n; ++k) bufs.push_back(Frame(static_cast<uint32_t>(k * 10), sub));
    for (int k = 0; k < n; ++k)
      ts.emplace_back([&, k] { (*r)[k] = psp_dispatch_cmd(PSP_CMD_ZOR, Pa(bufs[k]), &(*st)[k], 0); });
    const uint64_t end = NowMs() + 60000;
    while (Queued(p) < static_cast<uint32_t>(n) && NowMs() < end) usleep(200);
    EXPECT_EQ(Queued(p), static_cast<uint32_t>(n));
    Ctl(*m_, "psp mutex release");
    for (auto &t : ts) t.join();
    for (uint8_t *b : bufs) (void)psp_mem_free(b);
  }

  std::unique_ptr<SimMachine> m_;
  PspAttach att_;
};

TEST_F(Ring, PublishedLowTailAndInactiveMarks) {
  Start(2300);
  psp_queue *lo = Cmd(1);
  lo->head = 1500;
  lo->tail = 1600;
  for (uint32_t k = 0; k <= PSP_RB_MASK; ++k) *Slot(1, k) = PSP_RB_COLLECTED;
  EXPECT_EQ(psp_rb_published_low_tail(), 476u);
  queue_overcommit_entry_inactive();
  for (uint32_t k = 0; k <= PSP_RB_MASK; ++k) {
    const bool marked = k >= 1600 || k < 476;
    EXPECT_EQ(*Slot(1, k), marked ? PSP_RB_INACTIVE : PSP_RB_COLLECTED) << k;
  }
  // The real tail: an empty queue, 1024 or more queued, or a legacy ring
  // after the key-management initialisation.
  const struct {
    uint32_t head, tail, init;
    uint8_t oc;
    uint32_t want;
  } cases[] = {{1500, 1500, 0, 1, 1500}, {100, 1124, 0, 1, 1124}, {1500, 1600, 1, 0, 1600},
               {1500, 1600, 1, 1, 476},  {1500, 1600, 0, 0, 476}};
  for (const auto &c : cases) {
    lo->head = c.head;
    lo->tail = c.tail;
    g_psp_config->zor_init_state = c.init;
    g_psp_config->overcommit = c.oc;
    EXPECT_EQ(psp_rb_published_low_tail(), c.want) << c.head << " " << c.tail;
  }
  lo->head = lo->tail = 0;
}

TEST_F(Ring, FullQueueAndPendingTailSlotTakeTheMailbox) {
  Start(2300);
  uint8_t *f = Frame(5);
  uint32_t st = 0;
  *Slot(0, 0) = PSP_RB_PENDING;  // the tail slot still pending
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &st, 0), 0);
  *Slot(0, 0) = PSP_RB_INACTIVE;
  Cmd(0)->tail = PSP_RB_MASK;  // 2047 entries queued: full
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &st, 0), 0);
  EXPECT_EQ(*Slot(0, PSP_RB_MASK), PSP_RB_INACTIVE);
  Cmd(0)->tail = 0;
  EXPECT_EQ(U32(f + 12), 7u);
  const std::string t = Ctl(*m_, "psp trace 16");
  EXPECT_EQ(Count(t, "path=mailbox"), 2u);
  EXPECT_EQ(Count(t, "path=ring"), 0u);
  EXPECT_EQ(Queued(0), 0u);
  EXPECT_EQ(psp_mem_free(f), 0);
}

TEST_F(Ring, LoneEntryGoesByMailbox) {
  Start(2300);
  uint8_t *f = Frame(1);
  uint32_t st = 0;
  EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &st, 0), 0);
  EXPECT_EQ(U32(f + 12), 2u);
  EXPECT_EQ(Count(Ctl(*m_, "psp trace 4"), "path=mailbox"), 1u);
  EXPECT_EQ(Queued(0), 0u);
  EXPECT_EQ(*Slot(0, 0), PSP_RB_COLLECTED);
  EXPECT_EQ(__atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(psp_mem_free(f), 0);
}

// Queued entries run in one ring start; each poller gets its own result.
TEST_F(Ring, BurstRunsOnceEachLegacyAndOvercommit) {
  for (uint32_t fw : {2200u, 2300u}) {
    Start(fw);
    std::vector<int> r;
    std::vector<uint32_t> st;
    QueuedBurst(6, 0, &r, &st);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(r[k], 0) << fw << " " << k;
    const std::string t = Ctl(*m_, "psp trace 64");
    EXPECT_EQ(Count(t, fw > 2269 ? "path=ring-oc" : "path=ring "), 6u) << t;
    EXPECT_EQ(g_psp_config->rb_state, 0);
    EXPECT_EQ(Queued(0), 0u);
    EXPECT_EQ(__atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE), 0u);
    // Low-priority entries (the model answers the batch sub-command 0x1101
    // without records with 13).
    QueuedBurst(3, 0x1101, &r, &st);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(r[k], -13);
      EXPECT_EQ(st[k], 13u);
    }
    EXPECT_EQ(Queued(1), 0u);
    att_.Detach();
    m_.reset();
  }
}

// Two processes with one low-priority entry each, queued while the PSP
// command mutex is held elsewhere: whichever takes the mutex first sees two
// entries and starts the ring (no lone-entry mailbox send); the other finds
// the ring running and waits for its slot. One start, both entries on the
// ring, each process its own status.
TEST_F(Ring, TwoProcessesWithOneEntryEachShareOneStart) {
  for (uint32_t fw : {2200u, 2300u}) {
    Start(fw);
    Ctl(*m_, "psp mutex hold");
    uint8_t *f[2] = {Frame(40, 0x1101), Frame(50, 0x1101)};
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      kids[k] = fork();
      if (kids[k] == 0) {
        uint32_t s = 0;
        const int r = psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f[k]), &s, 0);
        _exit(r == -13 && s == 13 ? 0 : 1);
      }
    }
    const uint64_t end = NowMs() + 60000;
    while (Queued(1) < 2 && NowMs() < end) usleep(200);
    EXPECT_EQ(Queued(1), 2u);
    Ctl(*m_, "psp mutex release");
    for (pid_t kid : kids) {
      int ws = 0;
      ASSERT_EQ(waitpid(kid, &ws, 0), kid);
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << fw;
    }
    const std::string t = Ctl(*m_, "psp trace 8");
    EXPECT_EQ(Count(t, fw > 2269 ? "path=ring-oc" : "path=ring "), 2u) << t;
    EXPECT_EQ(Count(t, "id=0x120 path=mailbox"), 0u) << t;
    const std::string c = Ctl(*m_, "psp counters");
    EXPECT_NE(c.find(fw > 2269 ? "ring_oc_starts 1\n" : "ring_legacy_starts 1\n"), std::string::npos) << c;
    EXPECT_EQ(g_psp_config->rb_state, 0);
    EXPECT_EQ(Queued(1), 0u);
    EXPECT_EQ(__atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE), 0u);
    for (uint8_t *b : f) EXPECT_EQ(psp_mem_free(b), 0);
    att_.Detach();
    m_.reset();
  }
}

// A refused start and a refused exit fail the ring: the waiting commands
// answer -4099 (never a positive value), and later commands use the mailbox.
TEST_F(Ring, FailedStartOrExitFailsTheRing) {
  const struct {
    uint32_t fw;
    const char *knob;
  } cases[] = {{2200, "psp start refuse 7"}, {2300, "psp start refuse 7"}, {2200, "psp exit 24"},
               {2300, "psp exit 24"}};
  for (const auto &c : cases) {
    Start(c.fw);
    Ctl(*m_, c.knob);
    std::vector<int> r;
    std::vector<uint32_t> st;
    QueuedBurst(2, 0, &r, &st);
    // A refused start fails both; a refused exit fails the poller that
    // leaves ring mode (an earlier entry's poller may have its result first).
    const bool start = std::string(c.knob).find("start") != std::string::npos;
    for (int k = 0; k < 2; ++k) {
      EXPECT_LE(r[k], 0) << c.fw << " " << c.knob;
      if (start) {
        EXPECT_EQ(r[k], PSP_ERR_TIMEOUT) << c.fw << " " << c.knob;
      }
    }
    EXPECT_EQ(r[1] == PSP_ERR_TIMEOUT || r[0] == PSP_ERR_TIMEOUT, true) << c.fw << " " << c.knob;
    EXPECT_EQ(g_psp_config->rb_state, 2) << c.knob;
    EXPECT_EQ(__atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE), 0u);
    psp_cmd_clear_may_run();
    uint8_t *f = Frame(3);
    uint32_t s = 0;
    EXPECT_EQ(psp_dispatch_cmd(PSP_CMD_ZOR, Pa(f), &s, 0), 0);
    EXPECT_EQ(U32(f + 12), 4u);
    EXPECT_NE(Ctl(*m_, "psp trace 1").find("path=mailbox"), std::string::npos);
    EXPECT_EQ(psp_mem_free(f), 0);
    att_.Detach();
    m_.reset();
  }
}

// A process killed while its entry waits in the ring never collects its
// slot: the head advance gives it up after T and the ring goes on.
TEST_F(Ring, DeadPollerDoesNotStopTheRing) {
  Start(2200);
  global_zor_timeout = 1500;
  Ctl(*m_, "psp mutex hold");
  uint8_t *mine = Frame(20);
  uint8_t *theirs = Frame(30);
  const pid_t child = fork();
  if (child == 0) {
    uint32_t s = 0;
    (void)psp_dispatch_cmd(PSP_CMD_ZOR, Pa(theirs), &s, 0);
    _exit(0);
  }
  const uint64_t end = NowMs() + 60000;
  while (Queued(0) < 1 && NowMs() < end) usleep(200);
  kill(child, SIGKILL);
  int ws = 0;
  waitpid(child, &ws, 0);
  std::atomic<int> r{99};
  uint32_t s = 0;
  std::thread t([&] { r = psp_dispatch_cmd(PSP_CMD_ZOR, Pa(mine), &s, 0); });
  while (Queued(0) < 2 && NowMs() < end) usleep(200);
  Ctl(*m_, "psp mutex release");
  t.join();
  EXPECT_EQ(r.load(), 0);
  EXPECT_EQ(U32(mine + 12), 21u);
  EXPECT_EQ(g_psp_config->rb_state, 0);
  EXPECT_EQ(Queued(0), 0u);
  EXPECT_EQ(__atomic_load_n(g_psp_cmd_mutex, __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(__atomic_load_n(&g_psp_config->rb_exit_mutex, __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(psp_mem_free(mine), 0);
}

}  // namespace
