// bench_lb - the balancer's method request on a registered thread with an
// idle column, beside its two configuration reads (balance policy and
// migration state) called directly in the same run, and the allocations
// made per request after registration (none expected). The ratio printed
// at the end is request time / the two reads' time.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "azn.h"
#include "bench/support/alloc_count.h"
#include "foundation/mig_state.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"

namespace {

double g_method_ns = 0, g_reads_ns = 0;

void MethodRequest(benchmark::State &st) {
  (void)qlx_init_load_balance();
  const uint64_t a0 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOn();
  uint64_t len = 4096;
  for (auto _ : st) {
    int m = qlx_lb_get_accel_method(CCP_SM4_CBC, len);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(len);
  }
  qlx::bench::AllocCountOff();
  const double n = static_cast<double>(st.iterations());
  st.counters["allocs_per_call"] = static_cast<double>(qlx::bench::AllocCount() - a0) / n;
}

void ConfigReads(benchmark::State &st) {
  for (auto _ : st) {
    int a = get_qlx_balance_policy();
    int b = qlx_get_method_from_migrate_state();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// Keeps the mean real time of each benchmark for the ratio line.
class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double ns = r.GetAdjustedRealTime();
      if (r.benchmark_name().rfind("MethodRequest", 0) == 0) g_method_ns = ns;
      if (r.benchmark_name().rfind("ConfigReads", 0) == 0) g_reads_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(ConfigReads);
BENCHMARK(MethodRequest);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!qlx::bench::AllocCounterWorks()) std::fprintf(stderr, "bench_lb: allocation counter not working\n");
  Keep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (g_reads_ns > 0)
    std::printf("ratio: method request / two configuration reads = %.2f (%.1f ns / %.1f ns)\n",
                g_method_ns / g_reads_ns, g_method_ns, g_reads_ns);
  return 0;
}
