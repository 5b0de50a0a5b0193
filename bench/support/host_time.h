// host_time.h - host time of a benchmark loop on the co-processor: its wall
// time less the time the thread spent in the core's completion waits
// (ccp_wait_time_ns), i.e. the library's own work per iteration.
#ifndef QLX_BENCH_SUPPORT_HOST_TIME_H
#define QLX_BENCH_SUPPORT_HOST_TIME_H

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/support/sync_op.h"
#include "ccp/ccp_doorbell.h"

namespace qlx::bench {

// Started at construction; HostPerOp after the loop.
struct HostTimer {
  uint64_t t0 = NowNs(), w0 = ccp_wait_time_ns();
  double HostPerOp(benchmark::State &state) const {
    const double wall = static_cast<double>(NowNs() - t0);
    const double wait = static_cast<double>(ccp_wait_time_ns() - w0);
    const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
    return (wall - wait) / n;
  }
};

}  // namespace qlx::bench

#endif
