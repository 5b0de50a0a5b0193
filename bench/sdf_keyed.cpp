// bench_sdf_keyed - the import-and-crypt and KDF-and-crypt calls (SM4-CBC,
// 1 KiB) beside the key-management batch each sends, on a simulated
// machine of its own whose firmware answers every command with 0 once the
// device is open (null firmware); repetitions interleaved (5 unless
// given):
//   ImportCrypt        VQSDF_ImportKeyWithKEKAndEncrypt, ring off (sent
//                      alone, the caller's buffers)
//   EnckeyDirect       zor_sym_crypt_with_enckey_batch of the same record
//   ImportCryptRing    the call with sub-ring 3 at level 16, one thread
//                      (staged in the pool: data and wrapped key copied)
//   KdfCrypt           VQSDF_KDFAndEncrypt, ring off
//   KdfDirect          zor_sym_crypt_with_kdf_batch of the same record
//   KdfCryptRing       the call with sub-ring 4 at level 16, one thread
//   CopyBlob, CopyKdf  the ring's extra copies alone: data in and out and
//                      the 3,112-byte blob, or data in and out and the
//                      KDF data
// Printed at the end (medians): each call / its batch (target <= 1.15),
// and the ring rows / (batch + copies).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_sym.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_ring_testing.h"
#include "sdf/sdf_settings.h"

namespace {

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
constexpr uint32_t kLen = 1024, kKek = 5, kKdfIndex = 6;
const uint8_t kCode[4] = {'1', '2', '3', '4'};  // the default key code: no grant, unified KEK codes off
std::vector<uint8_t> g_kdf_data(32, 0x3C);

uint64_t Frozen() { return 1000000; }
void Level(int ring, uint32_t level) {
  sdf_ring_test_clock = Frozen;
  sdf_sub_ring *r = sdf_ring_get(ring);
  if (r == nullptr) return;
  r->first_call = 0;
  r->learning = 0;
  r->last_step_ms = Frozen();
  __atomic_store_n(&r->threshold, level, __ATOMIC_RELEASE);
}

void Import(benchmark::State &st, bool ring) {
  std::vector<uint8_t> in(kLen, 7), out(kLen), iv(16, 1), key(16, 9);
  uint32_t n = 0;
  Level(SDF_RING_SYM_ENCKEY, ring ? 16 : 1);
  for (auto _ : st)
    if (VQSDF_ImportKeyWithKEKAndEncrypt(g_session, SGD_SM4, kKek, key.data(), 16, SGD_SM4_CBC, iv.data(), in.data(),
                                         kLen, out.data(), &n) != SDR_OK)
      st.SkipWithError("VQSDF_ImportKeyWithKEKAndEncrypt");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
  Level(SDF_RING_SYM_ENCKEY, 1);
}
void ImportCrypt(benchmark::State &st) { Import(st, false); }
void ImportCryptRing(benchmark::State &st) { Import(st, true); }

void EnckeyDirect(benchmark::State &st) {
  std::vector<uint8_t> in(kLen, 7), out(kLen), iv(16, 1);
  zor_key_cipher blob;
  for (auto _ : st) {
    std::memset(&blob, 0, sizeof blob);  // the call builds its blob each time too
    blob.key_code = 2;
    blob.length = 16;
    std::memset(blob.cipher, 9, 16);
    zor_sym_crypt_with_enckey_req r;
    std::memset(&r, 0, sizeof r);
    r.key_id = ZOR_KEY_ID(ZOR_KT_KEK, kKek);
    (void)fill_auth_info(&r.auth, kCode);
    r.wrap_param = ZOR_PADDING_NONE;
    r.enc_key = &blob;
    r.padding = ZOR_PADDING_NONE;
    r.crypt_mode = SGD_SM4_CBC;
    r.iv = iv.data();
    r.src_data = in.data();
    r.src_len = kLen;
    r.dest_data = out.data();
    r.dest_len = kLen;
    if (zor_sym_crypt_with_enckey_batch(&r, 1) != 0 || r.status != 0) st.SkipWithError("batch");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}

void Kdf(benchmark::State &st, bool ring) {
  std::vector<uint8_t> in(kLen, 7), out(kLen), iv(16, 1);
  uint32_t n = 0;
  Level(SDF_RING_SYM_KDF, ring ? 16 : 1);
  for (auto _ : st)
    if (VQSDF_KDFAndEncrypt(g_session, 128, SGD_SM4_CBC, ZOR_KT_KEK, kKdfIndex, g_kdf_data.data(),
                            static_cast<uint32_t>(g_kdf_data.size()), iv.data(), in.data(), kLen, out.data(),
                            &n) != SDR_OK)
      st.SkipWithError("VQSDF_KDFAndEncrypt");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
  Level(SDF_RING_SYM_KDF, 1);
}
void KdfCrypt(benchmark::State &st) { Kdf(st, false); }
void KdfCryptRing(benchmark::State &st) { Kdf(st, true); }

void KdfDirect(benchmark::State &st) {
  std::vector<uint8_t> in(kLen, 7), out(kLen), iv(16, 1);
  for (auto _ : st) {
    zor_sym_crypt_with_kdf_req r;
    std::memset(&r, 0, sizeof r);
    r.alg_id = SGD_SM4;
    r.key_bits = 128;
    r.kdf_alg = ZOR_KDF_SM3_HMAC;
    r.kdf_key_id = ZOR_KEY_ID(ZOR_KT_KEK, kKdfIndex);
    (void)fill_auth_info(&r.kdf_auth, kCode);
    r.kdf_data = g_kdf_data.data();
    r.kdf_len = static_cast<uint32_t>(g_kdf_data.size());
    r.padding = ZOR_PADDING_NONE;
    r.crypt_mode = SGD_SM4_CBC;
    r.iv = iv.data();
    r.src_data = in.data();
    r.src_len = kLen;
    r.dest_data = out.data();
    r.dest_len = kLen;
    if (zor_sym_crypt_with_kdf_batch(&r, 1) != 0 || r.status != 0) st.SkipWithError("batch");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}

// The ring's extra copies: data in and out, and the extra area in.
void Copies(benchmark::State &st, size_t extra) {
  std::vector<uint8_t> a(kLen, 7), x(extra, 3), b(2 * kLen + 16 + extra), c(kLen);
  for (auto _ : st) {
    std::memcpy(b.data() + 16, a.data(), kLen);
    std::memcpy(b.data() + 16 + 2 * kLen, x.data(), extra);
    benchmark::ClobberMemory();
    std::memcpy(c.data(), b.data() + 16 + kLen, kLen);
    benchmark::DoNotOptimize(c.data());
  }
}
void CopyBlob(benchmark::State &st) { Copies(st, sizeof(zor_key_cipher)); }
void CopyKdf(benchmark::State &st) { Copies(st, g_kdf_data.size()); }

}  // namespace

BENCHMARK(ImportCrypt);
BENCHMARK(EnckeyDirect);
BENCHMARK(ImportCryptRing);
BENCHMARK(CopyBlob);
BENCHMARK(KdfCrypt);
BENCHMARK(KdfDirect);
BENCHMARK(KdfCryptRing);
BENCHMARK(CopyKdf);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_keyed",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  if (!qlx::bench::OpenSdfSession("bench_sdf_keyed", &dev, &g_session)) {
    g_machine.Stop();
    return 1;
  }
  sdf_set_unified_kek_auth(0);
  // From here on the firmware answers every command at once, data as sent.
  if (g_machine.Server({"ctl", "psp", "null", "on"}) != 0) {
    std::fprintf(stderr, "bench_sdf_keyed: the firmware model refused null mode\n");
    g_machine.Stop();
    return 1;
  }
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double ic = rep.Ns("ImportCrypt"), ed = rep.Ns("EnckeyDirect"), ir = rep.Ns("ImportCryptRing"),
               cb = rep.Ns("CopyBlob"), kc = rep.Ns("KdfCrypt"), kd = rep.Ns("KdfDirect"), kr = rep.Ns("KdfCryptRing"),
               ck = rep.Ns("CopyKdf");
  if (ic > 0 && ed > 0)
    std::printf("1 KiB SM4-CBC: import-and-crypt / zor_sym_crypt_with_enckey_batch = %.2f (target <= 1.15); "
                "ring / (batch + copies) = %.2f\n",
                ic / ed, ir / (ed + cb));
  if (kc > 0 && kd > 0)
    std::printf("1 KiB SM4-CBC: KDF-and-crypt / zor_sym_crypt_with_kdf_batch = %.2f (target <= 1.15); "
                "ring / (batch + copies) = %.2f\n",
                kc / kd, kr / (kd + ck));
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
