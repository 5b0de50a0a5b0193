/* topology.h - CPU and NUMA topology through the platform seam.
 *
 * On the real machine these pass through to getcpu/sched_getcpu, libnuma,
 * sched_{get,set}affinity and sysfs. With QLX_SIM_ROOT set they answer from
 * the machine profile's "topology" section, so a multi-node machine can be
 * simulated on a one-node host: simulated CPU c runs on host CPU
 * c % host_cpus, and the host CPU a thread runs on reads back as the first
 * simulated CPU that maps to it within the thread's simulated affinity.
 *
 * CPU sets are plain cpu_set_t in simulated numbering. Thread-safe. */
#ifndef QLX_PLATFORM_TOPOLOGY_H
#define QLX_PLATFORM_TOPOLOGY_H

#include <sched.h>
#include <sys/types.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_plat_getcpu: current CPU and its NUMA node (either may be NULL).
 * Returns 0, or -1 with errno. */
int qlx_plat_getcpu(unsigned *cpu, unsigned *node);

/* qlx_plat_sched_getcpu: current CPU, or -1. */
int qlx_plat_sched_getcpu(void);

/* qlx_plat_online_cpus: number of online CPUs (at least 1). */
int qlx_plat_online_cpus(void);

/* qlx_plat_numa_available: 0 when NUMA calls work, -1 when they do not
 * (libnuma's convention). */
int qlx_plat_numa_available(void);

/* qlx_plat_numa_max_node: highest node number. */
int qlx_plat_numa_max_node(void);

/* qlx_plat_numa_node_of_cpu: node of |cpu|, or -1 with errno EINVAL. */
int qlx_plat_numa_node_of_cpu(int cpu);

/* qlx_plat_numa_distance: libnuma distance (10 local), 0 when unknown (a
 * negative node included). */
int qlx_plat_numa_distance(int a, int b);

/* qlx_plat_numa_node_size64: bytes of memory on |node| (libnuma's
 * numa_node_size64), -1 for a node that does not exist. */
long long qlx_plat_numa_node_size64(int node);

/* qlx_plat_numa_num_configured_nodes: number of nodes with memory. */
int qlx_plat_numa_num_configured_nodes(void);

/* qlx_plat_node_cpus: the CPUs of |node| into |set|; 0, or -1 with errno
 * EINVAL for a node outside 0..qlx_plat_numa_max_node() (also negative). */
int qlx_plat_node_cpus(int node, cpu_set_t *set);

/* qlx_plat_{get,set}affinity: the thread |tid| (0: caller). 0, or -1. */
int qlx_plat_getaffinity(pid_t tid, cpu_set_t *set);
int qlx_plat_setaffinity(pid_t tid, const cpu_set_t *set);

/* qlx_plat_l3_siblings: CPUs sharing |cpu|'s L3 cache; 0, or -1. */
int qlx_plat_l3_siblings(int cpu, cpu_set_t *set);

/* qlx_plat_package_cpus: CPUs of |cpu|'s package; 0, or -1. */
int qlx_plat_package_cpus(int cpu, cpu_set_t *set);

QLX_END_DECLS

#endif
