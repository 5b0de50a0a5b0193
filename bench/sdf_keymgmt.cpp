// bench_sdf_keymgmt - the SDF key-store calls beside the key-management
// calls they make, on a simulated machine of its own (the firmware model
// answers; repetitions interleaved, 5 unless given):
//   BackupKey          VQSDF_BackupKey of a store of 128 KEKs
//   BackupDirect       zor_key_backup of the same store, same image buffer
//   GenerateKekSys     VQSDF_GenerateKEKWithSysPassword at one index
//   InternalGenDirect  zor_internal_key_gen of one KEK request
// Each generation is undone outside the timed region. Printed at the end
// (medians): BackupKey / BackupDirect and GenerateKekSys /
// InternalGenDirect (targets <= 1.1).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_dev.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_authcode.h"
#include "sdf/sdf_settings.h"
#include "sdf/sdf_sysauth.h"

namespace {

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
zor_auth_info g_sys;
std::vector<uint8_t> g_image;
constexpr uint32_t kStoreKeys = 128;
constexpr uint32_t kGenIndex = 4000;
uint8_t *SysPw() { return reinterpret_cast<uint8_t *>(const_cast<char *>(g_default_sys_password)); }

void BackupKey(benchmark::State &st) {
  for (auto _ : st) {
    uint32_t size = static_cast<uint32_t>(g_image.size());
    if (VQSDF_BackupKey(g_session, g_image.data(), &size, SysPw(), 8, 0, nullptr, 0, nullptr, nullptr) != SDR_OK)
      st.SkipWithError("backup");
    benchmark::DoNotOptimize(size);
  }
}

void BackupDirect(benchmark::State &st) {
  for (auto _ : st) {
    uint32_t size = static_cast<uint32_t>(g_image.size());
    if (zor_key_backup(&g_sys, 0, nullptr, 0, nullptr, nullptr, g_image.data(), &size) != 0) st.SkipWithError("backup");
    benchmark::DoNotOptimize(size);
  }
}

// Removes the KEK at kGenIndex (untimed).
void Undo(benchmark::State &st) {
  st.PauseTiming();
  zor_key_destroy_req r;
  std::memset(&r, 0, sizeof r);
  r.key_id = ZOR_KEY_ID(ZOR_KT_KEK, kGenIndex);
  r.auth = g_sys;
  if (zor_key_destroy_batch(&r, 1) != 0 || r.status != 0) st.SkipWithError("destroy");
  st.ResumeTiming();
}

void GenerateKekSys(benchmark::State &st) {
  uint8_t pwd[] = "kek-password";
  for (auto _ : st) {
    if (VQSDF_GenerateKEKWithSysPassword(g_session, 128, kGenIndex, pwd, 12, SysPw(), 8) != SDR_OK)
      st.SkipWithError("generate");
    Undo(st);
  }
}

void InternalGenDirect(benchmark::State &st) {
  uint8_t code[4];
  calculate_authcode_from_password(reinterpret_cast<const uint8_t *>("kek-password"), 12, code, kGenIndex,
                                   ZOR_KT_KEK);
  for (auto _ : st) {
    zor_key_gen_req r;
    std::memset(&r, 0, sizeof r);
    r.flags = 0x10000;
    r.key_id = ZOR_KEY_ID(ZOR_KT_KEK, kGenIndex);
    (void)fill_auth_info(&r.auth, code);
    if (zor_internal_key_gen(&g_sys, &r, 1) != 0 || r.status != 0) st.SkipWithError("generate");
    Undo(st);
  }
}

// A store of 128 KEKs and an image buffer that holds its backup.
bool FillStore() {
  uint8_t pwd[] = "store-password";
  for (uint32_t i = 1; i <= kStoreKeys; ++i)
    if (VQSDF_GenerateKEK(g_session, 128, i, pwd, 14) != SDR_OK) return false;
  uint32_t size = 0;
  if (VQSDF_BackupKey(g_session, nullptr, &size, SysPw(), 8, 0, nullptr, 0, nullptr, nullptr) != SDR_OK) return false;
  g_image.resize(size + 4096);
  return true;
}

}  // namespace

BENCHMARK(BackupKey);
BENCHMARK(BackupDirect);
BENCHMARK(GenerateKekSys);
BENCHMARK(InternalGenDirect);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_keymgmt",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2356, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  if (!qlx::bench::WriteSdfConfig() || SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &g_session) != SDR_OK ||
      sdf_sys_auth(SysPw(), 8, &g_sys) != SDR_OK || !FillStore()) {
    std::fprintf(stderr, "bench_sdf_keymgmt: cannot set up the key store on the simulated machine\n");
    g_machine.Stop();
    return 1;
  }
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double b = rep.Ns("BackupKey"), bd = rep.Ns("BackupDirect");
  const double g = rep.Ns("GenerateKekSys"), gd = rep.Ns("InternalGenDirect");
  if (b > 0 && bd > 0)
    std::printf("ratio: VQSDF_BackupKey / zor_key_backup = %.2f (target <= 1.1; %.0f ns / %.0f ns)\n", b / bd, b, bd);
  if (g > 0 && gd > 0)
    std::printf("ratio: VQSDF_GenerateKEKWithSysPassword / zor_internal_key_gen = %.2f (target <= 1.1; %.0f ns / "
                "%.0f ns)\n",
                g / gd, g, gd);
  OPENSSL_cleanse(&g_sys, sizeof g_sys);
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
