// bench_ccp_sync - host time of one synchronous pass-through operation on
// the co-processor queues, with 1, 2, 4 and 8 threads.
//
// The program starts its own simulated machine (two co-processors behind
// the kernel ccp driver, ten hardware queues; the simulator's engine runs
// with latency 0, so the figure is the library's host-side cost: queue
// claim, two descriptors, doorbell, release, completion wait), runs
// qlx_ccp_init and measures the synchronous drivers' sequence: take a
// queue, write a memory -> LSB and an LSB -> memory descriptor (64 bytes),
// ring, release, wait until the device has passed the submission (or, for
// a submission ending at the ring's end, wait holding and bump the lap
// counter). Counters:
//   ns_per_op       host nanoseconds per operation as one thread sees it
//                   (average over the threads); with the simulator this is
//                   mostly its turnaround (wake-up, DMA through the server)
//   submit_ns_per_op the library's own part: claim, descriptors, doorbell,
//                   release (the ring-end case includes its exact wait)
//   mallocs_per_op  heap allocations made by the measured threads inside
//                   the loop (malloc family interposed below); must be 0
// A run whose copies do not match their source, or that allocated, is
// reported as an error. QLX_SIM_SERVER picks the simulator program
// (default: sim/server/qlxsim of this build tree).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/sync_op.h"

namespace {

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
constexpr uint32_t kLen = 64;

bool StartMachine() {
  return g_machine.Start("bench_ccp_sync",
                         R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"},
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 1, "version": 5, "device": "0x14b9"}]})");
}

void BM_CcpSyncPassThrough(benchmark::State &state) {
  qlx::bench::PassThroughBuffers b(state, g_ready, kLen);
  if (!b.ok()) return;
  int failures = 0;
  const uint64_t allocs0 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOn();
  const uint64_t t0 = qlx::bench::NowNs();
  uint64_t submit_ns = 0;
  for (auto _ : state) failures += qlx::bench::SyncPassThrough(b.src(), b.dst(), kLen, &submit_ns) != 0;
  const uint64_t t1 = qlx::bench::NowNs();
  qlx::bench::AllocCountOff();
  const uint64_t allocs = qlx::bench::AllocCount() - allocs0;
  const double iters = static_cast<double>(state.iterations());
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(t1 - t0) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["submit_ns_per_op"] =
      benchmark::Counter(static_cast<double>(submit_ns) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["mallocs_per_op"] = benchmark::Counter(static_cast<double>(allocs) / (iters > 0 ? iters : 1));
  if (b.Check(state, failures) && state.thread_index() == 0 && allocs != 0)
    state.SkipWithError("the synchronous path allocated");
}
BENCHMARK(BM_CcpSyncPassThrough)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!qlx::bench::AllocCounterWorks()) {
    std::fprintf(stderr, "bench_ccp_sync: the allocation counter does not see malloc\n");
    return 1;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (StartMachine()) {
    const int rc = qlx_ccp_init(0);
    g_ready = rc == 0 && qlx_ccp_state == 2;
    if (!g_ready) std::fprintf(stderr, "bench_ccp_sync: qlx_ccp_init returned %d\n", rc);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ready) qlx_ccp_destroy();
  g_machine.Stop();
  return 0;
}
