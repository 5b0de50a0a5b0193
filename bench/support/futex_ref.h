// futex_ref.h - reference costs of this machine's futex path, measured by a
// benchmark in the same run as the figures it is compared with (the machine
// is shared and its speed drifts, so only same-run ratios mean something).
// Both use shared (not private) futexes, as the simulated machine does.
#ifndef QLX_BENCH_SUPPORT_FUTEX_REF_H
#define QLX_BENCH_SUPPORT_FUTEX_REF_H

#include <vector>

namespace qlx::bench {

// Mean round trip (ns) of a ping-pong between two threads of this process
// that sleep in FUTEX_WAIT between their turns: each trip is two wakes of
// a sleeping thread. |trips| round trips.
double FutexPingPongNs(int trips);

// Median cost (ns) to the waker of one FUTEX_WAKE that wakes a thread
// sleeping in FUTEX_WAIT (samples where the thread was not asleep yet are
// dropped). |wakes| samples. With |cpu_ns|, also the median of the
// waker's thread CPU time over the same wake (CLOCK_THREAD_CPUTIME_ID).
double FutexWakeNs(int wakes, double *cpu_ns = nullptr);

// The same with the sleeper in a forked child and the word on a page both
// processes map (MAP_SHARED): the wake a doorbell makes, whose executor
// lives in the simulator's process.
double FutexWakeOtherProcessNs(int wakes, double *cpu_ns = nullptr);

// Median and range of a sample (all 0 for an empty one).
struct Spread {
  double median, lo, hi;
};
Spread SpreadOf(std::vector<double> v);

}  // namespace qlx::bench

#endif
