// bench_psp_cmd - the PSP transport on a simulated machine whose firmware
// is null (every command answers status 0 at once), so what is measured is
// the transport itself.
//
//  - BareRoundTrip: the mailbox protocol written out by hand (address
//    registers, command word, busy-poll of bit 31) without the library's
//    locks and checks: the reference.
//  - BareRoundTripGuarded: the same with what the interface itself
//    requires around every mailbox command: the thread's signals blocked
//    (two system calls) and the process-shared command mutex taken,
//    recorded in the lock-owner table and released. The floor of any
//    implementation of the interface; a second reference.
//  - Mailbox: psp_dispatch_cmd of a command that always takes the mailbox.
//    Target: at most 1.2 x the bare round trip.
//  - Ring/Mailbox at 1, 2, 4 and 8 threads, and RingProcs/MailboxProcs at
//    1, 2, 4 and 8 processes: key-management commands (the ring's id
//    range) with the ring in use, and with the ring failed so that the
//    same commands take the mailbox. Counters: commands/s and CPU time per
//    command (all threads or processes together).
// Printed at the end: mailbox / bare, mailbox / guarded bare, and the
// ring / mailbox throughput ratio per thread and process count.
//
// The simulated PSP's executor spins for the next register write after a
// command (--spin_us=N, default 50; 0: it sleeps at once), as a device
// does not sleep: otherwise a command that follows another within a few
// microseconds finds it asleep and pays for a futex wake and the
// executor's wake-up, which the bare loop (back to back) mostly does not.
// The library's process records lock holders in the lock-owner table, as
// after the bring-up.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_machine.h"
#include "bench/support/psp_attach.h"
#include "foundation/lock_owner.h"
#include "platform/regs.h"
#include "psp/psp_cmd.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"
#include "psp/psp_mmio.h"
#include "psp/psp_state.h"

namespace {

constexpr uint32_t kFwBuild = 2300;  // overcommit ring
constexpr int kPerWorker = 2000;     // commands per thread or process and iteration
constexpr int kSpinUs = 50;          // default executor spin of the simulated PSP
qlx::bench::BenchMachine g_machine;
std::map<std::string, double> g_ns;    // benchmark name -> real time per iteration
std::map<std::string, double> g_rate;  // benchmark name -> commands/s

double NowS(clockid_t c = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(c, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ChildrenCpuS() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// A zeroed key-management frame in the normal heap (sub-command 0, high
// priority); its physical address.
uint64_t Frame(uint8_t **va) {
  *va = static_cast<uint8_t *>(psp_mem_alloc(256));
  if (*va == nullptr) return 0;
  std::memset(*va, 0, 256);
  return psp_cmdbuf_addr_virt2phy(reinterpret_cast<uint64_t>(*va));
}

// Ring in use (state 0) or failed (state 2: every command takes the
// mailbox). Only set between runs, with no command in flight.
void UseRing(bool on) { __atomic_store_n(&g_psp_config->rb_state, on ? 0 : 2, __ATOMIC_RELEASE); }

void BareRoundTrip(benchmark::State &st) {
  uint8_t *va;
  const uint64_t pa = Frame(&va);
  for (auto _ : st) {
    reg_write32(PSP_REG_ADDR_LO, static_cast<uint32_t>(pa));
    reg_write32(PSP_REG_ADDR_HI, static_cast<uint32_t>(pa >> 32));
    reg_write32(PSP_REG_CMDRESP, (PSP_CMD_PLATFORM_STATUS << 16) & 0x3FF0000u);
    while ((reg_read32(PSP_REG_CMDRESP) & 0x80000000u) == 0) {
    }
  }
  psp_mem_free(va);
}

void BareRoundTripGuarded(benchmark::State &st) {
  uint8_t *va;
  const uint64_t pa = Frame(&va);
  for (auto _ : st) {
    disable_thread_signal(&psp_old_mask, &psp_sig_disabled);
    if (!psp_mutex_lock_timeout(g_psp_cmd_mutex, psp_cmd_timeout_ms())) break;
    (void)qlx_set_lock_record(QLX_LOCK_PSP_CMD, g_psp_cmd_mutex, zor_trace_fname, "psp_do_cmd");
    reg_write32(PSP_REG_ADDR_LO, static_cast<uint32_t>(pa));
    reg_write32(PSP_REG_ADDR_HI, static_cast<uint32_t>(pa >> 32));
    reg_write32(PSP_REG_CMDRESP, (PSP_CMD_PLATFORM_STATUS << 16) & 0x3FF0000u);
    while ((reg_read32(PSP_REG_CMDRESP) & 0x80000000u) == 0) {
    }
    psp_mutex_unlock(g_psp_cmd_mutex);
    enable_thread_signal(&psp_old_mask, &psp_sig_disabled);
  }
  psp_mem_free(va);
}

void Mailbox(benchmark::State &st) {
  uint8_t *va;
  const uint64_t pa = Frame(&va);
  uint32_t s = 0;
  for (auto _ : st) benchmark::DoNotOptimize(psp_dispatch_cmd(PSP_CMD_PLATFORM_STATUS, pa, &s, 0));
  psp_mem_free(va);
}

// Worker: |n| key-management commands; the number that failed.
int Worker(int n) {
  uint8_t *va;
  const uint64_t pa = Frame(&va);
  if (pa == 0) return n;
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t s = 0;
    if (psp_dispatch_cmd(PSP_CMD_ZOR, pa, &s, 0) != 0) ++bad;
  }
  psp_mem_free(va);
  return bad;
}

void Report(benchmark::State &st, int workers, double wall, double cpu, int bad) {
  const double cmds = static_cast<double>(workers) * kPerWorker * static_cast<double>(st.iterations());
  st.counters["cmds_per_s"] = benchmark::Counter(cmds / wall);
  st.counters["cpu_us_per_cmd"] = benchmark::Counter(cpu * 1e6 / cmds);
  st.counters["failed"] = benchmark::Counter(bad);
}

void Threads(benchmark::State &st, bool ring) {
  const int n = static_cast<int>(st.range(0));
  UseRing(ring);
  double wall = 0, cpu = 0;
  int bad = 0;
  for (auto _ : st) {
    const double t0 = NowS(), c0 = NowS(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<int> fails(n, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < n; ++t) ts.emplace_back([&fails, t] { fails[t] = Worker(kPerWorker); });
    for (auto &t : ts) t.join();
    const double dt = NowS() - t0;
    st.SetIterationTime(dt);
    wall += dt;
    cpu += NowS(CLOCK_PROCESS_CPUTIME_ID) - c0;
    for (int f : fails) bad += f;
  }
  UseRing(true);
  Report(st, n, wall, cpu, bad);
}

void Procs(benchmark::State &st, bool ring) {
  const int n = static_cast<int>(st.range(0));
  UseRing(ring);
  double wall = 0, cpu = 0;
  int bad = 0;
  for (auto _ : st) {
    const double t0 = NowS(), c0 = ChildrenCpuS();
    for (int i = 0; i < n; ++i) {
      // The child shares the parent's record, heap and register mapping.
      if (fork() == 0) _exit(Worker(kPerWorker) > 0 ? 1 : 0);
    }
    for (int i = 0; i < n; ++i) {
      int ws = 0;
      if (wait(&ws) > 0 && !(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) ++bad;
    }
    const double dt = NowS() - t0;
    st.SetIterationTime(dt);
    wall += dt;
    cpu += ChildrenCpuS() - c0;
  }
  UseRing(true);
  Report(st, n, wall, cpu, bad);
}

void Ring(benchmark::State &st) { Threads(st, true); }
void MailboxThreads(benchmark::State &st) { Threads(st, false); }
void RingProcs(benchmark::State &st) { Procs(st, true); }
void MailboxProcs(benchmark::State &st) { Procs(st, false); }

class Keep : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
      // "Ring/4/iterations:3/manual_time" is kept as "Ring/4".
      const std::string name = r.benchmark_name();
      const auto it = r.counters.find("cmds_per_s");
      if (it != r.counters.end()) g_rate[name.substr(0, name.find('/', name.find('/') + 1))] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void PrintRatios() {
  const double bare = g_ns["BareRoundTrip"], guarded = g_ns["BareRoundTripGuarded"], mb = g_ns["Mailbox"];
  if (bare > 0 && mb > 0)
    std::printf("ratio: mailbox command / bare register round trip = %.2f (target <= 1.2; %.0f ns / %.0f ns)\n",
                mb / bare, mb, bare);
  if (guarded > 0 && mb > 0)
    std::printf("ratio: mailbox command / guarded bare round trip = %.2f (%.0f ns / %.0f ns; the guard and the "
                "mutex cost %.0f ns)\n",
                mb / guarded, mb, guarded, guarded - bare);
  for (const char *kind : {"", "Procs"}) {
    for (int n : {1, 2, 4, 8}) {
      const std::string ring = std::string("Ring") + kind + "/" + std::to_string(n);
      const std::string mail = std::string(*kind ? "MailboxProcs" : "MailboxThreads") + "/" + std::to_string(n);
      if (g_rate.count(ring) == 0 || g_rate.count(mail) == 0 || g_rate[mail] <= 0) continue;
      std::printf("ratio: ring / mailbox commands per second, %d %s = %.2f (%.0f / %.0f)\n", n,
                  *kind ? "processes" : "threads", g_rate[ring] / g_rate[mail], g_rate[ring], g_rate[mail]);
    }
  }
}

}  // namespace

BENCHMARK(BareRoundTrip);
BENCHMARK(BareRoundTripGuarded);
BENCHMARK(Mailbox);
BENCHMARK(Ring)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);
BENCHMARK(MailboxThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);
BENCHMARK(RingProcs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);
BENCHMARK(MailboxProcs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);

namespace {

// Takes --spin_us=N (the simulated PSP's executor spin) out of argv.
int TakeSpin(int *argc, char **argv) {
  int spin = kSpinUs, out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--spin_us=", 10) == 0) spin = std::max(0, std::atoi(argv[i] + 10));
    else argv[out++] = argv[i];
  }
  *argc = out;
  return spin;
}

}  // namespace

int main(int argc, char **argv) {
  const int spin = TakeSpin(&argc, argv);
  benchmark::Initialize(&argc, argv);
  std::printf("simulated PSP executor spin: %d us\n", spin);
  const std::string machine = R"({"executor_spin_us": )" + std::to_string(spin) +
                              R"(, "cpu": {"hypervisor": false}, "psp": {"fw_build": )" + std::to_string(kFwBuild) +
                              R"(, "null_fw": true}})";
  if (!g_machine.Start("bench_psp_cmd", machine)) return 1;
  if (qlx_device_state_table_init() != 0 || !qlx::bench::PspCreate() || !qlx::bench::PspTransport(kFwBuild)) {
    std::fprintf(stderr, "bench_psp_cmd: cannot set up the PSP transport on the simulated machine\n");
    qlx::bench::PspRelease();
    g_machine.Stop();
    return 1;
  }
  Keep rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  PrintRatios();
  qlx::bench::PspRelease();
  g_machine.Stop();
  return 0;
}
