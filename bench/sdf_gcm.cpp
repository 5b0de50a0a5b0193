// bench_sdf_gcm - SDF authenticated encryption (SM4-GCM, 16 KiB, AAD of 20
// bytes) beside the calls it makes, on a simulated machine of its own;
// repetitions interleaved (5 unless given):
//   SoftAuthEnc        SDF_AuthEnc with a key handle that keeps its value
//   SoftStream         SDF_AuthEncInit, one Update of 16 KiB, Final, same key
//   SoftDirect         qlx_sw_sm4_gcm_* on a fresh context (key and IV, AAD,
//                      data, final, tag, cleanup): what both rows run
//   FwAuthEnc          SDF_AuthEnc with a key held by the firmware
//   FwStream           Init, one Update of 16 KiB, Final, same key (a start
//                      and a final command)
//   FwDirect           zor_gcm_crypt_batch of the same request
//   FwStreamDirect     zor_gcm_crypt_init_batch and zor_gcm_crypt_final_batch
// The firmware rows run on the firmware model (it computes the GCM; the
// null firmware writes no GCM statuses, so the calls would fail).
// Printed at the end (medians): SoftAuthEnc and SoftStream over SoftDirect
// (target: direct / SDF >= 0.9), FwAuthEnc over FwDirect and FwStream over
// FwStreamDirect (target <= 1.1), and the allocations per Update of
// software streams fed in pieces of 1,000 B, 65,537 B and 2 MiB - 1 B
// (target 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_sdf.h"
#include "qlx_sm4.h"
#include "qlx_zor_gcm.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sym/sym_internal.h"

namespace {

constexpr uint32_t kLen = 16384;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
void *g_fw_key = nullptr, *g_soft_key = nullptr;

struct Buffers {
  std::vector<uint8_t> in = std::vector<uint8_t>(kLen, 7), out = std::vector<uint8_t>(kLen + 16),
                       iv = std::vector<uint8_t>(12, 1), aad = std::vector<uint8_t>(20, 2),
                       tag = std::vector<uint8_t>(16);
};

void AuthEnc(benchmark::State &st, void *key) {
  Buffers b;
  uint32_t n = 0, tl = 0;
  for (auto _ : st)
    if (SDF_AuthEnc(g_session, key, SGD_SM4_GCM, b.iv.data(), 12, b.aad.data(), 20, b.in.data(), kLen, b.out.data(),
                    &n, b.tag.data(), &tl) != SDR_OK)
      st.SkipWithError("SDF_AuthEnc");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}

void Stream(benchmark::State &st, void *key) {
  Buffers b;
  uint32_t n = 0, last = 0, tl = 0;
  for (auto _ : st) {
    if (SDF_AuthEncInit(g_session, key, SGD_SM4_GCM, b.iv.data(), 12, b.aad.data(), 20, kLen) != SDR_OK ||
        SDF_AuthEncUpdate(g_session, b.in.data(), kLen, b.out.data(), &n) != SDR_OK ||
        SDF_AuthEncFinal(g_session, b.out.data() + n, &last, b.tag.data(), &tl) != SDR_OK)
      st.SkipWithError("stream");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}

void SoftAuthEnc(benchmark::State &st) { AuthEnc(st, g_soft_key); }
void SoftStream(benchmark::State &st) { Stream(st, g_soft_key); }
void FwAuthEnc(benchmark::State &st) { AuthEnc(st, g_fw_key); }
void FwStream(benchmark::State &st) { Stream(st, g_fw_key); }

void SoftDirect(benchmark::State &st) {
  Buffers b;
  for (auto _ : st) {
    QLX_SM4_GCM_CTX g;
    std::memset(&g, 0, sizeof g);
    if (qlx_sw_sm4_gcm_init_key(&g, kKey, b.iv.data(), 1) != 0 ||
        qlx_sw_sm4_gcm_cipher(&g, nullptr, b.aad.data(), 20) < 0 ||
        qlx_sw_sm4_gcm_cipher(&g, b.out.data(), b.in.data(), kLen) < 0 ||
        qlx_sw_sm4_gcm_cipher(&g, nullptr, nullptr, 0) < 0 ||
        qlx_sw_sm4_gcm_ctrl(&g, GCM_CTRL_AEAD_GET_TAG, 16, b.tag.data()) < 0)
      st.SkipWithError("qlx_sw_sm4_gcm");
    (void)qlx_sw_sm4_gcm_cleanup(&g);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}

template <typename R>
void FillHead(R *r) {
  const auto *k = static_cast<const sdf_key_handle *>(g_fw_key);
  uint32_t id = 0;
  (void)sdf_sym_key_id(k, SGD_SM4_GCM, &id);
  r->key = id;
  (void)fill_auth_info(&r->auth, k->auth_code);
}

void FwDirect(benchmark::State &st) {
  Buffers b;
  for (auto _ : st) {
    zor_gcm_crypt_req r;
    std::memset(&r, 0, sizeof r);
    FillHead(&r);
    r.iv = b.iv.data();
    r.iv_len = 12;
    r.aad = b.aad.data();
    r.aad_len = 20;
    r.src_data = b.in.data();
    r.src_len = kLen;
    r.dest_data = b.out.data();
    r.dest_len = kLen;
    r.tag = b.tag.data();
    r.tag_len = 16;
    if (zor_gcm_crypt_batch(&r, 1) != 0 || r.status != 0) st.SkipWithError("batch");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}

void FwStreamDirect(benchmark::State &st) {
  Buffers b;
  for (auto _ : st) {
    zor_gcm_crypt_init_req i;
    std::memset(&i, 0, sizeof i);
    FillHead(&i);
    i.iv_len = 12;
    i.iv = b.iv.data();
    i.aad_len = 20;
    i.aad = b.aad.data();
    i.src_len = kLen;
    i.src_data = b.in.data();
    i.dest_len = kLen;
    i.dest_data = b.out.data();
    if (zor_gcm_crypt_init_batch(&i, 1) != 0 || i.status != 0) st.SkipWithError("start");
    zor_gcm_crypt_final_req f;
    std::memset(&f, 0, sizeof f);
    std::memcpy(&f.ctx, &i.ctx, sizeof f.ctx);
    FillHead(&f);
    f.dest_len = 16;
    f.dest_data = b.out.data() + kLen;
    f.tag = b.tag.data();
    f.tag_len = 16;
    if (zor_gcm_crypt_final_batch(&f, 1) != 0 || f.status != 0) st.SkipWithError("final");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}

// Allocations per Update of a software stream fed in pieces of |piece|
// bytes (16 Updates; the first stream takes the thread's join buffer).
double AllocsPerUpdate(uint32_t piece) {
  const uint32_t total = piece * 16;
  std::vector<uint8_t> in(total, 3), out(piece + 16), iv(12, 1), tag(16);
  uint64_t counted = 0;
  for (int round = 0; round < 2; ++round) {
    uint32_t n = 0, tl = 0;
    if (SDF_AuthEncInit(g_session, g_soft_key, SGD_SM4_GCM, iv.data(), 12, nullptr, 0, total) != SDR_OK) return -1;
    const uint64_t a0 = qlx::bench::AllocCount();
    qlx::bench::AllocCountOn();
    for (uint32_t at = 0; at < total; at += piece)
      if (SDF_AuthEncUpdate(g_session, in.data() + at, piece, out.data(), &n) != SDR_OK) return -1;
    qlx::bench::AllocCountOff();
    counted = qlx::bench::AllocCount() - a0;
    if (SDF_AuthEncFinal(g_session, out.data(), &n, tag.data(), &tl) != SDR_OK) return -1;
  }
  return static_cast<double>(counted) / 16;
}

}  // namespace

BENCHMARK(SoftAuthEnc);
BENCHMARK(SoftStream);
BENCHMARK(SoftDirect);
BENCHMARK(FwAuthEnc);
BENCHMARK(FwStream);
BENCHMARK(FwDirect);
BENCHMARK(FwStreamDirect);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_gcm",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  uint8_t key[16];
  std::memcpy(key, kKey, sizeof key);
  if (!qlx::bench::OpenSdfSession("bench_sdf_gcm", &dev, &g_session) ||
      SDF_ImportKey(g_session, key, 16, &g_fw_key) != SDR_OK ||
      SDF_ImportKey(g_session, key, 16, &g_soft_key) != SDR_OK) {
    std::fprintf(stderr, "bench_sdf_gcm: cannot open an SDF session with keys on the simulated machine\n");
    g_machine.Stop();
    return 1;
  }
  // The second handle keeps its value, as key_cache would have it.
  auto *soft = static_cast<sdf_key_handle *>(g_soft_key);
  std::memcpy(soft->cache, kKey, 16);
  soft->cache_len = 16;
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double sa = rep.Ns("SoftAuthEnc"), ss = rep.Ns("SoftStream"), sd = rep.Ns("SoftDirect");
  const double fa = rep.Ns("FwAuthEnc"), fs = rep.Ns("FwStream"), fd = rep.Ns("FwDirect"),
               fsd = rep.Ns("FwStreamDirect");
  if (sa > 0 && ss > 0 && sd > 0)
    std::printf("software, 16 KiB: direct / SDF_AuthEnc = %.2f, direct / Init-Update-Final = %.2f (target >= 0.9)\n",
                sd / sa, sd / ss);
  if (fa > 0 && fs > 0 && fd > 0 && fsd > 0)
    std::printf("firmware, 16 KiB: SDF_AuthEnc / batch = %.2f, Init-Update-Final / start+final batches = %.2f "
                "(target <= 1.1)\n",
                fa / fd, fs / fsd);
  if (!qlx::bench::AllocCounterWorks()) std::printf("allocation counter not working\n");
  for (uint32_t piece : {1000u, 65537u, 2097151u})
    std::printf("software stream, Updates of %u B: %.2f allocations per Update (target 0)\n", piece,
                AllocsPerUpdate(piece));
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
