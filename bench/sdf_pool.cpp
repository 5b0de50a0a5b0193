// bench_sdf_pool - a 160-byte block of the shared request pool allocated
// and freed, beside its reference measured in the same run: glibc's
// malloc and free of 160 bytes plus one uncontended lock and unlock pair
// of a shared word.
//   AllocFree           one thread, a fresh pool (one free block)
//   AllocFree1000Free   one thread, 1,000 free blocks of 64 bytes in the
//                       pool (each alloc walks past them: best fit)
//   Reference           malloc + free + lock/unlock
//   Processes/N         N processes allocating and freeing together
//                       (calls per second, all together)
// Printed at the end (medians with --benchmark_repetitions): pool /
// reference (target <= 3). Repetitions are interleaved.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/fork_rate.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/shm_root.h"
#include "platform/fixed_addr.h"
#include "psp/psp_lock.h"
#include "sdf/sdf_pool.h"

namespace {

constexpr size_t kLen = 160;
constexpr uint32_t kArea = 16u << 20;
sdf_pool_head *g_pool = nullptr;
std::vector<void *> g_spacers;  // holds the 1,000 free blocks apart
std::vector<void *> g_small;

void AllocFree(benchmark::State &st) {
  for (auto _ : st) {
    void *p = sdf_mem_alloc(g_pool, kLen);
    benchmark::DoNotOptimize(p);
    sdf_mem_free(p);
  }
}

// 1,000 free 64-byte blocks (smaller than the request), each between two
// allocated spacers so that none merges; freed again afterwards.
void AllocFree1000Free(benchmark::State &st) {
  for (int i = 0; i < 1000; ++i) {
    g_small.push_back(sdf_mem_alloc(g_pool, 64));
    g_spacers.push_back(sdf_mem_alloc(g_pool, 8));
  }
  for (void *s : g_small) sdf_mem_free(s);
  for (auto _ : st) {
    void *p = sdf_mem_alloc(g_pool, kLen);
    benchmark::DoNotOptimize(p);
    sdf_mem_free(p);
  }
  for (void *s : g_spacers) sdf_mem_free(s);
  g_small.clear();
  g_spacers.clear();
}

void Reference(benchmark::State &st) {
  static uint64_t word = 0;
  for (auto _ : st) {
    psp_mutex_trylock(&word);
    void *p = malloc(kLen);
    benchmark::DoNotOptimize(p);
    free(p);
    psp_mutex_unlock(&word);
  }
}

void Processes(benchmark::State &st) {
  // Each child has an owner id of its own and its own blocks.
  qlx::bench::ForkedCallRate(st, static_cast<int>(st.range(0)), 20000,
                             [] { sdf_mem_free(sdf_mem_alloc(g_pool, kLen)); });
}

}  // namespace

BENCHMARK(Reference);
BENCHMARK(AllocFree);
BENCHMARK(AllocFree1000Free);
BENCHMARK(Processes)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  qlx::bench::ShmRoot root("bench_sdf_pool");
  if (!root.ok()) return 1;
  g_pool = sdf_mem_pool_create(SDF_MEM_POOL_NAME, kArea, QLX_VA_SDF_POOL);
  int rc = 0;
  if (g_pool == nullptr) {
    std::fprintf(stderr, "bench_sdf_pool: no pool\n");
    rc = 1;
  } else {
    qlx::bench::MedianKeep rep(true);  // CPU time per call: a loaded machine preempts the loop
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    const double ref = rep.Ns("Reference"), one = rep.Ns("AllocFree"), many = rep.Ns("AllocFree1000Free");
    if (ref > 0 && one > 0)
      std::printf("ratio: 160-byte alloc+free / (malloc+free + lock pair) = %.2f (target <= 3; %.1f ns / %.1f ns)\n",
                  one / ref, one, ref);
    if (ref > 0 && many > 0)
      std::printf("ratio: the same past 1,000 free blocks / reference = %.2f (%.1f ns)\n", many / ref, many);
  }
  return rc;
}
