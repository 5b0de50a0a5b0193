/* sm3_monitor.h - the software SM3 front end's use of the usage
 * statistics (include/qlx_stats.h): the SM3 byte counter and the failure
 * ring, each only while the switch g_qlm_monitor is on. Results of the
 * statistics calls are ignored: they never change the caller's result. */
#ifndef QLX_SOFT_SM3_MONITOR_H
#define QLX_SOFT_SM3_MONITOR_H

#include <cstdint>

#include "qlx_stats.h"

namespace qlx::sm3 {

inline bool MonitorOn() { return __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0; }

// Adds |bytes| to the SM3 byte counter (class 1).
inline void MonitorHashBytes(uint64_t bytes) {
  if (MonitorOn()) (void)qlm_add_hash_status_info(QLM_CLASS_SM3, bytes);
}

// Reports |result| of |func| (the ring records non-zero results only).
inline void MonitorResult(const char *func, int result) {
  if (MonitorOn()) (void)qlm_add_failure_status_info(func, result);
}

}  // namespace qlx::sm3

#endif
