// bench_ccp_aes_gcm - host time of the co-processor AES-GCM interface over
// the AES driver's own call, on 1 KiB and 16 KiB messages, with OpenSSL's
// AES-256-GCM rate beside for scale.
//
// The program starts its own simulated machine (one co-processor function
// behind VFIO) with the simulator's null engine on (engines complete at
// once without touching the data), runs qlx_ccp_init and measures whole
// messages of one data piece:
//   BM_Gcm/<bytes>      the interface: IV set-up, data step, final step,
//                       GCM_CTRL_AEAD_GET_TAG
//   BM_Driver/<bytes>   the driver alone: the IV pointer and first-command
//                       flag set in its context as the set-up does, then
//                       qlx_ccp_aes_cipher_do_cipher for the data and the
//                       final
//   BM_OpenSsl/<bytes>  EVP AES-256-GCM, a whole message
// host_ns_per_op is a message's time less the time spent in completion
// waits (ccp_wait_time_ns): the library's own work. Repetitions are
// interleaved (bench/support/interleave.h; run with
// --benchmark_repetitions=9 or so; each run has a fixed iteration count);
// after the runs the program prints the
// medians, the ratio interface / driver per size (target at most 1.1) and
// the allocations of the data and final steps of messages after their
// first call (target 0). QLX_SIM_SERVER picks the simulator program.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/host_time.h"
#include "bench/support/interleave.h"
#include "bench/support/sync_op.h"
#include "ccp/alg/aes/ccp_aes.h"
#include "ccp/ccp_doorbell.h"
#include "qlx_ccp.h"
#include "qlx_ccp_aes_gcm.h"

namespace {

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
std::map<std::string, std::vector<double>> g_host_ns;  // name -> host ns per message, per repetition

using Timed = qlx::bench::HostTimer;

std::string Name(const char *what, int64_t bytes) { return std::string(what) + "/" + std::to_string(bytes); }

void Record(benchmark::State &state, const std::string &name, double host) {
  state.counters["host_ns_per_op"] = host;
  g_host_ns[name].push_back(host);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Buffers {
  explicit Buffers(size_t n) : key(32), iv(12), in(n), out(n + 32) {
    (void)RAND_bytes(key.data(), 32);
    (void)RAND_bytes(iv.data(), 12);
    (void)RAND_bytes(in.data(), static_cast<int>(n));
  }
  std::vector<uint8_t> key, iv, in, out;
  uint8_t tag[16] = {};
};

// One message through the interface; false when a call failed.
bool GcmMessage(QLX_AES_CIPHER_CTX *ctx, Buffers &b) {
  const size_t n = b.in.size();
  if (qlx_ccp_aes_gcm_init_key(ctx, nullptr, 0, b.iv.data(), 1) != 0) return false;
  const int r = qlx_ccp_aes_gcm_cipher(ctx, b.out.data(), b.in.data(), n);
  if (r < 0) return false;
  if (qlx_ccp_aes_gcm_cipher(ctx, b.out.data() + r, nullptr, 0) < 0) return false;
  return qlx_ccp_aes_gcm_ctrl(ctx, GCM_CTRL_AEAD_GET_TAG, 16, b.tag) == 0;
}

void BM_Gcm(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no simulated co-processor");
    return;
  }
  Buffers b(static_cast<size_t>(state.range(0)));
  QLX_AES_CIPHER_CTX ctx{};
  if (qlx_ccp_aes_gcm_init_key(&ctx, b.key.data(), 32, b.iv.data(), 1) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  int failures = 0;
  Timed t;
  for (auto _ : state) failures += !GcmMessage(&ctx, b);
  Record(state, Name("gcm", state.range(0)), t.HostPerOp(state));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  (void)qlx_ccp_aes_gcm_cleanup(&ctx);
  if (failures != 0) state.SkipWithError("a call failed");
}
// Fixed iteration counts: every run is one measured repetition (no
// estimation runs among the recorded figures).
constexpr int kIterations = 2000;
BENCHMARK(BM_Gcm)->Arg(1024)->Arg(16384)->Iterations(kIterations)->UseRealTime();

void BM_Driver(benchmark::State &state) {
  if (!g_ready) {
    state.SkipWithError("no simulated co-processor");
    return;
  }
  Buffers b(static_cast<size_t>(state.range(0)));
  const size_t n = b.in.size();
  QLX_AES_CIPHER_CTX ctx{};
  if (qlx_ccp_aes_cipher_init(&ctx, b.key.data(), 32, QLX_CRYPTO_CIPHER_AES_GCM, 1) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto *d = static_cast<__aes_ccp_cipher_ctx *>(ctx.ccp_ctx);
  d->gcm_iv = b.iv.data();
  int failures = 0;
  Timed t;
  for (auto _ : state) {
    d->init = 1;  // a new operation, as the AES-GCM set-up starts it
    d->rem = 0;
    const int r = qlx_ccp_aes_cipher_do_cipher(&ctx, b.out.data(), nullptr, b.in.data(), n);
    failures += r < 0;
    failures += qlx_ccp_aes_cipher_do_cipher(&ctx, b.out.data() + (r > 0 ? r : 0), nullptr, nullptr, 0) < 0;
  }
  Record(state, Name("driver", state.range(0)), t.HostPerOp(state));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  (void)qlx_ccp_aes_cipher_cleanup(&ctx);
  if (failures != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_Driver)->Arg(1024)->Arg(16384)->Iterations(kIterations)->UseRealTime();

void BM_OpenSsl(benchmark::State &state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int n = 0, failures = 0;
  for (auto _ : state) {
    failures += EVP_EncryptInit_ex(x, EVP_aes_256_gcm(), nullptr, b.key.data(), b.iv.data()) != 1;
    failures += EVP_EncryptUpdate(x, b.out.data(), &n, b.in.data(), static_cast<int>(b.in.size())) != 1;
    failures += EVP_EncryptFinal_ex(x, b.out.data() + n, &n) != 1;
    failures += EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, b.tag) != 1;
  }
  EVP_CIPHER_CTX_free(x);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  if (failures != 0) state.SkipWithError("OpenSSL failed");
}
BENCHMARK(BM_OpenSsl)->Arg(1024)->Arg(16384);

// Allocations of the data steps after a message's first call and of its
// final, over |messages| messages of pieces of 1 KiB after a first message
// (whose final makes the record's tag buffer, once); -1 when a call failed.
long StepAllocations(int messages) {
  Buffers b(8 * 1024);
  QLX_AES_CIPHER_CTX ctx{};
  if (qlx_ccp_aes_gcm_init_key(&ctx, b.key.data(), 32, b.iv.data(), 1) != 0) return -1;
  long allocs = 0;
  bool ok = true;
  for (int m = -1; m < messages && ok; ++m) {
    ok = qlx_ccp_aes_gcm_init_key(&ctx, nullptr, 0, b.iv.data(), 1) == 0;
    size_t done = 0;
    int w = 0;
    for (size_t off = 0; off < b.in.size() && ok; off += 1024) {
      const uint64_t a0 = qlx::bench::AllocCount();
      if (off != 0) qlx::bench::AllocCountOn();
      w = qlx_ccp_aes_gcm_cipher(&ctx, b.out.data() + done, b.in.data() + off, 1024);
      qlx::bench::AllocCountOff();
      if (m >= 0) allocs += static_cast<long>(qlx::bench::AllocCount() - a0);
      ok = w >= 0;
      done += w > 0 ? static_cast<size_t>(w) : 0;
    }
    const uint64_t a0 = qlx::bench::AllocCount();
    qlx::bench::AllocCountOn();
    ok = ok && qlx_ccp_aes_gcm_cipher(&ctx, b.out.data() + done, nullptr, 0) >= 0;
    qlx::bench::AllocCountOff();
    if (m >= 0) allocs += static_cast<long>(qlx::bench::AllocCount() - a0);
  }
  (void)qlx_ccp_aes_gcm_cleanup(&ctx);
  return ok ? allocs : -1;
}

}  // namespace

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleaved(argc, argv);
  g_ready = g_machine.Start("bench_ccp_aes_gcm", R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 6}]})") &&
            g_machine.Server({"ctl", "ccp", "0", "null", "on"}) == 0 && qlx_ccp_init(0) == 0;
  if (!g_ready) std::fprintf(stderr, "bench_ccp_aes_gcm: no simulated co-processor with the null engine\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ready) {
    std::printf("\nhost time per message (median of %zu repetitions), interface / driver:\n",
                g_host_ns["gcm/1024"].size());
    for (int64_t n : {1024, 16384}) {
      const double gcm = Median(g_host_ns[Name("gcm", n)]), drv = Median(g_host_ns[Name("driver", n)]);
      std::printf("  %5lld bytes: interface %8.0f ns, driver %8.0f ns, %.3fx\n", static_cast<long long>(n), gcm, drv,
                  drv > 0 ? gcm / drv : 0.0);
    }
    std::printf("target: at most 1.1x\n");
    if (qlx::bench::AllocCounterWorks())
      std::printf("allocations of data steps after a message's first call and of finals, 3 messages after a first: %ld "
                  "(target 0)\n",
                  StepAllocations(3));
    else
      std::printf("allocation counter not working: no allocation figure\n");
    qlx_ccp_destroy();
  }
  g_machine.Stop();
  return 0;
}
