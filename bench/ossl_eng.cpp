// bench_ossl_eng: the "qlx" engine through OpenSSL's EVP interface beside
// the library's software engines called directly and beside OpenSSL's own
// SM4, in one interleaved run on 16 KiB buffers (a simulated machine
// without a co-processor, so auto mode runs in software too), with the
// ratios printed at the end. Run with --benchmark_repetitions=5 or more.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "qlx_sm3.h"
#include "qlx_sm4.h"

namespace {

constexpr size_t kLen = 16384;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
ENGINE *g_engine = nullptr;

const std::vector<uint8_t> &Data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(kLen);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  return d;
}

// EVP cipher over 16 KiB per iteration; |mode| selects the engine's mode
// first (nullptr: OpenSSL's own cipher, no engine).
void Evp(benchmark::State &st, const EVP_CIPHER *c, int enc, const char *mode) {
  ENGINE *e = mode != nullptr ? g_engine : nullptr;
  if (mode != nullptr && ENGINE_ctrl_cmd(e, mode, 0, nullptr, nullptr, 0) != 1) {
    st.SkipWithError("mode command failed");
    return;
  }
  uint8_t iv[16] = {0};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(ctx, c, e, kKey, iv, enc) != 1) {
    st.SkipWithError("init failed");
    return;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(kLen + 16);
  int n = 0;
  for (auto _ : st) {
    EVP_CipherUpdate(ctx, out.data(), &n, Data().data(), static_cast<int>(kLen));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

void Lib(benchmark::State &st, unsigned alg, unsigned enc) {
  QLX_SM4_CIPHER_CTX c{};
  qlx_sw_sm4_cipher_init(&c, kKey, alg, enc);
  std::vector<uint8_t> out(kLen);
  uint8_t iv[16] = {0};
  for (auto _ : st) {
    qlx_sw_sm4_cipher_do_cipher(&c, out.data(), iv, Data().data(), kLen);
    benchmark::DoNotOptimize(out.data());
  }
  qlx_sw_sm4_cipher_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

void BM_eng_sw_sm4_ctr(benchmark::State &st) { Evp(st, EVP_sm4_ctr(), 1, "use_qlx_sw_sel"); }
void BM_lib_sw_sm4_ctr(benchmark::State &st) { Lib(st, QLX_CRYPTO_CIPHER_SM4_CTR, 1); }
void BM_eng_sw_sm4_cbc_dec(benchmark::State &st) { Evp(st, EVP_sm4_cbc(), 0, "use_qlx_sw_sel"); }
void BM_lib_sw_sm4_cbc_dec(benchmark::State &st) { Lib(st, QLX_CRYPTO_CIPHER_SM4_CBC, 0); }
void BM_eng_auto_sm4_ctr(benchmark::State &st) { Evp(st, EVP_sm4_ctr(), 1, "use_qlx_auto_sel"); }
void BM_ossl_sm4_ctr(benchmark::State &st) { Evp(st, EVP_sm4_ctr(), 1, nullptr); }

void BM_eng_sw_sm3(benchmark::State &st) {
  if (ENGINE_ctrl_cmd(g_engine, "use_qlx_sw_sel", 0, nullptr, nullptr, 0) != 1) {
    st.SkipWithError("mode command failed");
    return;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  uint8_t md[32];
  unsigned int len = 0;
  for (auto _ : st) {
    EVP_DigestInit_ex(ctx, EVP_sm3(), g_engine);
    EVP_DigestUpdate(ctx, Data().data(), kLen);
    EVP_DigestFinal_ex(ctx, md, &len);
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_CTX_free(ctx);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

void BM_lib_sw_sm3(benchmark::State &st) {
  QLX_SM3_DIGEST_CTX c{};
  uint8_t md[32];
  for (auto _ : st) {
    qlx_sw_sm3_digest_init(&c);
    qlx_sw_sm3_digest_update(&c, Data().data(), kLen);
    qlx_sw_sm3_digest_final(&c, md);
    benchmark::DoNotOptimize(md);
  }
  qlx_sw_sm3_digest_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLen));
}

BENCHMARK(BM_eng_sw_sm4_ctr);
BENCHMARK(BM_lib_sw_sm4_ctr);
BENCHMARK(BM_eng_sw_sm4_cbc_dec);
BENCHMARK(BM_lib_sw_sm4_cbc_dec);
BENCHMARK(BM_eng_sw_sm3);
BENCHMARK(BM_lib_sw_sm3);
BENCHMARK(BM_eng_auto_sm4_ctr);
BENCHMARK(BM_ossl_sm4_ctr);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bps;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bps[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The build tree's engines/ beside this program's bench/.
std::string EnginesDir() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "engines";
  std::string p(exe, static_cast<size_t>(n));
  p = p.substr(0, p.rfind('/'));  // bench/
  return p.substr(0, p.rfind('/')) + "/engines";
}

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  qlx::bench::BenchMachine machine;
  if (!machine.Start("bench_ossl_eng", R"({"cpu": {"hypervisor": false}, "devices": []})")) return 1;
  if (getenv("OPENSSL_ENGINES") == nullptr) setenv("OPENSSL_ENGINES", EnginesDir().c_str(), 1);
  g_engine = ENGINE_by_id("qlx");
  if (g_engine == nullptr || ENGINE_init(g_engine) != 1) {
    std::fprintf(stderr, "bench_ossl_eng: cannot load the qlx engine\n");
    machine.Stop();
    return 1;
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const std::string &n) {
    auto it = rep.bps.find(n + "_median");
    if (it != rep.bps.end()) return it->second;
    it = rep.bps.find(n);
    return it != rep.bps.end() ? it->second : 0.0;
  };
  auto r = [&](const char *a, const char *b) {
    const double x = get(a), y = get(b);
    if (x > 0 && y > 0) std::printf("  %-24s / %-22s = %7.3fx  (%.0f MB/s)\n", a, b, x / y, x / 1e6);
  };
  std::printf("\nratios (16 KiB buffers):\n");
  r("BM_eng_sw_sm4_ctr", "BM_lib_sw_sm4_ctr");
  r("BM_eng_sw_sm4_cbc_dec", "BM_lib_sw_sm4_cbc_dec");
  r("BM_eng_sw_sm3", "BM_lib_sw_sm3");
  r("BM_eng_auto_sm4_ctr", "BM_ossl_sm4_ctr");
  ENGINE_finish(g_engine);
  ENGINE_free(g_engine);
  benchmark::Shutdown();
  machine.Stop();
  return 0;
}
