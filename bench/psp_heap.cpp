// bench_psp_heap - a 4 KiB block of the PSP normal heap allocated and
// freed (the free wipes it), beside its reference cost measured in the same
// run: a 4 KiB memset, two pthread_sigmask calls and an uncontended
// lock/unlock of a word. Also glibc's malloc/free of 4 KiB, and the heap
// shared by 2, 4 and 8 processes (calls per second, all together). The
// ratio printed at the end is heap time / reference time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/support/bench_machine.h"
#include "bench/support/fork_rate.h"
#include "bench/support/psp_attach.h"
#include "platform/path.h"
#include "psp/psp_backing.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_state.h"

namespace {

constexpr size_t kBlock = 4096;
qlx::bench::BenchMachine g_machine;
double g_heap_ns = 0, g_ref_ns = 0;

void HeapAllocFree(benchmark::State &st) {
  for (auto _ : st) {
    void *p = psp_mem_alloc(kBlock);
    benchmark::DoNotOptimize(p);
    psp_mem_free(p);
  }
}

void Reference(benchmark::State &st) {
  static uint8_t buf[kBlock];
  uint64_t word = 0;
  sigset_t all, old;
  sigfillset(&all);
  for (auto _ : st) {
    pthread_sigmask(SIG_SETMASK, &all, &old);
    psp_mutex_trylock(&word);
    memset(buf, 0, sizeof buf);
    benchmark::DoNotOptimize(buf);
    psp_mutex_unlock(&word);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

void GlibcMalloc(benchmark::State &st) {
  for (auto _ : st) {
    void *p = malloc(kBlock);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

// Calls per second of |procs| processes allocating and freeing together.
void Processes(benchmark::State &st) {
  // The children share the parent's mappings and heap; their blocks are their own.
  qlx::bench::ForkedCallRate(st, static_cast<int>(st.range(0)), 20000, [] { psp_mem_free(psp_mem_alloc(kBlock)); });
}

class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      if (r.benchmark_name() == "HeapAllocFree") g_heap_ns = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "Reference") g_ref_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(Reference);
BENCHMARK(HeapAllocFree);
BENCHMARK(GlibcMalloc);
BENCHMARK(Processes)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!g_machine.Start("bench_psp_heap", "{}")) return 1;
  if (!qlx::bench::PspCreate()) {
    std::fprintf(stderr, "bench_psp_heap: cannot set up the PSP heap on the simulated machine\n");
    g_machine.Stop();
    return 1;
  }
  Keep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (g_ref_ns > 0)
    std::printf("ratio: 4 KiB alloc+free / reference (memset, two sigmask, lock) = %.2f (target <= 1.5; %.0f ns / %.0f ns)\n",
                g_heap_ns / g_ref_ns, g_heap_ns, g_ref_ns);
  qlx::bench::PspRelease();
  g_machine.Stop();
  return 0;
}
