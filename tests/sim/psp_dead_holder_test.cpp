// labels: sim;mp
// A process killed (SIGKILL) while it holds one of the PSP's cross-process
// locks: the next command of another process takes the lock within its
// one bounded wait and succeeds (also when it was killed while giving the
// lock back), and a heap whose holder died in the middle of a change is
// whole again. The holder tells the test when it holds (a
// pipe), so the kill always lands inside the lock's window.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_init.h"
#include "psp/psp_lock.h"
#include "support/multiproc.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/psp_support/psp_frames.h"

namespace {

using qlx::test::PspAttach;
using qlx::test::SimMachine;
using qlx::test::WaitChild;
using namespace qlx::test::psp;

constexpr uint64_t kBoundMs = 20000;  // one wait; the landed fault waited it out
int g_event = -1;

std::string Host(uint32_t fw) {
  return R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(fw) + "}}";
}

void Say(char c) { (void)!write(g_event, &c, 1); }

// Held: tells the test and waits to be killed.
[[noreturn]] void Held() {
  Say('H');
  for (;;) pause();
}

char ReadByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, 30000) == 1 && read(fd, &c, 1) == 1) return c;
  return 0;
}

// One test frame through psp_dispatch_cmd: 0 when it ran and answered.
int Command(uint32_t v) {
  uint8_t *f = HeapFrame(v);
  if (f == nullptr) return -1000;
  uint32_t st = 0;
  int r = psp_dispatch_cmd(PSP_CMD_ZOR, HeapPa(f), &st, 0);
  if (r == 0 && U32(f + 12) != v + 1) r = -1001;
  if (psp_mem_free(f) != 0 && r == 0) r = -1002;
  return r;
}

int Alloc(bool permanent) {
  void *p = permanent ? psp_mem_alloc_global(4096) : psp_mem_alloc(4096);
  if (p == nullptr) return -1;
  return permanent ? psp_mem_free_global(p) : psp_mem_free(p);
}

struct Case {
  const char *name;
  uint32_t fw;                 // 1912: mailbox only; 2200: the legacy ring
  std::function<bool()> hold;  // in the holder: take the lock (true)
  std::function<int()> next;   // in the test: 0 on success
  std::function<uint64_t *()> word;
};

// Failure messages name the lock, not the case's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HolderFixture : public ::testing::Test {
 protected:
  void Start(uint32_t fw) {
    m_ = std::make_unique<SimMachine>(Host(fw));
    ASSERT_EQ(att_.Create(), "");
    ASSERT_EQ(att_.Transport(fw), "");
    global_zor_timeout = kBoundMs;
    fw_ = fw;
  }
  void TearDown() override {
    global_zor_timeout = 0;
    att_.Detach();
  }
  // Kill: a holder that runs |hold| (true: it holds), killed once it says so.
  // |before_kill| (when set) runs between the holder's word and the kill.
  void Kill(const std::function<bool()> &hold, const std::function<void()> &before_kill = {}) {
    int ev[2];
    ASSERT_EQ(pipe(ev), 0);
    const uint32_t fw = fw_;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ev[0]);
      g_event = ev[1];
      PspAttach::ForgetInherited();
      PspAttach child;
      if (!child.Attach().empty() || !child.Transport(fw, false, false, false).empty()) _exit(100);
      global_zor_timeout = kBoundMs;
      if (hold()) Held();
      _exit(101);
    }
    close(ev[1]);
    EXPECT_EQ(ReadByte(ev[0]), 'H');
    close(ev[0]);
    if (before_kill) before_kill();
    kill(pid, SIGKILL);
    EXPECT_EQ(WaitChild(pid, 30000), 128 + SIGKILL);
  }
  std::unique_ptr<SimMachine> m_;
  PspAttach att_;
  uint32_t fw_ = 0;
};

class DeadHolder : public HolderFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(DeadHolder, TheNextCommandSucceeds) {
  const Case &c = GetParam();
  Start(c.fw);
  Kill(c.hold);
  EXPECT_EQ(c.next(), 0) << c.name;
  // The dead holder's word is free again (a waiter that timed out and went
  // another way, as a command from the queue lock to the mailbox, leaves
  // it taken).
  uint64_t *w = c.word();
  EXPECT_EQ(psp_mutex_trylock(w), 1) << c.name;
  EXPECT_EQ(psp_mutex_unlock(w), 0);
  EXPECT_EQ(c.next(), 0) << c.name << " (again)";
}

const Case kLocks[] = {
    Case{"command", 1912, [] { return psp_mutex_lock_timeout(g_psp_cmd_mutex, kBoundMs) == 1; },
         [] { return Command(10); }, [] { return g_psp_cmd_mutex; }},
    Case{"command_in_ring_mode", 2200, [] { return psp_mutex_lock_timeout(g_psp_cmd_mutex, kBoundMs) == 1; },
         [] { return Command(20); }, [] { return g_psp_cmd_mutex; }},
    Case{"queue", 2200, [] { return psp_mutex_lock_timeout(g_psp_queue_mutex, kBoundMs) == 1; },
         [] { return Command(30); }, [] { return g_psp_queue_mutex; }},
    Case{"ring_exit", 2200, [] { return psp_mutex_trylock(&g_psp_config->rb_exit_mutex) == 1; },
         [] { return Command(40); }, [] { return &g_psp_config->rb_exit_mutex; }},
    Case{"heap", 1912, [] { return psp_mutex_lock_timeout(&g_psp_config->heap.mutex, kBoundMs) == 1; },
         [] { return Alloc(false); }, [] { return &g_psp_config->heap.mutex; }},
    Case{"permanent_heap", 1912,
         [] { return psp_mutex_lock_timeout(&g_psp_config->global_heap.mutex, kBoundMs) == 1; },
         [] { return Alloc(true); }, [] { return &g_psp_config->global_heap.mutex; }}};

INSTANTIATE_TEST_SUITE_P(Locks, DeadHolder, ::testing::ValuesIn(kLocks),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A holder killed while it gives its lock back, at each step of the
// unlock: the next command still succeeds and the word is free again.
class DeadGiver : public HolderFixture, public ::testing::WithParamInterface<std::tuple<Case, int>> {};

int g_unlock_step = 0;

TEST_P(DeadGiver, KilledWhileGivingTheLockBack) {
  const Case &c = std::get<0>(GetParam());
  g_unlock_step = std::get<1>(GetParam());
  Start(c.fw);
  Kill([&c] {
    if (!c.hold()) return false;
    psp_lock_step_hook_for_test = [](int at) {
      if (at == g_unlock_step) Held();
    };
    (void)psp_mutex_unlock(c.word());
    return false;
  });
  EXPECT_EQ(c.next(), 0) << c.name;
  uint64_t *w = c.word();
  EXPECT_EQ(psp_mutex_trylock(w), 1) << c.name;
  EXPECT_EQ(psp_mutex_unlock(w), 0);
  EXPECT_EQ(c.next(), 0) << c.name << " (again)";
}

INSTANTIATE_TEST_SUITE_P(Steps, DeadGiver,
                         ::testing::Combine(::testing::ValuesIn(kLocks),
                                            ::testing::Values(PSP_LOCK_STEP_GIVING, PSP_LOCK_STEP_WORD_FREE)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, int>> &i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) == PSP_LOCK_STEP_GIVING ? "_before_the_word" : "_after_the_word");
                         });

// A key-management start killed while it hands the start back (its work
// done, the state not yet moved): the next start runs it again at once
// and ends with the start done.
class DeadStartGiver : public HolderFixture {};

TEST_F(DeadStartGiver, KilledWhileHandingTheKeyManagementStartBack) {
  Start(1912);
  Kill([] {
    psp_lock_step_hook_for_test = [](int at) {
      if (at == PSP_LOCK_STEP_START_GIVING) Held();
    };
    (void)psp_zor_start();
    return false;
  });
  EXPECT_EQ(__atomic_load_n(&g_psp_config->zor_init_state, __ATOMIC_ACQUIRE), 2u);
  // The holder's pid word names a live process, as a holder's pid from
  // another pid namespace may: only the guard can tell the holder died.
  __atomic_store_n(&g_psp_config->zor_init_pid, static_cast<uint32_t>(getpid()), __ATOMIC_RELEASE);
  EXPECT_EQ(psp_zor_start(), 0);
  EXPECT_EQ(__atomic_load_n(&g_psp_config->zor_init_state, __ATOMIC_ACQUIRE), 1u);
}

// A holder killed inside a mailbox command the firmware has not answered
// yet: the next command waits for that answer, then runs.
class DeadMailboxHolder : public HolderFixture {};

TEST_F(DeadMailboxHolder, KilledInsideAMailboxCommand) {
  Start(1912);
  Ctl(*m_, "psp never 1");
  Kill([] {
    uint8_t *f = HeapFrame(50);
    if (f == nullptr || !psp_mutex_lock_timeout(g_psp_cmd_mutex, kBoundMs)) return false;
    Say('H');  // the command is about to be written; the firmware holds it
    uint32_t st = 0;
    (void)psp_send_cmd_mailbox_locked(PSP_CMD_ZOR, HeapPa(f), &st);
    return false;
  }, [&] {
    // The firmware has the command (bounded: a lost one fails below).
    for (int i = 0; i < 30000 && Ctl(*m_, "psp trace 4").find("id=0x120") == std::string::npos; ++i) usleep(1000);
  });
  Ctl(*m_, "psp release");
  EXPECT_EQ(Command(60), 0);
}

// A holder killed half-way through a split or a free: the heap's lists are
// rebuilt, every live block is still there, and allocation goes on.
class DeadHeapHolder : public HolderFixture, public ::testing::WithParamInterface<int> {};

int g_step = 0;

TEST_P(DeadHeapHolder, KilledInTheMiddleOfAChange) {
  g_step = GetParam();
  Start(1912);
  void *mine = psp_mem_alloc(1000);
  ASSERT_NE(mine, nullptr);
  const uint64_t live = psp_heap_live_blocks_for_test(0);
  Kill([] {
    psp_heap_step_hook_for_test = [](int at) {
      if (at == g_step) Held();
    };
    void *p = psp_mem_alloc(3000);
    if (p != nullptr) (void)psp_mem_free(p);
    return false;
  });
  // The dead holder's block is free again; this process's block is still
  // its own; allocation goes on.
  void *more[8];
  for (void *&p : more) {
    p = psp_mem_alloc(5000);
    ASSERT_NE(p, nullptr);
  }
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live + 8);
  for (void *p : more) EXPECT_EQ(psp_mem_free(p), 0);
  EXPECT_EQ(psp_mem_free(mine), 0);
  EXPECT_EQ(psp_heap_live_blocks_for_test(0), live - 1);
  EXPECT_EQ(psp_heap_free_dirty_bytes_for_test(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, DeadHeapHolder, ::testing::Values(PSP_HEAP_STEP_SPLIT, PSP_HEAP_STEP_FREE),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(i.param == PSP_HEAP_STEP_SPLIT ? "split" : "free");
                         });

}  // namespace
