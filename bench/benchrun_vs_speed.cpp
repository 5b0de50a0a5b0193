// benchrun against `openssl speed`, both through the qlx engine in its
// default (auto) mode on a simulated machine without a co-processor:
// SM4-CBC and SM3 at each default length, the same -seconds, one process
// run per repetition, alternated by the interleaving. Each row's counter
// "Bps" is the program's own figure (bytes per second of user CPU time);
// compare the medians of a pair (run with --benchmark_repetitions=3 or
// more). Needs `openssl` in PATH and the build tree's engine and benchrun.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"

namespace {

std::string g_build;  // the build tree (this program is in its bench/)

// Output of |cmd|; empty on a failure.
std::string Capture(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  return pclose(p) == 0 ? out : std::string();
}

// benchrun's "+bytes 0 evp R B/s" or openssl speed's "+F:N:name:R".
double Rate(const std::string &out, bool ours) {
  const size_t at = out.find(ours ? "+bytes 0 evp " : "+F:");
  if (at == std::string::npos) return -1;
  if (ours) return strtod(out.c_str() + at + 13, nullptr);
  const size_t colon = out.rfind(':', out.find('\n', at));
  return colon == std::string::npos ? -1 : strtod(out.c_str() + colon + 1, nullptr);
}

void RunTool(benchmark::State &state, bool ours, const char *alg) {
  const std::string bytes = std::to_string(state.range(0));
  const std::string cmd = ours ? g_build + "/benchrun -engine qlx -seconds 1 -mr -bytes " + bytes + " -evp " + alg
                               : "openssl speed -engine qlx -seconds 1 -mr -bytes " + bytes + " -evp " + alg;
  double rate = -1;
  for (auto _ : state) {
    rate = Rate(Capture(cmd + " 2>/dev/null"), ours);
    state.SetIterationTime(1.0);
  }
  if (rate < 0) state.SkipWithError("no rate in the program's output");
  state.counters["Bps"] = rate;
}

void BM_Benchrun_Sm4Cbc(benchmark::State &s) { RunTool(s, true, "sm4-cbc"); }
void BM_Speed_Sm4Cbc(benchmark::State &s) { RunTool(s, false, "sm4-cbc"); }
void BM_Benchrun_Sm3(benchmark::State &s) { RunTool(s, true, "sm3"); }
void BM_Speed_Sm3(benchmark::State &s) { RunTool(s, false, "sm3"); }

#define LENGTHS(b) BENCHMARK(b)->Iterations(1)->UseManualTime()->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384)
LENGTHS(BM_Benchrun_Sm4Cbc);
LENGTHS(BM_Speed_Sm4Cbc);
LENGTHS(BM_Benchrun_Sm3);
LENGTHS(BM_Speed_Sm3);

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string p(exe, n > 0 ? static_cast<size_t>(n) : 0);
  g_build = p.substr(0, p.rfind('/'));
  g_build = g_build.substr(0, g_build.rfind('/'));
  qlx::bench::BenchMachine machine;
  if (!machine.Start("bench_benchrun_vs_speed", R"({"cpu": {"hypervisor": false}, "devices": []})")) return 1;
  setenv("OPENSSL_ENGINES", (g_build + "/engines").c_str(), 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  machine.Stop();
  return 0;
}
