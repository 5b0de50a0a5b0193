// host_time.h - host time of a benchmark loop on the co-processor, two ways:
//   wall: its wall time less the time the thread spent in the core's
//         completion waits (ccp_wait_time_ns);
//   cpu:  the thread's CPU time (CLOCK_THREAD_CPUTIME_ID) less its CPU time
//         in those waits (ccp_wait_cpu_ns, counted while
//         ccp_wait_cpu_accounting is on: HostTimer turns it on), i.e. only
//         the library's own work on the calling thread: what the simulated
//         device does while the caller is descheduled (the executor woken
//         by the doorbell running on the caller's processor) and other
//         load's preemptions are left out.
#ifndef QLX_BENCH_SUPPORT_HOST_TIME_H
#define QLX_BENCH_SUPPORT_HOST_TIME_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/support/sync_op.h"
#include "ccp/ccp_doorbell.h"

namespace qlx::bench {

// Started at construction; HostPerOp / CpuHostPerOp after the loop.
struct HostTimer {
  bool on = (ccp_wait_cpu_accounting(1), true);
  uint64_t t0 = NowNs(), w0 = ccp_wait_time_ns();
  uint64_t c0 = ThreadCpuNs(), cw0 = ccp_wait_cpu_ns();
  static double Per(benchmark::State &state, double total) {
    const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
    return total / n;
  }
  double HostPerOp(benchmark::State &state) const {
    const double wall = static_cast<double>(NowNs() - t0);
    const double wait = static_cast<double>(ccp_wait_time_ns() - w0);
    return Per(state, wall - wait);
  }
  double CpuHostPerOp(benchmark::State &state) const {
    const double cpu = static_cast<double>(ThreadCpuNs() - c0);
    const double wait = static_cast<double>(ccp_wait_cpu_ns() - cw0);
    return Per(state, cpu - wait);
  }
};

}  // namespace qlx::bench

#endif
