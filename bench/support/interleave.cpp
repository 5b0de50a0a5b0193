/*
 * Completes the program's argument list with default benchmark flags before Google Benchmark
 * parses it. The repeated variant builds its own list first and passes it through the plain one,
 * so the interleaving default is applied there too.
 */
#include "bench/support/interleave.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace qlx::bench {

void InitializeInterleaved(int argc, char **argv) {
  // Static, so the argument array outlives this call.
  static std::vector<char *> args;
  args.assign(argv, argv + argc);
  bool given = false;
  // The 38 characters compared stop before any "=", so an explicit "=false" also counts as given
  // and is kept.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) given = true;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!given) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

void InitializeInterleavedRepeated(int argc, char **argv, int reps) {
  static std::vector<char *> args;
  static std::string given_reps;
  args.assign(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given) {
    // Held in a static string because args keeps a bare pointer into it.
    given_reps = "--benchmark_repetitions=" + std::to_string(reps);
    args.push_back(given_reps.data());
  }
  InitializeInterleaved(static_cast<int>(args.size()), args.data());
}

}  // namespace qlx::bench
