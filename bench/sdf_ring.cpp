// bench_sdf_ring - the shared request ring, beside its references measured
// in the same run.
//   Uncontended     one thread: enqueue, lead a batch of one, wake, retrieve
//   Reference       two 64-byte copies and one FUTEX_WAKE of a shared word
//   Level/L         4 processes x 8 threads through sub-ring 0 at the fixed
//                   level L (1, 2, 4, 8, 16) with a batch call that costs
//                   20 entries a call plus one an entry, one call at a
//                   time (a device runs one command at once); requests per
//                   second of all together, CPU time per request
//   Level/0         the same at the level a learning pass chose (the pass
//                   runs before the timing)
// Printed at the end (medians with --benchmark_repetitions): uncontended /
// reference (target <= 2); learned against the best fixed level (target
// within 10%) and against level 1 (target >= 3x). Repetitions are
// interleaved.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/shm_root.h"
#include "platform/fixed_addr.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_ring.h"

namespace {

constexpr int kProcs = 4, kThreads = 8, kEach = 100;

// The cost unit of the stand-in batch call: 10 us of busy work (about
// what one public-key operation of a device costs).
void Spin(int units) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(10 * units);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// The device runs one command at a time: a spin lock in memory the
// forked callers share.
uint32_t *g_device = nullptr;

int CostlyBatch(void *records, uint32_t n) {
  while (__atomic_exchange_n(g_device, 1u, __ATOMIC_ACQUIRE) != 0) sched_yield();
  Spin(20 + static_cast<int>(n));
  __atomic_store_n(g_device, 0u, __ATOMIC_RELEASE);
  auto *r = static_cast<uint32_t *>(records);
  for (uint32_t i = 0; i < n; ++i) r[i * 16] = 0;  // each record's status
  return 0;
}

int FreeBatch(void *records, uint32_t n) {
  auto *r = static_cast<uint32_t *>(records);
  for (uint32_t i = 0; i < n; ++i) r[i * 16] = 0;
  return 0;
}

void SetLevel(uint32_t level) {
  sdf_sub_ring *r = sdf_ring_get(SDF_RING_ECC_SIGN);
  r->first_call = 0;
  r->learning = 0;
  r->threshold = level;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  r->last_step_ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void StartLearning() {
  sdf_sub_ring *r = sdf_ring_get(SDF_RING_ECC_SIGN);
  SetLevel(1);
  for (auto &c : r->count) c = 0;
  r->learning = 1;
}

void Uncontended(benchmark::State &st) {
  SetLevel(16);
  alignas(64) uint8_t rec[64] = {}, out[64];
  for (auto _ : st) {
    int s = ring_enqueue(SDF_RING_ECC_SIGN, rec);
    if (s < 0) {
      (void)sdf_ring_reclaim(SDF_RING_ECC_SIGN);  // about once per 4,000
      s = ring_enqueue(SDF_RING_ECC_SIGN, rec);
    }
    uint32_t status = 0;
    (void)poll_sdf_ring(SDF_RING_ECC_SIGN, static_cast<uint32_t>(s), &status);
    void *first = nullptr;
    const uint32_t n = get_reqs_and_update_wait_head(SDF_RING_ECC_SIGN, &first, static_cast<uint32_t>(s));
    wakeup_ring(SDF_RING_ECC_SIGN, static_cast<uint32_t>(s), n, FreeBatch(first, n));
    retrieve_response(SDF_RING_ECC_SIGN, static_cast<uint32_t>(s), out);
    benchmark::DoNotOptimize(out);
  }
}

void Reference(benchmark::State &st) {
  static uint32_t word = 0;
  alignas(64) uint8_t a[64] = {}, b[64], c[64];
  for (auto _ : st) {
    std::memcpy(b, a, 64);
    benchmark::DoNotOptimize(b);
    std::memcpy(c, b, 64);
    benchmark::DoNotOptimize(c);
    syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
}

// kProcs x kThreads callers, |each| requests apiece.
void RunCallers(int each) {
  for (int p = 0; p < kProcs; ++p) {
    if (fork() == 0) {
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([each] {
          for (int i = 0; i < each; ++i) {
            void *buf = sdf_thread_buf(SDF_BUF_SIGN);
            alignas(8) uint8_t rec[64] = {};
            const uint64_t in = reinterpret_cast<uint64_t>(buf);
            std::memcpy(rec + 8, &in, sizeof in);
            void *block = buf;
            (void)sdf_ring_call(SDF_RING_ECC_SIGN, rec, &block, CostlyBatch, 1);
          }
        });
      for (auto &t : ts) t.join();
      _exit(0);
    }
  }
  for (int p = 0; p < kProcs; ++p) wait(nullptr);
}

double ChildrenCpuS() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::map<int, uint32_t> g_learned;          // level each learned run chose
std::map<int, std::vector<double>> g_rates;  // requests per second of each run, by level

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Level(benchmark::State &st) {
  const auto level = static_cast<uint32_t>(st.range(0));
  double cpu = 0;
  for (auto _ : st) {
    if (level == 0) {
      // A learning pass first (17 steps of 20 ms), not timed.
      StartLearning();
      sdf_sub_ring *r = sdf_ring_get(SDF_RING_ECC_SIGN);
      for (int k = 0; k < 50 && r->learning != 0; ++k) RunCallers(kEach / 10);
      g_learned[static_cast<int>(g_learned.size())] = r->threshold;
      st.counters["level"] = r->threshold;
      SetLevel(r->threshold);  // kept for the timing (a new pass waits 5 s anyway)
    } else {
      SetLevel(level);
    }
    const double c0 = ChildrenCpuS();
    const auto t0 = std::chrono::steady_clock::now();
    RunCallers(kEach);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.SetIterationTime(secs);
    g_rates[static_cast<int>(level)].push_back(static_cast<double>(kProcs) * kThreads * kEach / secs);
    cpu += ChildrenCpuS() - c0;
    (void)sdf_ring_reclaim(SDF_RING_ECC_SIGN);
  }
  const double reqs = static_cast<double>(kProcs) * kThreads * kEach * static_cast<double>(st.iterations());
  st.counters["req_per_s"] = benchmark::Counter(reqs, benchmark::Counter::kIsRate);
  st.counters["cpu_us_per_req"] = cpu * 1e6 / reqs;
}

}  // namespace

BENCHMARK(Reference);
BENCHMARK(Uncontended);
BENCHMARK(Level)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(0)->UseManualTime()->Iterations(1);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  qlx::bench::ShmRoot root("bench_sdf_ring");
  if (!root.ok()) return 1;
  g_device = static_cast<uint32_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (g_device == MAP_FAILED) return 1;
  void *pool = sdf_mem_pool_create(SDF_MEM_POOL_NAME, 16u << 20, QLX_VA_SDF_POOL);
  g_sdf_mem_pool = pool;
  int rc = 0;
  if (pool == nullptr || sdf_ring_create() == nullptr) {
    std::fprintf(stderr, "bench_sdf_ring: no pool or ring\n");
    rc = 1;
  } else {
    qlx::bench::MedianKeep rep(true);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    const double ref = rep.Ns("Reference"), un = rep.Ns("Uncontended");
    if (ref > 0 && un > 0)
      std::printf("ratio: uncontended enqueue+retrieve / (two 64-byte copies + futex wake) = %.2f (target <= 2; %.1f ns / %.1f ns)\n",
                  un / ref, un, ref);
    double best = 0;
    int best_level = 0;
    for (int l : {1, 2, 4, 8, 16}) {
      const double m = Median(g_rates[l]);
      std::printf("level %2d: %.0f requests/s\n", l, m);
      if (m > best) {
        best = m;
        best_level = l;
      }
    }
    const double learned = Median(g_rates[0]), one = Median(g_rates[1]);
    std::string chosen;
    for (const auto &kv : g_learned) chosen += " " + std::to_string(kv.second);
    if (best > 0 && one > 0 && learned > 0)
      std::printf("learned (levels chosen:%s): %.0f requests/s = %.2f of the best fixed level %d (target >= 0.90), "
                  "%.2fx level 1 (target >= 3)\n",
                  chosen.c_str(), learned, learned / best, best_level, learned / one);
  }
  return rc;
}
