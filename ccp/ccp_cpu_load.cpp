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

pthread_spinlock_t *LoadLock() {
  return reinterpret_cast<pthread_spinlock_t *>(ccp_cfg_at(QLX_CFG_PROCESSOR_LOAD_LOCK));
}

uint32_t LoadOf(int32_t *load, int cpu) {
  return static_cast<uint32_t>(__atomic_load_n(&load[cpu], __ATOMIC_RELAXED));
}

void AddLoad(int32_t *load, int cpu, int32_t n) {
  const uint32_t v = static_cast<uint32_t>(__atomic_load_n(&load[cpu], __ATOMIC_RELAXED)) +
                     static_cast<uint32_t>(n);
  __atomic_store_n(&load[cpu], static_cast<int32_t>(v), __ATOMIC_RELAXED);
}

int LeastLoaded(int32_t *load, int cpu, int off_node_start) {
  const int max_node = qlx_plat_numa_max_node();
  const int online = qlx_plat_online_cpus();
  std::vector<uint32_t> sums(static_cast<size_t>(max_node) + 1, 0);
  for (int i = 0; i < online && i < QLX_CFG_CPU_LOAD_WORDS; ++i) {
    const int n = qlx_plat_numa_node_of_cpu(i);
    if (n >= 0 && n <= max_node) sums[static_cast<size_t>(n)] += LoadOf(load, i);
  }
  int best = qlx_plat_numa_node_of_cpu(cpu);
  if (best < 0 || best > max_node) best = 0;
  for (int n = 0; n <= max_node; ++n)
    if (sums[static_cast<size_t>(n)] < sums[static_cast<size_t>(best)]) best = n;
  cpu_set_t set;
  if (qlx_plat_node_cpus(best, &set) != 0) {
    QLX_LOG(QLX_LOG_ERR, "node %d to cpus failed\n", best);
    return -1;
  }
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
  // The list as the kernel writes it: maximal runs of consecutive CPUs.
  struct Run {
    int lo, hi;
  };
  std::vector<Run> runs;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!runs.empty() && runs.back().hi == c - 1) runs.back().hi = c;
    else runs.push_back({c, c});
  }
  // Two equal runs ("0-7,64-71", "0,4"): the CPU at cpu's offset in the
  // other run is its sibling and is not a partner.
  int skip = -1;
  if (runs.size() == 2 && runs[0].hi - runs[0].lo == runs[1].hi - runs[1].lo) {
    const int d = runs[1].lo - runs[0].lo;
    if (cpu >= runs[0].lo && cpu <= runs[0].hi) skip = cpu + d;
    else if (cpu >= runs[1].lo && cpu <= runs[1].hi) skip = cpu - d;
  }
  int best = cpu;
  uint32_t low = LoadOf(load, cpu);
  for (const Run &r : runs)
    for (int c = r.lo; c <= r.hi && c < QLX_CFG_CPU_LOAD_WORDS; ++c)
      if (c != skip && LoadOf(load, c) < low) {
        low = LoadOf(load, c);
        best = c;
      }
  AddLoad(load, best, 1);
  return best;
}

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
  pthread_spinlock_t *lock = LoadLock();
  pthread_spin_lock(lock);
  int choice = qlx_plat_numa_available() == -1 ? -1 : LeastLoaded(load, cpu, cpu);
  if (choice < 0) {
    AddLoad(load, cpu, 2);
    pthread_spin_unlock(lock);
    *notified = cpu;
    ccp_inc_cur_process_cpu_load(cpu);
    ccp_inc_cur_process_cpu_load(cpu);
    return cpu;
  }
  AddLoad(load, choice, 1);
  *notified = get_lowest_load_processor_on_same_l3(choice);
  pthread_spin_unlock(lock);
  ccp_inc_cur_process_cpu_load(choice);
  ccp_inc_cur_process_cpu_load(*notified);
  return choice;
}

extern "C" int ccp_put_load_processor(void) {
  int32_t *load = CpuLoad();
  if (get_ccp_vfio_mode_type == nullptr || get_ccp_vfio_mode_type() != 3 || load == nullptr) return -1;
  int last = -1;
  pthread_spinlock_t *lock = LoadLock();
  pthread_spin_lock(lock);
  for (int i = 0; i < QLX_AFFINITY_MAX_CPUS; ++i) {
    const int32_t mine = __atomic_exchange_n(&g_cur_load[i], 0, __ATOMIC_RELAXED);
    if (mine == 0) continue;
    AddLoad(load, i, -mine);
    last = static_cast<int>(LoadOf(load, i));
  }
  pthread_spin_unlock(lock);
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
