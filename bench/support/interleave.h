// interleave.h - benchmark::Initialize with interleaved repetitions.
//
// InitializeInterleaved passes the program's arguments to
// benchmark::Initialize, adding --benchmark_enable_random_interleaving=true
// unless the caller gave that option: the repetitions of different
// benchmarks then run in random order, so the load of a shared machine
// weighs on every figure alike and ratios of medians stay meaningful (run
// with --benchmark_repetitions=5 or more).
#ifndef QLX_BENCH_SUPPORT_INTERLEAVE_H
#define QLX_BENCH_SUPPORT_INTERLEAVE_H

namespace qlx::bench {

void InitializeInterleaved(int argc, char **argv);
// InitializeInterleavedRepeated: the same, adding
// --benchmark_repetitions=|reps| unless the caller gave a repetition count.
void InitializeInterleavedRepeated(int argc, char **argv, int reps);

}  // namespace qlx::bench

#endif
