// bench_sdf_sym - SDF_Encrypt (SM4-CBC, a session key handle) beside the
// key-management batch it sends, on a simulated machine of its own whose
// firmware answers every command with 0 once the device is open (null
// firmware); repetitions
// interleaved (5 unless given), sizes 16 B, 1 KiB, 64 KiB and 65,537 B
// rounded down to whole blocks for CBC (65,536 + 16 B: the first size that
// takes a pool block of its own on the ring):
//   SdfEncrypt/N       SDF_Encrypt, ring off (sent alone, the caller's buffers)
//   ZorDirect/N        zor_sym_crypt_batch of the same request, one record
//   SdfEncryptRing/N   SDF_Encrypt, sub-ring 2 at level 16, one thread
//                      (staged in the pool: two data copies more)
//   CopyPair/N         the ring path's two extra copies alone (in and out)
//   CopyWipe/N         the two copies and the wipe the ring path owes its
//                      staging (IV, input, output: 2n + 16 bytes) after
//                      the copy-back, with the library's wipe
//   RingPaired/N       SDF_Encrypt through the ring and its floor (the
//                      batch, then CopyWipe's work) timed in turns within
//                      each iteration; the ratio per repetition
//   MultiPart1K        64 KiB as SDF_EncryptUpdate of 1 KiB pieces, ring off
//   OneCall64K         the same 64 KiB as one SDF_Encrypt, ring off
//   MacMultiPart1K     a CBC-MAC of 64 KiB as SDF_CalculateMACUpdate of 1 KiB
//                      pieces, ring off
//   MacOneCall64K      the same CBC-MAC as one SDF_CalculateMAC, ring off
// Allocations per call are counted for the rows up to 65,536 B.
// Printed at the end (medians): SdfEncrypt / ZorDirect per size (target
// <= 1.15), SdfEncryptRing / (ZorDirect + CopyPair) per size and, the
// floor the safety rules allow, SdfEncryptRing / (ZorDirect + CopyWipe)
// (target <= 1.0) and its paired form (median of RingPaired's ratios),
// the allocations per call, MultiPart1K / OneCall64K, MacMultiPart1K /
// MacOneCall64K.
// QLX_BENCH_NO_MATRIX set (not empty) leaves the matrix out (profiling).
// Before those rows, with the firmware model computing and each command
// costing the model latency L (psp latency), a matrix of 1 KiB SM4-CBC
// SDF_Encrypt callers: T threads in each of P processes (each opens its
// own device and session and imports the key), sub-ring 2 at level 16;
// printed: requests per second of all together and the mean batch
// (requests per batch a leader ran, counted at the leaders' stop point).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/interleave.h"
#include "bench/support/median_keep.h"
#include "bench/support/sdf_bench.h"
#include "foundation/dma_copy.h"
#include "foundation/lock_owner.h"
#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_sym.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_ring.h"
#include "sdf/sdf_ring_testing.h"
#include "sdf/sym/sym_internal.h"

namespace {

qlx::bench::BenchMachine g_machine;
void *g_session = nullptr;
void *g_key = nullptr;
const uint32_t kSizes[] = {16, 1024, 65536, 65552};
uint64_t g_allocs[2][4] = {};  // [ring][size index]: allocations per call

// The caller's buffers, the same for every row: copies run at speeds that
// depend on where source and destination lie (two addresses a little
// apart modulo 4 KiB slow some copy routines down many times over), so
// the rows compare like with like only on the same buffers.
std::vector<uint8_t> g_in(65552, 7), g_out(65552), g_iv(16, 1);

// The staging of the ring path for n bytes: the thread's block up to
// 65,536 bytes, else a pool block of 2n + 16 bytes (taken once here; the
// ring path takes its own per call).
uint8_t *Staging(uint32_t n) {
  if (2 * uint64_t{n} + 16 <= sdf_thread_buf_size(SDF_BUF_SM4)) return static_cast<uint8_t *>(sdf_thread_buf(SDF_BUF_SM4));
  static void *own = nullptr;
  if (own == nullptr && g_sdf_mem_pool != nullptr) own = sdf_mem_alloc(g_sdf_mem_pool, 2 * size_t{65552} + 16);
  return static_cast<uint8_t *>(own);
}

uint64_t Frozen() { return 1000000; }
void Level(uint32_t level) {
  sdf_ring_test_clock = Frozen;
  sdf_sub_ring *r = sdf_ring_get(SDF_RING_SYM_CRYPT);
  if (r == nullptr) return;
  r->first_call = 0;
  r->learning = 0;
  r->last_step_ms = Frozen();
  __atomic_store_n(&r->threshold, level, __ATOMIC_RELEASE);
}

int SizeIndex(uint32_t n) {
  for (int i = 0; i < 4; ++i)
    if (kSizes[i] == n) return i;
  return 0;
}

void Encrypt(benchmark::State &st, bool ring) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  uint8_t *in = g_in.data(), *out = g_out.data(), *iv = g_iv.data();
  uint32_t len = 0;
  Level(ring ? 16 : 1);
  (void)SDF_Encrypt(g_session, g_key, SGD_SM4_CBC, iv, in, n, out, &len);  // buffers taken
  const uint64_t a0 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOn();
  uint64_t calls = 0;
  for (auto _ : st) {
    if (SDF_Encrypt(g_session, g_key, SGD_SM4_CBC, iv, in, n, out, &len) != SDR_OK) st.SkipWithError("SDF_Encrypt");
    ++calls;
  }
  qlx::bench::AllocCountOff();
  if (calls > 0) g_allocs[ring ? 1 : 0][SizeIndex(n)] = (qlx::bench::AllocCount() - a0) / calls;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
  Level(1);
}

void SdfEncrypt(benchmark::State &st) { Encrypt(st, false); }
void SdfEncryptRing(benchmark::State &st) { Encrypt(st, true); }

// The batch SDF_Encrypt sends for n bytes, on the caller's buffers; true
// when it ran.
bool Batch(uint32_t n) {
  const auto *k = static_cast<const sdf_key_handle *>(g_key);
  zor_sym_crypt_req r;
  std::memset(&r, 0, sizeof r);
  r.key_id = ZOR_KEY_ID(0x82, k->sm4_key_id);
  (void)fill_auth_info(&r.auth, k->auth_code);
  r.padding = ZOR_PADDING_NONE;
  r.crypt_mode = SGD_SM4_CBC;
  r.iv = g_iv.data();
  r.src_data = g_in.data();
  r.src_len = n;
  r.dest_data = g_out.data();
  r.dest_len = n;
  return zor_sym_crypt_batch(&r, 1) == 0 && r.status == 0;
}

void ZorDirect(benchmark::State &st) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  for (auto _ : st)
    if (!Batch(n)) st.SkipWithError("batch");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n);
}

// RingPaired/N: each iteration times the floor (the batch, then the ring
// path's copies and wipe on its staging) and SDF_Encrypt through the ring,
// in turns (odd iterations the ring first), so that the machine's load
// weighs on both sides alike; each repetition's ring / floor is kept.
// [size index]: (iterations, ratio) of every run; the runs that found the
// iteration count have fewer iterations than the repetitions and are left
// out.
std::vector<std::pair<uint64_t, double>> g_paired[4];

void RingPaired(benchmark::State &st) {
  const uint32_t n = static_cast<uint32_t>(st.range(0));
  uint8_t *b = Staging(n);
  if (b == nullptr) {
    st.SkipWithError("no staging block");
    return;
  }
  uint32_t len = 0;
  Level(16);
  using Clock = std::chrono::steady_clock;
  Clock::duration ring{}, floor{};
  uint64_t i = 0;
  for (auto _ : st) {
    for (int side = 0; side < 2; ++side) {
      const auto t0 = Clock::now();
      if (((i & 1) != 0) == (side == 0)) {
        if (SDF_Encrypt(g_session, g_key, SGD_SM4_CBC, g_iv.data(), g_in.data(), n, g_out.data(), &len) != SDR_OK)
          st.SkipWithError("SDF_Encrypt");
        ring += Clock::now() - t0;
      } else {
        if (!Batch(n)) st.SkipWithError("batch");
        qlx_dma_memcpy(b + 16, g_in.data(), n);
        benchmark::ClobberMemory();
        qlx_dma_memcpy(g_out.data(), b + 16 + n, n);
        sdf_sym_wipe(b, 2 * size_t{n} + 16);
        floor += Clock::now() - t0;
      }
    }
    ++i;
  }
  Level(1);
  if (floor.count() > 0) g_paired[SizeIndex(n)].push_back({i, static_cast<double>(ring.count()) / floor.count()});
}

// The ratios of the runs with the most iterations (the repetitions).
std::vector<double> Repetitions(const std::vector<std::pair<uint64_t, double>> &runs) {
  uint64_t most = 0;
  for (const auto &r : runs) most = std::max(most, r.first);
  std::vector<double> v;
  for (const auto &r : runs)
    if (r.first == most) v.push_back(r.second);
  return v;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ring path's two copies (and its wipe) on its own buffers, with its
// copy routine.
void Copies(benchmark::State &st, bool wipe) {
  const size_t n = static_cast<size_t>(st.range(0));
  uint8_t *b = Staging(static_cast<uint32_t>(n));
  if (b == nullptr) {
    st.SkipWithError("no staging block");
    return;
  }
  for (auto _ : st) {
    qlx_dma_memcpy(b + 16, g_in.data(), n);
    benchmark::ClobberMemory();
    qlx_dma_memcpy(g_out.data(), b + 16 + n, n);
    if (wipe) sdf_sym_wipe(b, 2 * n + 16);
    benchmark::DoNotOptimize(g_out.data());
  }
}
void CopyPair(benchmark::State &st) { Copies(st, false); }
void CopyWipe(benchmark::State &st) { Copies(st, true); }

void MultiPart1K(benchmark::State &st) {
  std::vector<uint8_t> in(65536, 7), out(1024 + 16), iv(16, 1);
  for (auto _ : st) {
    uint32_t len = 0;
    if (SDF_EncryptInit(g_session, g_key, SGD_SM4_CBC, iv.data(), 16) != SDR_OK) st.SkipWithError("init");
    for (size_t at = 0; at < in.size(); at += 1024)
      (void)SDF_EncryptUpdate(g_session, in.data() + at, 1024, out.data(), &len);
    (void)SDF_EncryptFinal(g_session, out.data(), &len);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 65536);
}

void OneCall64K(benchmark::State &st) {
  std::vector<uint8_t> in(65536, 7), out(65536), iv(16, 1);
  uint32_t len = 0;
  for (auto _ : st)
    if (SDF_Encrypt(g_session, g_key, SGD_SM4_CBC, iv.data(), in.data(), 65536, out.data(), &len) != SDR_OK)
      st.SkipWithError("SDF_Encrypt");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 65536);
}

void MacMultiPart1K(benchmark::State &st) {
  std::vector<uint8_t> in(65536, 7), mac(16), iv(16, 1);
  for (auto _ : st) {
    uint32_t len = 0;
    if (SDF_CalculateMACInit(g_session, g_key, SGD_SM4_MAC, iv.data(), 16) != SDR_OK) st.SkipWithError("init");
    for (size_t at = 0; at < in.size(); at += 1024) (void)SDF_CalculateMACUpdate(g_session, in.data() + at, 1024);
    if (SDF_CalculateMACFinal(g_session, mac.data(), &len) != SDR_OK) st.SkipWithError("final");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 65536);
}

void MacOneCall64K(benchmark::State &st) {
  std::vector<uint8_t> in(65536, 7), mac(16), iv(16, 1);
  uint32_t len = 0;
  for (auto _ : st)
    if (SDF_CalculateMAC(g_session, g_key, SGD_SM4_MAC, iv.data(), in.data(), 65536, mac.data(), &len) != SDR_OK)
      st.SkipWithError("SDF_CalculateMAC");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 65536);
}

void Sizes(benchmark::internal::Benchmark *b) {
  for (uint32_t n : kSizes) b->Arg(n);
}

// The ring matrix.
constexpr int kEach = 48;
std::atomic<uint32_t> g_led{0};
void CountLeader(int point, int ring, uint32_t) {
  if (ring == SDF_RING_SYM_CRYPT && point == SDF_RING_STOP_ELECTED) g_led.fetch_add(1, std::memory_order_relaxed);
}

// One caller process: |threads| threads of kEach requests; writes the
// number of batches it led into |fd|. Exit 0 when every request succeeded.
[[noreturn]] void Caller(int threads, int ready, int go, int fd) {
  void *d = nullptr, *s = nullptr, *h = nullptr;
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const bool ok = SDF_OpenDevice(&d) == SDR_OK && SDF_OpenSession(d, &s) == SDR_OK &&
                  SDF_ImportKey(s, key, 16, &h) == SDR_OK;
  const char c = ok ? 1 : 0;
  if (write(ready, &c, 1) != 1 || !ok) _exit(2);
  char x;
  (void)!read(go, &x, 1);  // EOF: the start
  sdf_ring_test_stop = CountLeader;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      std::vector<uint8_t> in(1024, 7), out(1024), iv(16, 1);
      uint32_t n = 0;
      for (int i = 0; i < kEach; ++i)
        if (SDF_Encrypt(s, h, SGD_SM4_CBC, iv.data(), in.data(), 1024, out.data(), &n) != SDR_OK) bad.fetch_add(1);
    });
  for (auto &t : ts) t.join();
  const uint32_t led = g_led.load();
  (void)!write(fd, &led, sizeof led);
  SDF_CloseDevice(d);
  _exit(bad.load() == 0 ? 0 : 3);
}

// Seconds of one run of |procs| x |threads| callers and the batches led;
// negative on failure.
double RunMatrixCell(int procs, int threads, uint32_t *led) {
  int ready[2], go[2], out[2];
  if (pipe(ready) != 0 || pipe(go) != 0 || pipe(out) != 0) return -1;
  std::vector<pid_t> pids;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      Caller(threads, ready[1], go[0], out[1]);
    }
    pids.push_back(pid);
  }
  close(ready[1]);
  close(go[0]);
  close(out[1]);
  bool ok = true;
  for (int p = 0; p < procs; ++p) {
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
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *led = 0;
  for (uint32_t v = 0; read(out[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);) *led += v;
  close(ready[0]);
  close(out[0]);
  return ok ? secs : -1;
}

bool RingMatrix() {
  if (qlx_device_state_table_init() != 0 || sdf_ring_create() == nullptr) return false;
  Level(16);
  std::printf("ring matrix, 1 KiB SM4-CBC SDF_Encrypt, sub-ring 2 at level 16:\n");
  std::printf("%8s %6s %8s %12s %10s\n", "latency", "procs", "threads", "requests/s", "mean batch");
  for (const char *lat : {"0", "20", "100"}) {
    if (g_machine.Server({"ctl", "psp", "latency", lat}) != 0) return false;
    for (int procs : {1, 4})
      for (int threads : {1, 2, 8}) {
        uint32_t led = 0;
        const double secs = RunMatrixCell(procs, threads, &led);
        const double total = static_cast<double>(procs) * threads * kEach;
        if (secs <= 0) {
          std::printf("%6s us %6d %8d %12s\n", lat, procs, threads, "failed");
          continue;
        }
        std::printf("%6s us %6d %8d %12.0f %10.2f\n", lat, procs, threads, total / secs,
                    led > 0 ? total / led : 0.0);
      }
  }
  (void)g_machine.Server({"ctl", "psp", "latency", "0"});
  Level(1);
  return true;
}

}  // namespace

BENCHMARK(SdfEncrypt)->Apply(Sizes);
BENCHMARK(ZorDirect)->Apply(Sizes);
BENCHMARK(SdfEncryptRing)->Apply(Sizes);
BENCHMARK(CopyPair)->Apply(Sizes);
BENCHMARK(CopyWipe)->Apply(Sizes);
BENCHMARK(RingPaired)->Apply(Sizes);
BENCHMARK(MultiPart1K);
BENCHMARK(OneCall64K);
BENCHMARK(MacMultiPart1K);
BENCHMARK(MacOneCall64K);

int main(int argc, char **argv) {
  qlx::bench::InitializeInterleavedRepeated(argc, argv, 5);
  if (!g_machine.Start("bench_sdf_sym",
                       R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "offset_mode": true}})"))
    return 1;
  const char *no_matrix = std::getenv("QLX_BENCH_NO_MATRIX");  // set: the matrix is left out (profiling)
  if (!qlx::bench::WriteSdfConfig() || !((no_matrix != nullptr && *no_matrix != '\0' &&
                                          qlx_device_state_table_init() == 0 && sdf_ring_create() != nullptr) ||
                                         RingMatrix())) {
    std::fprintf(stderr, "bench_sdf_sym: the ring matrix could not run\n");
    g_machine.Stop();
    return 1;
  }
  void *dev = nullptr;
  const uint8_t code[4] = {1, 2, 3, 4};
  if (SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &g_session) != SDR_OK ||
      (g_key = new_KeyHandle(g_session, ZOR_KEY_ID(0x84, 1), ZOR_KEY_ID(0x82, 2), 128, code, 4)) == nullptr) {
    std::fprintf(stderr, "bench_sdf_sym: cannot open an SDF session on the simulated machine\n");
    g_machine.Stop();
    return 1;
  }
  // From here on the firmware answers every command at once, data as sent.
  if (g_machine.Server({"ctl", "psp", "null", "on"}) != 0) {
    std::fprintf(stderr, "bench_sdf_sym: the firmware model refused null mode\n");
    g_machine.Stop();
    return 1;
  }
  qlx::bench::MedianKeep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (int i = 0; i < 4; ++i) {
    std::string a = "/";
    a += std::to_string(kSizes[i]);
    const double s = rep.Ns("SdfEncrypt" + a), z = rep.Ns("ZorDirect" + a), r = rep.Ns("SdfEncryptRing" + a),
                 c = rep.Ns("CopyPair" + a), w = rep.Ns("CopyWipe" + a);
    if (s > 0 && z > 0)
      std::printf("%6u B: SDF_Encrypt / zor_sym_crypt_batch = %.2f (target <= 1.15); ring / (batch + 2 copies) = %.2f; "
                  "ring / (batch + 2 copies + wipe) = %.2f (target <= 1.0); allocations per call: ring off %llu, "
                  "on %llu\n",
                  kSizes[i], s / z, r / (z + c), r / (z + w), static_cast<unsigned long long>(g_allocs[0][i]),
                  static_cast<unsigned long long>(g_allocs[1][i]));
    const std::vector<double> paired = Repetitions(g_paired[i]);
    if (!paired.empty())
      std::printf("%6u B: paired, ring / (batch + 2 copies + wipe) = %.2f (median of %zu repetitions; target <= 1.0)\n",
                  kSizes[i], Median(paired), paired.size());
  }
  const double mp = rep.Ns("MultiPart1K"), one = rep.Ns("OneCall64K");
  if (mp > 0 && one > 0) std::printf("64 KiB as 1 KiB Updates / as one call = %.2f\n", mp / one);
  const double mac_mp = rep.Ns("MacMultiPart1K"), mac_one = rep.Ns("MacOneCall64K");
  if (mac_mp > 0 && mac_one > 0)
    std::printf("CBC-MAC of 64 KiB as 1 KiB Updates / as one call = %.2f\n", mac_mp / mac_one);
  benchmark::Shutdown();
  SDF_CloseDevice(dev);
  g_machine.Stop();
  return 0;
}
