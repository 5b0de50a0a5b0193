#include "bench/support/interleave.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace qlx::bench {

void InitializeInterleaved(int argc, char **argv) {
  static std::vector<char *> args;
  args.assign(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) given = true;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!given) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

}  // namespace qlx::bench
