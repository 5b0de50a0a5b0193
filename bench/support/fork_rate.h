// fork_rate.h - the calls per second of several processes together: each
// iteration forks |procs| children that run fn() |calls| times and exit,
// and times them from the first fork to the last exit (the benchmark uses
// manual time). The counter "calls_per_s" is their total rate.
#ifndef QLX_BENCH_SUPPORT_FORK_RATE_H
#define QLX_BENCH_SUPPORT_FORK_RATE_H

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qlx::bench {

template <class Fn>
void ForkedCallRate(benchmark::State &st, int procs, int calls, Fn fn) {
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < procs; ++i) {
      if (fork() == 0) {
        for (int k = 0; k < calls; ++k) fn();
        _exit(0);
      }
    }
    for (int i = 0; i < procs; ++i) wait(nullptr);
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  st.counters["calls_per_s"] = benchmark::Counter(
      static_cast<double>(procs) * calls * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace qlx::bench

#endif
