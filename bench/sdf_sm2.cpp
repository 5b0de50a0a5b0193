// bench_sdf_sm2 - SDF SM2 and raw RSA operations beside their references,
// measured in the same run (repetitions interleaved within each phase):
// Phase 1, with the device opened by the forked callers only:
//   RingSign/L      SDF_InternalSign_ECC from 8 threads in each of 4
//                   processes against a simulated device whose every
//                   command costs 20 entries plus one per batch entry
//                   (psp latency, psp km cost), sub-ring 0 at the fixed
//                   level L (1) or at the level a learning pass chose (0);
//                   requests per second of all together
// Phase 2, in this process with a device and a session:
//   ExternalSign    SDF_ExternalSign_ECC with a caller's key
//   AkcipherSign    qlx_sm2_akcipher_sign alone with the same key
//   RsaPublic/RsaPrivate        SDF_External{Public,Private}KeyOperation_RSA
//   OsslRsaPublic/OsslRsaPrivate  RSA_public_encrypt / RSA_private_decrypt
//                   with RSA_NO_PADDING on the same 2048-bit key
// Printed at the end (medians; wall time for the ring, CPU time for the
// rest): learned against level 1 (target >= 3x the signatures a second),
// ExternalSign / AkcipherSign (target <= 1.1), RSA against OpenSSL
// (targets <= 1.1).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "foundation/lock_owner.h"
#include "qlx_sdf.h"
#include "qlx_sm_frontend.h"
#include "sdf/sdf_ring.h"

namespace {

constexpr int kProcs = 4, kThreads = 8, kEach = 16;
constexpr int kEntryUs = 100;  // model cost of one batch entry
constexpr char kD[] = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
constexpr char kPassword[] = "bench-password";

qlx::bench::BenchMachine g_machine;

std::string CodeHex(const std::string &pwd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  char h[9];
  std::snprintf(h, sizeof h, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  return h;
}

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SetLevel(uint32_t level) {
  sdf_sub_ring *r = sdf_ring_get(SDF_RING_ECC_SIGN);
  r->first_call = 0;
  r->learning = 0;
  r->last_step_ms = NowMs();
  __atomic_store_n(&r->threshold, level, __ATOMIC_RELEASE);
}

void StartLearning() {
  sdf_sub_ring *r = sdf_ring_get(SDF_RING_ECC_SIGN);
  SetLevel(1);
  for (auto &c : r->count) c = 0;
  r->learning = 1;
}

// kProcs processes of kThreads signing callers, |each| signatures apiece;
// each process opens its device before the start. The seconds from the
// start until the last caller finished, or a negative value on failure.
double RunCallers(int each) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return -1;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      void *d = nullptr, *s = nullptr;
      const bool ok = SDF_OpenDevice(&d) == SDR_OK && SDF_OpenSession(d, &s) == SDR_OK &&
                      SDF_GetPrivateKeyAccessRight(s, 5, reinterpret_cast<uint8_t *>(const_cast<char *>(kPassword)),
                                                   sizeof kPassword - 1) == SDR_OK;
      const char c = ok ? 1 : 0;
      if (write(ready[1], &c, 1) != 1 || !ok) _exit(2);
      char x;
      (void)read(go[0], &x, 1);  // EOF: the start
      int bad = 0;
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
          uint8_t e[32];
          ECCSignature sig;
          for (int i = 0; i < each; ++i) {
            for (int j = 0; j < 32; ++j) e[j] = static_cast<uint8_t>(p * 53 + t * 11 + i + j);
            if (SDF_InternalSign_ECC(s, 5, e, 32, &sig) != SDR_OK) __atomic_fetch_add(&bad, 1, __ATOMIC_RELAXED);
          }
        });
      for (auto &t : ts) t.join();
      SDF_CloseDevice(d);
      _exit(bad == 0 ? 0 : 3);
    }
    pids.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
  bool ok = true;
  for (int p = 0; p < kProcs; ++p) {
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 1) ok = false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  close(go[1]);
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
  }
  close(ready[0]);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok ? secs : -1;
}

void RingSign(benchmark::State &st) {
  const auto level = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    if (level == 0) {
      StartLearning();  // an untimed learning pass (17 steps of 20 ms)
      sdf_sub_ring *r = sdf_ring_get(SDF_RING_ECC_SIGN);
      for (int k = 0; k < 20 && r->learning != 0; ++k) (void)RunCallers(kEach);
      st.counters["level"] = r->threshold;
      SetLevel(r->threshold);
    } else {
      SetLevel(level);
    }
    const double secs = RunCallers(kEach);
    if (secs <= 0) {
      st.SkipWithError("a caller failed");
      return;
    }
    st.SetIterationTime(secs / (kProcs * kThreads * kEach));  // per signature of all together
  }
}

// Phase 2 state.
ECCrefPrivateKey g_key;
QLX_SM2_AKCIPHER_CTX g_ctx;
void *g_session = nullptr;
RSA *g_rsa = nullptr;
RSArefPublicKey g_rpub;
RSArefPrivateKey g_rpriv;
uint8_t g_in[256];

void ExternalSign(benchmark::State &st) {
  uint8_t e[32] = {1, 2, 3};
  ECCSignature sig;
  for (auto _ : st) {
    if (SDF_ExternalSign_ECC(g_session, SGD_SM2_1, &g_key, e, 32, &sig) != SDR_OK) st.SkipWithError("sign");
    benchmark::DoNotOptimize(sig);
  }
}

void AkcipherSign(benchmark::State &st) {
  uint8_t e[32] = {1, 2, 3}, sig[64];
  for (auto _ : st) {
    size_t n = sizeof sig;
    if (qlx_sm2_akcipher_sign(&g_ctx, e, 32, sig, &n) != 0) st.SkipWithError("sign");
    benchmark::DoNotOptimize(sig);
  }
}

void RsaPublic(benchmark::State &st) {
  uint8_t out[256];
  uint32_t n = 0;
  for (auto _ : st) {
    if (SDF_ExternalPublicKeyOperation_RSA(g_session, &g_rpub, g_in, 256, out, &n) != SDR_OK) st.SkipWithError("rsa");
    benchmark::DoNotOptimize(out);
  }
}

void RsaPrivate(benchmark::State &st) {
  uint8_t out[256];
  uint32_t n = 0;
  for (auto _ : st) {
    if (SDF_ExternalPrivateKeyOperation_RSA(g_session, &g_rpriv, g_in, 256, out, &n) != SDR_OK) st.SkipWithError("rsa");
    benchmark::DoNotOptimize(out);
  }
}

void OsslRsaPublic(benchmark::State &st) {
  uint8_t out[256];
  for (auto _ : st) {
    if (RSA_public_encrypt(256, g_in, out, g_rsa, RSA_NO_PADDING) != 256) st.SkipWithError("rsa");
    benchmark::DoNotOptimize(out);
  }
}

void OsslRsaPrivate(benchmark::State &st) {
  uint8_t out[256];
  for (auto _ : st) {
    if (RSA_private_decrypt(256, g_in, out, g_rsa, RSA_NO_PADDING) != 256) st.SkipWithError("rsa");
    benchmark::DoNotOptimize(out);
  }
}

void KeyRecords() {
  g_rsa = RSA_new();
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  RSA_generate_key_ex(g_rsa, 2048, e, nullptr);
  BN_free(e);
  const BIGNUM *n, *pe, *d, *p, *q, *dp, *dq, *qi;
  RSA_get0_key(g_rsa, &n, &pe, &d);
  RSA_get0_factors(g_rsa, &p, &q);
  RSA_get0_crt_params(g_rsa, &dp, &dq, &qi);
  g_rpub.bits = g_rpriv.bits = 2048;
  BN_bn2binpad(n, g_rpub.m, 256);
  BN_bn2binpad(pe, g_rpub.e, 256);
  std::memcpy(g_rpriv.m, g_rpub.m, 256);
  std::memcpy(g_rpriv.e, g_rpub.e, 256);
  BN_bn2binpad(d, g_rpriv.d, 256);
  BN_bn2binpad(p, g_rpriv.prime[0], 128);
  BN_bn2binpad(q, g_rpriv.prime[1], 128);
  BN_bn2binpad(dp, g_rpriv.pexp[0], 128);
  BN_bn2binpad(dq, g_rpriv.pexp[1], 128);
  BN_bn2binpad(qi, g_rpriv.coef, 128);
  for (int i = 0; i < 256; ++i) g_in[i] = static_cast<uint8_t>(i * 7 + 1);
  g_in[0] = 0;
  std::memset(&g_key, 0, sizeof g_key);
  g_key.bits = 256;
  for (int i = 0; i < 32; ++i) g_key.K[32 + i] = static_cast<uint8_t>(std::stoi(std::string(kD + 2 * i, 2), nullptr, 16));
  std::memset(&g_ctx, 0, sizeof g_ctx);
  (void)qlx_sm2_akcipher_init(&g_ctx);
  std::memcpy(g_ctx.d_key, g_key.K + 32, 32);
}

}  // namespace

BENCHMARK(RingSign)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1);
BENCHMARK(ExternalSign);
BENCHMARK(AkcipherSign);
BENCHMARK(RsaPublic);
BENCHMARK(OsslRsaPublic);
BENCHMARK(RsaPrivate);
BENCHMARK(OsslRsaPrivate);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  const std::string machine = R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2356, "offset_mode": true}})";
  if (!g_machine.Start("bench_sdf_sm2", machine)) return 1;
  if (!qlx::bench::WriteSdfConfig()) {
    g_machine.Stop();
    return 1;
  }
  const std::string us = std::to_string(20 * kEntryUs), entry = std::to_string(kEntryUs), code = CodeHex(kPassword);
  if (g_machine.Server({"ctl", "psp", "km", "seed", "0", "0x0a000005", kD, code.c_str()}) != 0 ||
      g_machine.Server({"ctl", "psp", "latency", us.c_str()}) != 0 ||
      g_machine.Server({"ctl", "psp", "km", "cost", entry.c_str()}) != 0 || qlx_device_state_table_init() != 0 ||
      sdf_ring_create() == nullptr) {
    std::fprintf(stderr, "bench_sdf_sm2: cannot set up the simulated device\n");
    g_machine.Stop();
    return 1;
  }
  qlx::bench::MedianKeep rep(false);  // wall time of all callers together
  benchmark::RunSpecifiedBenchmarks(&rep, "RingSign");
  // Phase 2: no model cost; a device and a session of this process.
  (void)g_machine.Server({"ctl", "psp", "latency", "0"});
  (void)g_machine.Server({"ctl", "psp", "km", "cost", "0"});
  void *dev = nullptr;
  if (SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &g_session) != SDR_OK) {
    std::fprintf(stderr, "bench_sdf_sm2: no device\n");
    g_machine.Stop();
    return 1;
  }
  KeyRecords();
  qlx::bench::MedianKeep cpu(true);  // one thread: its CPU time
  benchmark::RunSpecifiedBenchmarks(&cpu, "Sign$|Rsa");
  benchmark::Shutdown();
  const double one = rep.Ns("RingSign/1/iterations:1/manual_time"),
               learned = rep.Ns("RingSign/0/iterations:1/manual_time");
  if (one > 0 && learned > 0)
    std::printf("ratio: learned ring / level 1 = %.2fx signatures per second (target >= 3; %.1f us / %.1f us)\n",
                one / learned, learned / 1e3, one / 1e3);
  auto ratio = [&](const char *a, const char *b, const char *what) {
    const double x = cpu.Ns(a), y = cpu.Ns(b);
    if (x > 0 && y > 0) std::printf("ratio: %s = %.3f (target <= 1.1; %.1f us / %.1f us)\n", what, x / y, x / 1e3, y / 1e3);
  };
  ratio("ExternalSign", "AkcipherSign", "SDF_ExternalSign_ECC / qlx_sm2_akcipher_sign");
  ratio("RsaPublic", "OsslRsaPublic", "SDF_ExternalPublicKeyOperation_RSA / RSA_public_encrypt");
  ratio("RsaPrivate", "OsslRsaPrivate", "SDF_ExternalPrivateKeyOperation_RSA / RSA_private_decrypt");
  (void)qlx_sm2_akcipher_cleanup(&g_ctx);
  RSA_free(g_rsa);
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
