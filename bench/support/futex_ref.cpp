// futex_ref.cpp - see futex_ref.h.
#include "bench/support/futex_ref.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "bench/support/sync_op.h"  // NowNs, ThreadCpuNs

namespace qlx::bench {
namespace {

// Uses the shared form of the futex call, not the process-private one, because
// FutexWakeOtherProcessNs waits and wakes across two processes.
long Wait(uint32_t *w, uint32_t seen) { return syscall(SYS_futex, w, FUTEX_WAIT, seen, nullptr, nullptr, 0); }
long Wake(uint32_t *w) { return syscall(SYS_futex, w, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

uint32_t Load(const uint32_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
void Store(uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }

// Sleeps on |w| until it holds |want| (spurious wake-ups are waited out).
void WaitFor(uint32_t *w, uint32_t want) {
  // The kernel sleeps only if the word still equals v. A store between the load and the call makes
  // the wait return at once, so no wake-up is lost.
  for (uint32_t v = Load(w); v != want; v = Load(w)) Wait(w, v);
}

}  // namespace

// The word counts up: the caller posts odd values and the peer answers with even ones, so trip 0
// uses 1 and 2, trip 1 uses 3 and 4. The result is a full round trip, two wakes and two waits.
double FutexPingPongNs(int trips) {
  if (trips <= 0) return 0;
  alignas(64) uint32_t word = 0;
  std::thread peer([&] {
    for (int i = 0; i < trips; ++i) {
      WaitFor(&word, 2u * i + 1u);
      Store(&word, 2u * i + 2u);
      Wake(&word);
    }
  });
  const uint64_t t0 = NowNs();
  for (int i = 0; i < trips; ++i) {
    Store(&word, 2u * i + 1u);
    Wake(&word);
    WaitFor(&word, 2u * i + 2u);
  }
  const uint64_t t1 = NowNs();
  peer.join();
  return static_cast<double>(t1 - t0) / trips;
}

namespace {

// The waker's side of FutexWakeNs over |word| and |armed|, whose sleeper
// (started by the caller) arms |armed| with i + 1 before its i-th sleep.
double WakeSamples(uint32_t *word, uint32_t *armed, int wakes, double *cpu_ns) {
  std::vector<double> samples, cpu;
  const double read_cpu = cpu_ns != nullptr ? ThreadCpuReadNs() : 0;  // the samples' own reads
  for (uint32_t i = 0; i < static_cast<uint32_t>(wakes); ++i) {
    while (Load(armed) != i + 1u) __builtin_ia32_pause();
    // Give the sleeper time to enter the kernel.
    const uint64_t until = NowNs() + 50000;
    while (NowNs() < until) __builtin_ia32_pause();
    // Stored before the wake and outside the timed span. A sleeper not yet in the kernel sees the
    // new value and moves on, so the loop cannot stall.
    Store(word, i + 1u);
    const uint64_t c0 = cpu_ns != nullptr ? ThreadCpuNs() : 0;
    const uint64_t t0 = NowNs();
    const long woken = Wake(word);
    const uint64_t t1 = NowNs();
    const uint64_t c1 = cpu_ns != nullptr ? ThreadCpuNs() : 0;
    // Zero means nobody was asleep yet; such a call did not pay for a wake-up and is left out.
    if (woken == 1) {
      samples.push_back(static_cast<double>(t1 - t0));
      cpu.push_back(static_cast<double>(c1 - c0) - read_cpu);
    }
  }
  if (cpu_ns != nullptr) *cpu_ns = SpreadOf(cpu).median;
  return SpreadOf(samples).median;
}

void SleeperLoop(uint32_t *word, uint32_t *armed, int wakes) {
  for (uint32_t i = 0; i < static_cast<uint32_t>(wakes); ++i) {
    Store(armed, i + 1u);
    WaitFor(word, i + 1u);
  }
}

}  // namespace

double FutexWakeNs(int wakes, double *cpu_ns) {
  if (cpu_ns != nullptr) *cpu_ns = 0;
  if (wakes <= 0) return 0;
  alignas(64) uint32_t word = 0;
  alignas(64) uint32_t armed = 0;
  std::thread sleeper([&] { SleeperLoop(&word, &armed, wakes); });
  const double ns = WakeSamples(&word, &armed, wakes, cpu_ns);
  sleeper.join();
  return ns;
}

double FutexWakeOtherProcessNs(int wakes, double *cpu_ns) {
  if (cpu_ns != nullptr) *cpu_ns = 0;
  if (wakes <= 0) return 0;
  // The mapping must be shared for the child's stores to reach the parent. Anonymous pages start
  // zeroed, so both words begin at 0.
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 0;
  auto *word = static_cast<uint32_t *>(page);
  auto *armed = word + 16;  // its own cache line
  const pid_t child = fork();
  if (child == 0) {
    SleeperLoop(word, armed, wakes);  // system calls and atomics only
    // Leaves without running the parent's exit handlers or flushing its copied output buffers.
    _exit(0);
  }
  double ns = 0;
  if (child > 0) {
    ns = WakeSamples(word, armed, wakes, cpu_ns);
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
  }
  munmap(page, 4096);
  return ns;
}

// Takes a copy, so sorting leaves the caller's order alone. The result is median, smallest,
// largest: {4, 1, 3, 2} gives 2.5, 1, 4.
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {med, v.front(), v.back()};
}

}  // namespace qlx::bench
