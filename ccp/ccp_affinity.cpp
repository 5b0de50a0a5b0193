// ccp_affinity.cpp - pinning driver threads: the thread's preferred CPU,
// its choice on the least loaded node and the pinning calls.
#include <errno.h>
#include <sched.h>

#include "ccp/ccp_affinity.h"
#include "ccp/ccp_cpu_load_internal.h"
#include "ccp/ccp_dev.h"
#include "foundation/log.h"
#include "platform/topology.h"

extern "C" {
// Pins the calling thread to one CPU and remembers that CPU per thread. qlx_bind_cpu first checks
// that the thread may still run on all online CPUs, then reuses the remembered CPU or has
// LowLoadCpu pick and count one, and pins through qlx_set_cpu_affinity. The preferred CPU and the
// flag are thread-local and need no lock; the shared counts are changed under the load lock.
int32_t affinity_is_enabled = 0;
}

namespace {
thread_local int t_prefer_cpu_idx = -1;
thread_local int t_affinity_flag = 0;

int OnlineCpus() {
  const int n = qlx_plat_online_cpus();
  return n > QLX_AFFINITY_MAX_CPUS ? QLX_AFFINITY_MAX_CPUS : n;
}

int Apply(const cpu_set_t *set) {
  if (qlx_plat_setaffinity(0, set) == 0) return 0;
  // A failure that left errno at 0 becomes EINVAL, since returning 0 would report a successful
  // pin.
  const int e = errno != 0 ? errno : EINVAL;
  QLX_LOG(QLX_LOG_ERR, "pthread_setaffinity_np error\n");
  return e;
}

// The choice of qlx_bind_cpu: least loaded CPU of the least loaded node,
// counted; -1 (nothing counted) without the shared block.
int LowLoadCpu() {
  using namespace qlx::ccp;
  int cur = qlx_plat_sched_getcpu();
  if (cur < 0) cur = 0;
  int32_t *load = CpuLoad();
  if (load == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "node_load %p, qlx_shared_cfg %p\n", static_cast<void *>(nullptr),
            static_cast<void *>(nullptr));
    return -1;
  }
  // The load table has no word for such a CPU, so it is returned uncounted.
  if (cur >= QLX_CFG_CPU_LOAD_WORDS) return cur;
  NodeMap map;
  const bool numa = qlx_plat_numa_available() != -1 && map.Read();
  if (!TakeLoadLock()) return -1;  // logged; nothing counted
  int choice = numa ? LeastLoaded(load, map, cur, 0) : -1;
  if (choice < 0) choice = cur;
  AddLoad(load, choice, 1);
  GiveLoadLock();
  ccp_inc_cur_process_cpu_load(choice);
  return choice;
}

}  // namespace

extern "C" int qlx_cpu_affinity_is_enabled(void) { return __atomic_load_n(&affinity_is_enabled, __ATOMIC_RELAXED); }
extern "C" int qlx_get_prefer_cpu_idx(void) { return t_prefer_cpu_idx; }
extern "C" int qlx_get_affinity_flag(void) { return t_affinity_flag; }
extern "C" void qlx_set_affinity_flag(int flag) { t_affinity_flag = flag; }

extern "C" int qlx_set_cpu_affinity(int cpu) {
  if (cpu < 0) {
    QLX_LOG(QLX_LOG_ERR, "Invalid cpu idx %d\n", cpu);
    return -1;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < QLX_AFFINITY_MAX_CPUS) CPU_SET(cpu, &set);
  const int r = Apply(&set);
  if (r == 0) t_affinity_flag = 1;
  return r;
}

extern "C" int qlx_unset_cpu_affinity(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < OnlineCpus(); ++c) CPU_SET(c, &set);
  return Apply(&set);
}

extern "C" int qlx_bind_cpu(void) {
  cpu_set_t set;
  const int online = qlx_plat_online_cpus();
  // More online CPUs than the set can hold, or a set that cannot be read, count as narrowed; the
  // loop below then never looks at set.
  bool narrowed = online > QLX_AFFINITY_MAX_CPUS || qlx_plat_getaffinity(0, &set) != 0;
  for (int c = 0; !narrowed && c < online; ++c)
    if (!CPU_ISSET(c, &set)) narrowed = true;
  if (narrowed) {
    QLX_LOG(QLX_LOG_DEBUG, "CPU affinity already set. QLX affinity flag %d\n", t_affinity_flag);
    return -1;
  }
  // Reached again after qlx_unset_cpu_affinity, which keeps the preferred CPU: the thread goes
  // back to it without being counted twice.
  if (t_prefer_cpu_idx != -1) return qlx_set_cpu_affinity(t_prefer_cpu_idx);
  // A failed choice stores -1, which qlx_set_cpu_affinity rejects, so the next call chooses
  // afresh.
  t_prefer_cpu_idx = LowLoadCpu();
  return qlx_set_cpu_affinity(t_prefer_cpu_idx);
}
