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
//   host_ns_per_op  the whole call less the time the thread spent in the
//                   completion waits (ccp_wait_time_ns): the host's part,
//                   by the wall clock (so it also holds what runs on the
//                   caller's processor while it is descheduled: the
//                   executor its doorbell woke, other load)
//   cpu_host_ns_per_op the thread's CPU time over the call less its CPU
//                   time in the completion waits (ccp_wait_cpu_ns, with
//                   ccp_wait_cpu_accounting on): the library's own work
//   submit_ns_per_op the library's own part: claim, descriptors, doorbell,
//                   release (the ring-end case includes its exact wait)
//   mallocs_per_op  heap allocations made by the measured threads inside
//                   the loop (malloc family interposed below); must be 0
// A run whose copies do not match their source, or that allocated, is
// reported as an error. QLX_SIM_SERVER picks the simulator program
// (default: sim/server/qlxsim of this build tree).
//
// Then a turnaround report (--reps=N interleaved repetitions, default 9;
// --report_only skips the Google Benchmark runs; --spin_us=A,B,... the
// simulator's executor spin settings to compare, default 0,50; the Google
// Benchmark runs use the first): each repetition measures, for each spin
// setting in turn, a futex ping-pong round
// trip between two threads of this process, the waker's cost of one futex
// wake of a sleeping thread, the synchronous call at one thread (with hop
// stamps from the library and from the simulator: claim, descriptors,
// doorbell, release; bell -> executor awake -> first descriptor decoded ->
// last engine done -> head moved -> completion seen), and eight threads'
// throughput. It prints medians and ranges over the repetitions and the
// ratios: call / ping-pong round trip, 8-thread / 1-thread throughput,
// host part - (wake + 1 us), the last both by the wall clock and by the
// thread's CPU time (the host part's CPU from claim to release against the
// waker's CPU over the wake). Last, for 1 and 8 threads in one run: the
// whole-call time and the host time per call (call time less the time in
// the completion waits, ccp_wait_time_ns; and by CPU, the thread's CPU
// less its CPU in the waits, ccp_wait_cpu_ns) and the heap allocations
// per call (none expected).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
  const uint64_t w0 = ccp_wait_time_ns();
  const uint64_t c0 = qlx::bench::ThreadCpuNs(), cw0 = ccp_wait_cpu_ns();
  uint64_t submit_ns = 0;
  for (auto _ : state) failures += qlx::bench::SyncPassThrough(b.src(), b.dst(), kLen, &submit_ns) != 0;
  const uint64_t cpu = qlx::bench::ThreadCpuNs() - c0, cpu_waited = ccp_wait_cpu_ns() - cw0;
  const uint64_t t1 = qlx::bench::NowNs();
  const uint64_t waited = ccp_wait_time_ns() - w0;
  qlx::bench::AllocCountOff();
  const uint64_t allocs = qlx::bench::AllocCount() - allocs0;
  const double iters = static_cast<double>(state.iterations());
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(t1 - t0) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["host_ns_per_op"] = benchmark::Counter(
      static_cast<double>(t1 - t0 - std::min(waited, t1 - t0)) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["cpu_host_ns_per_op"] = benchmark::Counter(
      static_cast<double>(cpu - std::min(cpu, cpu_waited)) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["submit_ns_per_op"] =
      benchmark::Counter(static_cast<double>(submit_ns) / (iters > 0 ? iters : 1), benchmark::Counter::kAvgThreads);
  state.counters["mallocs_per_op"] = benchmark::Counter(static_cast<double>(allocs) / (iters > 0 ? iters : 1));
  if (b.Check(state, failures) && state.thread_index() == 0 && allocs != 0)
    state.SkipWithError("the synchronous path allocated");
}
BENCHMARK(BM_CcpSyncPassThrough)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// ---- turnaround report ----

struct ReportArgs {
  int reps = 9;
  bool report_only = false;
  std::vector<int> spins = {0, 50};
};

// Takes this program's own flags out of argv (Google Benchmark refuses
// flags it does not know).
ReportArgs TakeArgs(int *argc, char **argv) {
  ReportArgs a;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--reps=", 0) == 0) {
      a.reps = std::max(1, std::atoi(s.c_str() + 7));
    } else if (s == "--report_only") {
      a.report_only = true;
    } else if (s.rfind("--spin_us=", 0) == 0) {
      a.spins.clear();
      for (size_t at = 10; at <= s.size();) {
        const size_t comma = std::min(s.find(',', at), s.size());
        a.spins.push_back(std::max(0, std::atoi(s.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  return a;
}

// Mean hop durations (ns) of one repetition of synchronous calls.
struct Hops {
  double call = 0, host = 0, host_cpu = 0, claim = 0, desc = 0, bell = 0, release = 0;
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
  const double read_cpu = qlx::bench::ThreadCpuReadNs();  // the stamps' own reads
  for (int i = 0; i < n; ++i) {
    qlx::bench::SyncStamps st{};
    if (qlx::bench::SyncPassThrough(buf, buf + 2048, kLen, nullptr, &st) != 0) return false;
    sum.call += static_cast<double>(st.done - st.start);
    if (st.holding) continue;  // ring end: the wait sits inside the host part
    ++host_n;
    sum.host += static_cast<double>(st.released - st.start);
    sum.host_cpu += static_cast<double>(st.cpu_released - st.cpu_start) - read_cpu;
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
  *h = {sum.call / n, sum.host / hn, sum.host_cpu / hn, sum.claim / hn, sum.desc / hn, sum.bell / hn, sum.release / hn,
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

// Whole-call and host time: |threads| threads doing |n| calls each; per
// call (averaged over the threads) the call's time, the time its thread
// spent in completion waits, and the heap allocations. False on failure.
struct CallHost {
  double call_ns = 0, wait_ns = 0, allocs = 0, cpu_ns = 0, cpu_wait_ns = 0;
};
bool MeasureCallHost(uint8_t *page, int threads, int n, CallHost *out) {
  std::atomic<int> ready{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<CallHost> per(static_cast<size_t>(threads));
  const uint64_t a0 = qlx::bench::AllocCount();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      uint8_t *buf = page + 256 * t;
      for (uint32_t i = 0; i < kLen; ++i) buf[i] = static_cast<uint8_t>(i * 5 + t);
      if (qlx::bench::SyncPassThrough(buf, buf + 2048, kLen) != 0) failed.fetch_add(1);  // warm-up
      ready.fetch_add(1);
      while (!go.load()) __builtin_ia32_pause();
      qlx::bench::AllocCountOn();
      const uint64_t w0 = ccp_wait_time_ns(), t0 = qlx::bench::NowNs();
      const uint64_t cw0 = ccp_wait_cpu_ns(), c0 = qlx::bench::ThreadCpuNs();
      for (int i = 0; i < n; ++i)
        if (qlx::bench::SyncPassThrough(buf, buf + 2048, kLen) != 0) failed.fetch_add(1);
      const uint64_t c1 = qlx::bench::ThreadCpuNs(), cw1 = ccp_wait_cpu_ns();
      const uint64_t t1 = qlx::bench::NowNs(), w1 = ccp_wait_time_ns();
      qlx::bench::AllocCountOff();
      per[static_cast<size_t>(t)] = {static_cast<double>(t1 - t0) / n, static_cast<double>(w1 - w0) / n, 0,
                                     static_cast<double>(c1 - c0) / n, static_cast<double>(cw1 - cw0) / n};
      if (std::memcmp(buf, buf + 2048, kLen) != 0) failed.fetch_add(1);
    });
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (auto &t : ts) t.join();
  if (failed.load() != 0) return false;
  *out = {};
  for (const CallHost &c : per) {
    out->call_ns += c.call_ns / threads;
    out->wait_ns += c.wait_ns / threads;
    out->cpu_ns += c.cpu_ns / threads;
    out->cpu_wait_ns += c.cpu_wait_ns / threads;
  }
  out->allocs = static_cast<double>(qlx::bench::AllocCount() - a0) / (static_cast<double>(threads) * n);
  return true;
}

void Line(const char *name, std::vector<double> v, const char *unit = "us", double scale = 1e-3) {
  const qlx::bench::Spread s = qlx::bench::SpreadOf(std::move(v));
  std::printf("  %-48s %9.2f %s  (%.2f .. %.2f)\n", name, s.median * scale, unit, s.lo * scale, s.hi * scale);
}

// The samples of one executor-spin setting, one entry per repetition.
struct SpinSamples {
  std::vector<double> wake_cpu, host_cpu, r_host_cpu;
  std::vector<double> xwake, xwake_cpu, r_host_x, r_host_cpu_x;
  std::vector<double> pp, wake, guest, call, host, claim, desc, bell, rel;
  std::vector<double> woken, decode, eng, head, seen, tp1, tp8, r_call, r_tp, r_host;
  uint64_t bells = 0, futex_wakes = 0, passes = 0, hits = 0;
};

uint64_t Counters(const char *name) {
  return g_machine.DevCounter(0, name) + g_machine.DevCounter(1, name);
}

// One repetition at the spin setting already made; false on a failed call.
bool MeasureRep(uint8_t *buf, SpinSamples *x) {
  const uint64_t b0 = Counters("doorbells"), w0 = Counters("bell_futex_wakes");
  const uint64_t p0 = Counters("executor_passes"), h0 = Counters("spin_hits");
  x->pp.push_back(qlx::bench::FutexPingPongNs(2000));
  double wake_cpu = 0;
  x->wake.push_back(qlx::bench::FutexWakeNs(300, &wake_cpu));
  x->wake_cpu.push_back(wake_cpu);
  double xwake_cpu = 0;
  x->xwake.push_back(qlx::bench::FutexWakeOtherProcessNs(300, &xwake_cpu));
  x->xwake_cpu.push_back(xwake_cpu);
  const uint64_t g0 = qlx::bench::NowNs();
  int sum = 0;
  for (int i = 0; i < 1000; ++i) sum += qlx_plat_is_guest();
  x->guest.push_back(static_cast<double>(qlx::bench::NowNs() - g0) / 1000 + (sum < 0 ? 1 : 0));
  Hops h;
  if (!SyncRep(buf, 3000, &h)) return false;
  x->call.push_back(h.call);
  x->host.push_back(h.host);
  x->host_cpu.push_back(h.host_cpu);
  x->claim.push_back(h.claim);
  x->desc.push_back(h.desc);
  x->bell.push_back(h.bell);
  x->rel.push_back(h.release);
  if (h.server_samples > 0) {
    x->woken.push_back(h.to_woken);
    x->decode.push_back(h.decode);
    x->eng.push_back(h.engines);
    x->head.push_back(h.to_head);
    x->seen.push_back(h.seen);
  }
  x->tp1.push_back(1e9 / h.call);
  const double tp8 = Throughput(buf, 8, 1500);
  if (tp8 == 0) return false;
  x->tp8.push_back(tp8);
  x->r_call.push_back(h.call / x->pp.back());
  x->r_tp.push_back(tp8 / x->tp1.back());
  x->r_host.push_back(h.host - (x->wake.back() + 1000.0));
  x->r_host_cpu.push_back(h.host_cpu - (wake_cpu + 1000.0));
  x->r_host_x.push_back(h.host - (x->xwake.back() + 1000.0));
  x->r_host_cpu_x.push_back(h.host_cpu - (xwake_cpu + 1000.0));
  x->bells += Counters("doorbells") - b0;
  x->futex_wakes += Counters("bell_futex_wakes") - w0;
  x->passes += Counters("executor_passes") - p0;
  x->hits += Counters("spin_hits") - h0;
  return true;
}

void Print(int spin, int reps, SpinSamples &x) {
  std::printf("\nTurnaround, executor spin %d us: %d interleaved repetitions, median (min .. max)\n", spin, reps);
  Line("futex ping-pong round trip (2 threads)", x.pp);
  Line("futex wake of a sleeping thread (waker's cost)", x.wake);
  Line("  same, sleeper in another process, shared page", x.xwake);
  Line("sync call, 1 thread", x.call);
  Line("  host part (claim .. release)", x.host);
  Line("    claim (ccp_get_queue)", x.claim);
  Line("      of it qlx_plat_is_guest() (a CPUID)", x.guest);
  Line("    two descriptors", x.desc);
  Line("    doorbell (ccp_crypto_run)", x.bell);
  Line("    release (ccp_put_queue)", x.rel);
  Line("  host part by thread CPU (claim .. release)", x.host_cpu);
  Line("futex wake, waker's CPU", x.wake_cpu);
  Line("  same, sleeper in another process", x.xwake_cpu);
  Line("  descriptors written -> executor awake", x.woken);
  Line("  awake -> first descriptor decoded", x.decode);
  Line("  decoded -> last engine done (2 descriptors)", x.eng);
  Line("  engine done -> head moved", x.head);
  Line("  head moved -> completion seen", x.seen);
  Line("throughput, 1 thread", x.tp1, "k/s", 1e-3);
  Line("throughput, 8 threads", x.tp8, "k/s", 1e-3);
  std::printf("  doorbells %llu: futex wakes by clients %llu, caught spinning %llu; executor passes %llu\n",
              static_cast<unsigned long long>(x.bells), static_cast<unsigned long long>(x.futex_wakes),
              static_cast<unsigned long long>(x.hits), static_cast<unsigned long long>(x.passes));
  std::printf("  ratios (per repetition):\n");
  Line("call / ping-pong round trip (target <= 3)", x.r_call, "x ", 1.0);
  Line("8-thread / 1-thread throughput (target >= 4)", x.r_tp, "x ", 1.0);
  Line("host part - (wake + 1 us) (target <= 0)", x.r_host);
  Line("same by CPU: host CPU - (wake CPU + 1 us)", x.r_host_cpu);
  Line("host part - (other-process wake + 1 us)", x.r_host_x);
  Line("same by CPU (other-process wake CPU)", x.r_host_cpu_x);
}

int Report(const ReportArgs &a) {
  for (const char *dev : {"0", "1"}) g_machine.Server({"ctl", "ccp", dev, "timing", "on"});
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
  if (buf == nullptr) return 1;
  for (uint32_t i = 0; i < kLen; ++i) buf[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<SpinSamples> per(a.spins.size());
  Hops warm;
  SyncRep(buf, 200, &warm);
  int rc = 0;
  for (int r = 0; r < a.reps && rc == 0; ++r)
    for (size_t i = 0; i < a.spins.size() && rc == 0; ++i) {
      const std::string spin = std::to_string(a.spins[i]);
      for (const char *dev : {"0", "1"}) g_machine.Server({"ctl", "ccp", dev, "spin", spin.c_str()});
      if (!MeasureRep(buf, &per[i])) {
        std::fprintf(stderr, "bench_ccp_sync: a synchronous call failed or copied wrongly\n");
        rc = 1;
      }
    }
  if (rc == 0)
    for (size_t i = 0; i < a.spins.size(); ++i) Print(a.spins[i], a.reps, per[i]);
  // Whole call and host part, 1 and 8 threads, at the first spin setting.
  if (rc == 0) {
    const std::string spin = std::to_string(a.spins.empty() ? 0 : a.spins[0]);
    for (const char *dev : {"0", "1"}) g_machine.Server({"ctl", "ccp", dev, "spin", spin.c_str()});
    std::printf("\nPer call, executor spin %s us: whole call, time in completion waits, host time (call - waits),\n"
                "host CPU (thread CPU - CPU in waits)\n",
                spin.c_str());
    for (int threads : {1, 8}) {
      CallHost c;
      if (!MeasureCallHost(buf, threads, 3000, &c)) {
        std::fprintf(stderr, "bench_ccp_sync: a synchronous call failed or copied wrongly\n");
        rc = 1;
        break;
      }
      std::printf("  %d thread%s: call %9.2f us  waits %9.2f us  host %9.2f us  host CPU %9.2f us  allocations/call %.3f\n",
                  threads, threads == 1 ? " " : "s", c.call_ns * 1e-3, c.wait_ns * 1e-3, (c.call_ns - c.wait_ns) * 1e-3,
                  (c.cpu_ns - c.cpu_wait_ns) * 1e-3, c.allocs);
      if (c.allocs != 0) rc = 1;
    }
  }
  mem_pool_dma_free(buf);
  return rc;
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
  ccp_wait_cpu_accounting(1);
  if (StartMachine(args.spins.empty() ? 0 : args.spins[0])) {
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
