// bench_sdf_hash - SDF_HashUpdate beside the SM3 front end it calls and
// beside OpenSSL's SM3, on a simulated machine of its own (software SM3:
// balance policy "cis"); repetitions interleaved (5 unless given), 16 KiB
// pieces into one running stream each:
//   SdfHashUpdate/N    SDF_HashUpdate on the session's hash context
//   Sm3Direct/N        qlx_sm3_digest_update on a context of its own
//   OsslSm3/N          EVP_DigestUpdate with OpenSSL's SM3
//   VqsdfHash/N        VQSDF_Hash of the N bytes (a digest per call)
// Printed at the end (medians): SdfHashUpdate / Sm3Direct (target <= 1.05,
// i.e. at least 0.95 of the front end's throughput) and Sm3Direct /
// OsslSm3.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "qlx_sdf.h"
#include "qlx_sm_frontend.h"

namespace {

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
constexpr uint32_t kPiece = 16384;

void SdfHashUpdate(benchmark::State &st) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  std::vector<uint8_t> in(n, 7), md(32);
  uint32_t len = 0;
  if (SDF_HashInit(g_session, SGD_SM3, nullptr, nullptr, 0) != SDR_OK) st.SkipWithError("SDF_HashInit");
  for (auto _ : st)
    if (SDF_HashUpdate(g_session, in.data(), n) != SDR_OK) st.SkipWithError("SDF_HashUpdate");
  (void)SDF_HashFinal(g_session, md.data(), &len);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

void Sm3Direct(benchmark::State &st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> in(n, 7), md(32);
  QLX_SM3_DIGEST_CTX c{};
  if (qlx_sm3_digest_init(&c) != 0) st.SkipWithError("qlx_sm3_digest_init");
  for (auto _ : st)
    if (qlx_sm3_digest_update(&c, in.data(), n) != 0) st.SkipWithError("qlx_sm3_digest_update");
  (void)qlx_sm3_digest_final(&c, md.data());
  (void)qlx_sm3_digest_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

void OsslSm3(benchmark::State &st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> in(n, 7), md(32);
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sm3(), nullptr);
  for (auto _ : st) EVP_DigestUpdate(c, in.data(), n);
  unsigned len = 0;
  EVP_DigestFinal_ex(c, md.data(), &len);
  EVP_MD_CTX_free(c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

void VqsdfHash(benchmark::State &st) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  std::vector<uint8_t> in(n, 7), md(32);
  for (auto _ : st) {
    uint32_t len = 32;
    if (VQSDF_Hash(g_session, SGD_SM3, nullptr, nullptr, 0, in.data(), n, md.data(), &len) != SDR_OK)
      st.SkipWithError("VQSDF_Hash");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

}  // namespace

BENCHMARK(SdfHashUpdate)->Arg(kPiece);
BENCHMARK(Sm3Direct)->Arg(kPiece);
BENCHMARK(OsslSm3)->Arg(kPiece);
BENCHMARK(VqsdfHash)->Arg(kPiece);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_hash", R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "offset_mode": true}})"))
    return 1;
  void *dev = nullptr;
  if (!qlx::bench::OpenSdfSession("bench_sdf_hash", &dev, &g_session)) {
    g_machine.Stop();
    return 1;
  }
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::string a = "/";
  a += std::to_string(kPiece);
  const double sdf = rep.Ns("SdfHashUpdate" + a), direct = rep.Ns("Sm3Direct" + a), ossl = rep.Ns("OsslSm3" + a);
  if (sdf > 0 && direct > 0)
    std::printf("16 KiB: SDF_HashUpdate / qlx_sm3_digest_update = %.3f (target <= 1.05: at least 0.95 of its "
                "throughput)\n",
                sdf / direct);
  if (direct > 0 && ossl > 0) std::printf("16 KiB: qlx_sm3_digest_update / OpenSSL SM3 = %.3f\n", direct / ossl);
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
