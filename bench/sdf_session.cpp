// bench_sdf_session - sessions and key-handle destruction beside their
// references, measured in the same run (repetitions interleaved, 5 unless
// given):
//   SessionOpenClose  SDF_OpenSession and SDF_CloseSession on an open
//                     device (no firmware command)
//   CallocFree        calloc and free of a record of the session's size
//   DestroyKey        SDF_DestroyKey of a two-slot handle (the handles made
//                     outside the timing, 64 at a time) against null
//                     firmware
//   DestroyModel      zor_key_destroy_batch of the same two requests,
//                     called directly
// Printed at the end (medians): SessionOpenClose / CallocFree (target
// <= 1.2) and DestroyKey / DestroyModel (target <= 1.1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/null_fw_run.h"
#include "psp/psp_lock.h"
#include "qlx_sdf.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"

namespace {

sdf_device_handle *g_dev = nullptr;
void *g_session = nullptr;
const uint8_t kCode[4] = {1, 2, 3, 4};
constexpr uint32_t kKey = 0x84000001, kSm4 = 0x82000002;

void SessionOpenClose(benchmark::State &st) {
  for (auto _ : st) {
    void *h = nullptr;
    if (SDF_OpenSession(g_dev, &h) != SDR_OK || SDF_CloseSession(h) != SDR_OK) st.SkipWithError("session");
  }
}

void CallocFree(benchmark::State &st) {
  for (auto _ : st) {
    void *p = std::calloc(1, sizeof(sdf_session_handle));
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

// Handles are made kBatch at a time outside the timing: one pause per batch
// keeps the timer's own cost (a process CPU-time read at each pause and
// resume) out of the figure.
constexpr benchmark::IterationCount kBatch = 64;

void DestroyKey(benchmark::State &st) {
  set_zor_cmd_mode(1);
  sdf_key_handle *ks[kBatch];
  while (st.KeepRunningBatch(kBatch)) {
    st.PauseTiming();
    for (auto &k : ks) k = new_KeyHandle(g_session, kKey, kSm4, 128, kCode, 4);
    st.ResumeTiming();
    // Newest first: each is at the head of the session's list.
    for (benchmark::IterationCount i = kBatch; i-- > 0;)
      if (ks[i] == nullptr || SDF_DestroyKey(g_session, ks[i]) != SDR_OK) st.SkipWithError("destroy");
  }
}

void DestroyModel(benchmark::State &st) {
  set_zor_cmd_mode(1);
  while (st.KeepRunningBatch(kBatch)) {
    for (benchmark::IterationCount i = 0; i < kBatch; ++i) {
      zor_key_destroy_req r[2];
      std::memset(r, 0, sizeof r);
      r[0].key_id = kKey;
      r[1].key_id = kSm4;
      for (auto &q : r) (void)fill_auth_info(&q.auth, kCode);
      if (zor_key_destroy_batch(r, 2) != 0 || r[0].status != 0 || r[1].status != 0) st.SkipWithError("batch");
    }
  }
}

}  // namespace

BENCHMARK(SessionOpenClose);
BENCHMARK(CallocFree);
BENCHMARK(DestroyKey);
BENCHMARK(DestroyModel);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  g_dev = sdf_device_alloc();
  if (g_dev == nullptr || sdf_device_link(g_dev) != 0) return 1;
  sdf_device_set_valid(g_dev);
  if (SDF_OpenSession(g_dev, &g_session) != SDR_OK) return 1;
  qlx::bench::MedianKeep rep;
  return qlx::bench::RunOnNullFirmware("bench_sdf_session", rep, [](const qlx::bench::MedianKeep &r) {
    const double s = r.Ns("SessionOpenClose"), c = r.Ns("CallocFree");
    const double d = r.Ns("DestroyKey"), m = r.Ns("DestroyModel");
    if (s > 0 && c > 0)
      std::printf("ratio: session open+close / calloc+free = %.2f (target <= 1.2; %.1f ns / %.1f ns)\n", s / c, s, c);
    if (d > 0 && m > 0)
      std::printf("ratio: SDF_DestroyKey / zor_key_destroy_batch = %.2f (target <= 1.1; %.1f ns / %.1f ns)\n", d / m,
                  d, m);
  });
}
