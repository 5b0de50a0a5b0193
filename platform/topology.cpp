/*
 * Answers CPU, NUMA and affinity questions either from the host (scheduler calls, libnuma, sysfs)
 * or from a machine profile. The exported calls ask SimTopo which applies, and a null profile
 * sends them to the host. Under a profile, simulated CPU c runs on host CPU c % HostCpus().
 * qlx_plat_setaffinity pins threads by that mapping and remembers the simulated set per thread;
 * qlx_plat_getcpu reverses the mapping with the help of that set, so the two must keep using the
 * same formula.
 */
#include "platform/topology.h"

#include <numa.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/machine_profile.h"

namespace {

using qlx::plat::MachineProfile;

// The result is at least 1, also when sysconf fails, because callers use it as a divisor.
int HostCpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Simulated profile with a topology, or nullptr for pass-through.
const MachineProfile *SimTopo() {
  const MachineProfile *p = qlx::plat::Profile();
  // Requiring cpus > 0 also keeps the modulo by p->cpus in qlx_plat_getcpu valid.
  return (p != nullptr && p->cpus > 0) ? p : nullptr;
}

// Returns -1 for a CPU outside the profile. A CPU that no node lists counts as node 0, so a
// profile without nodes behaves as a single-node machine.
int SimNodeOf(const MachineProfile &p, int cpu) {
  if (cpu < 0 || cpu >= p.cpus) return -1;
  for (size_t n = 0; n < p.nodes.size(); ++n)
    for (int c : p.nodes[n])
      if (c == cpu) return static_cast<int>(n);
  return 0;
}

void FillSet(const std::vector<int> &cpus, cpu_set_t *set) {
  CPU_ZERO(set);
  for (int c : cpus) CPU_SET(c, set);
}

// Finds the group of |lists| holding |cpu|; all CPUs when none does.
int SimGroupOf(const MachineProfile &p, const std::vector<std::vector<int>> &lists, int cpu,
               cpu_set_t *set) {
  if (cpu < 0 || cpu >= p.cpus) {
    errno = EINVAL;
    return -1;
  }
  for (const auto &g : lists)
    for (int c : g)
      if (c == cpu) {
        FillSet(g, set);
        return 0;
      }
  CPU_ZERO(set);
  for (int c = 0; c < p.cpus; ++c) CPU_SET(c, set);
  return 0;
}

// fmt must hold exactly one %d, which receives the CPU number. The set is written only after the
// list has parsed, so a -1 return leaves it untouched.
int HostSysfsList(const char *fmt, int cpu, cpu_set_t *set) {
  char path[256];
  std::snprintf(path, sizeof path, fmt, cpu);
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char buf[4096];
  bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  std::vector<int> cpus;
  if (!ok || !qlx::plat::ParseCpuList(buf, &cpus)) return -1;
  FillSet(cpus, set);
  return 0;
}

}  // namespace

extern "C" int qlx_plat_sched_getcpu(void) {
  unsigned cpu;
  return qlx_plat_getcpu(&cpu, nullptr) == 0 ? static_cast<int>(cpu) : -1;
}

extern "C" int qlx_plat_getcpu(unsigned *cpu, unsigned *node) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr) return getcpu(cpu, node);
  int host = sched_getcpu();
  if (host < 0) return -1;
  int hc = HostCpus();
  cpu_set_t aff;
  // Fallback for when no simulated CPU maps to this host CPU: with 2 simulated CPUs on a 4-CPU
  // host, a thread on host CPU 3 reports 3 % 2 = 1.
  int sim = host % p->cpus;
  // Several simulated CPUs can share a host CPU, so the thread's own set picks among them. With 8
  // simulated on 4 host CPUs and a set of {5, 6}, a thread on host CPU 1 reports 5, since 5 % 4 =
  // 1; without a set it reports 1.
  if (qlx_plat_getaffinity(0, &aff) == 0) {
    for (int c = 0; c < p->cpus; ++c)
      if (CPU_ISSET(c, &aff) && c % hc == host) {
        sim = c;
        break;
      }
  }
  if (cpu) *cpu = static_cast<unsigned>(sim);
  if (node) *node = static_cast<unsigned>(SimNodeOf(*p, sim));
  return 0;
}

extern "C" int qlx_plat_online_cpus(void) {
  const MachineProfile *p = SimTopo();
  return p ? p->cpus : HostCpus();
}

extern "C" int qlx_plat_numa_available(void) {
  return SimTopo() ? 0 : numa_available();
}

extern "C" int qlx_plat_numa_max_node(void) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr) return numa_available() < 0 ? 0 : numa_max_node();
  // No listed nodes means one node, number 0, the same reading as in SimNodeOf and
  // qlx_plat_node_cpus.
  return p->nodes.empty() ? 0 : static_cast<int>(p->nodes.size()) - 1;
}

// libnuma fills its per-node CPU masks and its distance table on first use
// without a lock: threads asking at once race on those caches (one of two
// masks built together is lost). Its calls that may fill them take turns.
static std::mutex g_numa_cache_mu;

extern "C" int qlx_plat_numa_node_of_cpu(int cpu) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr) {
    if (numa_available() < 0) return 0;
    std::lock_guard<std::mutex> lk(g_numa_cache_mu);
    return numa_node_of_cpu(cpu);
  }
  int n = SimNodeOf(*p, cpu);
  if (n < 0) errno = EINVAL;
  return n;
}

extern "C" int qlx_plat_numa_distance(int a, int b) {
  const MachineProfile *p = SimTopo();
  if (a < 0 || b < 0) return 0;
  if (p == nullptr) {
    if (numa_available() < 0) return a == b ? 10 : 0;
    std::lock_guard<std::mutex> lk(g_numa_cache_mu);
    return numa_distance(a, b);
  }
  size_t ua = static_cast<size_t>(a), ub = static_cast<size_t>(b);
  // Rows may be missing or short, so both indexes are checked. With a 2 by 2 table, the pair (1,
  // 2) falls through to the default of 20, while a node's default distance to itself is 10.
  if (ua < p->distance.size() && ub < p->distance[ua].size()) return p->distance[ua][ub];
  return a == b ? 10 : 20;
}

extern "C" long long qlx_plat_numa_node_size64(int node) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr) return numa_available() < 0 ? -1 : numa_node_size64(node, nullptr);
  const size_t count = p->nodes.empty() ? 1 : p->nodes.size();
  if (node < 0 || static_cast<size_t>(node) >= count) return -1;
  const size_t n = static_cast<size_t>(node);
  // A node without a memory entry gets 1024 MiB, that is 1073741824 bytes. The long long type
  // keeps the multiplication below in 64 bits.
  const long long mb = n < p->node_mem_mb.size() ? p->node_mem_mb[n] : 1024;
  return mb * 1024 * 1024;
}

extern "C" int qlx_plat_numa_num_configured_nodes(void) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr) return numa_available() < 0 ? 1 : numa_num_configured_nodes();
  const int count = p->nodes.empty() ? 1 : static_cast<int>(p->nodes.size());
  int with_mem = 0;
  // Counts nodes with memory only: two nodes with sizes {4096, 0} give 1, although the highest
  // node number is still 1.
  for (int n = 0; n < count; ++n)
    if (qlx_plat_numa_node_size64(n) > 0) ++with_mem;
  return with_mem;
}

extern "C" int qlx_plat_node_cpus(int node, cpu_set_t *set) {
  const MachineProfile *p = SimTopo();
  // A node outside 0..max is refused alike on both paths (libnuma indexes
  // its tables with a negative node unchecked).
  if (node < 0 || node > qlx_plat_numa_max_node()) {
    errno = EINVAL;
    return -1;
  }
  if (p == nullptr) {
    CPU_ZERO(set);
    // Without NUMA support the highest node is 0, so only node 0 gets this far and it owns all the
    // host's CPUs.
    if (numa_available() < 0) {
      for (int c = 0; c < HostCpus(); ++c) CPU_SET(c, set);
      return 0;
    }
    struct bitmask *bm = numa_allocate_cpumask();
    int rc;
    {
      std::lock_guard<std::mutex> lk(g_numa_cache_mu);
      rc = numa_node_to_cpus(node, bm);
    }
    if (rc == 0)
      for (unsigned c = 0; c < bm->size && c < CPU_SETSIZE; ++c)
        if (numa_bitmask_isbitset(bm, c)) CPU_SET(c, set);
    numa_free_cpumask(bm);
    return rc;
  }
  // Only node 0 passes the range check when the profile lists no nodes, and it holds every
  // simulated CPU.
  if (p->nodes.empty()) {
    CPU_ZERO(set);
    for (int c = 0; c < p->cpus; ++c) CPU_SET(c, set);
    return 0;
  }
  FillSet(p->nodes[static_cast<size_t>(node)], set);
  return 0;
}

// Simulated affinity is kept per thread in simulated numbering; the host
// affinity is set to the host CPUs the simulated ones map to.
namespace {
// t_sim_aff has meaning only once t_sim_aff_set is true; until then qlx_plat_getaffinity reports
// all simulated CPUs for the thread.
thread_local bool t_sim_aff_set = false;
thread_local cpu_set_t t_sim_aff;
}  // namespace

extern "C" int qlx_plat_getaffinity(pid_t tid, cpu_set_t *set) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr) return sched_getaffinity(tid, sizeof *set, set);
  if (tid == 0 && t_sim_aff_set) {
    *set = t_sim_aff;
    return 0;
  }
  CPU_ZERO(set);
  for (int c = 0; c < p->cpus; ++c) CPU_SET(c, set);
  return 0;
}

extern "C" int qlx_plat_setaffinity(pid_t tid, const cpu_set_t *set) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr) return sched_setaffinity(tid, sizeof *set, set);
  int hc = HostCpus();
  cpu_set_t host;
  CPU_ZERO(&host);
  int any = 0;
  for (int c = 0; c < p->cpus; ++c)
    if (CPU_ISSET(c, set)) {
      // Different simulated CPUs may fold onto one host CPU: on a 4-CPU host the set {1, 5}
      // becomes host CPU 1 alone. This loss is why the simulated set is stored separately.
      CPU_SET(c % hc, &host);
      any = 1;
    }
  // An empty set, or one naming only CPUs beyond the profile, fails here before the host affinity
  // is touched.
  if (!any) {
    errno = EINVAL;
    return -1;
  }
  if (sched_setaffinity(tid, sizeof host, &host) != 0) return -1;
  // Recorded only after the host call succeeded, so a failure keeps the earlier set. The record is
  // thread-local, so it is written only when tid means the calling thread, given as 0 or as its
  // own id.
  if (tid == 0 || tid == static_cast<pid_t>(syscall(SYS_gettid))) {
    t_sim_aff = *set;
    t_sim_aff_set = true;
  }
  return 0;
}

extern "C" int qlx_plat_l3_siblings(int cpu, cpu_set_t *set) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr)
    return HostSysfsList("/sys/devices/system/cpu/cpu%d/cache/index3/shared_cpu_list", cpu, set);
  // A CPU that no L3 group lists is reported as sharing its cache with every simulated CPU.
  return SimGroupOf(*p, p->l3, cpu, set);
}

extern "C" int qlx_plat_package_cpus(int cpu, cpu_set_t *set) {
  const MachineProfile *p = SimTopo();
  if (p == nullptr)
    return HostSysfsList("/sys/devices/system/cpu/cpu%d/topology/package_cpus_list", cpu, set);
  return SimGroupOf(*p, p->packages, cpu, set);
}
