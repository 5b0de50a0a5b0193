// bench_psp_pmu_log - psp_pmu_log_save of a full PMU log (131,065 records,
// the bench playing the firmware that wrote them) beside its reference in
// the same run: the same lines written with fprintf from the same records.
// Both write to files in a directory of the bench's own. The ratio printed
// at the end is save time / fprintf time (target <= 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>

#ifdef QLX_BENCH_TESTSUPPORT
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "psp/log/psp_log.h"
#include "psp/psp_config.h"
#include "tests/support/psp_attach.h"
#include "tests/support/sim_machine.h"

namespace {

// Builds a full log in the memory at g_psp_config->pmu_log and times two ways of turning it into
// text. main sets up the simulated machine, the transport and a temporary working directory,
// registers the log and has FillLog write the records once; Save and Fprintf then work from those
// same records. Keep copies the two times into globals as the runs are reported, and main divides
// them once the runs are over. FillLog has to come before both benchmarks, and the log stays
// registered until they end.
constexpr uint32_t kRecords = PSP_PMU_LOG_CAPACITY;
// Both hold milliseconds, the unit the benchmarks are registered with; 0 means no run was
// recorded.
double g_save_ns = 0, g_ref_ns = 0;

double NowS() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint32_t *Head() { return reinterpret_cast<uint32_t *>(g_psp_config->pmu_log); }

// A full log: records 0..131064, write index at the wrap, read index 0.
void FillLog() {
  uint8_t *area = reinterpret_cast<uint8_t *>(g_psp_config->pmu_log);
  for (uint32_t i = 0; i < kRecords; ++i) {
    uint8_t *rec = area + 16 + uint64_t{i} * 16;
    const int32_t b = -static_cast<int32_t>(i);
    const uint64_t c = uint64_t{i} << 32 | 0xABCD;
    std::memcpy(rec, &i, 4);
    std::memcpy(rec + 4, &b, 4);
    std::memcpy(rec + 8, &c, 8);
  }
  Head()[0] = kRecords;
  Head()[2] = 16;
  Head()[3] = kRecords;
}

void Save(benchmark::State &st) {
  for (auto _ : st) {
    // Reset before the clock starts, so every iteration finds all the records pending, wherever
    // the previous save left the read index.
    Head()[1] = 0;
    const double t0 = NowS();
    if (psp_pmu_log_save() != 0) st.SkipWithError("save failed");
    st.SetIterationTime(NowS() - t0);
  }
}

void Fprintf(benchmark::State &st) {
  FILE *f = std::fopen("reference.data", "w");
  const uint8_t *area = reinterpret_cast<const uint8_t *>(g_psp_config->pmu_log);
  for (auto _ : st) {
    const double t0 = NowS();
    for (uint32_t i = 0; i < kRecords; ++i) {
      const uint8_t *rec = area + 16 + uint64_t{i} * 16;
      uint32_t a;
      int32_t b;
      uint64_t c;
      std::memcpy(&a, rec, 4);
      std::memcpy(&b, rec + 4, 4);
      std::memcpy(&c, rec + 8, 8);
      std::fprintf(f, "%08x %d %lu\n", a, b, static_cast<unsigned long>(c));
    }
    // Inside the timed part, so that lines still in the stdio buffer are paid for by the iteration
    // that wrote them.
    std::fflush(f);
    st.SetIterationTime(NowS() - t0);
  }
  std::fclose(f);
}

class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // A prefix test, because the reported name also carries the iteration count and the
      // manual-time suffix.
      if (r.benchmark_name().rfind("Save", 0) == 0) g_save_ns = r.GetAdjustedRealTime();
      if (r.benchmark_name().rfind("Fprintf", 0) == 0) g_ref_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(Fprintf)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(Save)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::unique_ptr<qlx::test::SimMachine> m;
  try {
    m = std::make_unique<qlx::test::SimMachine>(R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2300}})");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_psp_pmu_log: no simulated machine: %s\n", e.what());
    return 1;
  }
  qlx::test::PspAttach att;
  char tmpl[] = "/tmp/qlx_bench_pmu_XXXXXX";
  if (att.Create() != "" || att.Transport(2300, true) != "" || mkdtemp(tmpl) == nullptr) {
    std::fprintf(stderr, "bench_psp_pmu_log: cannot set up the PSP transport\n");
    return 1;
  }
  const std::filesystem::path old = std::filesystem::current_path();
  // Fprintf opens its file by relative name, so this change of directory must come before the
  // runs.
  std::filesystem::current_path(tmpl);
  int rc = 1;
  if (psp_pmu_log_register(0) == 0) {
    FillLog();
    Keep rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    uint32_t a, b;
    (void)psp_pmu_log_unregister(&a, &b);
    if (g_ref_ns > 0)
      std::printf("ratio: psp_pmu_log_save of %u records / fprintf of the same lines = %.2f (target <= 1.5; %.1f ms / %.1f ms)\n",
                  kRecords, g_save_ns / g_ref_ns, g_save_ns, g_ref_ns);
    rc = 0;
  } else {
    std::fprintf(stderr, "bench_psp_pmu_log: psp_pmu_log_register failed\n");
  }
  benchmark::Shutdown();
  // Step out of the temporary directory before deleting it; the error_code overload keeps a failed
  // removal from throwing.
  std::filesystem::current_path(old);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  att.Detach();
  return rc;
}

#else

int main() {
  std::printf("bench_psp_pmu_log: built without the test support (QLX_BUILD_TESTS); nothing measured\n");
  return 0;
}

#endif
