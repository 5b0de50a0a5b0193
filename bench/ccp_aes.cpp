// bench_ccp_aes - host time of the co-processor AES driver on 16 KiB calls
// (CBC, XTS, GCM), beside its budget and OpenSSL's AES-NI rates.
//
// The program starts its own simulated machine (one co-processor function
// behind VFIO) with the simulator's null engine on (every engine but
// pass-through completes at once without touching the data), runs
// qlx_ccp_init and measures:
//   BM_CcpAes/<mode>      one qlx_ccp_aes_cipher_do_cipher of 16 KiB (gcm: a
//                         data call of a running stream; gcm_msg: a whole
//                         message, data call and final, two device runs,
//                         shown for information); host_ns_per_op is the
//                         call's time less the time it spent in completion
//                         waits (ccp_wait_time_ns), i.e. the library's own
//                         work: checks, queue claim, staging copies,
//                         descriptors, doorbell, release (wall clock:
//                         it also holds whatever runs on the caller's
//                         processor while it is descheduled, e.g. the
//                         simulator's executor woken by the doorbell);
//                         cpu_host_ns_per_op is the calling thread's CPU
//                         time over the call less its CPU time in the
//                         waits (ccp_wait_cpu_ns): only the library's own
//                         work on that thread
//   BM_Budget/<part>      the parts of the budget: two DMA copies of 16 KiB
//                         (into and out of the staging area) and the host
//                         time of one synchronous pass-through operation
//                         (bench/support/sync_op.h), measured both ways
//                         (wall and CPU)
//   BM_OpenSsl/<mode>     EVP AES-256 CBC, XTS and GCM on 16 KiB (AES-NI)
// After the runs it prints, per mode, host time / (two copies + pass-through
// host time), each the least over the repetitions (nine interleaved rounds
// of 0.05 s unless given on the command line), once with the
// wall-clock figures and once with the CPU figures (each budget part taken
// the same way as the call it is set against); the target is at most 1.25
// (gcm_msg has two device runs and is not held to it). QLX_SIM_SERVER picks the
// simulator program (default: sim/server/qlxsim of this build tree).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/host_time.h"
#include "bench/support/interleave.h"
#include "bench/support/sync_op.h"
#include "ccp/alg/aes/ccp_aes.h"
#include "ccp/ccp_doorbell.h"
#include "foundation/dma_copy.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "qlx_ccp_aes.h"

namespace {

constexpr size_t kLen = 16384;
qlx::bench::BenchMachine g_machine;
bool g_ready = false;
std::map<std::string, double> g_host_ns;  // name -> wall host ns per op (least over repetitions)
std::map<std::string, double> g_cpu_ns;   // name -> CPU host ns per op (least over repetitions)

const char *const kModes[] = {"cbc", "xts", "gcm", "gcm_msg"};

using Timed = qlx::bench::HostTimer;

void Least(std::map<std::string, double> *m, const std::string &name, double v) {
  auto it = m->find(name);
  if (it == m->end() || v < it->second) (*m)[name] = v;
}

void Record(benchmark::State &state, const std::string &name, const Timed &t) {
  const double host = t.HostPerOp(state), cpu = t.CpuHostPerOp(state);
  state.counters["host_ns_per_op"] = host;
  state.counters["cpu_host_ns_per_op"] = cpu;
  // The least of the repetitions: the machine is shared, and other load
  // only ever adds time.
  Least(&g_host_ns, name, host);
  Least(&g_cpu_ns, name, cpu);
}

void BM_CcpAes(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no simulated co-processor");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  const qlx_crypto_cipher_aes_algorithm alg[] = {QLX_CRYPTO_CIPHER_AES_CBC, QLX_CRYPTO_CIPHER_AES_XTS,
                                                 QLX_CRYPTO_CIPHER_AES_GCM, QLX_CRYPTO_CIPHER_AES_GCM};
  std::vector<uint8_t> key(64), in(kLen), out(kLen + 32);
  uint8_t iv[16] = {};
  (void)RAND_bytes(key.data(), 64);
  (void)RAND_bytes(in.data(), static_cast<int>(kLen));
  QLX_AES_CIPHER_CTX ctx{};
  if (qlx_ccp_aes_cipher_init(&ctx, key.data(), mode == 1 ? 64 : 32, alg[mode], 1) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto *d = static_cast<__aes_ccp_cipher_ctx *>(ctx.ccp_ctx);
  d->gcm_iv = iv;
  d->init = 1;  // the stream of the gcm row
  int failures = 0;
  Timed t;
  for (auto _ : state) {
    if (mode == 2) {
      failures += qlx_ccp_aes_cipher_do_cipher(&ctx, out.data(), nullptr, in.data(), kLen) < 0;
    } else if (mode == 3) {
      d->init = 1;  // a new operation each time, as the AES-GCM set-up does
      d->rem = 0;
      failures += qlx_ccp_aes_cipher_do_cipher(&ctx, out.data(), nullptr, in.data(), kLen) < 0;
      failures += qlx_ccp_aes_cipher_do_cipher(&ctx, out.data(), nullptr, nullptr, 0) < 0;
    } else {
      if (mode == 1) d->init = 1;  // each call a new data unit (tweak derivation)
      failures += qlx_ccp_aes_cipher_do_cipher(&ctx, out.data(), iv, in.data(), kLen) != static_cast<int>(kLen);
    }
  }
  Record(state, kModes[mode], t);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
  (void)qlx_ccp_aes_cipher_cleanup(&ctx);
  if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_CcpAes)->DenseRange(0, 3)->UseRealTime();

void BM_BudgetCopies(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no simulated co-processor");
    return;
  }
  auto *dma = static_cast<uint8_t *>(mem_pool_dma_alloc(kLen));
  std::vector<uint8_t> in(kLen), out(kLen);
  if (dma == nullptr) {
    state.SkipWithError("no DMA buffer");
    return;
  }
  Timed t;
  for (auto _ : state) {
    qlx_dma_memcpy(dma, in.data(), kLen);
    benchmark::ClobberMemory();
    qlx_dma_memcpy(out.data(), dma, kLen);
    benchmark::DoNotOptimize(out.data());
  }
  Record(state, "copies", t);
  mem_pool_dma_free(dma);
}
BENCHMARK(BM_BudgetCopies)->UseRealTime();

void BM_BudgetPassThrough(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no simulated co-processor");
    return;
  }
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
  if (buf == nullptr) {
    state.SkipWithError("no DMA buffer");
    return;
  }
  int failures = 0;
  Timed t;
  for (auto _ : state) failures += qlx::bench::SyncPassThrough(buf, buf + 2048, 64) != 0;
  Record(state, "passthrough", t);
  mem_pool_dma_free(buf);
  if (failures != 0) state.SkipWithError("a pass-through failed");
}
BENCHMARK(BM_BudgetPassThrough)->UseRealTime();

void BM_OpenSsl(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const EVP_CIPHER *c = mode == 0 ? EVP_aes_256_cbc() : mode == 1 ? EVP_aes_256_xts() : EVP_aes_256_gcm();
  std::vector<uint8_t> key(64), in(kLen), out(kLen + 32);
  uint8_t iv[16] = {}, tag[16];
  (void)RAND_bytes(key.data(), 64);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int n = 0, failures = 0;
  for (auto _ : state) {
    failures += EVP_EncryptInit_ex(x, c, nullptr, key.data(), iv) != 1;
    failures += EVP_EncryptUpdate(x, out.data(), &n, in.data(), static_cast<int>(kLen)) != 1;
    failures += EVP_EncryptFinal_ex(x, out.data() + n, &n) != 1;
    if (mode == 2) failures += EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1;
  }
  EVP_CIPHER_CTX_free(x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
  if (failures != 0) state.SkipWithError("OpenSSL failed");
}
BENCHMARK(BM_OpenSsl)->DenseRange(0, 2);

}  // namespace

int main(int argc, char **argv) {
  // Short rounds, every row once per round in random order (unless given
  // on the command line): the least of nine rounds of each row, taken
  // while the doorbell's futex wake costs what it costs at that moment
  // for all rows alike.
  static char reps[] = "--benchmark_repetitions=9";
  static char min_time[] = "--benchmark_min_time=0.05";
  std::vector<char *> args{argv[0], reps, min_time};
  args.insert(args.end(), argv + 1, argv + argc);
  qlx::bench::InitializeInterleaved(static_cast<int>(args.size()), args.data());
  g_ready = g_machine.Start("bench_ccp_aes", R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})") &&
            g_machine.Server({"ctl", "ccp", "0", "null", "on"}) == 0 && qlx_ccp_init(0) == 0;
  if (!g_ready) std::fprintf(stderr, "bench_ccp_aes: no simulated co-processor with the null engine\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ready) {
    for (auto *figs : {&g_host_ns, &g_cpu_ns}) {
      auto &f = *figs;
      const double budget = f["copies"] + f["passthrough"];
      std::printf("\n%s per 16 KiB call / (two copies %.0f ns + pass-through host %.0f ns):\n",
                  figs == &g_host_ns ? "host time (wall - waits)" : "host CPU (thread CPU - CPU in waits)",
                  f["copies"], f["passthrough"]);
      for (const char *m : kModes)
        if (f.count(m) != 0 && budget > 0) std::printf("  %-7s %8.0f ns  %.2fx\n", m, f[m], f[m] / budget);
    }
    std::printf("target: cbc, xts and gcm at most 1.25x\n");
    qlx_ccp_destroy();
  }
  g_machine.Stop();
  return 0;
}
