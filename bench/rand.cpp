// bench_rand - throughput of the random-number service on a simulated
// co-processor: the untested path, the tested path with short samples
// (requests of 124,999 bytes: 50 samples of 2,500 bytes) and with long
// samples (requests of 524,288 bytes: 4 samples of 131,072 bytes), and the
// battery alone on one sample of each kind (the quality checks a sample
// goes through). The tallies are prepared so that every sample passes
// (10^6 accepted samples, no failures, even histograms), so each sample is
// judged once.
//
// After the runs it prints bytes per second of each path (real time), the
// tested / untested ratio, and the battery's share of the tested path's CPU
// time in this process (battery CPU time per sample x samples per byte /
// tested CPU time per byte; CPU time, since other load on a shared machine
// stretches real time unevenly). The best of --benchmark_repetitions is
// kept. QLX_SIM_SERVER
// picks the simulator program (default: sim/server/qlxsim of this build).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "qlx_ccp.h"
#include "qlx_ccp_rand.h"

namespace {

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
std::map<std::string, double> g_ns_per_byte;    // path -> best real ns per delivered byte
std::map<std::string, double> g_cpu_per_byte;   // path -> best CPU ns per delivered byte
std::map<std::string, double> g_cpu_per_sample; // battery -> best CPU ns per sample

void Keep(std::map<std::string, double> &m, const std::string &k, double v) {
  auto it = m.find(k);
  if (it == m.end() || v < it->second) m[k] = v;
}

void Prepare() {
  g_total_count = g_total_count_20000 = 1000000;
  std::memset(g_fail_count_1000, 0, sizeof g_fail_count_1000);
  std::memset(g_fail_count_1024, 0, sizeof g_fail_count_1024);
  std::memset(g_fail_count_20000, 0, sizeof g_fail_count_20000);
  for (unsigned s = 0; s < QLX_RAND_SLOTS; ++s)
    for (unsigned b = 0; b < QLX_RAND_BINS; ++b) g_F_1000[s][b] = g_F_1024[s][b] = g_F_20000[s][b] = 100000;
}

struct Path {
  const char *name;
  int len;
  int (*draw)(uint8_t *, int);
};
const Path kPaths[] = {{"untested", 131072, qlx_ccp_rand_bytes_perf},
                       {"tested_short", 124999, qlx_ccp_rand_bytes_normal},
                       {"tested_long", 524288, qlx_ccp_rand_bytes_normal}};

void BM_Draw(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no simulated co-processor");
    return;
  }
  const Path &p = kPaths[state.range(0)];
  std::vector<uint8_t> buf(static_cast<size_t>(p.len));
  int failures = 0;
  Prepare();
  for (auto _ : state) failures += p.draw(buf.data(), p.len) != 1;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.len);
  if (failures != 0) state.SkipWithError("a draw failed");
  // Filled in by the reporter (real time per iteration) below.
}
BENCHMARK(BM_Draw)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond);

// One sample's checks on copies of the prepared tallies.
void BM_Battery(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no simulated co-processor");
    return;
  }
  const bool is_long = state.range(0) != 0;
  std::vector<uint8_t> sample(131072);
  if (qlx_ccp_rand_bytes_perf(sample.data(), 131072) != 1) {
    state.SkipWithError("no TRNG bytes");
    return;
  }
  Prepare();
  std::vector<uint64_t> fails(QLX_RAND_SLOTS), bins(QLX_RAND_SLOTS * QLX_RAND_BINS, 100000);
  g_rand_pass_rate = 0.987;
  int failures = 0;
  for (auto _ : state) {
    state.PauseTiming();  // a fresh sample each time, as the draws judge
    failures += qlx_ccp_rand_bytes_perf(sample.data(), 131072) != 1;
    state.ResumeTiming();
    std::fill(fails.begin(), fails.end(), 0);
    if (is_long) {
      failures += ccp_rand_quatity_check(sample.data(), 131072, 1000000, fails.data(), bins.data(), 1000001) != 1;
      failures += ccp_rand_quatity_check(sample.data(), 131072, 1048576, fails.data(), bins.data(), 1000001) != 1;
    } else {
      failures += ccp_rand_quatity_check(sample.data(), 2500, 20000, fails.data(), bins.data(), 1000001) != 1;
    }
  }
  if (failures != 0) state.SkipWithError("a check failed");
}
BENCHMARK(BM_Battery)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the best real time per iteration of every run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double ns = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      const double cpu = r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      const std::string n = r.benchmark_name();
      for (int i = 0; i < 3; ++i)
        if (n.rfind("BM_Draw/" + std::to_string(i), 0) == 0) {
          Keep(g_ns_per_byte, kPaths[i].name, ns / kPaths[i].len);
          Keep(g_cpu_per_byte, kPaths[i].name, cpu / kPaths[i].len);
        }
      if (n.rfind("BM_Battery/0", 0) == 0) Keep(g_cpu_per_sample, "short", cpu);
      if (n.rfind("BM_Battery/1", 0) == 0) Keep(g_cpu_per_sample, "long", cpu);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  g_ready = g_machine.Start("bench_rand", R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})") &&
            qlx_ccp_init(0) == 0 && qlx_ccp_rand_init() == 1;
  if (!g_ready) std::fprintf(stderr, "bench_rand: no simulated co-processor\n");
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_ready) {
    std::printf("\nbytes per second (best run):\n");
    for (const Path &p : kPaths)
      if (g_ns_per_byte.count(p.name) != 0)
        std::printf("  %-13s %10.2f MB/s\n", p.name, 1e3 / g_ns_per_byte[p.name]);
    const double untested = g_ns_per_byte["untested"];
    struct Share {
      const char *path, *battery;
      double bytes_per_sample;
    };
    for (const Share &s : {Share{"tested_short", "short", 2500.0}, Share{"tested_long", "long", 131072.0}}) {
      const double tested = g_ns_per_byte[s.path], tested_cpu = g_cpu_per_byte[s.path];
      if (tested <= 0 || untested <= 0 || tested_cpu <= 0 || g_cpu_per_sample.count(s.battery) == 0) continue;
      std::printf("  %-13s tested/untested time per byte %.1fx, battery share of the CPU time %.0f%%\n", s.path,
                  tested / untested, 100.0 * g_cpu_per_sample[s.battery] / s.bytes_per_sample / tested_cpu);
    }
    (void)qlx_ccp_rand_destroy();
    qlx_ccp_destroy();
  }
  g_machine.Stop();
  return 0;
}
