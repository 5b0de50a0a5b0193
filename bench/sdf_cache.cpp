// bench_sdf_cache - the SDF key-state call beside the key-management call
// it makes, on a simulated machine of its own (the firmware model answers;
// repetitions interleaved, 5 unless given):
//   GetKeyState    VQSDF_GetKeyState of (ISK_SM2_SIGN, 5) through a session
//   KeyInfoDirect  zor_key_info_get of the same key, one record
//   CacheLookup    a private-key cache hit (generation check, code compare,
//                  68-byte copy)
// Printed at the end (medians): GetKeyState / KeyInfoDirect (target
// <= 1.1).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_dev.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_settings.h"

namespace {

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
constexpr uint32_t kIndex = 5;

void GetKeyState(benchmark::State &st) {
  uint32_t state = 0;
  for (auto _ : st) {
    if (VQSDF_GetKeyState(g_session, kIndex, ZOR_KT_ISK_SM2_SIGN, &state) != SDR_OK) st.SkipWithError("state");
    benchmark::DoNotOptimize(state);
  }
}

void KeyInfoDirect(benchmark::State &st) {
  for (auto _ : st) {
    zor_key_info_req r;
    std::memset(&r, 0, sizeof r);
    r.key_id = ZOR_KEY_ID(ZOR_KT_ISK_SM2_SIGN, kIndex);
    if (zor_key_info_get(&r, 1) != 0 || r.status != 0) st.SkipWithError("key info");
    benchmark::DoNotOptimize(r);
  }
}

void CacheLookup(benchmark::State &st) {
  auto *s = static_cast<sdf_session_handle *>(g_session);
  const uint8_t code[4] = {1, 2, 3, 4};
  ECCrefPrivateKey k{};
  k.bits = 256;
  sdf_prikey_cache_fill(s, kIndex, SDF_PRIKEY_SIGN, &k, code);
  for (auto _ : st) {
    if (!sdf_prikey_cache_lookup(s, kIndex, SDF_PRIKEY_SIGN, code, &k)) st.SkipWithError("lookup");
    benchmark::DoNotOptimize(k);
  }
  OPENSSL_cleanse(&k, sizeof k);
}

}  // namespace

BENCHMARK(GetKeyState);
BENCHMARK(KeyInfoDirect);
BENCHMARK(CacheLookup);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_cache",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2356, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  if (!qlx::bench::OpenSdfSession("bench_sdf_cache", &dev, &g_session)) {
    g_machine.Stop();
    return 1;
  }
  sdf_set_key_cache(1);
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double g = rep.Ns("GetKeyState"), k = rep.Ns("KeyInfoDirect");
  if (g > 0 && k > 0)
    std::printf("ratio: VQSDF_GetKeyState / zor_key_info_get = %.2f (target <= 1.1; %.0f ns / %.0f ns)\n", g / k, g, k);
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
