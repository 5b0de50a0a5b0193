// bench_ccp_async - throughput of the asynchronous engine on the
// co-processor queues against batch size, thread count and mode, beside
// the synchronous path doing the same copies in the same run.
//
// The program starts its own simulated machine (two vfio-pci
// co-processors, ten hardware queues, engine latency 0: the figures are
// the host-side cost of the engine plus the simulator's execution) and runs
// qlx_ccp_init. One iteration of BM_CcpAsync is one round per thread:
// queue |batch| contexts (each a 32-byte memory -> LSB -> memory copy, two
// descriptors), call the scheduler until all are submitted and collect
// them by ring position until all came back, releasing their chunks and
// contexts. Every thread has a pool of its own. Counters:
//   ctx_per_s        contexts completed per second (all threads)
//   bells_per_ctx    doorbells the devices saw per context (the simulator's
//                    counters, read before and after the run)
//   vs_sync          ctx_per_s over the synchronous path's operations per
//                    second at the same thread count (BM_CcpSync, run first)
//   mallocs_per_ctx  heap allocations by the measured threads inside the
//                    loop (malloc family interposed); must be 0
// BM_CcpSync: the synchronous drivers' sequence for the same copy (take a
// queue, two descriptors, doorbell, release, wait for the device). A run
// whose copies do not arrive, or that allocated, is reported as an error.
// QLX_SIM_SERVER picks the simulator (default: sim/server/qlxsim of this
// build tree). There is no outside implementation of a queue scheduler to
// compare with; the synchronous path is the reference.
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
#include <initializer_list>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include "ccp/async/ccp_async.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/sync_op.h"
#include "tests/ccp/async_sched_support.h"

namespace {

namespace ta = qlx::test::async;

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
constexpr uint32_t kLen = 32;
std::map<int, double> g_sync_ops;  // threads -> synchronous operations per second

// Doorbells both devices have seen.
uint64_t Doorbells() { return g_machine.DevCounter(0, "doorbells") + g_machine.DevCounter(1, "doorbells"); }

bool StartMachine() {
  return g_machine.Start("bench_ccp_async", R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
    {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 5}]})");
}

void BM_CcpSync(benchmark::State &state) {
  qlx::bench::PassThroughBuffers b(state, g_ready, kLen);
  if (!b.ok()) return;
  int failures = 0;
  for (auto _ : state) failures += qlx::bench::SyncPassThrough(b.src(), b.dst(), kLen) != 0;
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  b.Check(state, failures);
}

// One round: |batch| contexts queued, submitted and collected. Returns the
// contexts whose bytes did not arrive (or that failed), -1 on a stuck round.
int Round(int batch, uint64_t seed0) {
  int queued = 0, back = 0, bad = 0;
  for (; queued < batch; queued++) {
    ccp_async_ctx *c = ccp_alloc_async_ctx();
    if (c == nullptr) return -1;
    ta::Fill(c, CCP_ASYNC_SM4, seed0 + static_cast<uint64_t>(queued), kLen, queued);
    if (ccp_enqueue_preparing_async_ctx(c) != 0) return -1;
  }
  for (uint64_t spins = 0; back < batch; spins++) {
    if (ccp_preparing_count() > 0 && ccp_enqueue_prepared_async_ctx(ta::OnVq) < 0) return -1;
    back += ta::Collect([&](ccp_async_ctx *c) {
      if (c->failed != 0 || !ta::PtCheck(c)) bad++;
      (void)ccp_vq_mem_release(c->vq, static_cast<unsigned>(c->dma_off));
      (void)ccp_release_async_ctx(c);
    });
    if (spins > 200000000ull) return -1;
  }
  return bad;
}

std::atomic<uint64_t> g_bells0{0};

void BM_CcpAsync(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no co-processor (simulated machine or qlx_ccp_init failed)");
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  const unsigned mode = static_cast<unsigned>(state.range(1));
  (void)ccp_set_polling_mode(mode);
  // The main thread keeps its pool across runs; worker threads are new.
  const bool own = !is_async_buffer_init();
  if (own && ccp_async_ctx_pool_init() != 0) {
    state.SkipWithError("no asynchronous pool");
    return;
  }
  if (state.thread_index() == 0) g_bells0 = Doorbells();
  int bad = 0;
  uint64_t round = 0;
  const uint64_t seed = static_cast<uint64_t>(state.thread_index()) << 40;
  const uint64_t allocs0 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOn();
  for (auto _ : state) {
    const int r = Round(batch, seed + (round++ << 16));
    if (r < 0) {
      bad = -1;
      break;
    }
    bad += r;
  }
  qlx::bench::AllocCountOff();
  const uint64_t allocs = qlx::bench::AllocCount() - allocs0;
  const double ctxs = static_cast<double>(state.iterations()) * batch;
  state.counters["ctx_per_s"] = benchmark::Counter(ctxs, benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    const double total = ctxs * state.threads();
    state.counters["bells_per_ctx"] = static_cast<double>(Doorbells() - g_bells0) / (total > 0 ? total : 1);
    state.counters["mallocs_per_ctx"] = static_cast<double>(allocs) / (ctxs > 0 ? ctxs : 1);
  }
  if (own && state.thread_index() != 0) {
    ccp_thread_actx_pool_destructor(ccp_get_thread_idx());
    ccp_set_thread_async_buffer(nullptr);
    ccp_set_thread_idx(-1);
  }
  if (bad < 0) state.SkipWithError("a round did not complete");
  else if (bad > 0) state.SkipWithError("copies did not arrive");
  else if (state.thread_index() == 0 && allocs != 0) state.SkipWithError("the asynchronous path allocated");
}

// Ratio to the synchronous path at the same thread count, added after the
// runs (the reporter sees the rates Google Benchmark computed).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> out = runs;
    for (Run &r : out) {
      auto ops = r.counters.find("ops_per_s");
      if (ops != r.counters.end()) g_sync_ops[static_cast<int>(r.threads)] = ops->second.value;
      auto it = r.counters.find("ctx_per_s");
      auto s = g_sync_ops.find(static_cast<int>(r.threads));
      if (it != r.counters.end() && s != g_sync_ops.end() && s->second > 0)
        r.counters["vs_sync"] = benchmark::Counter(it->second.value / s->second);
    }
    ConsoleReporter::ReportRuns(out);
  }
};

BENCHMARK(BM_CcpSync)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CcpAsync)
    ->ArgNames({"batch", "polling"})
    ->ArgsProduct({{1, 16, 256, 2048}, {0, 1}})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (StartMachine()) {
    const int rc = qlx_ccp_init(0);
    g_ready = rc == 0 && qlx_ccp_state == 2;
    if (!g_ready) std::fprintf(stderr, "bench_ccp_async: qlx_ccp_init returned %d\n", rc);
    ta::InstallPtSubmit();
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (g_ready) qlx_ccp_destroy();
  g_machine.Stop();
  return 0;
}
