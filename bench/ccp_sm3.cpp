// bench_ccp_sm3 - host cost of the co-processor SM3 and SHA-2 drivers.
//
// The program starts its own simulated machine (one co-processor behind
// the maker's module, so short runs take DMA slots and long ones a whole
// queue), switches the simulator's null engine on where it has one (the
// hash engines then leave the data: the figures are the library's host
// side and the simulator's turnaround, not the simulator's hashing), runs
// qlx_ccp_init and measures:
//   stream_1MiB (SM3, SHA-256; queue mode): one 1 MiB update per call
//   slot_8KiB (SM3; slot mode): one 8 KiB update per call
//   update_4KiB, short_64 (SM3): ns per call (4 KiB updates; init + 64-byte
//     update + final)
//   openssl_* : EVP SM3 / SHA-256 / SHA-512 over 1 MiB beside them.
// Counters: ns_per_call (whole call); host_ns (the call less the time in
// the core's completion waits, ccp_wait_time_ns); ref_ns, the reference
// of the target: a memcpy of the call's bytes plus the host time of one
// synchronous pass-through call (the core's claim, two descriptors,
// doorbell, release and wait, less the wait) per device run of the call,
// both measured in the same run; ratio = host_ns / ref_ns (the target is
// at most 1.25). QLX_SIM_SERVER picks the simulator program.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/sync_op.h"
#include "ccp/alg/sha2/sha2_ccp.h"
#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "foundation/shared_cfg.h"
#include "qlx_ccp.h"

namespace {

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
double g_pt_ns = 0;  // host time of one synchronous pass-through call

double PassThroughNs() {
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
  if (buf == nullptr) return 0;
  constexpr int kReps = 2000;
  for (int i = 0; i < 200; ++i) (void)qlx::bench::SyncPassThrough(buf, buf + 2048, 64);
  const uint64_t w0 = ccp_wait_time_ns(), t0 = qlx::bench::NowNs();
  for (int i = 0; i < kReps; ++i) (void)qlx::bench::SyncPassThrough(buf, buf + 2048, 64);
  const uint64_t t1 = qlx::bench::NowNs(), w1 = ccp_wait_time_ns();
  mem_pool_dma_free(buf);
  return static_cast<double>((t1 - t0) - (w1 - w0)) / kReps;
}

double MemcpyNs(size_t n) {
  std::vector<uint8_t> a(n, 1), b(n);
  constexpr int kReps = 50;
  const uint64_t t0 = qlx::bench::NowNs();
  for (int i = 0; i < kReps; ++i) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
  }
  return static_cast<double>(qlx::bench::NowNs() - t0) / kReps;
}

// Device runs of one update of |n| bytes (nothing buffered before).
double Runs(uint64_t n) {
  const ccp_cmd_queue *q = nullptr;
  for (int v = 0; v < CCP_MAX_VQ && q == nullptr; ++v) q = ccp_vq_queue(v);
  const uint64_t k = q != nullptr ? (q->usr_half_size - 64) & ~uint64_t{63} : n;
  return static_cast<double>((n + k - 1) / k);
}

// Call and wait clocks at the start of a measurement.
struct Clocks {
  uint64_t t0 = qlx::bench::NowNs(), w0 = ccp_wait_time_ns();
};

void Report(benchmark::State &state, const Clocks &c, uint64_t bytes, double runs) {
  const double iters = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1;
  const double call = static_cast<double>(qlx::bench::NowNs() - c.t0) / iters;
  const double host = call - static_cast<double>(ccp_wait_time_ns() - c.w0) / iters;
  const double ref = MemcpyNs(bytes) + runs * g_pt_ns;
  state.counters["ns_per_call"] = call;
  state.counters["host_ns"] = host;
  state.counters["ref_ns"] = ref;
  state.counters["ratio"] = ref > 0 ? host / ref : 0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_Sm3Stream(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  if (!g_ready) return state.SkipWithError("no co-processor");
  std::vector<uint8_t> msg(n, 0x5a);
  QLX_SM3_DIGEST_CTX ctx = {};
  if (qlx_ccp_sm3_digest_init(&ctx) != 0) return state.SkipWithError("init failed");
  int bad = 0;
  const Clocks c;
  for (auto _ : state) bad += qlx_ccp_sm3_digest_update(&ctx, msg.data(), n) != 0;
  Report(state, c, n, n >= 4096 ? Runs(n) : 0);
  uint8_t md[32];
  (void)qlx_ccp_sm3_digest_final(&ctx, md);
  (void)qlx_ccp_sm3_digest_cleanup(&ctx);
  if (bad) state.SkipWithError("an update failed");
}
BENCHMARK(BM_Sm3Stream)->Arg(1 << 20)->Arg(8192)->Arg(4096)->UseRealTime();

void BM_Sha256Stream(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  if (!g_ready) return state.SkipWithError("no co-processor");
  std::vector<uint8_t> msg(n, 0x5a);
  QLX_SHA2_DIGEST_CTX ctx = {};
  if (qlx_ccp_sha2_digest_init(&ctx, CCP_SHA2_TYPE_256) != 0) return state.SkipWithError("init failed");
  int bad = 0;
  const Clocks c;
  for (auto _ : state) bad += qlx_ccp_sha2_digest_update(&ctx, msg.data(), n) != 0;
  Report(state, c, n, Runs(n));
  uint8_t md[32];
  (void)qlx_ccp_sha2_digest_final(&ctx, md);
  (void)qlx_ccp_sha2_digest_cleanup(&ctx);
  if (bad) state.SkipWithError("an update failed");
}
BENCHMARK(BM_Sha256Stream)->Arg(1 << 20)->UseRealTime();

void BM_Sm3Short(benchmark::State &state) {
  if (!g_ready) return state.SkipWithError("no co-processor");
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> msg(n, 0x5a);
  QLX_SM3_DIGEST_CTX ctx = {};
  uint8_t md[32];
  int bad = 0;
  const Clocks c;
  for (auto _ : state) {
    bad += qlx_ccp_sm3_digest_init(&ctx) != 0;
    bad += qlx_ccp_sm3_digest_update(&ctx, msg.data(), n) != 0;
    bad += qlx_ccp_sm3_digest_final(&ctx, md) != 0;
  }
  Report(state, c, n, 1);
  (void)qlx_ccp_sm3_digest_cleanup(&ctx);
  if (bad) state.SkipWithError("a call failed");
}
BENCHMARK(BM_Sm3Short)->Arg(64)->UseRealTime();

void BM_OpenSsl(benchmark::State &state, const EVP_MD *md) {
  std::vector<uint8_t> msg(1 << 20, 0x5a);
  uint8_t out[64];
  unsigned len = 0;
  for (auto _ : state) EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(msg.size()) * state.iterations());
}
BENCHMARK_CAPTURE(BM_OpenSsl, sm3, EVP_sm3())->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenSsl, sha256, EVP_sha256())->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenSsl, sha512, EVP_sha512())->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (g_machine.Start("bench_ccp_sm3", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
      {"bdf": "0000:05:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [
        {"uuid": "83b8f4f2-0000-0000-0000-000000000001", "iommu_group": 20, "idx": 0, "use": 0}]}]})")) {
    if (g_machine.Server({"ctl", "ccp", "0", "null", "on"}) != 0)
      std::fprintf(stderr, "bench_ccp_sm3: the simulator has no null engine; its hashing is included\n");
    const int rc = qlx_ccp_init(0);
    g_ready = rc == 0 && qlx_ccp_state == 2;
    if (!g_ready) std::fprintf(stderr, "bench_ccp_sm3: qlx_ccp_init returned %d\n", rc);
    if (g_ready) g_pt_ns = PassThroughNs();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ready) qlx_ccp_destroy();
  g_machine.Stop();
  return 0;
}
