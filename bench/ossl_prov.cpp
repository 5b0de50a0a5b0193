// bench_ossl_prov: the qlx OpenSSL provider in software mode through EVP
// beside the software engine called directly (SM4-CTR, SM4-CBC decryption,
// SM4-ECB and SM3 at 16 KiB and 64 B, repetitions interleaved), then
// "openssl speed" with the provider against OpenSSL's default provider,
// the two runs alternated; and SM2 and Aigis through EVP beside the library
// called directly and the default provider (ossl_prov/pkey_rows.cpp).
// Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ossl_prov/pkey_rows.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "qlx_sm3.h"
#include "qlx_sm4.h"

namespace {

// Compares the cost of reaching the software ciphers and hash through EVP with that of calling
// them directly. Each algorithm has a BM_evp_ and a BM_direct_ row with the same input and
// lengths, so the gap between the two is the EVP layer. main fills g_lib and loads the provider
// into it before the rows run, because the EVP rows fetch from that context. The reporter keeps
// the row times by name, and main rebuilds those names to form the ratios. SpeedRatios stands
// apart, running the openssl command and parsing its output.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
OSSL_LIB_CTX *g_lib = nullptr;
OSSL_PROVIDER *g_prov = nullptr;

// One mode for both routes: Evp fetches by evp_name, Direct passes alg, and both hand over enc,
// where 1 encrypts and 0 decrypts.
struct Sm4Case {
  const char *evp_name;
  unsigned alg;
  int enc;
};
const Sm4Case kCtr{"SM4-CTR", QLX_CRYPTO_CIPHER_SM4_CTR, 1};
const Sm4Case kCbcDec{"SM4-CBC", QLX_CRYPTO_CIPHER_SM4_CBC, 0};
const Sm4Case kEcb{"SM4-ECB", QLX_CRYPTO_CIPHER_SM4_ECB, 1};

// Fetch and key setup come before the loop, so only the update call is timed. The frees at the end
// also serve the failure path, as both accept null.
void Evp(benchmark::State &st, const Sm4Case &c) {
  const size_t len = static_cast<size_t>(st.range(0));
  EVP_CIPHER *ci = EVP_CIPHER_fetch(g_lib, c.evp_name, "provider=qlx,qlx.mode=sw");
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {0};
  if (ci == nullptr || EVP_CipherInit_ex2(x, ci, kKey, iv, c.enc, nullptr) != 1) {
    st.SkipWithError("the qlx provider's cipher is not there");
  } else {
    // With padding on, CBC decryption would hold back the last block of an update. Both lengths
    // are whole blocks (16384 bytes are 1024 of them, 64 are 4), so nothing is left over.
    EVP_CIPHER_CTX_set_padding(x, 0);
    // EVP may write up to one block more than the input length, hence the 16 spare bytes.
    std::vector<uint8_t> in(len, 7), out(len + 16);
    int outl = 0;
    for (auto _ : st) {
      EVP_CipherUpdate(x, out.data(), &outl, in.data(), static_cast<int>(len));
      benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  }
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(ci);
}

void Direct(benchmark::State &st, const Sm4Case &c) {
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM4_CIPHER_CTX x{};
  qlx_sw_sm4_cipher_init(&x, kKey, c.alg, static_cast<unsigned>(c.enc));
  std::vector<uint8_t> in(len, 7), out(len);
  uint8_t iv[16] = {0};
  for (auto _ : st) {
    qlx_sw_sm4_cipher_do_cipher(&x, out.data(), iv, in.data(), len);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  qlx_sw_sm4_cipher_cleanup(&x);
}

void BM_evp_ctr(benchmark::State &st) { Evp(st, kCtr); }
void BM_direct_ctr(benchmark::State &st) { Direct(st, kCtr); }
void BM_evp_cbc_dec(benchmark::State &st) { Evp(st, kCbcDec); }
void BM_direct_cbc_dec(benchmark::State &st) { Direct(st, kCbcDec); }
void BM_evp_ecb(benchmark::State &st) { Evp(st, kEcb); }
void BM_direct_ecb(benchmark::State &st) { Direct(st, kEcb); }

// The digest is never finalised, so the row times the hashing of message data alone; both lengths
// are multiples of SM3's 64-byte block.
void BM_evp_sm3(benchmark::State &st) {
  const size_t len = static_cast<size_t>(st.range(0));
  EVP_MD *md = EVP_MD_fetch(g_lib, "SM3", "provider=qlx,qlx.mode=sw");
  EVP_MD_CTX *x = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex2(x, md, nullptr) != 1) {
    st.SkipWithError("the qlx provider's SM3 is not there");
  } else {
    std::vector<uint8_t> in(len, 7);
    for (auto _ : st) EVP_DigestUpdate(x, in.data(), len);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  }
  EVP_MD_CTX_free(x);
  EVP_MD_free(md);
}

void BM_direct_sm3(benchmark::State &st) {
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM3_DIGEST_CTX x{};
  qlx_sw_sm3_digest_init(&x);
  std::vector<uint8_t> in(len, 7);
  for (auto _ : st) qlx_sw_sm3_digest_update(&x, in.data(), len);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  qlx_sw_sm3_digest_cleanup(&x);
}

// The argument becomes st.range(0) and the end of the row's name, as in BM_evp_ctr/16384. main
// looks rows up by that text, so names and lengths must change in both places.
BENCHMARK(BM_evp_ctr)->Arg(16384)->Arg(64);
BENCHMARK(BM_direct_ctr)->Arg(16384)->Arg(64);
BENCHMARK(BM_evp_cbc_dec)->Arg(16384)->Arg(64);
BENCHMARK(BM_direct_cbc_dec)->Arg(16384)->Arg(64);
BENCHMARK(BM_evp_ecb)->Arg(16384)->Arg(64);
BENCHMARK(BM_direct_ecb)->Arg(16384)->Arg(64);
BENCHMARK(BM_evp_sm3)->Arg(16384)->Arg(64);
BENCHMARK(BM_direct_sm3)->Arg(16384)->Arg(64);

// One "openssl speed -mr" run of |alg| with |propquery|: bytes per second
// at 16 KiB, 0 when it did not run.
double Speed(const char *alg, const char *propquery) {
  // Both sides load the same two providers; only the property query decides which one serves
  // |alg|.
  const std::string cmd = std::string("openssl speed -mr -provider-path " QLX_OSSL_MODULES_DIR
                                      " -provider qlx -provider default -propquery \"") +
                          propquery + "\" -evp " + alg + " -bytes 16384 -seconds 1 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double bps = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "+F:<n>:<name>:<bytes per second>" (-mr output, one size)
    if (std::string(line).rfind("+F:", 0) != 0) continue;
    // The rate follows the last colon: a line ending in ":1500000000.00" gives 1.5e9.
    const char *last = std::strrchr(line, ':');
    if (last != nullptr) bps = std::atof(last + 1);
  }
  pclose(p);
  return bps;
}

// Sorts its own copy. Of 0, 5 and 6 it returns index 1, the 5, so one failed run in three does not
// zero the result.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void SpeedRatios() {
  std::printf("\nopenssl speed at 16 KiB, qlx (qlx.mode=sw) against the default provider, alternated:\n");
  for (const char *alg : {"sm4-ctr", "sm3"}) {
    std::vector<double> ours, theirs;
    // Alternating the sides spreads a slow drift in machine speed over both.
    for (int round = 0; round < 3; ++round) {
      ours.push_back(Speed(alg, "provider=qlx,qlx.mode=sw"));
      theirs.push_back(Speed(alg, "provider=default"));
    }
    const double a = Median(ours), b = Median(theirs);
    std::printf("  %-8s qlx %8.0f MB/s  default %8.0f MB/s  %.2fx\n", alg, a / 1e6, b / 1e6, b > 0 ? a / b : 0);
  }
  std::printf("target: sm4-ctr at least 20x (sm3 reported)\n");
}

}  // namespace

int main(int argc, char **argv) {
  static char reps[] = "--benchmark_repetitions=7";
  static char min_time[] = "--benchmark_min_time=0.05";
  // The defaults go in ahead of the user's arguments, so a flag repeated on the command line comes
  // later.
  std::vector<char *> args{argv[0], reps, min_time};
  args.insert(args.end(), argv + 1, argv + argc);
  qlx::bench::InitializeInterleaved(static_cast<int>(args.size()), args.data());
  g_lib = OSSL_LIB_CTX_new();
  // The search path must be set before the load, which finds the module through it. A failed load
  // is not fatal: the direct rows still run.
  if (g_lib != nullptr && OSSL_PROVIDER_set_default_search_path(g_lib, QLX_OSSL_MODULES_DIR) == 1)
    g_prov = OSSL_PROVIDER_load(g_lib, "qlx");
  if (g_prov == nullptr) std::fprintf(stderr, "bench_ossl_prov: the qlx provider did not load\n");
  qlx::bench::SetPkeyLib(g_lib);
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::printf("\nEVP (qlx.mode=sw) throughput / the software engine called directly (median times):\n");
  for (const char *m : {"ctr", "cbc_dec", "ecb", "sm3"}) {
    for (const char *len : {"16384", "64"}) {
      const double evp = rep.Ns(std::string("BM_evp_") + m + "/" + len + "_median");
      const double direct = rep.Ns(std::string("BM_direct_") + m + "/" + len + "_median");
      // The "_median" name exists only when a row is repeated; a single run is kept under the
      // plain name.
      const double evp1 = evp > 0 ? evp : rep.Ns(std::string("BM_evp_") + m + "/" + len);
      const double dir1 = direct > 0 ? direct : rep.Ns(std::string("BM_direct_") + m + "/" + len);
      // These are times, so direct over EVP gives the throughput ratio: 1000 ns against 1020 ns
      // prints 0.980x.
      if (evp1 > 0 && dir1 > 0) std::printf("  %-8s %6s B  %.3fx\n", m, len, dir1 / evp1);
    }
  }
  std::printf("target: ctr, cbc_dec, ecb and sm3 at 16384 B at least 0.97x (64 B reported)\n");
  // This also frees the public-key rows' keys, so it must come before the provider is unloaded and
  // g_lib freed.
  qlx::bench::PrintPkeyRatios(rep);
  SpeedRatios();
  if (g_prov != nullptr) OSSL_PROVIDER_unload(g_prov);
  OSSL_LIB_CTX_free(g_lib);
  return 0;
}
