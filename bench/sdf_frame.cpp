// bench_sdf_frame - the cost of the SDF entry-point frame around an empty
// body: the frame itself (trace depth and name), the session and device
// handle lookups and the result mapping, beside its reference measured in
// the same run, one uncontended pthread_rwlock read lock and unlock.
//   Frame/threads:1   one thread
//   Frame/threads:8   eight threads on one session (CPU time per call)
//   RwlockRead        the reference
// Printed at the end (medians with --benchmark_repetitions): frame /
// reference (target <= 3) and the per-call CPU time of 8 threads / 1
// thread (target <= 1.5). Repetitions are interleaved.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdio>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "sdf/sdf_frame.h"
#include "sdf/sdf_records.h"

namespace {

sdf_device_handle *g_dev = nullptr;
sdf_session_handle *g_session = nullptr;
pthread_rwlock_t g_rw = PTHREAD_RWLOCK_INITIALIZER;

// An entry point with nothing between its checks and its return.
int SDF_BenchEmpty(void *h) {
  return SDF_FRAME_RUN({
    sdf_session_handle *s = nullptr;
    const int r = sdf_check_session(h, &s);
    return r != 0 ? r : -22;  // -22 goes through the map: SDR_SIGNERR
  });
}

void Frame(benchmark::State &st) {
  for (auto _ : st) benchmark::DoNotOptimize(SDF_BenchEmpty(g_session));
}

void RwlockRead(benchmark::State &st) {
  for (auto _ : st) {
    pthread_rwlock_rdlock(&g_rw);
    benchmark::ClobberMemory();
    pthread_rwlock_unlock(&g_rw);
  }
}

}  // namespace

BENCHMARK(RwlockRead);
BENCHMARK(Frame)->Threads(1)->Threads(8);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  g_dev = sdf_device_alloc();
  g_session = sdf_session_alloc();
  if (g_dev == nullptr || g_session == nullptr || sdf_device_link(g_dev) != 0) return 1;
  sdf_device_set_valid(g_dev);
  g_session->device = g_dev;
  sdf_session_set_valid(g_session);
  if (sdf_session_link(g_session) != 0) return 1;
  if (SDF_BenchEmpty(g_session) != SDR_SIGNERR) {
    std::fprintf(stderr, "bench_sdf_frame: the frame refused its session\n");
    return 1;
  }
  qlx::bench::MedianKeep rep(true);  // CPU time per call: 8 threads may share fewer cores
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  const double ref = rep.Ns("RwlockRead"), one = rep.Ns("Frame/threads:1"), eight = rep.Ns("Frame/threads:8");
  if (ref > 0 && one > 0)
    std::printf("ratio: frame / rwlock read lock+unlock = %.2f (target <= 3; %.1f ns / %.1f ns)\n", one / ref, one,
                ref);
  if (one > 0 && eight > 0)
    std::printf("ratio: frame per call, 8 threads / 1 thread = %.2f (target <= 1.5; %.1f ns / %.1f ns)\n",
                eight / one, eight, one);
  return 0;
}
