// bench_ccp_deflate - host time of one 64 KiB deflate call and one 64 KiB
// inflate call on the co-processor's compression engines, beside zlib.
//
// The program starts its own simulated machine (one version-6 co-processor
// behind the kernel ccp driver; its executors spin 500 us for the next
// doorbell, so a doorbell does not wake, and hand the processor to, an
// executor that then runs the engine on the caller's time), runs
// qlx_ccp_init and measures, on one thread:
//   Deflate64K   qlx_ccp_deflate_compress_normal (init, then END) of 64 KiB
//                of text
//   Inflate64K   qlx_ccp_inflate_uncompress_normal of that text's zlib
//                stream (64 KiB out, one command)
//   Memcpy       a copy of the call's input and one of its output (the
//                bytes every call must move into and out of DMA memory)
//   SyncPassThrough  the synchronous pass-through operation (claim, two
//                descriptors, doorbell, release, wait)
//   ZlibDeflate1 / ZlibInflate  zlib level 1 and raw inflate of the same data
// Counters: call_ns per operation; host_ns = call time less the time the
// thread spent in the core's completion waits (the simulator's engine work
// and turnaround), for the co-processor rows (wall clock: it also holds
// whatever runs on the caller's processor while it is descheduled, and
// preemption by other load); cpu_host_ns = the calling thread's CPU time
// over the call less its CPU time in those waits (ccp_wait_cpu_ns, with
// ccp_wait_cpu_accounting on): only the library's own work on the thread.
//
// Then a report (--reps=N repetitions, default 5, medians): host time of
// the deflate and inflate calls against (memcpy of input and output +
// SyncPassThrough's host time), once by the wall clock and once by CPU
// time (the copies and the pass-through's host part measured the same
// way as the call); the target is a ratio of at most 1.25. Beside it,
// not the target's: the same calls with the simulator's null engine (the
// driver's whole path with warm caches; see NullEngineReport), doorbells
// and executor wakes per call, and a memcpy of the input into lines a
// thread on another processor read last against one into lines only the
// caller touched (the part of the input copy the simulated engine's
// cache-line placement adds; bench_dma_copy has the copy routines).
// Last, beside the target's figures and not replacing them: the same two
// copies timed in the cache state the driver meets them in (see
// SameStateReport), and the calls' ratios against that.
// QLX_SIM_SERVER picks the simulator program.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/line_toucher.h"
#include "bench/support/sync_op.h"
#include "ccp/alg/zip/zip_queue.h"
#include "ccp/ccp_doorbell.h"
#include "foundation/dma_copy.h"
#include "qlx_ccp.h"
#include "qlx_zip.h"

namespace {

// The thread's time in the core's completion waits so far, wall and CPU.
uint64_t WaitNs() { return ccp_wait_time_ns(); }
uint64_t WaitCpuNs() { return ccp_wait_cpu_ns(); }

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
constexpr size_t kLen = 64 * 1024;

struct Data {
  std::vector<uint8_t> plain, z;  // the input and its raw zlib stream
  size_t deflated = 0;            // the engine's output for |plain|
};

Data MakeData() {
  static const char kWords[] = "deflate and inflate on the co-processor, measured beside zlib; ";
  Data d;
  d.plain.resize(kLen);
  for (size_t i = 0; i < kLen; ++i) d.plain[i] = static_cast<uint8_t>(kWords[(i * 7 + i / 61) % (sizeof kWords - 1)]);
  uLongf n = compressBound(kLen);
  d.z.resize(n);
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  s.next_in = d.plain.data();
  s.avail_in = kLen;
  s.next_out = d.z.data();
  s.avail_out = static_cast<uInt>(n);
  deflate(&s, Z_FINISH);
  d.z.resize(s.total_out);
  deflateEnd(&s);
  return d;
}

const Data &TheData() {
  static const Data d = MakeData();
  return d;
}

// One measured operation: call time and time in completion waits, wall
// and the thread's CPU.
struct Cost {
  uint64_t call = 0, wait = 0, cpu = 0, cpu_wait = 0;
  int failures = 0;
};

int DeflateOnce(std::vector<uint8_t> *out, size_t *outlen) {
  static QLX_DEFLATE_CTX ctx;
  if (qlx_ccp_deflate_init(&ctx, 0) != 0) return -1;
  *outlen = out->size();
  return qlx_ccp_deflate_compress_normal(&ctx, QLX_DEFLATE_FLUSH_END, TheData().plain.data(), kLen, out->data(),
                                         outlen);
}

int InflateOnce(std::vector<uint8_t> *out, size_t *outlen) {
  QLX_INFLATE_CTX ctx{0};
  *outlen = out->size();
  const int rc = qlx_ccp_inflate_uncompress_normal(&ctx, 2, TheData().z.data(), TheData().z.size(), out->data(),
                                                   outlen);
  return rc != 0 || *outlen != kLen ? -1 : 0;
}

template <typename Fn>
Cost Measure(Fn fn, int iters) {
  Cost c;
  const uint64_t w0 = WaitNs(), t0 = qlx::bench::NowNs();
  const uint64_t cw0 = WaitCpuNs(), c0 = qlx::bench::ThreadCpuNs();
  for (int i = 0; i < iters; ++i) c.failures += fn() != 0;
  c.cpu = qlx::bench::ThreadCpuNs() - c0;
  c.cpu_wait = WaitCpuNs() - cw0;
  c.call = qlx::bench::NowNs() - t0;
  c.wait = WaitNs() - w0;
  return c;
}

void SetCounters(benchmark::State &state, const Cost &c) {
  const double n = std::max<double>(1, static_cast<double>(state.iterations()));
  state.counters["call_ns"] = static_cast<double>(c.call) / n;
  state.counters["host_ns"] = static_cast<double>(c.call - std::min(c.call, c.wait)) / n;
  state.counters["cpu_host_ns"] = static_cast<double>(c.cpu - std::min(c.cpu, c.cpu_wait)) / n;
}

template <typename Fn>
void RunCcp(benchmark::State &state, Fn fn) {
  if (!g_ready) {
    state.SkipWithError("no co-processor (simulated machine or qlx_ccp_init failed)");
    return;
  }
  int failures = 0;
  const uint64_t w0 = WaitNs(), t0 = qlx::bench::NowNs();
  const uint64_t cw0 = WaitCpuNs(), c0 = qlx::bench::ThreadCpuNs();
  for (auto _ : state) failures += fn() != 0;
  const uint64_t c1 = qlx::bench::ThreadCpuNs(), cw1 = WaitCpuNs();
  const uint64_t t1 = qlx::bench::NowNs(), w1 = WaitNs();
  SetCounters(state, {t1 - t0, w1 - w0, c1 - c0, cw1 - cw0, 0});
  if (failures != 0) state.SkipWithError("a call failed");
}

void BM_Deflate64K(benchmark::State &state) {
  std::vector<uint8_t> out(2 * kLen);
  size_t outlen = 0;
  RunCcp(state, [&] { return DeflateOnce(&out, &outlen); });
}
BENCHMARK(BM_Deflate64K)->UseRealTime();

void BM_Inflate64K(benchmark::State &state) {
  std::vector<uint8_t> out(kLen);
  size_t outlen = 0;
  RunCcp(state, [&] { return InflateOnce(&out, &outlen); });
}
BENCHMARK(BM_Inflate64K)->UseRealTime();

void BM_SyncPassThrough(benchmark::State &state) {
  qlx::bench::PassThroughBuffers b(state, g_ready, 64);
  if (!b.ok()) return;
  RunCcp(state, [&] { return qlx::bench::SyncPassThrough(b.src(), b.dst(), 64); });
}
BENCHMARK(BM_SyncPassThrough)->UseRealTime();

// Copies of |in| and |out| bytes, as a call moves them into and out of DMA
// memory: wall ns, and the thread's CPU ns in |cpu| when given.
uint64_t CopyPair(size_t in, size_t out, int iters, uint64_t *cpu = nullptr) {
  static std::vector<uint8_t> src(2 * kLen, 1), dst(2 * kLen);
  const uint64_t t0 = qlx::bench::NowNs(), c0 = cpu != nullptr ? qlx::bench::ThreadCpuNs() : 0;
  for (int i = 0; i < iters; ++i) {
    std::memcpy(dst.data(), src.data(), in);
    benchmark::DoNotOptimize(dst.data());
    std::memcpy(src.data() + kLen, dst.data() + kLen, out);
    benchmark::DoNotOptimize(src.data());
  }
  if (cpu != nullptr) *cpu = qlx::bench::ThreadCpuNs() - c0;
  return qlx::bench::NowNs() - t0;
}

void BM_Memcpy64KAndDeflated(benchmark::State &state) {
  for (auto _ : state) CopyPair(kLen, TheData().deflated, 1);
}
BENCHMARK(BM_Memcpy64KAndDeflated);

void BM_ZlibDeflate1(benchmark::State &state) {
  std::vector<uint8_t> out(compressBound(kLen));
  for (auto _ : state) {
    z_stream s{};
    deflateInit2(&s, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    s.next_in = const_cast<Bytef *>(TheData().plain.data());
    s.avail_in = kLen;
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    deflateEnd(&s);
  }
}
BENCHMARK(BM_ZlibDeflate1);

void BM_ZlibInflate(benchmark::State &state) {
  std::vector<uint8_t> out(kLen);
  for (auto _ : state) {
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef *>(TheData().z.data());
    s.avail_in = static_cast<uInt>(TheData().z.size());
    s.next_out = out.data();
    s.avail_out = kLen;
    inflate(&s, Z_FINISH);
    inflateEnd(&s);
  }
}
BENCHMARK(BM_ZlibInflate);

// A DMA buffer for pass-through copies of 64 bytes (source, destination).
class DmaPair {
 public:
  DmaPair() : buf_(static_cast<uint8_t *>(mem_pool_dma_alloc(4096))) {}
  ~DmaPair() {
    if (buf_ != nullptr) mem_pool_dma_free(buf_);
  }
  DmaPair(const DmaPair &) = delete;
  DmaPair &operator=(const DmaPair &) = delete;
  const uint8_t *src() const { return buf_; }
  uint8_t *dst() const { return buf_ + 2048; }

 private:
  uint8_t *buf_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The same calls with the simulator's null engine: a command completes at
// once and leaves the DMA memory as it is, so the output area still holds
// the result of the last real call of that kind on that queue and the
// driver goes through its whole path (copy in, doorbell, result header,
// copy out) with the same sizes and bytes; but no engine thread on another
// processor reads the input area or writes the output area, and no long
// engine run lets the caller's caches go cold or the executor fall asleep
// before the next doorbell. Figures beside the ones above, not the
// target's: the driver's own host work without what the simulated
// device's cache-line placement adds to it. Also per call: doorbells and
// the doorbells that had to wake a sleeping executor (a futex wake), for
// the real and the null engine. 0, or 1 when a call failed or its output
// changed.
struct NullRow {
  const char *name;
  int (*once)(std::vector<uint8_t> *, size_t *);
  size_t out_cap;
};

int NullEngineRow(const NullRow &row, int reps, double pt_ns, double pt_cpu_ns) {
  constexpr int kIters = 400;
  std::vector<uint8_t> out(row.out_cap), want;
  size_t len = 0, want_len = 0;
  // Real calls first, enough for every queue, so that each one's output
  // area holds this kind's result; the bells they ring are counted.
  const uint64_t bells0 = g_machine.DevCounter(0, "doorbells"), wakes0 = g_machine.DevCounter(0, "bell_futex_wakes");
  constexpr int kWarm = 32;
  for (int i = 0; i < kWarm; ++i)
    if (row.once(&out, &len) != 0) return 1;
  const double real_bells = static_cast<double>(g_machine.DevCounter(0, "doorbells") - bells0) / kWarm;
  const double real_wakes = static_cast<double>(g_machine.DevCounter(0, "bell_futex_wakes") - wakes0) / kWarm;
  want.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
  want_len = len;
  if (g_machine.Server({"ctl", "ccp", "0", "null", "on"}) != 0) {
    std::fprintf(stderr, "bench_ccp_deflate: null engine not available\n");
    return 1;
  }
  const uint64_t b1 = g_machine.DevCounter(0, "doorbells"), w1 = g_machine.DevCounter(0, "bell_futex_wakes");
  std::vector<double> host, cpu, copy, copy_cpu;
  bool same = true;
  for (int r = 0; r < reps && same; ++r) {
    const Cost d = Measure([&] { return row.once(&out, &len); }, kIters);
    same = d.failures == 0 && len == want_len && std::memcmp(out.data(), want.data(), len) == 0;
    host.push_back(static_cast<double>(d.call - d.wait) / kIters);
    cpu.push_back(static_cast<double>(d.cpu - d.cpu_wait) / kIters);
  }
  const double calls = static_cast<double>(reps) * kIters;
  const double null_bells = static_cast<double>(g_machine.DevCounter(0, "doorbells") - b1) / calls;
  const double null_wakes = static_cast<double>(g_machine.DevCounter(0, "bell_futex_wakes") - w1) / calls;
  const int off = g_machine.Server({"ctl", "ccp", "0", "null", "off"});
  if (!same || off != 0) {
    std::fprintf(stderr, "bench_ccp_deflate: %s with the null engine failed or changed its output\n", row.name);
    return 1;
  }
  const bool deflate = row.out_cap == 2 * kLen;
  for (int r = 0; r < reps; ++r) {
    uint64_t c = 0;
    const size_t in = deflate ? kLen : TheData().z.size();
    copy.push_back(static_cast<double>(CopyPair(in, want_len, kIters, &c)) / kIters);
    copy_cpu.push_back(static_cast<double>(c) / kIters);
  }
  const double ref = Median(copy) + pt_ns, ref_cpu = Median(copy_cpu) + pt_cpu_ns;
  std::printf("  %s host %10.0f ns   reference %10.0f ns   ratio %.2f   (CPU %.0f ns / %.0f ns: %.2f)\n", row.name,
              Median(host), ref, Median(host) / ref, Median(cpu), ref_cpu, Median(cpu) / ref_cpu);
  std::printf("  %s doorbells per call: %.2f (%.2f woke a sleeping executor); with the real engine %.2f (%.2f)\n",
              row.name, null_bells, null_wakes, real_bells, real_wakes);
  return 0;
}

// A memcpy of the 64 KiB input into a DMA buffer; with |placed|, in the
// state the simulated engine leaves its lines: a thread on another
// processor read the buffer (one load per line, as the engine thread reads
// the input area) after the previous copy; otherwise only this thread
// touches it; the caller is pinned to its processor in both. Wall ns per
// copy; 0 when the process may run on one processor only. What real DMA reads do not cause: they leave the
// caller's lines in its cache.
double InputCopyNs(int iters, bool placed) {
  auto *dst = static_cast<uint8_t *>(mem_pool_dma_alloc(kLen));
  if (dst == nullptr) return 0;
  uint64_t total = 0;
  {
    qlx::bench::LineToucher other(placed);  // pinned either way; the helper thread only when placed
    for (int i = 0; i < iters && other.ok(); ++i) {
      if (placed) other.Touch(dst, kLen);
      const uint64_t t0 = qlx::bench::NowNs();
      std::memcpy(dst, TheData().plain.data(), kLen);
      benchmark::DoNotOptimize(dst);
      total += qlx::bench::NowNs() - t0;
    }
  }
  mem_pool_dma_free(dst);
  return static_cast<double>(total) / iters;
}

int NullEngineReport(int reps, double pt_ns, double pt_cpu_ns) {
  std::printf("null engine (same driver path, sizes and bytes; no engine thread touches the areas, caches\n"
              "stay warm; not the target's figures):\n");
  const NullRow rows[] = {{"deflate", DeflateOnce, 2 * kLen}, {"inflate", InflateOnce, kLen}};
  for (const NullRow &r : rows)
    if (NullEngineRow(r, reps, pt_ns, pt_cpu_ns) != 0) return 1;
  std::vector<double> placed, hot;
  for (int r = 0; r < reps; ++r) {
    placed.push_back(InputCopyNs(400, true));
    hot.push_back(InputCopyNs(400, false));
  }
  std::printf("memcpy of the 64 KiB input into DMA memory: %.0f ns when a thread on another processor read\n"
              "  those lines last (as the simulated engine does), %.0f ns when only this thread touched them\n",
              Median(placed), Median(hot));
  return 0;
}

// The reference's copies in the cache state the driver's copies meet on the
// simulated machine. The driver copies its input into the queue's input
// area, whose lines the engine thread (another processor) read during the
// previous command, and its output out of the output area right after the
// engine thread wrote it. Here, on the queue the calls use (a thread takes
// its preferred queue first), each round copies the input in untimed, runs
// the same command as the call (one deflate block from bit 0 of the 64 KiB;
// one whole inflate of the zlib stream, with the driver's area split) and
// waits, and then times the copy of the output out of the output area and
// the copy of the input into the input area: the reference's two copies
// with the same bytes, in the state the call's own copies find. |copy| is
// memcpy or qlx_dma_memcpy (the driver's routine). Wall ns per round (the
// thread's CPU clock is a system call: read around each round's copies it
// costs more than they do and leaves them colder, so the copies, which
// hold the processor throughout, count by the wall clock in the CPU
// comparison too); false on a failure.
using CopyFn = void *(*)(void *, const void *, size_t);
bool SameStateCopies(bool deflate, CopyFn copy, int iters, double *ns) {
  const Data &data = TheData();
  const uint8_t *src = deflate ? data.plain.data() : data.z.data();
  const size_t in_len = deflate ? kLen : data.z.size();
  const size_t out_len = deflate ? data.deflated : kLen;
  static std::vector<uint8_t> out(kLen);
  uint64_t total = 0;
  for (int i = 0; i < iters; ++i) {
    qlx::zip::ZipQueue zq;
    if (zq.Claim(!deflate, "bench_ccp_deflate") != 0) return false;
    // The driver's area split (deflate: halves; inflate: a quarter in).
    const size_t in_size = deflate ? zq.buf_size() / 2 : zq.buf_size() >> 2;
    uint8_t *in = zq.buf(), *res = zq.buf() + in_size;
    const uint8_t *res_data = res + (deflate ? 32 : 40);
    if (in_len > in_size) return false;
    std::memcpy(in, src, in_len);
    if (deflate)
      (void)zq.actions()->compress(zq.q(), 1, 1, 0, 1, 1, 0, in, res, static_cast<uint32_t>(in_len),
                                   static_cast<uint32_t>(in_size));
    else
      (void)zq.actions()->decompress(zq.q(), 1, 1, 0, 0, 2, in, res, static_cast<uint32_t>(in_len),
                                     static_cast<uint32_t>(zq.buf_size() - in_size));
    if (zq.Run("bench_ccp_deflate") != 0) return false;
    const uint64_t t0 = qlx::bench::NowNs();
    copy(out.data(), res_data, out_len);
    benchmark::DoNotOptimize(out.data());
    copy(in, src, in_len);
    benchmark::DoNotOptimize(in);
    total += qlx::bench::NowNs() - t0;
    // The engine's output is the call's (inflate: the plain text).
    if (i == 0 && !deflate && std::memcmp(out.data(), data.plain.data(), kLen) != 0) return false;
  }
  *ns = static_cast<double>(total) / iters;
  return true;
}

// Same-state copies of one rep, per call kind ([0] deflate, [1] inflate)
// and routine ([0] memcpy, [1] qlx_dma_memcpy).
struct SameState {
  std::vector<double> ns[2][2];
};

bool MeasureSameState(SameState *st) {
  constexpr int kIters = 100;
  const CopyFn routines[2] = {std::memcpy, qlx_dma_memcpy};
  for (int k = 0; k < 2; ++k)
    for (int r = 0; r < 2; ++r) {
      double ns = 0;
      if (!SameStateCopies(k == 0, routines[r], kIters, &ns)) return false;
      st->ns[k][r].push_back(ns);
    }
  return true;
}

// The calls against the same-state reference: the faster routine's median
// copies (in the read state memcpy is the slower one here) + the
// pass-through's host time, wall and CPU (the copies by the wall clock in
// both).
void SameStateReport(const SameState &st, const double host[2], const double cpu[2], double pt_ns,
                     double pt_cpu_ns) {
  std::printf("same cache state (beside the target's figures; not the issue's reference): the reference's\n"
              "  two copies timed right after an untimed engine run of the same command on the call's queue,\n"
              "  into the input area the simulated engine's thread (another processor) read and out of the\n"
              "  output area it wrote, as the driver's copies meet them; same runs as the calls above;\n"
              "  the faster of memcpy and qlx_dma_memcpy (by the wall clock, also in the CPU figures):\n");
  const char *const names[2] = {"deflate", "inflate"};
  for (int k = 0; k < 2; ++k) {
    const double m = Median(st.ns[k][0]), d = Median(st.ns[k][1]);
    const int best = m <= d ? 0 : 1;
    const double ref = Median(st.ns[k][best]) + pt_ns, ref_cpu = Median(st.ns[k][best]) + pt_cpu_ns;
    std::printf("  %s host %10.0f ns   reference (copies %.0f ns + pass-through) %10.0f ns   ratio %.2f   "
                "(CPU %.0f ns / %.0f ns: %.2f); copies: memcpy %.0f ns, qlx_dma_memcpy %.0f ns\n",
                names[k], host[k], ref - pt_ns, ref, host[k] / ref, cpu[k], ref_cpu, cpu[k] / ref_cpu, m, d);
  }
}

// The report: medians over |reps| of |iters| operations each.
int Report(int reps) {
  constexpr int kIters = 400;
  std::vector<uint8_t> dout(2 * kLen), iout(kLen);
  size_t dlen = 0, ilen = 0;
  DmaPair pt;
  if (pt.src() == nullptr) return 1;
  std::vector<double> d_host, i_host, pt_host, d_copy, i_copy;
  std::vector<double> d_cpu, i_cpu, pt_cpu, d_copy_cpu, i_copy_cpu;
  SameState same;
  for (int r = 0; r < reps; ++r) {
    const Cost d = Measure([&] { return DeflateOnce(&dout, &dlen); }, kIters);
    const Cost i = Measure([&] { return InflateOnce(&iout, &ilen); }, kIters);
    const Cost p = Measure([&] { return qlx::bench::SyncPassThrough(pt.src(), pt.dst(), 64); }, kIters);
    if (d.failures || i.failures || p.failures) {
      std::fprintf(stderr, "bench_ccp_deflate: calls failed\n");
      return 1;
    }
    d_host.push_back(static_cast<double>(d.call - d.wait) / kIters);
    i_host.push_back(static_cast<double>(i.call - i.wait) / kIters);
    pt_host.push_back(static_cast<double>(p.call - p.wait) / kIters);
    d_cpu.push_back(static_cast<double>(d.cpu - d.cpu_wait) / kIters);
    i_cpu.push_back(static_cast<double>(i.cpu - i.cpu_wait) / kIters);
    pt_cpu.push_back(static_cast<double>(p.cpu - p.cpu_wait) / kIters);
    uint64_t dc = 0, ic = 0;
    d_copy.push_back(static_cast<double>(CopyPair(kLen, dlen, kIters, &dc)) / kIters);
    i_copy.push_back(static_cast<double>(CopyPair(TheData().z.size(), kLen, kIters, &ic)) / kIters);
    d_copy_cpu.push_back(static_cast<double>(dc) / kIters);
    i_copy_cpu.push_back(static_cast<double>(ic) / kIters);
    if (!MeasureSameState(&same)) {
      std::fprintf(stderr, "bench_ccp_deflate: engine run for the same-state reference failed\n");
      return 1;
    }
  }
  const double pt_ns = Median(pt_host);
  const double d_ref = Median(d_copy) + pt_ns, i_ref = Median(i_copy) + pt_ns;
  std::printf("\n64 KiB calls, host time (call - completion waits), medians of %d x %d:\n", reps, kIters);
  std::printf("  SyncPassThrough host      %10.0f ns\n", pt_ns);
  std::printf("  deflate host %10.0f ns   reference (memcpy %zu + %zu B + pass-through) %10.0f ns   ratio %.2f\n",
              Median(d_host), kLen, dlen, d_ref, Median(d_host) / d_ref);
  std::printf("  inflate host %10.0f ns   reference (memcpy %zu + %zu B + pass-through) %10.0f ns   ratio %.2f\n",
              Median(i_host), TheData().z.size(), kLen, i_ref, Median(i_host) / i_ref);
  const double ptc = Median(pt_cpu);
  const double dc_ref = Median(d_copy_cpu) + ptc, ic_ref = Median(i_copy_cpu) + ptc;
  std::printf("host CPU (thread CPU - CPU in completion waits), same runs:\n");
  std::printf("  SyncPassThrough host CPU  %10.0f ns\n", ptc);
  std::printf("  deflate CPU  %10.0f ns   reference (memcpy CPU + pass-through CPU)        %10.0f ns   ratio %.2f\n",
              Median(d_cpu), dc_ref, Median(d_cpu) / dc_ref);
  std::printf("  inflate CPU  %10.0f ns   reference (memcpy CPU + pass-through CPU)        %10.0f ns   ratio %.2f\n",
              Median(i_cpu), ic_ref, Median(i_cpu) / ic_ref);
  std::printf("  target: ratio <= 1.25\n");
  if (NullEngineReport(reps, pt_ns, ptc) != 0) return 1;
  const double host[2] = {Median(d_host), Median(i_host)}, cpu[2] = {Median(d_cpu), Median(i_cpu)};
  SameStateReport(same, host, cpu, pt_ns, ptc);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 5;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    else argv[out++] = argv[i];
  }
  argc = out;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ccp_wait_cpu_accounting(1);
  if (g_machine.Start("bench_ccp_deflate",
                      R"({"executor_spin_us": 500, "cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 0, "version": 6, "device": "0x14b9"}]})")) {
    const int rc = qlx_ccp_init(0);
    g_ready = rc == 0 && qlx_ccp_state == 2;
    if (!g_ready) std::fprintf(stderr, "bench_ccp_deflate: qlx_ccp_init returned %d\n", rc);
  }
  if (g_ready) {
    std::vector<uint8_t> o(2 * kLen);
    size_t n = 0;
    if (DeflateOnce(&o, &n) == 0) const_cast<Data &>(TheData()).deflated = n;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int rc = 0;
  if (g_ready) {
    rc = Report(reps);
    qlx_ccp_destroy();
  }
  g_machine.Stop();
  return rc;
}
