// null_fw_run.h - the frame of the key-management benchmark programs: a
// simulated machine of their own whose PSP firmware answers every command
// with 0 and leaves the records as sent (build 2400), the PSP state created
// and attached, the benchmarks run with the program's reporter, then its
// report printed from that reporter, and everything taken down again.
#ifndef QLX_BENCH_SUPPORT_NULL_FW_RUN_H
#define QLX_BENCH_SUPPORT_NULL_FW_RUN_H

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/support/bench_machine.h"
#include "bench/support/psp_attach.h"

namespace qlx::bench {

// RunOnNullFirmware: the program's exit code (1 when the machine or the PSP
// state could not be set up).
template <typename Rep, typename F>
int RunOnNullFirmware(const char *name, Rep &rep, F report) {
  BenchMachine machine;
  if (!machine.Start(name, R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2400, "null_fw": true}})")) return 1;
  int rc = 0;
  if (!PspCreate() || !PspTransport(2400)) {
    std::fprintf(stderr, "%s: no PSP state\n", name);
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks(&rep);
    report(rep);
  }
  PspRelease();
  benchmark::Shutdown();
  machine.Stop();
  return rc;
}

}  // namespace qlx::bench

#endif
