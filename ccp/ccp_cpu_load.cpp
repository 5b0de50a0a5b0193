// ccp_cpu_load.cpp - the shared per-CPU load counts: least loaded node and
// CPU, the L3 partner choice, this process's share and its return, and the
// NUMA distance table.
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_cpu_load_internal.h"
#include "ccp/ccp_dev.h"
#include "ccp/ccp_owner_lock.h"
#include "foundation/core_hooks.h"
#include "foundation/log.h"
#include "platform/topology.h"

extern "C" {
int32_t num_nodes = 0;
ccp_numa_dist *distance = nullptr;
}

namespace qlx::ccp {
namespace {
int32_t g_cur_load[QLX_AFFINITY_MAX_CPUS];  // this process's share, relaxed atomics
}  // namespace

int32_t *CpuLoad() {
  uint8_t *p = ccp_cfg_at(QLX_CFG_CPU_LOAD);
  return reinterpret_cast<int32_t *>(p);
}

int32_t *LoadLockWord() { return reinterpret_cast<int32_t *>(ccp_cfg_at(QLX_CFG_PROCESSOR_LOAD_LOCK)); }

bool TakeLoadLock() {
  return ccp_owner_lock_take(LoadLockWord(), "processor_load_lock", CCP_OWNER_LOCK_WAIT_NS) == 0;
}

void GiveLoadLock() { ccp_owner_lock_give(LoadLockWord(), "processor_load_lock"); }

uint32_t LoadOf(int32_t *load, int cpu) {
  return static_cast<uint32_t>(__atomic_load_n(&load[cpu], __ATOMIC_RELAXED));
}

void AddLoad(int32_t *load, int cpu, int32_t n) {
  const uint32_t v = static_cast<uint32_t>(__atomic_load_n(&load[cpu], __ATOMIC_RELAXED)) +
                     static_cast<uint32_t>(n);
  __atomic_store_n(&load[cpu], static_cast<int32_t>(v), __ATOMIC_RELAXED);
}

bool NodeMap::Read() {
  max_node = qlx_plat_numa_max_node();
  online = qlx_plat_online_cpus();
  if (max_node < 0) return false;
  const auto nodes = static_cast<size_t>(max_node) + 1;
  sums.assign(nodes, 0);
  cpus.assign(nodes, cpu_set_t{});
  cpus_ok.assign(nodes, 0);
  node_of.assign(static_cast<size_t>(online > 0 ? online : 0), -1);
  for (int i = 0; i < online; ++i) node_of[static_cast<size_t>(i)] = qlx_plat_numa_node_of_cpu(i);
  for (size_t n = 0; n < nodes; ++n)
    cpus_ok[n] = qlx_plat_node_cpus(static_cast<int>(n), &cpus[n]) == 0 ? 1 : 0;
  return true;
}

int LeastLoaded(int32_t *load, NodeMap &m, int cpu, int off_node_start) {
  auto &sums = m.sums;
  for (auto &v : sums) v = 0;
  for (int i = 0; i < m.online && i < QLX_CFG_CPU_LOAD_WORDS; ++i) {
    const int n = m.node_of[static_cast<size_t>(i)];
    if (n >= 0 && n <= m.max_node) sums[static_cast<size_t>(n)] += LoadOf(load, i);
  }
  int best = cpu < m.online ? m.node_of[static_cast<size_t>(cpu)] : qlx_plat_numa_node_of_cpu(cpu);
  if (best < 0 || best > m.max_node) best = 0;
  for (int n = 0; n <= m.max_node; ++n)
    if (sums[static_cast<size_t>(n)] < sums[static_cast<size_t>(best)]) best = n;
  if (!m.cpus_ok[static_cast<size_t>(best)]) {
    QLX_LOG(QLX_LOG_ERR, "node %d to cpus failed\n", best);
    return -1;
  }
  const cpu_set_t &set = m.cpus[static_cast<size_t>(best)];
  int choice;
  uint32_t low;
  if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) {
    choice = cpu;
    low = LoadOf(load, cpu);
  } else {
    choice = off_node_start;
    low = 0xFFFFFFFFu;
  }
  for (int c = 0; c < CPU_SETSIZE && c < QLX_CFG_CPU_LOAD_WORDS; ++c)
    if (CPU_ISSET(c, &set) && LoadOf(load, c) < low) {
      low = LoadOf(load, c);
      choice = c;
    }
  return choice;
}

namespace {

// The L3 partner of |cpu| among |set| (the kernel's list as a set: maximal
// runs of consecutive CPUs); two equal runs ("0-7,64-71", "0,4") make the
// CPU at cpu's offset in the other run its sibling, not a partner. Counts
// the choice. No allocation: runs are counted, not stored, beyond two.
int PartnerOnL3(int32_t *load, int cpu, const cpu_set_t &set) {
  int lo[2] = {0, 0}, hi[2] = {0, 0}, nruns = 0, prev = -2;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (c != prev + 1) {
      if (nruns < 2) lo[nruns] = hi[nruns] = c;
      ++nruns;
    } else if (nruns <= 2) {
      hi[nruns - 1] = c;
    }
    prev = c;
  }
  int skip = -1;
  if (nruns == 2 && hi[0] - lo[0] == hi[1] - lo[1]) {
    const int d = lo[1] - lo[0];
    if (cpu >= lo[0] && cpu <= hi[0]) skip = cpu + d;
    else if (cpu >= lo[1] && cpu <= hi[1]) skip = cpu - d;
  }
  int best = cpu;
  uint32_t low = LoadOf(load, cpu);
  for (int c = 0; c < CPU_SETSIZE && c < QLX_CFG_CPU_LOAD_WORDS; ++c)
    if (CPU_ISSET(c, &set) && c != skip && LoadOf(load, c) < low) {
      low = LoadOf(load, c);
      best = c;
    }
  AddLoad(load, best, 1);
  return best;
}

}  // namespace

}  // namespace qlx::ccp

using namespace qlx::ccp;

extern "C" void ccp_inc_cur_process_cpu_load(int cpu) {
  if (cpu < 0 || cpu >= QLX_AFFINITY_MAX_CPUS) return;
  __atomic_fetch_add(&g_cur_load[cpu], 1, __ATOMIC_RELAXED);
}

extern "C" int get_lowest_load_processor_on_same_l3(int cpu) {
  int32_t *load = CpuLoad();
  if (load == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "qlx_shared_cfg is null\n");
    return cpu;
  }
  if (cpu < 0 || cpu >= QLX_CFG_CPU_LOAD_WORDS) {
    QLX_LOG(QLX_LOG_ERR, "invalid cpu %d\n", cpu);
    return cpu;
  }
  cpu_set_t set;
  if (cpu >= CPU_SETSIZE || qlx_plat_l3_siblings(cpu, &set) != 0) {
    AddLoad(load, cpu, 1);
    return cpu;
  }
  return PartnerOnL3(load, cpu, set);
}

// The topology is read and the tables allocated before the lock is taken;
// under it only the counts are read and changed. The L3 list of the choice
// is read between two holds of the lock.
extern "C" int ccp_get_lowest_load_processor(int cpu, int *notified) {
  int32_t *load = CpuLoad();
  if (load == nullptr || notified == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "node_load %p, qlx_shared_cfg %p, notified_thread_cpuid %p\n",
            static_cast<void *>(load), static_cast<void *>(load ? qlx_shared_cfg : nullptr),
            static_cast<void *>(notified));
    return -1;
  }
  if (cpu < 0 || cpu >= QLX_CFG_CPU_LOAD_WORDS) {
    QLX_LOG(QLX_LOG_ERR, "invalid cpu %d\n", cpu);
    return -1;
  }
  if (__atomic_load_n(&affinity_is_enabled, __ATOMIC_RELAXED)) qlx_set_affinity_flag(1);
  NodeMap map;
  const bool numa = qlx_plat_numa_available() != -1 && map.Read();
  if (!TakeLoadLock()) return -1;
  int choice = numa ? LeastLoaded(load, map, cpu, cpu) : -1;
  if (choice < 0) {
    AddLoad(load, cpu, 2);
    GiveLoadLock();
    *notified = cpu;
    ccp_inc_cur_process_cpu_load(cpu);
    ccp_inc_cur_process_cpu_load(cpu);
    return cpu;
  }
  AddLoad(load, choice, 1);
  GiveLoadLock();
  ccp_inc_cur_process_cpu_load(choice);
  cpu_set_t l3;
  const bool have_l3 = choice < CPU_SETSIZE && qlx_plat_l3_siblings(choice, &l3) == 0;
  int partner = choice;
  if (!TakeLoadLock()) {
    // The choice is counted; the partner falls back to the choice itself,
    // uncounted (as a CPU without an L3 list would be, less the count).
    *notified = choice;
    return choice;
  }
  if (have_l3) partner = PartnerOnL3(load, choice, l3);
  else AddLoad(load, choice, 1);
  GiveLoadLock();
  *notified = partner;
  ccp_inc_cur_process_cpu_load(partner);
  return choice;
}

extern "C" int ccp_put_load_processor(void) {
  int32_t *load = CpuLoad();
  if (get_ccp_vfio_mode_type == nullptr || get_ccp_vfio_mode_type() != 3 || load == nullptr) return -1;
  int last = -1;
  // Not taken: the counts stay this process's and a later call may return them.
  if (!TakeLoadLock()) return -1;
  for (int i = 0; i < QLX_AFFINITY_MAX_CPUS; ++i) {
    const int32_t mine = __atomic_exchange_n(&g_cur_load[i], 0, __ATOMIC_RELAXED);
    if (mine == 0) continue;
    AddLoad(load, i, -mine);
    last = static_cast<int>(LoadOf(load, i));
  }
  GiveLoadLock();
  return last;
}

extern "C" void ccp_forget_load_processor(void) {
  for (int32_t &c : g_cur_load) __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
}

extern "C" int ccp_numa_dist_cmp(const void *a, const void *b) {
  const int32_t x = static_cast<const ccp_numa_dist *>(a)->dist;
  const int32_t y = static_cast<const ccp_numa_dist *>(b)->dist;
  return (x > y) - (x < y);
}

extern "C" int ccp_init_numa_distance(void) {
  if (qlx_plat_numa_available() < 0) {
    auto *t = static_cast<ccp_numa_dist *>(calloc(1, sizeof(ccp_numa_dist)));
    if (t == nullptr) return -1;
    __atomic_store_n(&num_nodes, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&distance, t, __ATOMIC_RELEASE);
    return 0;
  }
  const int n = qlx_plat_numa_max_node() + 1;
  auto *t = static_cast<ccp_numa_dist *>(calloc(static_cast<size_t>(n) * static_cast<size_t>(n), sizeof(ccp_numa_dist)));
  if (t == nullptr) return -1;
  memset(t, 0xFF, static_cast<size_t>(n) * static_cast<size_t>(n) * sizeof(ccp_numa_dist));
  for (int a = 0; a < n; ++a) {
    for (int c = a; c < n; ++c) {
      const int d = qlx_plat_numa_distance(a, c);
      t[a * n + c] = {c, d};
      t[c * n + a] = {a, d};
    }
    qsort(&t[a * n], static_cast<size_t>(n), sizeof(ccp_numa_dist), ccp_numa_dist_cmp);
  }
  // A table other threads may still read is left in place (not freed).
  __atomic_store_n(&num_nodes, n, __ATOMIC_RELAXED);
  __atomic_store_n(&distance, t, __ATOMIC_RELEASE);
  return 0;
}

extern "C" void ccp_free_numa_distance(void) {
  ccp_numa_dist *t = __atomic_exchange_n(&distance, nullptr, __ATOMIC_ACQ_REL);
  free(t);
}

namespace {
std::mutex g_mem_nodes_mu;
int32_t g_mem_node_count = 0;  // guarded by g_mem_nodes_mu
int32_t g_mem_nodes[128];
}  // namespace

extern "C" unsigned mem_node_prefer(unsigned id) {
  std::lock_guard<std::mutex> lock(g_mem_nodes_mu);
  const int max_node = qlx_plat_numa_max_node();
  if (g_mem_node_count == 0) {
    for (int n = 0; n <= max_node && n < 128; ++n)
      if (qlx_plat_numa_node_size64(n) > 0) g_mem_nodes[g_mem_node_count++] = n;
    if (g_mem_node_count != qlx_plat_numa_num_configured_nodes()) {
      g_mem_node_count = 0;
      QLX_LOG(QLX_LOG_ERR, "fail to get prefer node %d\n", static_cast<int>(id));
      return id;
    }
  }
  if (static_cast<int>(id) < 0 || static_cast<int>(id) > max_node) {
    QLX_LOG(QLX_LOG_ERR, "invalid node id %d\n", static_cast<int>(id));
    return id;
  }
  int best = -1, best_d = 0;
  for (int i = 0; i < g_mem_node_count; ++i) {
    const int n = g_mem_nodes[i];
    if (n == static_cast<int>(id)) return id;
    const int d = qlx_plat_numa_distance(static_cast<int>(id), n);
    if (best < 0 || d < best_d) best = n, best_d = d;
  }
  return best < 0 ? id : static_cast<unsigned>(best);
}

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(free_numa_distance, ccp_free_numa_distance)
