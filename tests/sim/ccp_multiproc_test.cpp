// labels: sim;mp
// Several library processes on one simulated machine, each started with
// qlx_ccp_init (the real start-up and device set-up), in kernel-ccp-node
// mode and in mediated-device mode: forked children re-initialise while
// the parent waits at the fork, then 4 processes x 4 threads copy through
// every hardware queue with exact, reach and drain waits while the parent
// forces queues into re-programming; submissions are cut to end at the
// ring's end or run over it. Every byte is compared with its source, the
// simulator's descriptor counters must equal what the processes wrote,
// and every lock word is free at the end. A process killed while holding
// every queue leaves queues that a later process reclaims; the start-up of
// a new process takes them back before the dead process's id is free.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "foundation/process_id.h"
#include "qlx_ccp.h"
#include "support/ccp_copy.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::CcpCopy;
using qlx::test::CcpTally;
using qlx::test::CcpWait;
using qlx::test::SimMachine;

constexpr int kProcs = 4, kThreads = 4, kOps = 300, kWrapOps = 4000;
constexpr uint32_t kMaxLen = 16384;

// Per-thread tallies of every child, in memory shared across the fork.
struct Shared {
  CcpTally tally[kProcs][kThreads];
  int init_rc[kProcs];
  int state_after_fork[kProcs];
  int gid[kProcs];
};

uint64_t Next(uint64_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

// One thread's share of a run: copies of random length, cycling the three
// waits. A thread with |pinned_vq| >= 0 takes that queue (waiting for it)
// and goes on past |ops| (to at most kWrapOps) until it has seen its kind
// of ring wrap: with |cut| set every submission that would run over the
// ring's end is cut to end exactly there, otherwise it runs over. The
// other threads take whichever queue is free and alternate the two.
void CopyThread(int seed, int ops, int pinned_vq, bool cut, CcpTally *t) {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  if (buf == nullptr) {
    t->mismatches = ~0ull;
    return;
  }
  uint64_t s = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed + 1) + static_cast<uint64_t>(getpid());
  const time_t stop_at = time(nullptr) + 20;  // bound on the extension (slow sanitizer builds)
  for (int op = 0; op < kWrapOps; ++op) {
    if (op >= ops && (pinned_vq < 0 || (cut ? t->ring_end : t->crossing) > 0 || time(nullptr) > stop_at)) break;
    const uint32_t len = 1 + static_cast<uint32_t>(Next(&s) % kMaxLen);
    for (uint32_t i = 0; i < len; i += 8) {
      const uint64_t r = Next(&s);
      std::memcpy(buf + i, &r, len - i < 8 ? len - i : 8);
    }
    ccp_cmd_queue *q = pinned_vq >= 0 ? ccp_get_specific_queue(pinned_vq, 1) : nullptr;
    CcpCopy(buf, buf + kMaxLen, len, static_cast<CcpWait>((op + seed) % 3), t, pinned_vq >= 0 ? cut : (op & 1) != 0, q);
  }
  mem_pool_dma_free(buf);
}

int SimDev(const ccp_cmd_queue *q) { return q->ccp->pci->dev_idx; }

// Sum of a counter over the machine's two devices.
uint64_t Both(const SimMachine &m, const char *name) {
  return qlx::test::SimCcpCounter(m, 0, name) + qlx::test::SimCcpCounter(m, 1, name);
}


void ProcessesAndThreadsCopyThroughEveryQueue(const std::string &json) {
  SimMachine m(json);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  ASSERT_EQ(qlx_ccp_state, 2);
  int vqs[CCP_MAX_VQ];
  const int nvq = qlx::test::CcpVqList(vqs, CCP_MAX_VQ);
  ASSERT_EQ(nvq, 10);  // two devices, five queues each
  const uint64_t descs0 = Both(m, "descriptors"), bells0 = Both(m, "doorbells");

  auto *sh = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(sh, MAP_FAILED);
  new (sh) Shared();

  // The children are forked first (the parent still has one thread) and
  // released together once the parent's forcing thread runs.
  qlx::test::StartGate gate;
  pid_t kids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    kids[p] = fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] != 0) continue;
    sh->state_after_fork[p] = qlx_ccp_state;  // the child handler left it uninitialised
    if (!gate.Wait()) _exit(4);
    sh->init_rc[p] = qlx_ccp_init(0);
    sh->gid[p] = g_id;
    if (sh->init_rc[p] != 0) _exit(2);
    std::vector<std::thread> ts;
    // Threads 0 and 1 of each process keep to a queue of their own (ring
    // wraps need one process to fill a ring: a queue taken over by another
    // process is re-programmed to its start); threads 2 and 3 take any
    // free queue.
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back(CopyThread, p * kThreads + t, kOps, t < 2 ? vqs[(2 * p + t) % nvq] : -1, t == 0, &sh->tally[p][t]);
    for (auto &t : ts) t.join();
    qlx_ccp_destroy();
    _exit(qlx_ccp_state == 0 ? 0 : 3);
  }

  // The parent turns free queues into "re-program before use" while the
  // children run: the two queues no thread keeps to (a forced queue is
  // reset to its ring's start, which would keep the others from wrapping).
  std::atomic<bool> stop{false};
  std::atomic<int> forced{0};
  std::thread prodder([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      int32_t *w = ccp_queue_lock_word(ccp_get_vq_by_idx(vqs[8 + i % 2]));
      int32_t expect = 0;
      if (w != nullptr && __atomic_compare_exchange_n(w, &expect, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        forced.fetch_add(1, std::memory_order_relaxed);
      usleep(5000);
    }
  });
  gate.Open();
  int rcs[kProcs];
  for (int p = 0; p < kProcs; ++p) rcs[p] = qlx::test::WaitChild(kids[p], 120000);
  stop = true;
  prodder.join();

  CcpTally sum;
  for (int p = 0; p < kProcs; ++p) {
    EXPECT_EQ(rcs[p], 0) << "child " << p;
    EXPECT_EQ(sh->state_after_fork[p], 0) << p;
    EXPECT_EQ(sh->init_rc[p], 0) << p << " owner id 0x" << std::hex << sh->gid[p] << " parent 0x" << g_id;
    for (int t = 0; t < kThreads; ++t) sum.Add(sh->tally[p][t]);
  }
  const uint64_t extra_bells = Both(m, "doorbells") - bells0 - sum.bells;
  std::printf("copies %llu (%llu bytes), descriptors %llu, ring-end submissions %llu, crossing %llu, "
              "forced re-programs %d, tail writes of re-programming %llu\n",
              static_cast<unsigned long long>(sum.ops), static_cast<unsigned long long>(sum.bytes),
              static_cast<unsigned long long>(sum.descs), static_cast<unsigned long long>(sum.ring_end),
              static_cast<unsigned long long>(sum.crossing), forced.load(),
              static_cast<unsigned long long>(extra_bells));
  EXPECT_EQ(sum.mismatches, 0u);
  EXPECT_EQ(sum.timeouts, 0u);
  EXPECT_GE(sum.ops, static_cast<uint64_t>(kProcs * kThreads * kOps));
  EXPECT_GT(sum.ring_end, 0u) << "no submission ended at the ring's end";
  EXPECT_GT(sum.crossing, 0u) << "no submission ran over the ring's end";
  EXPECT_GT(forced.load(), 0);
  // The device ran exactly what the processes wrote, without a fault; the
  // doorbells beyond the processes' own are the re-programmings' tail writes.
  EXPECT_EQ(Both(m, "descriptors") - descs0, sum.descs);
  EXPECT_GT(Both(m, "doorbells") - bells0, sum.bells);
  EXPECT_EQ(Both(m, "errors"), 0u);
  EXPECT_EQ(Both(m, "dma_faults"), 0u);

  // No child left a queue taken; the parent's own state survived the
  // children's start-ups and tear-downs: it copies through every queue.
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  ASSERT_NE(buf, nullptr);
  for (int i = 0; i < nvq; ++i) {
    const int st = ccp_get_state(vqs[i]);
    EXPECT_TRUE(st == 0 || st == 1) << "vq " << vqs[i] << " lock word " << st;
    ccp_cmd_queue *q = ccp_get_specific_queue(vqs[i], 0);
    ASSERT_NE(q, nullptr) << vqs[i];
    for (uint32_t k = 0; k < 4096; ++k) buf[k] = static_cast<uint8_t>(k * 31 + i);
    CcpTally t;
    EXPECT_EQ(CcpCopy(buf, buf + kMaxLen, 4096, CcpWait::kDrain, &t, false, q), 0) << vqs[i];
    EXPECT_EQ(ccp_get_state(vqs[i]), 0);
    const auto regs = qlx::test::ReadSimQueue(m, SimDev(q), static_cast<int>(q->id));
    ASSERT_TRUE(regs.ok);
    EXPECT_EQ(regs.head, regs.tail) << vqs[i];
    EXPECT_EQ(regs.control & 1u, 1u) << vqs[i];
  }
  mem_pool_dma_free(buf);
  qlx_ccp_destroy();
  EXPECT_EQ(qlx_ccp_state, 0);
  munmap(sh, sizeof(Shared));
}

// A library process takes every queue (ccp_get_queue_no_wait until none is
// left) and is killed with SIGKILL while it holds them: *gid is its process
// id, which every queue word of |vqs| names.
void KillHolderOfEveryQueue(const int *vqs, int nvq, int *gid) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(fds[0]);
    int msg[2] = {-1, 0};
    if (qlx_ccp_init(0) == 0) {
      msg[0] = g_id;
      while (ccp_get_queue_no_wait() != nullptr) msg[1]++;
    }
    (void)!write(fds[1], msg, sizeof msg);
    for (;;) pause();
  }
  close(fds[1]);
  struct Reaper {  // the holder never outlives the case, whatever fails
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) qlx::test::WaitChild(pid, 10000);
    }
  } reaper{holder};
  int msg[2] = {0, 0};
  const ssize_t got = read(fds[0], msg, sizeof msg);
  close(fds[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof msg));
  ASSERT_TRUE(ccp_owner_id_valid(msg[0])) << msg[0];
  ASSERT_EQ(msg[1], nvq);
  for (int i = 0; i < nvq; ++i) ASSERT_EQ(ccp_get_state(vqs[i]), msg[0]) << vqs[i];
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  reaper.pid = -1;  // reaped below: its pid may name another process then
  ASSERT_EQ(qlx::test::WaitChild(holder, 10000), 128 + SIGKILL);
  *gid = msg[0];
}

// Copies 1000 bytes through each of the |n| queues this process holds (each
// copy gives its queue back): "" or what went wrong.
std::string CopyThroughEach(ccp_cmd_queue *const *held, int n) {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  if (buf == nullptr) return "no DMA buffer";
  std::string r;
  for (int i = 0; i < n && r.empty(); ++i) {
    for (uint32_t k = 0; k < 1000; ++k) buf[k] = static_cast<uint8_t>(k ^ static_cast<uint32_t>(i));
    CcpTally t;
    if (CcpCopy(buf, buf + kMaxLen, 1000, CcpWait::kReach, &t, false, held[i]) != 0)
      r = "copy through vq " + std::to_string(held[i]->vq_idx);
  }
  mem_pool_dma_free(buf);
  return r;
}

// A process that holds every queue is killed; a process started later gets
// every queue back (the start-up and claim sweeps free a dead owner's lock
// words) and copies through each.
void QueuesOfAKilledHolderAreReclaimed(const std::string &json) {
  SimMachine m(json);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  int vqs[CCP_MAX_VQ];
  const int nvq = qlx::test::CcpVqList(vqs, CCP_MAX_VQ);
  ASSERT_GT(nvq, 0);
  int dead = 0;
  ASSERT_NO_FATAL_FAILURE(KillHolderOfEveryQueue(vqs, nvq, &dead));

  std::string r = qlx::test::RunInChild(
      [&]() -> std::string {
        if (qlx_ccp_init(0) != 0) return "init";
        // ccp_get_queue waits for a free queue; after its fourth fruitless
        // pass it sweeps the dead owners. Take them all, then copy through
        // each.
        ccp_cmd_queue *held[CCP_MAX_VQ] = {};
        for (int i = 0; i < nvq; ++i) held[i] = ccp_get_queue();
        for (int i = 0; i < nvq; ++i)
          for (int j = 0; j < i; ++j)
            if (held[j] == held[i]) return "a queue handed out twice";
        const std::string r = CopyThroughEach(held, nvq);
        qlx_ccp_destroy();
        return r;
      },
      30000);
  EXPECT_EQ(r, "");
  for (int i = 0; i < nvq; ++i) EXPECT_EQ(ccp_get_state(vqs[i]), 0) << vqs[i];
  EXPECT_NE(qlx::test::ReadSyslog(m).find("Cleaned up"), std::string::npos);
  qlx_ccp_destroy();
}

// A process that holds every queue is killed; a new process's start-up
// (qlx_ccp_init) takes back the dead holder's queues before it frees its
// id: right after the start-up no queue word names the dead holder and its
// id is free; a process started after that takes every queue at once
// (ccp_get_queue_no_wait: no dead-owner sweep of its own) and copies
// through each. A start-up whose only walk ran before its queue table
// existed freed the id and left the words naming it (any process could
// then take that id and find "its" queues held), or kept both.
void StartUpTakesBackADeadHoldersQueuesBeforeItsId(const std::string &json) {
  SimMachine m(json);
  // The parent stays attached (a later start-up is not the machine's
  // first, which would clear every shared word) and never claims a queue
  // (its claim sweeps would do the start-up's work).
  ASSERT_EQ(qlx_ccp_init(0), 0);
  int vqs[CCP_MAX_VQ];
  const int nvq = qlx::test::CcpVqList(vqs, CCP_MAX_VQ);
  ASSERT_GT(nvq, 0);
  int held = 0;
  ASSERT_NO_FATAL_FAILURE(KillHolderOfEveryQueue(vqs, nvq, &held));
  ASSERT_EQ(qlx_user_gid_is_valid(static_cast<unsigned>(held)), 1);

  // The new process: nothing but its start-up runs before the checks.
  const std::string after_init = qlx::test::RunInChild(
      [&]() -> std::string {
        if (qlx_ccp_init(0) != 0) return "init";
        std::string r;
        for (int i = 0; i < nvq; ++i)
          if (ccp_get_state(vqs[i]) != 1)
            r += "vq " + std::to_string(vqs[i]) + " word " + std::to_string(ccp_get_state(vqs[i])) + "; ";
        if (qlx_user_gid_is_valid(static_cast<unsigned>(held)) != 0) r += "dead holder's id still taken; ";
        qlx_ccp_destroy();
        return r;
      },
      60000);
  EXPECT_EQ(after_init, "");

  const std::string later = qlx::test::RunInChild(
      [&]() -> std::string {
        if (qlx_ccp_init(0) != 0) return "init";
        ccp_cmd_queue *q[CCP_MAX_VQ] = {};
        int n = 0;
        while (n < nvq && (q[n] = ccp_get_queue_no_wait()) != nullptr) n++;
        if (n != nvq) return "took " + std::to_string(n) + " of " + std::to_string(nvq) + " queues at once";
        const std::string r = CopyThroughEach(q, n);
        qlx_ccp_destroy();
        return r;
      },
      60000);
  EXPECT_EQ(later, "");
  for (int i = 0; i < nvq; ++i) EXPECT_EQ(ccp_get_state(vqs[i]), 0) << vqs[i];
  qlx_ccp_destroy();
}

// In the modes of the maker's module the device-visible range is one for
// the whole machine: a process that starts, copies and tears down while
// another runs must leave the other's rings and DMA memory visible.
void TearDownOfOneProcessKeepsTheOthersRunning(const std::string &json) {
  SimMachine m(json);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  ASSERT_NE(buf, nullptr);
  CcpTally t;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(CcpCopy(buf, buf + kMaxLen, 4096, CcpWait::kDrain, &t), 0);
  const uint64_t mapped = m.Counter("shared_mappings");
  EXPECT_GT(mapped, 0u);
  std::string r = qlx::test::RunInChild([]() -> std::string {
    if (qlx_ccp_init(0) != 0) return "init";
    auto *b = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
    CcpTally t2;
    for (int i = 0; i < 10; ++i)
      if (CcpCopy(b, b + kMaxLen, 4096, CcpWait::kDrain, &t2) != 0) return "copy";
    mem_pool_dma_free(b);
    qlx_ccp_destroy();
    return "";
  });
  EXPECT_EQ(r, "");
  EXPECT_GE(m.Counter("shared_mappings"), mapped);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(CcpCopy(buf, buf + kMaxLen, 4096, CcpWait::kDrain, &t), 0) << i;
  EXPECT_EQ(t.timeouts, 0u);
  mem_pool_dma_free(buf);
  qlx_ccp_destroy();
  EXPECT_EQ(m.Counter("shared_mappings"), 0u);  // the last process took the range down
}

// In the modes of the maker's module the device-visible range is one for
// the whole machine, but each mapping belongs to the open module node that
// made it: a process that ends (torn down, or just exiting) gives its IOVA
// window back, so a later process with the same process id (and so the
// same window) starts and its copies reach the device.
void ALaterProcessReusesAnEndedProcessWindow(const std::string &json) {
  SimMachine m(json);
  ASSERT_EQ(qlx_ccp_init(0), 0);
  for (int round = 0; round < 3; ++round) {
    const bool tear_down = round != 1;  // round 1 ends without qlx_ccp_destroy
    std::string r = qlx::test::RunInChild([round, tear_down]() -> std::string {
      if (qlx_ccp_init(0) != 0) return "init";
      auto *b = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
      if (b == nullptr) return "alloc";
      for (uint32_t i = 0; i < kMaxLen; ++i) b[i] = static_cast<uint8_t>(i * 13u + static_cast<uint32_t>(round));
      CcpTally t;
      if (CcpCopy(b, b + kMaxLen, kMaxLen, CcpWait::kDrain, &t) != 0) return "copy";
      if (!tear_down) return "";
      mem_pool_dma_free(b);
      qlx_ccp_destroy();
      return "";
    });
    EXPECT_EQ(r, "") << "round " << round;
  }
  qlx_ccp_destroy();
  EXPECT_EQ(m.Counter("shared_mappings"), 0u);
}

// Each case runs in a child process of its own: the library's per-process
// state (process id, mappings, device table) must start fresh for every
// simulated machine.
class CcpMultiProcess : public ::testing::TestWithParam<const char *> {
 protected:
  std::string Json() const {
    return std::string(GetParam()) == "mdev" ? qlx::test::MdevMachine() : qlx::test::KernelCcpMachine();
  }
  void Run(void (*body)(const std::string &)) {
    const std::string json = Json();
    EXPECT_EQ(qlx::test::RunInChild(
                  [&]() -> std::string {
                    body(json);
                    return ::testing::Test::HasFailure() ? "failed (see the lines above)" : "";
                  },
                  180000),
              "");
  }
};

TEST_P(CcpMultiProcess, ProcessesAndThreadsCopyThroughEveryQueue) { Run(ProcessesAndThreadsCopyThroughEveryQueue); }
TEST_P(CcpMultiProcess, QueuesOfAKilledHolderAreReclaimed) { Run(QueuesOfAKilledHolderAreReclaimed); }
TEST_P(CcpMultiProcess, StartUpTakesBackADeadHoldersQueuesBeforeItsId) { Run(StartUpTakesBackADeadHoldersQueuesBeforeItsId); }
TEST_P(CcpMultiProcess, TearDownOfOneProcessKeepsTheOthersRunning) { Run(TearDownOfOneProcessKeepsTheOthersRunning); }
TEST_P(CcpMultiProcess, ALaterProcessReusesAnEndedProcessWindow) { Run(ALaterProcessReusesAnEndedProcessWindow); }

INSTANTIATE_TEST_SUITE_P(Modes, CcpMultiProcess, ::testing::Values("ccp", "mdev"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
