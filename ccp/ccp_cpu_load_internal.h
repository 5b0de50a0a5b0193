/* ccp_cpu_load_internal.h - the shared load table and its lock, for the
 * affinity and load files. */
#ifndef QLX_CCP_CCP_CPU_LOAD_INTERNAL_H
#define QLX_CCP_CCP_CPU_LOAD_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

namespace qlx::ccp {

// The shared cpu_load words, or nullptr while the block is detached.
int32_t *CpuLoad();
pthread_spinlock_t *LoadLock();
uint32_t LoadOf(int32_t *load, int cpu);    // relaxed, as unsigned
void AddLoad(int32_t *load, int cpu, int32_t n);  // relaxed, wrapping

// LeastLoaded: under the lock, the least loaded node (sums over online
// CPUs, starting from |cpu|'s node) and within it the least loaded CPU,
// starting from (cpu, its load) when cpu is on that node, else from
// (off_node_start, all ones). -1 when the node's CPUs cannot be listed
// (logged).
int LeastLoaded(int32_t *load, int cpu, int off_node_start);

}  // namespace qlx::ccp

#endif
