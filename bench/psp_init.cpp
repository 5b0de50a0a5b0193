// bench_psp_init - bringing the PSP layer up in a process that is not the
// first: a keeper process has brought it up (and started key management)
// and stays attached; every iteration forks a fresh process that times,
// inside itself:
//
//  - ByHand: the floor of a later process's bring-up written out: open and
//    map the state file, attach the heaps, MMIO window and mutexes as a
//    shared attacher does, and one device-information command.
//  - ZorDevInit: zor_dev_init (claim, configuration, the flock election
//    under its OFD lock, the shared attach, the key-management start).
//    Target: at most 2 x ByHand.
// Printed at the end: ZorDevInit / ByHand.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/support/bench_machine.h"
#include "platform/path.h"
#include "psp/psp_config.h"
#include "psp/psp_init.h"
#include "psp/psp_state.h"
#include "qlx_zor_dev.h"

namespace {

qlx::bench::BenchMachine g_machine;
std::map<std::string, double> g_ns;  // benchmark name -> real time per iteration

double NowS() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// InChild: forks; the child runs |fn|, which returns its own time in
// seconds (negative: failed). The time, or -1.
template <typename Fn>
double InChild(Fn fn) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(p[0]);
    const double t = fn();
    (void)!write(p[1], &t, sizeof t);
    _exit(0);
  }
  close(p[1]);
  double t = -1;
  if (read(p[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) t = -1;
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return t;
}

void Run(benchmark::State &st, double (*fn)()) {
  for (auto _ : st) {
    const double t = InChild(fn);
    if (t < 0) {
      st.SkipWithError("child failed");
      return;
    }
    st.SetIterationTime(t);
  }
}

double ByHand() {
  const double t0 = NowS();
  const int fd = qlx_plat_open(PSP_CONFIG_PATH, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  psp_config_fd = fd;
  if (psp_config_map(fd) != 0 || psp_attach_shared() != 0) return -1;
  psp_dev_ready = 1;
  zor_device_info info;
  if (zor_device_info_get(&info) != 0) return -1;
  return NowS() - t0;
}

double ZorDevInit() {
  const double t0 = NowS();
  if (zor_dev_init() != 0) return -1;
  return NowS() - t0;
}

void BM_ByHand(benchmark::State &st) { Run(st, ByHand); }
void BM_ZorDevInit(benchmark::State &st) { Run(st, ZorDevInit); }
BENCHMARK(BM_ByHand)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZorDevInit)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!g_machine.Start("bench_psp_init", R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2300}})")) return 1;
  // The keeper: first process, stays attached until the end.
  int hold[2], ready[2];
  if (pipe(hold) != 0 || pipe(ready) != 0) return 1;
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(hold[1]);
    close(ready[0]);
    const char r = zor_dev_init() == 0 ? 'y' : 'n';
    (void)!write(ready[1], &r, 1);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(hold[0]);
  close(ready[1]);
  char r = 'n';
  if (read(ready[0], &r, 1) != 1 || r != 'y') {
    std::fprintf(stderr, "bench_psp_init: the first process could not bring the PSP layer up\n");
    close(hold[1]);
    waitpid(keeper, nullptr, 0);
    g_machine.Stop();
    return 1;
  }
  Keep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (g_ns.count("BM_ByHand/iterations:200/manual_time") && g_ns.count("BM_ZorDevInit/iterations:200/manual_time")) {
    const double ratio = g_ns["BM_ZorDevInit/iterations:200/manual_time"] / g_ns["BM_ByHand/iterations:200/manual_time"];
    std::printf("zor_dev_init in a later process / by hand: %.2f (target <= 2.00)\n", ratio);
  }
  close(hold[1]);
  waitpid(keeper, nullptr, 0);
  g_machine.Stop();
  return 0;
}
