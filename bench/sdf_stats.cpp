// bench_sdf_stats - the cost of the SDF statistics and of a password's
// code, each beside its floor in the same (interleaved) run, with the
// ratios printed at the end:
//   - a counter add with the monitor on (qlx_add_hash_status_info) against
//     one relaxed atomic add to a word of the same shared area, 1 and 8
//     threads (target <= 2 at 8 threads);
//   - calculate_authcode_from_password against OpenSSL's SM3 of the same
//     password (target <= 1.5).
// The area lives in a private machine root made for the run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "foundation/stats_area.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_stats.h"

namespace {

constexpr char kPassword[] = "correct-horse-42";
constexpr uint32_t kFloorCounter = 100;  // an unused counter of the same area

void CounterAdd(benchmark::State &st) {
  for (auto _ : st) qlx_add_hash_status_info(SDF_QLM_CLASS_SM3, 64);
}

void RelaxedAddFloor(benchmark::State &st) {
  auto *c = static_cast<qlm_status_counters *>(get_qlm_status_section(QLM_SECTION_COUNTERS, g_sdf_qlm_head));
  for (auto _ : st) __atomic_fetch_add(&c->counter[kFloorCounter], 64, __ATOMIC_RELAXED);
}

void Authcode(benchmark::State &st) {
  uint8_t code[4];
  for (auto _ : st) {
    if (calculate_authcode_from_password(reinterpret_cast<const uint8_t *>(kPassword), sizeof kPassword - 1, code, 5,
                                         10) != 0)
      st.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(code);
  }
}

void OpensslSm3(benchmark::State &st) {
  uint8_t md[32];
  unsigned n = 0;
  for (auto _ : st) {
    EVP_Digest(kPassword, sizeof kPassword - 1, md, &n, EVP_sm3(), nullptr);
    benchmark::DoNotOptimize(md);
  }
}

BENCHMARK(CounterAdd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RelaxedAddFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Authcode);
BENCHMARK(OpensslSm3);

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  char tmpl[] = "/dev/shm/bench_sdf_stats.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/dev/shm");
  std::ofstream(root + "/machine.json") << "{}";
  setenv("QLX_SIM_ROOT", root.c_str(), 1);
  g_qlm_monitor = 1;
  int rc = 0;
  if (qlx_sdf_qlm_attach() == nullptr) {
    std::fprintf(stderr, "bench_sdf_stats: no statistics area\n");
    rc = 1;
  } else {
    qlx::bench::MedianKeep rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const char *t : {"1", "8"}) {
      const double add = rep.Ns(std::string("CounterAdd/real_time/threads:") + t);
      const double floor = rep.Ns(std::string("RelaxedAddFloor/real_time/threads:") + t);
      if (floor > 0)
        std::printf("counter add, monitor on, %s threads / relaxed atomic add = %.2f (target <= 2 at 8; %.2f ns / %.2f ns)\n",
                    t, add / floor, add, floor);
    }
    if (rep.Ns("OpensslSm3") > 0)
      std::printf("calculate_authcode_from_password / OpenSSL SM3 = %.2f (target <= 1.5; %.0f ns / %.0f ns)\n",
                  rep.Ns("Authcode") / rep.Ns("OpensslSm3"), rep.Ns("Authcode"), rep.Ns("OpensslSm3"));
    qlx_sdf_qlm_detach();
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return rc;
}
