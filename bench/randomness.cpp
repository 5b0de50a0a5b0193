// The randomness test battery beside one FFTW transform of 2^20 points
// (allocate, plan with FFTW_ESTIMATE, execute, free) in the same run:
// do_rt_check on 2^20 and 10^6 bits, do_rt_check_20000 on 20,000 bits, and
// their time as a multiple of the transform's (target for 2^20 bits: at
// most 3x). Samples come from OpenSSL's RAND_bytes.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/interleave.h"
#include "foundation/rngtest/rt_env.h"
#include "foundation/rngtest/rt_sets.h"

namespace {

const std::vector<uint8_t> &Sample() {
  static const std::vector<uint8_t> s = [] {
    std::vector<uint8_t> v(RT_BITS_MEBI / 8);
    if (RAND_bytes(v.data(), static_cast<int>(v.size())) != 1) std::abort();
    return v;
  }();
  return s;
}

void Fft(benchmark::State &st) {
  const int n = static_cast<int>(st.range(0));
  for (auto _ : st) {
    auto *in = static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * n));
    auto *out = static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * n));
    fftw_plan p = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; ++i) {
      in[i][0] = (Sample()[i >> 3] >> (7 - (i & 7))) & 1 ? 1.0 : -1.0;
      in[i][1] = 0.0;
    }
    fftw_execute(p);
    benchmark::DoNotOptimize(out[1][0]);
    fftw_destroy_plan(p);
    fftw_free(in);
    fftw_free(out);
  }
}

void Check(benchmark::State &st) {
  const unsigned n = static_cast<unsigned>(st.range(0));
  if (rt_env_init(n) != 1) {
    st.SkipWithError("rt_env_init failed");
    return;
  }
  std::vector<double> out(2 * RT_SLOTS_LONG);
  for (auto _ : st) {
    const int rc = n == RT_BITS_SHORT ? do_rt_check_20000(get_rt_inst(), out.data(), Sample().data())
                                      : do_rt_check(get_rt_inst(), out.data(), Sample().data());
    benchmark::DoNotOptimize(rc);
  }
  rt_env_fini();
}

BENCHMARK(Fft)->Arg(RT_BITS_MEBI)->Arg(RT_BITS_MILLION)->Arg(RT_BITS_SHORT)->Unit(benchmark::kMillisecond);
BENCHMARK(Check)->Arg(RT_BITS_MEBI)->Arg(RT_BITS_MILLION)->Arg(RT_BITS_SHORT)->Unit(benchmark::kMillisecond);

// TimeReporter: the real time per iteration of each run (the median with
// repetitions), by "name/arg".
class TimeReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      ms[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  TimeReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double fft = rep.ms["Fft/" + std::to_string(RT_BITS_MEBI)];
  std::printf("\nBattery time as a multiple of one 2^20-point FFTW transform (%.2f ms)\n", fft);
  for (unsigned bits : {RT_BITS_MEBI, RT_BITS_MILLION, RT_BITS_SHORT}) {
    const auto it = rep.ms.find("Check/" + std::to_string(bits));
    if (it == rep.ms.end() || fft <= 0) continue;
    std::printf("  %-9u bits %9.2f ms %7.2fx%s\n", bits, it->second, it->second / fft,
                bits == RT_BITS_MEBI ? "  (target <= 3x)" : "");
  }
  benchmark::Shutdown();
  return 0;
}
