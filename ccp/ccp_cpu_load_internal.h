/* ccp_cpu_load_internal.h - the shared load table and its lock, for the
 * affinity and load files. */
#ifndef QLX_CCP_CCP_CPU_LOAD_INTERNAL_H
#define QLX_CCP_CCP_CPU_LOAD_INTERNAL_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>

#include <vector>

namespace qlx::ccp {

// The shared cpu_load words, or nullptr while the block is detached.
int32_t *CpuLoad();
// processor_load_lock, an owner word (ccp_owner_lock.h): bounded take
// (false after the bound, logged), give back.
[[nodiscard]] bool TakeLoadLock();
void GiveLoadLock();
uint32_t LoadOf(int32_t *load, int cpu);    // relaxed, as unsigned
void AddLoad(int32_t *load, int cpu, int32_t n);  // relaxed, wrapping

// NodeMap: the NUMA topology the choice needs, read (and its tables
// allocated) before processor_load_lock is taken, so that nothing under
// the lock allocates or calls into the system.
struct NodeMap {
  int max_node = -1, online = 0;
  std::vector<uint32_t> sums;       // per node, filled under the lock
  std::vector<cpu_set_t> cpus;      // per node
  std::vector<int> cpus_ok;         // per node: cpus[] could be read
  std::vector<int> node_of;         // per online CPU
  bool Read();                      // false without nodes
};

// LeastLoaded: under the lock, the least loaded node (sums over online
// CPUs, starting from |cpu|'s node) and within it the least loaded CPU,
// starting from (cpu, its load) when cpu is on that node, else from
// (off_node_start, all ones). -1 when the node's CPUs could not be listed
// (logged). Allocates nothing.
int LeastLoaded(int32_t *load, NodeMap &m, int cpu, int off_node_start);

}  // namespace qlx::ccp

#endif
