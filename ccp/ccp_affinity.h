/* ccp_affinity.h - CPU affinity of the driver threads, per-CPU load
 * counts shared by all processes, and the NUMA distance table.
 *
 * cpu_load (int32[4096] in the shared block, -1 for CPUs not online) counts
 * the threads pinned to each CPU over all processes; every change is made
 * holding processor_load_lock (an owner word in the block, ccp_owner_lock.h:
 * bounded, taken over from a dead holder; on its bound the callers fail),
 * and every access uses relaxed atomics because the scheduler reads the
 * counts without the lock. cur_process_cpu_load (CPUs 0..1023) remembers
 * this process's share so ccp_put_load_processor can give it back.
 *
 * CPU numbers come from the platform seam (simulated numbering on a
 * simulated machine). CPUs at or above 1024 can be counted in cpu_load but
 * not pinned nor remembered per process. All calls are thread-safe. */
#ifndef QLX_CCP_CCP_AFFINITY_H
#define QLX_CCP_CCP_AFFINITY_H

#include <stdint.h>

#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QLX_AFFINITY_MAX_CPUS 1024

typedef struct ccp_numa_dist {
  int32_t node;
  int32_t dist;
} ccp_numa_dist;

/* 1 when CPU affinity is on (set at start-up). */
QLX_EXPORT extern int32_t affinity_is_enabled;
/* Rows of num_nodes entries per node, nearest first; NULL until built. */
QLX_EXPORT extern int32_t num_nodes;
QLX_EXPORT extern ccp_numa_dist *distance;

QLX_EXPORT int qlx_cpu_affinity_is_enabled(void);
/* The CPU this thread was pinned to by qlx_bind_cpu, -1 before. */
QLX_EXPORT int qlx_get_prefer_cpu_idx(void);
QLX_EXPORT int qlx_get_affinity_flag(void);
QLX_EXPORT void qlx_set_affinity_flag(int flag);

/* qlx_set_cpu_affinity: pins the calling thread to |cpu|. 0 (flag set),
 * -1 for cpu < 0, or the system error number (flag unchanged). */
QLX_EXPORT int qlx_set_cpu_affinity(int cpu);
/* qlx_unset_cpu_affinity: all online CPUs again. 0 or the error number. */
QLX_EXPORT int qlx_unset_cpu_affinity(void);
/* qlx_bind_cpu: pins the thread to its preferred CPU, choosing (and
 * counting) one on the least loaded NUMA node at the first call. -1 when
 * someone else narrowed the thread's CPU set or no choice could be made,
 * else the result of qlx_set_cpu_affinity. */
QLX_EXPORT int qlx_bind_cpu(void);

/* ccp_get_lowest_load_processor: for an outside caller that pins its own
 * threads: a CPU for the caller (on the least loaded node, starting from
 * |cpu|) and in *notified one sharing its L3 cache; both counted. -1 when
 * the shared block is detached, notified is NULL or cpu is not 0..4095. */
QLX_EXPORT int ccp_get_lowest_load_processor(int cpu, int *notified_thread_cpuid);
/* get_lowest_load_processor_on_same_l3: the least loaded CPU sharing
 * |cpu|'s L3 cache (the CPU at the same offset in the other half of a
 * two-range list, its SMT sibling, excluded); counts it. Caller holds
 * processor_load_lock (it reads the sysfs list under it; the library's own
 * callers read the list before they take the lock). */
QLX_EXPORT int get_lowest_load_processor_on_same_l3(int cpu);
QLX_EXPORT void ccp_inc_cur_process_cpu_load(int cpu);
/* ccp_put_load_processor: gives this process's counts back (DMA-mapping
 * mode 3 only). The last adjusted cpu_load value, or -1. */
QLX_EXPORT int ccp_put_load_processor(void);
/* ccp_forget_load_processor: forgets this process's counts without giving
 * them back (a forked child: they are the parent's, whose threads live on). */
void ccp_forget_load_processor(void);

/* ccp_init_numa_distance: builds a new distance table. 0, or -1 when it
 * cannot be allocated. ccp_free_numa_distance frees it. */
QLX_EXPORT int ccp_init_numa_distance(void);
QLX_EXPORT void ccp_free_numa_distance(void);
QLX_EXPORT int ccp_numa_dist_cmp(const void *a, const void *b);

/* mem_node_prefer: |id| when that node has memory, else the memory node
 * nearest to it (first in node order among equals); |id| unchanged (and
 * logged) for a node that does not exist or when the memory-node list
 * cannot be built. The list is built once per process. Thread-safe. */
QLX_EXPORT unsigned mem_node_prefer(unsigned id);

#ifdef __cplusplus
}
#endif

#endif
