// qlxdemo - exercises what the library offers so far on this machine (or on
// the simulated machine named by QLX_SIM_ROOT) and prints what it did.
#include <cstdio>

#include "platform/cpu.h"
#include "platform/sim_root.h"
#include "platform/topology.h"

int main() {
  const char *root = qlx_plat_sim_root();
  std::printf("machine: %s\n", root ? root : "real");
  std::printf("guest: %s\n", qlx_plat_is_guest() ? "yes" : "no");
  std::printf("cpus online: %d, numa nodes: %d\n", qlx_plat_online_cpus(),
              qlx_plat_numa_max_node() + 1);
  std::printf("cpu features:");
  for (int f = 0; f < QLX_CPU_FEATURE_COUNT; ++f)
    if (qlx_plat_cpu_has(static_cast<qlx_cpu_feature>(f)))
      std::printf(" %s", qlx_plat_cpu_feature_name(static_cast<qlx_cpu_feature>(f)));
  std::printf("\n");
  return 0;
}
