// bench_ossl_sm2_fresh: SM2 signing of a 32-byte digest with a fresh
// EVP_PKEY_CTX for every signature (as "openssl speed" and most callers
// do), through the qlx provider (qlx.mode=sw) and through the qlx engine
// (software selection), one key, repetitions interleaved in one run. The
// provider keeps the key's (1 + d)^-1 with the key object; the engine
// keeps it per thread. Prints provider / engine (signatures per second,
// medians of CPU time per signature); target at least 0.9x.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"

namespace {

constexpr char kSw[] = "provider=qlx,qlx.mode=sw";
const uint8_t kDigest[32] = {0x51, 0x6c, 0x78, 0x20, 0x66, 0x72, 0x65, 0x73, 0x68, 0x20, 0x63,
                             0x6f, 0x6e, 0x74, 0x65, 0x78, 0x74, 0x20, 0x73, 0x69, 0x67, 0x6e,
                             0x69, 0x6e, 0x67, 0x20, 0x62, 0x65, 0x6e, 0x63, 0x68};

OSSL_LIB_CTX *g_lib = nullptr;
ENGINE *g_engine = nullptr;
EVP_PKEY *g_pkey = nullptr;  // the provider's key
EVP_PKEY *g_ekey = nullptr;  // the same key as a legacy EC_KEY, for the engine

// The engine's key: the provider key's d and public point in an EC_KEY
// on the SM2 curve.
EVP_PKEY *LegacyCopy(EVP_PKEY *pkey) {
  OSSL_PARAM *params = nullptr;
  BIGNUM *d = nullptr;
  const void *pub = nullptr;
  size_t publen = 0;
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_sm2);
  EC_POINT *pt = ec != nullptr ? EC_POINT_new(EC_KEY_get0_group(ec)) : nullptr;
  EVP_PKEY *out = EVP_PKEY_new();
  bool ok = pt != nullptr && out != nullptr && EVP_PKEY_todata(pkey, EVP_PKEY_KEYPAIR, &params) == 1;
  const OSSL_PARAM *pp = ok ? OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY) : nullptr;
  const OSSL_PARAM *dp = ok ? OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY) : nullptr;
  ok = pp != nullptr && dp != nullptr && OSSL_PARAM_get_octet_string_ptr(pp, &pub, &publen) == 1 &&
       OSSL_PARAM_get_BN(dp, &d) == 1 &&
       EC_POINT_oct2point(EC_KEY_get0_group(ec), pt, static_cast<const uint8_t *>(pub), publen, nullptr) == 1 &&
       EC_KEY_set_private_key(ec, d) == 1 && EC_KEY_set_public_key(ec, pt) == 1 && EVP_PKEY_assign_EC_KEY(out, ec) == 1;
  BN_clear_free(d);
  OSSL_PARAM_free(params);
  EC_POINT_free(pt);
  if (!ok) {
    EC_KEY_free(ec);
    EVP_PKEY_free(out);
    return nullptr;
  }
  return out;
}

// One signature with a context made for it and freed after it.
bool SignFresh(EVP_PKEY_CTX *c) {
  uint8_t sig[80];
  size_t n = sizeof sig;
  const bool ok = c != nullptr && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, sig, &n, kDigest, 32) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

void BM_prov_sign_fresh(benchmark::State &st) {
  if (g_pkey == nullptr || !SignFresh(EVP_PKEY_CTX_new_from_pkey(g_lib, g_pkey, kSw))) {
    st.SkipWithError("the provider does not sign");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(SignFresh(EVP_PKEY_CTX_new_from_pkey(g_lib, g_pkey, kSw)));
}

void BM_eng_sign_fresh(benchmark::State &st) {
  if (g_ekey == nullptr || !SignFresh(EVP_PKEY_CTX_new(g_ekey, g_engine))) {
    st.SkipWithError("the engine does not sign");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(SignFresh(EVP_PKEY_CTX_new(g_ekey, g_engine)));
}

BENCHMARK(BM_prov_sign_fresh);
BENCHMARK(BM_eng_sign_fresh);

// The build tree's folder |name| beside this program's bench/.
std::string BuildDir(const char *name) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return name;
  std::string p(exe, static_cast<size_t>(n));
  p = p.substr(0, p.rfind('/'));  // bench/
  return p.substr(0, p.rfind('/')) + "/" + name;
}

bool Setup() {
  if (getenv("OPENSSL_ENGINES") == nullptr) setenv("OPENSSL_ENGINES", BuildDir("engines").c_str(), 1);
  g_engine = ENGINE_by_id("qlx");
  if (g_engine == nullptr || ENGINE_init(g_engine) != 1 ||
      ENGINE_ctrl_cmd(g_engine, "use_qlx_sw_sel", 0, nullptr, nullptr, 0) != 1) {
    std::fprintf(stderr, "bench_ossl_sm2_fresh: cannot load the qlx engine\n");
    return false;
  }
  g_lib = OSSL_LIB_CTX_new();
  if (g_lib == nullptr || OSSL_PROVIDER_set_default_search_path(g_lib, BuildDir("ossl-modules").c_str()) != 1 ||
      OSSL_PROVIDER_load(g_lib, "qlx") == nullptr || OSSL_PROVIDER_load(g_lib, "default") == nullptr) {
    std::fprintf(stderr, "bench_ossl_sm2_fresh: the qlx provider did not load\n");
    return false;
  }
  EVP_PKEY_CTX *g = EVP_PKEY_CTX_new_from_name(g_lib, "SM2", kSw);
  if (g == nullptr || EVP_PKEY_keygen_init(g) <= 0 || EVP_PKEY_generate(g, &g_pkey) <= 0) g_pkey = nullptr;
  EVP_PKEY_CTX_free(g);
  g_ekey = g_pkey != nullptr ? LegacyCopy(g_pkey) : nullptr;
  if (g_pkey == nullptr || g_ekey == nullptr) std::fprintf(stderr, "bench_ossl_sm2_fresh: no SM2 key\n");
  return g_pkey != nullptr && g_ekey != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  static char reps[] = "--benchmark_repetitions=9";
  static char min_time[] = "--benchmark_min_time=0.1";
  std::vector<char *> args{argv[0], reps, min_time};
  args.insert(args.end(), argv + 1, argv + argc);
  qlx::bench::InitializeInterleaved(static_cast<int>(args.size()), args.data());
  qlx::bench::BenchMachine machine;
  if (!machine.Start("bench_ossl_sm2_fresh", R"({"cpu": {"hypervisor": false}, "devices": []})")) return 1;
  int status = 1;
  if (Setup()) {
    qlx::bench::MedianKeep rep(true);  // CPU time: both rows run on one thread
    benchmark::RunSpecifiedBenchmarks(&rep);
    const double prov = rep.Ns("BM_prov_sign_fresh_median") > 0 ? rep.Ns("BM_prov_sign_fresh_median")
                                                                 : rep.Ns("BM_prov_sign_fresh");
    const double eng = rep.Ns("BM_eng_sign_fresh_median") > 0 ? rep.Ns("BM_eng_sign_fresh_median")
                                                               : rep.Ns("BM_eng_sign_fresh");
    if (prov > 0 && eng > 0)
      std::printf("\nSM2 sign, a fresh context per signature: provider / engine = %.3fx "
                  "(%.0f and %.0f signatures/s)\ntarget: at least 0.9x\n",
                  eng / prov, 1e9 / prov, 1e9 / eng);
    status = 0;
  }
  EVP_PKEY_free(g_pkey);
  EVP_PKEY_free(g_ekey);
  OSSL_LIB_CTX_free(g_lib);
  if (g_engine != nullptr) {
    ENGINE_finish(g_engine);
    ENGINE_free(g_engine);
  }
  benchmark::Shutdown();
  machine.Stop();
  return status;
}
