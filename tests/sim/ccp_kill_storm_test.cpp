// labels: sim;mp
// A storm of killed processes on two simulated co-processors: library
// processes (two copying threads each) are killed with SIGKILL at random
// while they copy through the hardware queues, and replaced. A holder
// killed after it rang its doorbell leaves the device's head past the saved
// ring index; its queue must come back as "re-program before use", or the
// next holder writes from a stale index (a hang waiting for ring space,
// DMA faults, replays of old descriptors into a live buffer). Over 8 runs,
// every survivor's copies are exact, no process hangs, and the simulator
// counts no DMA fault and no engine error beyond what the killed workers'
// own in-flight work explains. (Under the thread sanitizer, a survivor's
// copy that the watchdog gave up on but the device then finished exactly is
// late, not lost: that build on a loaded machine runs the device so slowly.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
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

constexpr int kRuns = 8, kSlots = 6, kThreads = 2, kKills = 12;
// Under the thread sanitizer a loaded machine runs the simulated device (a
// sanitized server too) slowly enough that a few dozen descriptors can take
// longer than the library's fixed 5 s watchdog: there a timed-out copy
// that the device finishes afterwards, on the same ring and exact, is
// counted as late (see Late). Other builds keep every timeout a failure.
#ifdef QLX_SANITIZER_TSAN
constexpr bool kLateCopiesAllowed = true;
#else
constexpr bool kLateCopiesAllowed = false;
#endif
constexpr uint32_t kMaxLen = 8192;

// Per worker slot, in memory shared across the forks.
struct Slot {
  CcpTally tally[kThreads];
  uint64_t late[kThreads];  // timed-out copies the device finished afterwards, exact (see Late)
  std::atomic<int> ready;   // the worker started and copied once
};
struct Shared {
  std::atomic<int> stop;
  Slot slot[kSlots];
};

uint64_t Next(uint64_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

// Late: the copy through |q| just timed out (the library's watchdog, 5 s
// of real time) while the device may merely be slow; a fault of the library
// leaves the submission unrun (its ring reset under it: the lap counter
// moves) or runs it wrongly. So wait for the event that decides it: the
// library's record of the timed-out submission clears when the device has
// passed it or the ring was re-programmed. True when the device passed it
// on the same ring and the bytes are exact; a submission that was never
// rung (ring full) leaves no record and stays a timeout, and the bound is a
// safety net for one that never completes (it stays a timeout too).
bool Late(ccp_cmd_queue *q, uint32_t lap, const uint8_t *src, const uint8_t *dst, uint32_t len) {
  if (ccp_queue_timeout_pending(q) == 0) return false;  // nothing recorded: a dropped submission
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ccp_queue_timeout_pending(q) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(1000);
  }
  return ccp_vq_lap_read(q->vq_idx) == lap && std::memcmp(src, dst, len) == 0;
}

void CopyLoop(Shared *sh, Slot *sl, int t) {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  if (buf == nullptr) {
    sl->tally[t].mismatches = ~0ull;
    return;
  }
  uint64_t s = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(t + 1) + static_cast<uint64_t>(getpid());
  CcpTally local;
  for (uint64_t op = 0; sh->stop.load(std::memory_order_relaxed) == 0; ++op) {
    const uint32_t len = 1 + static_cast<uint32_t>(Next(&s) % kMaxLen);
    for (uint32_t i = 0; i < len; i += 8) {
      const uint64_t r = Next(&s);
      std::memcpy(buf + i, &r, len - i < 8 ? len - i : 8);
    }
    ccp_cmd_queue *q = ccp_get_queue();
    if (q == nullptr) continue;  // logged; a worker that never copies is reported
    const uint32_t lap = ccp_vq_lap_read(q->vq_idx);  // held: nobody re-programs it now
    uint32_t copied = len;
    if (CcpCopy(buf, buf + kMaxLen, len, static_cast<CcpWait>(op % 3), &local, (op & 4) != 0, q, &copied) == -1 &&
        kLateCopiesAllowed && Late(q, lap, buf, buf + kMaxLen, copied)) {
      local.timeouts--;
      sl->late[t]++;
    }
    sl->tally[t] = local;
    if (op == 0) sl->ready.fetch_add(1, std::memory_order_release);
  }
  mem_pool_dma_free(buf);
}

// One worker process: starts the library, copies until told to stop.
pid_t StartWorker(Shared *sh, int k) {
  Slot *sl = &sh->slot[k];
  sl->ready.store(0);
  for (auto &t : sl->tally) t = CcpTally();
  for (auto &n : sl->late) n = 0;
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (qlx_ccp_init(0) != 0) _exit(2);
  std::thread ts[kThreads];
  for (int t = 0; t < kThreads; ++t) ts[t] = std::thread(CopyLoop, sh, sl, t);
  for (auto &t : ts) t.join();
  qlx_ccp_destroy();
  _exit(0);
}

uint64_t Both(const SimMachine &m, const char *name) {
  return qlx::test::SimCcpCounter(m, 0, name) + qlx::test::SimCcpCounter(m, 1, name);
}

// One run; "" when every survivor copied exactly and the device saw no fault.
std::string OneRun(int run, const std::string &json) {
  SimMachine m(json);
  if (qlx_ccp_init(0) != 0) return "parent start-up";
  auto *sh = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return "mmap";
  new (sh) Shared();
  std::mt19937 rng(static_cast<unsigned>(run * 7919 + getpid()));
  pid_t pids[kSlots];
  for (int k = 0; k < kSlots; ++k) pids[k] = StartWorker(sh, k);
  std::string r;
  int kills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);  // a safety net: kills come as workers get ready
  while (kills < kKills && std::chrono::steady_clock::now() < deadline) {
    const int k = static_cast<int>(rng() % kSlots);
    if (sh->slot[k].ready.load(std::memory_order_acquire) < kThreads) {
      usleep(1000);
      continue;
    }
    usleep(1000 + rng() % 20000);  // somewhere inside a copy
    kill(pids[k], SIGKILL);
    qlx::test::WaitChild(pids[k], 10000);
    ++kills;
    pids[k] = StartWorker(sh, k);
  }
  if (kills < kKills) r += "only " + std::to_string(kills) + " kills; ";
  // Let every slot's latest worker copy a while after the last kill: each
  // of its threads has finished a copy (the bound is a safety net for a
  // worker that never gets there, which the tallies then report).
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int k = 0; k < kSlots; ++k)
    while (sh->slot[k].ready.load(std::memory_order_acquire) < kThreads && std::chrono::steady_clock::now() < ready_by)
      usleep(1000);
  usleep(200000);
  sh->stop.store(1);
  uint64_t timeouts = 0, late = 0;
  for (int k = 0; k < kSlots; ++k) {
    const int rc = qlx::test::WaitChild(pids[k], 60000);
    for (uint64_t n : sh->slot[k].late) late += n;
    if (rc != 0) r += "survivor " + std::to_string(k) + " ended with " + std::to_string(rc) + "; ";
    for (const CcpTally &t : sh->slot[k].tally) {
      if (t.mismatches != 0) r += "survivor " + std::to_string(k) + " mismatches " + std::to_string(t.mismatches) + "; ";
      timeouts += t.timeouts;
      if (t.ops == 0) r += "survivor " + std::to_string(k) + " copied nothing; ";
    }
  }
  // A worker killed after it gave its queue back (reach and drain waits
  // give it back before the device has run their descriptors) loses its
  // DMA memory with its open file while the device may still read it: that
  // descriptor faults and stops the queue, as on real hardware, and a
  // survivor whose descriptors already stood behind it gets the watchdog's
  // error (never wrong data). Each fault is a killed worker's own work, and
  // each survivor timeout one of those faults; the next claimer re-programs
  // the stopped queue. Anything beyond that is a fault of the library.
  // (Late copies, see kLateCopiesAllowed, are counted apart.)
  const uint64_t faults = Both(m, "dma_faults"), errors = Both(m, "errors");
  if (faults > static_cast<uint64_t>(kills) || errors > faults || timeouts > faults)
    r += "dma faults " + std::to_string(faults) + ", engine errors " + std::to_string(errors) +
         ", survivor timeouts " + std::to_string(timeouts) + " (and " + std::to_string(late) +
         " late but exact) after " + std::to_string(kills) + " kills; ";
  // Nothing stays held; the parent still copies through every queue.
  int vqs[CCP_MAX_VQ];
  const int nvq = qlx::test::CcpVqList(vqs, CCP_MAX_VQ);
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(2 * kMaxLen));
  for (int i = 0; i < nvq && buf != nullptr; ++i) {
    ccp_cmd_queue *q = ccp_get_specific_queue(vqs[i], 1);
    if (q == nullptr) {
      r += "vq " + std::to_string(vqs[i]) + " stays held (" + std::to_string(ccp_get_state(vqs[i])) + "); ";
      continue;
    }
    for (uint32_t k = 0; k < 4096; ++k) buf[k] = static_cast<uint8_t>(k * 29 + i);
    CcpTally t;
    if (CcpCopy(buf, buf + kMaxLen, 4096, CcpWait::kDrain, &t, false, q) != 0)
      r += "parent copy through vq " + std::to_string(vqs[i]) + "; ";
  }
  if (buf != nullptr) mem_pool_dma_free(buf);
  qlx_ccp_destroy();
  munmap(sh, sizeof(Shared));
  return r;
}

TEST(CcpKillStorm, SurvivorsCopyExactlyOverEightRuns) {
  const std::string json = qlx::test::KernelCcpMachine();
  for (int run = 0; run < kRuns; ++run) {
    const std::string r = qlx::test::RunInChild([&] { return OneRun(run, json); }, 600000);
    EXPECT_EQ(r, "") << "run " << run;
  }
}

}  // namespace
