// bench_sdf_sesskey - SDF_ImportKey beside the key-management batch it
// sends, on a simulated machine of its own (the firmware model answers;
// repetitions interleaved, 5 unless given; the slots are destroyed outside
// the timing):
//   ImportKey       SDF_ImportKey of 16 bytes (key and SM4 twin, one batch)
//   ImportDirect    zor_sym_keygen_sym_encrypt_batch of the same two requests
// Printed at the end (medians): ImportKey / ImportDirect (target <= 1.1).
#include <benchmark/benchmark.h>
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
#include "qlx_zor_batch.h"
#include "sdf/sdf_settings.h"

namespace {

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kCode[4] = {1, 2, 3, 4};

void ImportKey(benchmark::State &st) {
  for (auto _ : st) {
    void *h = nullptr;
    if (SDF_ImportKey(g_session, const_cast<uint8_t *>(kKey), sizeof kKey, &h) != SDR_OK) st.SkipWithError("import");
    st.PauseTiming();
    SDF_DestroyKey(g_session, h);
    st.ResumeTiming();
  }
}

void ImportDirect(benchmark::State &st) {
  zor_key_blob blobs[2];
  std::memset(blobs, 0, sizeof blobs);
  for (auto &b : blobs) {
    b.length = sizeof kKey;
    std::memcpy(b.cipher, kKey, sizeof kKey);
  }
  for (auto _ : st) {
    zor_sym_keygen_req r[2];
    std::memset(r, 0, sizeof r);
    for (int i = 0; i < 2; ++i) {
      r[i].flags = 0x00010006;
      r[i].key = (i == 0 ? 0x84u : 0x82u) << 24;
      r[i].padding = 4;
      r[i].enc_key = &blobs[i];
      fill_auth_info(&r[i].wrap_auth, kCode);
      fill_auth_info(&r[i].key_auth, kCode);
    }
    if (zor_sym_keygen_sym_encrypt_batch(r, 2) != 0 || r[0].status != 0 || r[1].status != 0)
      st.SkipWithError("batch");
    st.PauseTiming();
    zor_key_destroy_req d[2];
    std::memset(d, 0, sizeof d);
    for (int i = 0; i < 2; ++i) {
      d[i].key_id = r[i].key;
      fill_auth_info(&d[i].auth, kCode);
    }
    zor_key_destroy_batch(d, 2);
    st.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(ImportKey);
BENCHMARK(ImportDirect);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_sesskey",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2356, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  if (!qlx::bench::OpenSdfSession("bench_sdf_sesskey", &dev, &g_session)) {
    g_machine.Stop();
    return 1;
  }
  sdf_set_key_cache(0);
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double a = rep.Ns("ImportKey"), b = rep.Ns("ImportDirect");
  if (a > 0 && b > 0)
    std::printf("ratio: SDF_ImportKey / zor_sym_keygen_sym_encrypt_batch = %.2f (target <= 1.1; %.0f ns / %.0f ns)\n",
                a / b, a, b);
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
