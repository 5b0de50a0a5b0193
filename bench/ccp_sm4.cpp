// bench_ccp_sm4 - the co-processor SM4 driver's host-side cost on a
// simulated machine of its own (two version-5 co-processors behind
// mediated devices, DMA-mapping mode 3), with the simulator's null engine
// on (every engine but pass-through leaves the data), so the figures are
// the library's work. Host time = the call less the time the thread spent
// in completion waits (ccp_wait_time_ns).
//
// Rows:
//   BM_SyncPassThrough      the synchronous pass-through of bench/support
//                           (64 bytes): the reference sequence
//   BM_Sm4Sync/16384        one CBC request of 16 KiB (queue path)
//   BM_Sm4Sync/64           one CBC request of 64 bytes (slot path)
//   BM_Memcpy/16384         one 16 KiB copy into DMA memory
//   BM_Sm4SyncRequests      1,000 synchronous 256-byte CBC requests
//   BM_Sm4Burst             the same 1,000 requests in one batched call
//   BM_Sm4Async/N           N asynchronous 256-byte contexts through the
//                           scheduler and poller; contexts per second and
//                           doorbells per context
// Afterwards the ratios the driver is held to are printed (host times):
// 16 KiB request / (2 copies + pass-through), 64-byte request /
// pass-through, and batched / synchronous requests per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/sync_op.h"
#include "ccp/alg/sm4/ccp_sm4.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_copy.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "qlx_sm4.h"

namespace {

// Shared by the rows and by main: Start and Stop bracket the whole run, and BM_Sm4Async reads its
// device counters.
qlx::bench::BenchMachine g_machine;
bool g_ready = false;
// Results the rows leave for main's closing ratios. Zero means the row did not run, and main then
// leaves out the ratios that need it. The library may call a row several times to settle the
// iteration count, so the last call's value stays.
double g_pt_ns = 0, g_sync_ns[2] = {0, 0}, g_copy_ns = 0, g_sync_rps = 0, g_burst_rps = 0;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Falls back to a divisor of 1 when no iteration ran, so a skipped run yields a finite number.
double PerOp(uint64_t ns, benchmark::State &st) {
  return static_cast<double>(ns) / static_cast<double>(st.iterations() > 0 ? st.iterations() : 1);
}

void BM_SyncPassThrough(benchmark::State &st) {
  qlx::bench::PassThroughBuffers b(st, g_ready, 64);
  if (!b.ok()) return;
  int failures = 0;
  // The wait clock is read first here and last at the end, so the reads of it stay outside the
  // wall time. With 5,000 ns elapsed and 3,000 ns waited over one iteration, host time is 2,000
  // ns.
  const uint64_t w0 = ccp_wait_time_ns(), t0 = qlx::bench::NowNs();
  for (auto _ : st) failures += qlx::bench::SyncPassThrough(b.src(), b.dst(), 64) != 0;
  const uint64_t t1 = qlx::bench::NowNs(), w1 = ccp_wait_time_ns();
  st.counters["ns_per_op"] = PerOp(t1 - t0, st);
  g_pt_ns = PerOp((t1 - t0) - (w1 - w0), st);
  st.counters["host_ns_per_op"] = g_pt_ns;
  (void)b.Check(st, failures);
}
// Wall time, not CPU time, settles the iteration count here, as a thread blocked in a completion
// wait may use little CPU.
BENCHMARK(BM_SyncPassThrough)->UseRealTime();

void BM_Sm4Sync(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  const size_t len = static_cast<size_t>(st.range(0));
  QLX_SM4_CIPHER_CTX c{};
  if (qlx_ccp_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CBC, 1) != 0) return st.SkipWithError("init");
  std::vector<uint8_t> in(len, 7), out(len);
  uint8_t iv[16] = {};
  int bad = 0;
  const uint64_t w0 = ccp_wait_time_ns(), t0 = qlx::bench::NowNs();
  // Failures are only counted inside the loop and reported after it, which keeps error handling
  // out of the measured path.
  for (auto _ : st) bad += qlx_ccp_sm4_cipher_do_cipher(&c, out.data(), iv, in.data(), len) != 0;
  const uint64_t t1 = qlx::bench::NowNs(), w1 = ccp_wait_time_ns();
  const double ns = PerOp((t1 - t0) - (w1 - w0), st);
  // Slot 0 takes the 16,384-byte row and slot 1 the 64-byte row. Another size above 64 would
  // overwrite slot 0, which main prints as the 16 KiB result.
  g_sync_ns[len > 64 ? 0 : 1] = ns;
  st.counters["ns_per_op"] = PerOp(t1 - t0, st);
  st.counters["host_ns_per_op"] = ns;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  (void)qlx_ccp_sm4_cipher_cleanup(&c);
  if (bad) st.SkipWithError("a request failed");
}
BENCHMARK(BM_Sm4Sync)->Arg(16384)->Arg(64)->UseRealTime();

void BM_Memcpy(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  // The destination is DMA memory, so the copy costs what moving a request's data into a device
  // buffer costs.
  auto *dma = static_cast<uint8_t *>(mem_pool_dma_alloc(16384));
  if (dma == nullptr) return st.SkipWithError("no DMA buffer");
  std::vector<uint8_t> src(16384, 3);
  const uint64_t t0 = qlx::bench::NowNs();
  for (auto _ : st) {
    qlx_dma_memcpy(dma, src.data(), src.size());
    // Keeps the compiler from treating the copy's destination as unused.
    benchmark::DoNotOptimize(dma);
  }
  g_copy_ns = PerOp(qlx::bench::NowNs() - t0, st);
  mem_pool_dma_free(dma);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

// Owns the buffers of n requests of 256 bytes, each with its own zeroed IV. The entries in reqs
// hold raw pointers into in, out and iv, so those vectors must not be resized while reqs is in
// use, and a copied Requests would still point at the original's buffers.
struct Requests {
  std::vector<std::vector<uint8_t>> in, out, iv;
  std::vector<sm4_burst_req> reqs;
  explicit Requests(size_t n) : in(n, std::vector<uint8_t>(256, 5)), out(n, std::vector<uint8_t>(256)), iv(n, std::vector<uint8_t>(16)) {
    for (size_t i = 0; i < n; ++i)
      reqs.push_back(sm4_burst_req{nullptr, QLX_CRYPTO_CIPHER_SM4_CBC, 1, kKey, iv[i].data(), out[i].data(), in[i].data(), 256});
  }
};

void BM_Sm4SyncRequests(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  Requests r(1000);
  QLX_SM4_CIPHER_CTX c{};
  if (qlx_ccp_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CBC, 1) != 0) return st.SkipWithError("init");
  const uint64_t t0 = qlx::bench::NowNs();
  // The key comes from the one context c; only the buffers, IV and length of each prepared request
  // are used.
  for (auto _ : st)
    for (sm4_burst_req &q : r.reqs) (void)qlx_ccp_sm4_cipher_do_cipher(&c, q.out, q.iv, q.in, q.len);
  // One iteration is 1,000 requests, so 2,000,000 ns per iteration gives 500,000 requests per
  // second. This is elapsed time with completion waits included, not host time.
  g_sync_rps = 1e9 * 1000.0 / PerOp(qlx::bench::NowNs() - t0, st);
  st.counters["requests_per_s"] = g_sync_rps;
  (void)qlx_ccp_sm4_cipher_cleanup(&c);
}
BENCHMARK(BM_Sm4SyncRequests)->UseRealTime();

void BM_Sm4Burst(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  Requests r(1000);
  int bad = 0;
  const uint64_t t0 = qlx::bench::NowNs();
  for (auto _ : st) bad += qlx_ccp_sm4_cipher_burst(r.reqs.data(), 1000) != 0;
  // Uses the same elapsed-time basis as BM_Sm4SyncRequests, so main can divide the two rates. The
  // 1,000 here must match the size of r and the count passed to the batched call.
  g_burst_rps = 1e9 * 1000.0 / PerOp(qlx::bench::NowNs() - t0, st);
  st.counters["requests_per_s"] = g_burst_rps;
  if (bad) st.SkipWithError("a batched call failed");
}
BENCHMARK(BM_Sm4Burst)->UseRealTime();

// N contexts queued, scheduled, collected and finished per iteration.
void BM_Sm4Async(benchmark::State &st) {
  if (!g_ready) return st.SkipWithError("no co-processor");
  if (ccp_async_ctx_pool_init() != 0) return st.SkipWithError("no asynchronous pool");
  const int n = static_cast<int>(st.range(0));
  std::vector<QLX_SM4_CIPHER_CTX> cs(static_cast<size_t>(n));
  Requests r(static_cast<size_t>(n));
  for (auto &c : cs) {
    (void)qlx_ccp_sm4_cipher_init(&c, kKey, QLX_CRYPTO_CIPHER_SM4_CBC, 1);
    // Set after init and before the first request, so that do_cipher only queues the work and the
    // loop below collects it.
    c.async = 1;
  }
  // Summed over both devices, since contexts may go to either one; only the difference from this
  // starting value is reported.
  const uint64_t bells0 = g_machine.DevCounter(0, "doorbells") + g_machine.DevCounter(1, "doorbells");
  uint64_t ctxs = 0;
  const uint64_t t0 = qlx::bench::NowNs();
  for (auto _ : st) {
    for (int i = 0; i < n; ++i) (void)qlx_ccp_sm4_cipher_do_cipher(&cs[i], r.reqs[i].out, r.reqs[i].iv, r.reqs[i].in, 256);
    int left = n;
    std::vector<int> by_idx(16384, -1);
    for (int i = 0; i < n; ++i) by_idx[static_cast<size_t>(cs[static_cast<size_t>(i)].ccp_async_ctx_idx)] = i;
    // Each round submits what is queued, then polls the queues. The guard ends the wait after
    // 10,000,000 rounds, so a context that never completes cannot hang the benchmark.
    for (int guard = 0; left > 0 && guard < 10000000; ++guard) {
      (void)ccp_enqueue_prepared_async_ctx(nullptr);
      for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
        // Passes over queue numbers with no queue behind them and queues with nothing outstanding.
        if (ccp_get_vq_by_idx(vq) == nullptr || ccp_prepared_queue_empty(vq) == 1) continue;
        uint32_t head = 0, tail = 0;
        if (ccp_get_vq_head(vq, &head) != 0 || ccp_get_vq_tail(vq, &tail) != 0) continue;
        // At most 256 contexts are taken from a queue per round; the rest wait for a later one.
        ccp_async_ctx *out[256];
        int s = 0;
        const int got = ccp_dequeue_async_ctx_arr_by_pos(static_cast<unsigned>(vq), out, 256, head, tail, &s);
        // A finish result of zero or below retires the context, while a positive one leaves it
        // counted in left. A got of zero or less skips the loop.
        for (int k = 0; k < got; ++k)
          if (qlx_ccp_sm4_cipher_do_cipher_finish(out[k]->index) <= 0) left--;
      }
    }
    ctxs += static_cast<uint64_t>(n);
  }
  // Taken before the closing counter queries, so their cost stays out of the rate.
  const double ns = static_cast<double>(qlx::bench::NowNs() - t0);
  st.counters["contexts_per_s"] = 1e9 * static_cast<double>(ctxs) / ns;
  // For example, 4 doorbells for 256 contexts give about 0.016; a value near 1 means no sharing of
  // doorbells.
  st.counters["doorbells_per_context"] =
      static_cast<double>(g_machine.DevCounter(0, "doorbells") + g_machine.DevCounter(1, "doorbells") - bells0) / static_cast<double>(ctxs ? ctxs : 1);
  for (auto &c : cs) (void)qlx_ccp_sm4_cipher_cleanup(&c);
}
BENCHMARK(BM_Sm4Async)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (g_machine.Start("bench_ccp_sm4", R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
      {"bdf": "0000:05:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [
        {"uuid": "83b8f4f2-0000-0000-0000-000000000001", "iommu_group": 20, "idx": 0, "use": 0}]},
      {"bdf": "0000:06:00.2", "driver": "qlx", "version": 5, "device": "0x14bc", "mdevs": [
        {"uuid": "83b8f4f2-0000-0000-0000-000000001001", "iommu_group": 36, "idx": 0, "use": 0}]}]})")) {
    // The order matters: the library must be up in state 2 before the null engine is switched on
    // for each device. If any step fails, g_ready stays false and the rows skip themselves.
    g_ready = qlx_ccp_init(0) == 0 && qlx_ccp_state == 2 && g_machine.Server({"ctl", "ccp", "0", "null", "on"}) == 0 &&
              g_machine.Server({"ctl", "ccp", "1", "null", "on"}) == 0;
    if (!g_ready) std::fprintf(stderr, "bench_ccp_sm4: qlx_ccp_init failed\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ready) {
    // With 9,000 ns for the request, 2,000 ns per copy and 1,000 ns for the pass-through, this
    // prints 9,000 / 5,000 = 1.80x. The two copies stand for data going in and coming out.
    if (g_pt_ns > 0 && g_copy_ns > 0 && g_sync_ns[0] > 0)
      std::printf("sync 16 KiB / (2 copies + pass-through): %.2fx\n", g_sync_ns[0] / (2 * g_copy_ns + g_pt_ns));
    if (g_pt_ns > 0 && g_sync_ns[1] > 0) std::printf("sync 64 B / pass-through: %.2fx\n", g_sync_ns[1] / g_pt_ns);
    if (g_sync_rps > 0 && g_burst_rps > 0)
      std::printf("batched / synchronous 256 B requests per second: %.2fx\n", g_burst_rps / g_sync_rps);
    // Comes before Stop, so the library shuts down while the simulated devices still exist.
    qlx_ccp_destroy();
  }
  g_machine.Stop();
  return 0;
}
