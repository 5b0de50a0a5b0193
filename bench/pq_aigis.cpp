// Aigis-sig level 2 in software: microseconds per key generation, signature
// and verification, and the SM3 output expansion behind them. OpenSSL has
// no lattice signature; its SM2 signature and verification run in the same
// process as a yardstick (ratio = Aigis time / SM2 time).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "qlx_aigis.h"

namespace {

// Each benchmark function prepares its keys and buffers ahead of its timed loop, so that setup
// stays out of the measured time. Keys holds an Aigis context ready to sign and verify, Sm2 holds
// the OpenSSL key it is compared with, and their destructors release what they hold. Both sides
// sign and verify 32-byte inputs from Message. RatioReporter stores the time of each row under its
// benchmark name while main runs the benchmarks, and prints the two ratios after the last row.
struct Keys {
  std::vector<uint8_t> sk = std::vector<uint8_t>(QLX_AIGIS2_SK_BYTES);
  std::vector<uint8_t> pk = std::vector<uint8_t>(QLX_AIGIS2_PK_BYTES);
  AIGIS_PKEY_CTX ctx{};
  Keys() {
    uint64_t sl, pl;
    // The lengths written here go on to set_key below, and init gets the same 0 and 2 as this
    // call. Both vectors already have their full size, since member initialisers run before the
    // constructor body.
    qlx_sw_aigis_akcipher_gen_keypair(0, 2, sk.data(), &sl, pk.data(), &pl);
    qlx_sw_aigis_akcipher_init(&ctx, 0, 2);
    qlx_sw_aigis_akcipher_set_key(&ctx, sk.data(), sl, pk.data(), pl);
  }
  ~Keys() { qlx_sw_aigis_akcipher_cleanup(&ctx); }
};

std::vector<uint8_t> Message(size_t n) {
  std::vector<uint8_t> m(n);
  // The cast keeps the low eight bits, so the pattern wraps: i = 36 gives 252, i = 37 gives 259
  // and is stored as 3.
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7);
  return m;
}

void BM_AigisKeygen(benchmark::State &state) {
  uint8_t sk[QLX_AIGIS2_SK_BYTES], pk[QLX_AIGIS2_PK_BYTES];
  uint64_t sl, pl;
  for (auto _ : state) benchmark::DoNotOptimize(qlx_sw_aigis_akcipher_gen_keypair(0, 2, sk, &sl, pk, &pl));
}

void BM_AigisSign(benchmark::State &state) {
  Keys k;
  auto m = Message(32);
  uint8_t sig[QLX_AIGIS2_SIG_BYTES];
  uint64_t siglen;
  uint32_t i = 0;
  for (auto _ : state) {
    // Only the first four of the 32 bytes change. The counter restarts at 0 on each call of this
    // function, so every run signs the same sequence of messages.
    memcpy(m.data(), &i, sizeof i);  // a new message each time: attempts vary
    ++i;
    benchmark::DoNotOptimize(qlx_sw_aigis_akcipher_sign(&k.ctx, m.data(), m.size(), sig, &siglen));
  }
}

void BM_AigisVerify(benchmark::State &state) {
  Keys k;
  auto m = Message(32);
  uint8_t sig[QLX_AIGIS2_SIG_BYTES];
  uint64_t siglen;
  // Signed once ahead of the loop, so that only verification is timed.
  qlx_sw_aigis_akcipher_sign(&k.ctx, m.data(), m.size(), sig, &siglen);
  for (auto _ : state)
    benchmark::DoNotOptimize(qlx_sw_aigis_akcipher_verify(&k.ctx, m.data(), m.size(), sig, siglen));
}

void BM_Sm3Extended(benchmark::State &state) {
  const size_t outlen = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(outlen);
  uint8_t in[34] = {1, 2, 3};
  for (auto _ : state) {
    sm3_extended(out.data(), outlen, in, sizeof in);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts output bytes, not the 34 input bytes: 1000 iterations at outlen 48 report
  // 48000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(outlen));
}

void BM_ExpandMat(benchmark::State &state) {
  static aigis_polyvecl mat[5];
  uint8_t rho[32] = {9};
  for (auto _ : state) {
    expand_mat(mat, rho);
    benchmark::DoNotOptimize(mat);
  }
}

// OpenSSL SM2 (sign / verify of a 32-byte message) as the yardstick.
struct Sm2 {
  EVP_PKEY *key = nullptr;
  Sm2() {
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_keygen_init(pc);
    EVP_PKEY_keygen(pc, &key);
    EVP_PKEY_CTX_free(pc);
  }
  ~Sm2() { EVP_PKEY_free(key); }
  size_t Sign(const std::vector<uint8_t> &m, uint8_t *sig) const {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // On input this is the room in sig, so callers must provide at least 80 bytes; on return it is
    // the length used. A DER signature with two 256-bit integers takes at most 72: a 2-byte header
    // and twice 2 + 33.
    size_t len = 80;
    EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key);
    EVP_DigestSign(md, sig, &len, m.data(), m.size());
    EVP_MD_CTX_free(md);
    return len;
  }
  int Verify(const std::vector<uint8_t> &m, const uint8_t *sig, size_t len) const {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key);
    const int ok = EVP_DigestVerify(md, sig, len, m.data(), m.size());
    EVP_MD_CTX_free(md);
    return ok;
  }
};

void BM_OpenSSL_Sm2Sign(benchmark::State &state) {
  Sm2 k;
  auto m = Message(32);
  uint8_t sig[80];
  for (auto _ : state) benchmark::DoNotOptimize(k.Sign(m, sig));
}

void BM_OpenSSL_Sm2Verify(benchmark::State &state) {
  Sm2 k;
  auto m = Message(32);
  uint8_t sig[80];
  const size_t len = k.Sign(m, sig);
  for (auto _ : state) benchmark::DoNotOptimize(k.Verify(m, sig, len));
}

BENCHMARK(BM_AigisKeygen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AigisSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AigisVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpandMat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm3Extended)->Arg(48)->Arg(272)->Arg(1008)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL_Sm2Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL_Sm2Verify)->Unit(benchmark::kMicrosecond);

// Prints the ratios of the Aigis operations to OpenSSL's SM2 after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // A later run with the same name replaces the earlier time, so with repetitions the last one
    // counts.
    for (const auto &r : runs) us_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A row that was filtered out reads as 0 here, and the check below then avoids dividing by it.
    const double s = us_["BM_OpenSSL_Sm2Sign"], v = us_["BM_OpenSSL_Sm2Verify"];
    if (s > 0 && v > 0)
      GetOutputStream() << "ratio aigis_sign/openssl_sm2_sign " << us_["BM_AigisSign"] / s
                        << "  aigis_verify/openssl_sm2_verify " << us_["BM_AigisVerify"] / v << "\n";
  }

 private:
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
