// bench_ccp_sync - host time of one synchronous pass-through operation on
// the co-processor queues, with 1, 2, 4 and 8 threads.
//
// The program starts its own simulated machine (two co-processors behind
// the kernel ccp driver, ten hardware queues; the simulator's engine runs
// with latency 0, so the figure is the library's host-side cost: queue
// claim, two descriptors, doorbell, release, completion wait), runs
// qlx_ccp_init and measures the synchronous drivers' sequence: take a
// queue, write a memory -> LSB and an LSB -> memory descriptor (64 bytes),
// ring, release, wait until the device has passed the submission (or, for
// a submission ending at the ring's end, wait holding and bump the lap
// counter). Counters:
//   ns_per_op       host nanoseconds per operation as one thread sees it
//                   (average over the threads); with the simulator this is
//                   mostly its turnaround (wake-up, DMA through the server)
//   submit_ns_per_op the library's own part: claim, descriptors, doorbell,
//                   release (the ring-end case includes its exact wait)
//   mallocs_per_op  heap allocations made by the measured threads inside
//                   the loop (malloc family interposed below); must be 0
// A run whose copies do not match their source, or that allocated, is
// reported as an error. QLX_SIM_SERVER picks the simulator program
// (default: sim/server/qlxsim of this build tree).
//
// Then a turnaround report (--reps=N interleaved repetitions, default 7;
// --report_only skips the Google Benchmark runs; --spin_us=N sets the
// simulator's executor spin, default 50, 0 = executors always sleep):
// each repetition measures, one after the other, a futex ping-pong round
// trip between two threads of this process, the waker's cost of one futex
// wake of a sleeping thread, the synchronous call at one thread (with hop
// stamps from the library and from the simulator: claim, descriptors,
// doorbell, release; bell -> executor awake -> first descriptor decoded ->
// last engine done -> head moved -> completion seen), and eight threads'
// throughput. It prints medians and ranges over the repetitions and the
// ratios: call / ping-pong round trip, 8-thread / 1-thread throughput,
// host part - (wake + 1 us).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "bench/support/alloc_count.h"
#include "bench/support/bench_machine.h"
#include "bench/support/futex_ref.h"
#include "bench/support/sync_op.h"
#include "platform/cpu.h"
#include "platform/dev_regions.h"
#include "sim/shared/ccp_ctl_page.h"

namespace {

qlx::bench::BenchMachine g_machine;
bool g_ready = false;
constexpr uint32_t kLen = 64;

bool StartMachine(int spin_us) {
  return g_machine.Start("bench_ccp_sync",
                         R"({"executor_spin_us": )" + std::to_string(spin_us) +
                             R"(, "cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [
    {"bdf": "0000:05:00.2", "driver": "ccp", "ccp_node": 0, "version": 5, "device": "0x14b9"},
    {"bdf": "0000:06:00.2", "driver": "ccp", "ccp_node": 1, "version": 5, "device": "0x14b9"}]})");
}

void BM_CcpSyncPassThrough(benchmark::State &state) {
  qlx::bench::PassThroughBuffers b(state, g_ready, kLen);
  if (!b.ok()) return;
  int failures = 0;
  const uint64_t allocs0 = qlx::bench::AllocCount();
  qlx::bench::AllocCountOn();
  const uint64_t t0 = qlx::bench::NowNs();
  uint64_t submit_ns = 0;
  for (auto _ : state) failures += qlx::bench::SyncPassThrough(b.src(), b.dst(), kLen, &submit_ns) != 0;
  const uint64_t t1 = qlx::bench::NowNs();
  qlx::bench::AllocCountOff();
  const uint64_t allocs = qlx::bench::AllocCount() - allocs0;
  const double iters = static_cast<double>(state.iterations());
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(t1 - t0) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["submit_ns_per_op"] =
      benchmark::Counter(static_cast<double>(submit_ns) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["mallocs_per_op"] = benchmark::Counter(static_cast<double>(allocs) / (iters > 0 ? iters : 1));
  if (b.Check(state, failures) && state.thread_index() == 0 && allocs != 0)
    state.SkipWithError("the synchronous path allocated");
}
BENCHMARK(BM_CcpSyncPassThrough)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// ---- turnaround report ----

struct ReportArgs {
  int reps = 7;
  bool report_only = false;
  int spin_us = 50;
};

// Takes this program's own flags out of argv (Google Benchmark refuses
// flags it does not know).
ReportArgs TakeArgs(int *argc, char **argv) {
  ReportArgs a;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--reps=", 0) == 0) a.reps = std::max(1, std::atoi(s.c_str() + 7));
    else if (s == "--report_only") a.report_only = true;
    else if (s.rfind("--spin_us=", 0) == 0) a.spin_us = std::max(0, std::atoi(s.c_str() + 10));
    else argv[out++] = argv[i];
  }
  *argc = out;
  return a;
}

// Mean hop durations (ns) of one repetition of synchronous calls.
struct Hops {
  double call = 0, host = 0, claim = 0, desc = 0, bell = 0, release = 0;
  double to_woken = 0, decode = 0, engines = 0, to_head = 0, seen = 0;
  int server_samples = 0;
};

const qlx_ccp_hops *HopsOf(const ccp_cmd_queue *q) {
  const qlx_sim_region *r = qlx_plat_sim_find_region(q->reg_base);
  if (r == nullptr || r->ctl_page == nullptr || q->id >= QLX_CCP_QUEUES) return nullptr;
  return &static_cast<const qlx_ccp_ctl_page *>(r->ctl_page)->hops[q->id];
}

uint64_t Rd(const uint64_t &w) { return __atomic_load_n(&w, __ATOMIC_RELAXED); }

// |n| synchronous calls on this thread; false when one failed.
bool SyncRep(uint8_t *buf, int n, Hops *h) {
  Hops sum;
  int host_n = 0;
  for (int i = 0; i < n; ++i) {
    qlx::bench::SyncStamps st{};
    if (qlx::bench::SyncPassThrough(buf, buf + 2048, kLen, nullptr, &st) != 0) return false;
    sum.call += static_cast<double>(st.done - st.start);
    if (st.holding) continue;  // ring end: the wait sits inside the host part
    ++host_n;
    sum.host += static_cast<double>(st.released - st.start);
    sum.claim += static_cast<double>(st.claimed - st.start);
    sum.desc += static_cast<double>(st.described - st.claimed);
    sum.bell += static_cast<double>(st.rung - st.described);
    sum.release += static_cast<double>(st.released - st.rung);
    const qlx_ccp_hops *hp = HopsOf(st.queue);
    if (hp == nullptr) continue;
    const uint64_t w = Rd(hp->woken), f = Rd(hp->fetched), e = Rd(hp->engine), hd = Rd(hp->head);
    // Stamps of this call's pass only (an older pass's stamps precede it).
    if (w < st.described || f < w || e < f || hd < e || st.done < hd) continue;
    ++sum.server_samples;
    sum.to_woken += static_cast<double>(w - st.described);
    sum.decode += static_cast<double>(f - w);
    sum.engines += static_cast<double>(e - f);
    sum.to_head += static_cast<double>(hd - e);
    sum.seen += static_cast<double>(st.done - hd);
  }
  const double hn = host_n > 0 ? host_n : 1, sn = sum.server_samples > 0 ? sum.server_samples : 1;
  *h = {sum.call / n, sum.host / hn, sum.claim / hn, sum.desc / hn, sum.bell / hn, sum.release / hn,
        sum.to_woken / sn, sum.decode / sn, sum.engines / sn, sum.to_head / sn, sum.seen / sn,
        sum.server_samples};
  return std::memcmp(buf, buf + 2048, kLen) == 0;
}

// Calls per second of |threads| (at most 8) threads doing |n| calls each;
// 0 on failure. Thread t copies buf + 256 t to buf + 2048 + 256 t (the DMA
// pool is small: one page for all).
double Throughput(uint8_t *page, int threads, int n) {
  std::atomic<int> ready{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      uint8_t *buf = page + 256 * t;
      for (uint32_t i = 0; i < kLen; ++i) buf[i] = static_cast<uint8_t>(i * 7 + t);
      if (qlx::bench::SyncPassThrough(buf, buf + 2048, kLen) != 0) failed.fetch_add(1);  // warm-up
      ready.fetch_add(1);
      while (!go.load()) __builtin_ia32_pause();
      for (int i = 0; i < n; ++i)
        if (qlx::bench::SyncPassThrough(buf, buf + 2048, kLen) != 0) failed.fetch_add(1);
      if (std::memcmp(buf, buf + 2048, kLen) != 0) failed.fetch_add(1);
    });
  while (ready.load() < threads) std::this_thread::yield();
  const uint64_t t0 = qlx::bench::NowNs();
  go.store(true);
  for (auto &t : ts) t.join();
  const uint64_t t1 = qlx::bench::NowNs();
  if (failed.load() != 0 || t1 <= t0) return 0;
  return static_cast<double>(threads) * n * 1e9 / static_cast<double>(t1 - t0);
}

void Line(const char *name, std::vector<double> v, const char *unit = "us", double scale = 1e-3) {
  const qlx::bench::Spread s = qlx::bench::SpreadOf(std::move(v));
  std::printf("  %-44s %9.2f %s  (%.2f .. %.2f)\n", name, s.median * scale, unit, s.lo * scale, s.hi * scale);
}

int Report(const ReportArgs &a) {
  const std::string spin = std::to_string(a.spin_us);
  for (const char *dev : {"0", "1"}) {
    g_machine.Server({"ctl", "ccp", dev, "spin", spin.c_str()});
    g_machine.Server({"ctl", "ccp", dev, "timing", "on"});
  }
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
  if (buf == nullptr) return 1;
  for (uint32_t i = 0; i < kLen; ++i) buf[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<double> pp, wake, call, host, claim, desc, bell, rel, woken, decode, eng, head, seen, tp1, tp8;
  std::vector<double> r_call, r_tp, r_host, guest;
  Hops h;
  SyncRep(buf, 200, &h);  // warm-up
  for (int r = 0; r < a.reps; ++r) {
    pp.push_back(qlx::bench::FutexPingPongNs(2000));
    {
      const uint64_t g0 = qlx::bench::NowNs();
      int sum = 0;
      for (int i = 0; i < 1000; ++i) sum += qlx_plat_is_guest();
      guest.push_back(static_cast<double>(qlx::bench::NowNs() - g0) / 1000 + (sum < 0 ? 1 : 0));
    }
    wake.push_back(qlx::bench::FutexWakeNs(300));
    if (!SyncRep(buf, 3000, &h)) {
      std::fprintf(stderr, "bench_ccp_sync: a synchronous call failed or copied wrongly\n");
      mem_pool_dma_free(buf);
      return 1;
    }
    call.push_back(h.call);
    host.push_back(h.host);
    claim.push_back(h.claim);
    desc.push_back(h.desc);
    bell.push_back(h.bell);
    rel.push_back(h.release);
    if (h.server_samples > 0) {
      woken.push_back(h.to_woken);
      decode.push_back(h.decode);
      eng.push_back(h.engines);
      head.push_back(h.to_head);
      seen.push_back(h.seen);
    }
    tp1.push_back(1e9 / h.call);
    tp8.push_back(Throughput(buf, 8, 1500));
    r_call.push_back(h.call / pp.back());
    r_tp.push_back(tp8.back() / tp1.back());
    r_host.push_back(h.host - (wake.back() + 1000.0));
  }
  mem_pool_dma_free(buf);
  std::printf("\nTurnaround report: %d interleaved repetitions, executor spin %d us, median (min .. max)\n",
              a.reps, a.spin_us);
  Line("futex ping-pong round trip", pp);
  Line("futex wake of a sleeping thread (waker)", wake);
  Line("sync call, 1 thread", call);
  Line("  host part (claim .. release)", host);
  Line("    claim (ccp_get_queue)", claim);
  Line("    two descriptors", desc);
  Line("    doorbell (ccp_crypto_run)", bell);
  Line("    release (ccp_put_queue)", rel);
  Line("  descriptors written -> executor awake", woken);
  Line("  awake -> first descriptor decoded", decode);
  Line("  decoded -> last engine done", eng);
  Line("  engine done -> head moved", head);
  Line("  head moved -> completion seen", seen);
  uint64_t bells = 0, fw = 0, passes = 0, hits = 0;
  for (int d = 0; d < 2; ++d) {
    bells += g_machine.DevCounter(d, "doorbells");
    fw += g_machine.DevCounter(d, "bell_futex_wakes");
    passes += g_machine.DevCounter(d, "executor_passes");
    hits += g_machine.DevCounter(d, "spin_hits");
  }
  std::printf("  doorbells %llu, futex wakes by clients %llu, executor passes %llu (%llu caught spinning)\n",
              static_cast<unsigned long long>(bells), static_cast<unsigned long long>(fw),
              static_cast<unsigned long long>(passes), static_cast<unsigned long long>(hits));
  std::printf("  doorbells per hardware queue:");
  for (int d = 0; d < 2; ++d)
    for (int q = 0; q < static_cast<int>(QLX_CCP_QUEUES); ++q) {
      const std::string name = "doorbells." + std::to_string(q);
      std::printf(" %llu", static_cast<unsigned long long>(g_machine.DevCounter(d, name.c_str())));
    }
  std::printf("\n");
  Line("qlx_plat_is_guest() (a CPUID; in ccp_get_queue)", guest);
  Line("throughput, 1 thread", tp1, "k/s", 1e-3);
  Line("throughput, 8 threads", tp8, "k/s", 1e-3);
  std::printf("Ratios (per repetition, median (min .. max)):\n");
  Line("call / ping-pong round trip (target <= 3)", r_call, "x", 1.0);
  Line("8-thread / 1-thread throughput (target >= 4)", r_tp, "x", 1.0);
  Line("host part - (wake + 1 us) (target <= 0)", r_host);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const ReportArgs args = TakeArgs(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (!qlx::bench::AllocCounterWorks()) {
    std::fprintf(stderr, "bench_ccp_sync: the allocation counter does not see malloc\n");
    return 1;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (StartMachine(args.spin_us)) {
    const int rc = qlx_ccp_init(0);
    g_ready = rc == 0 && qlx_ccp_state == 2;
    if (!g_ready) std::fprintf(stderr, "bench_ccp_sync: qlx_ccp_init returned %d\n", rc);
  }
  if (!args.report_only) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int rc = 0;
  if (g_ready) {
    rc = Report(args);
    qlx_ccp_destroy();
  }
  g_machine.Stop();
  return rc;
}
