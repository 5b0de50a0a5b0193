/* sm3_monitor.h - the software SM3 front end's use of the usage
 * statistics: the switch g_qlm_monitor, the SM3 byte counter and the
 * failure ring. The statistics module is referenced weakly, so a link
 * without it (some test programs) simply keeps no statistics. */
#ifndef QLX_SOFT_SM3_MONITOR_H
#define QLX_SOFT_SM3_MONITOR_H

#include <cstdint>

extern "C" {
extern int g_qlm_monitor __attribute__((weak));
int qlm_add_hash_status_info(int cls, uint64_t bytes) __attribute__((weak));
int qlm_add_failure_status_info(const char *func, int result) __attribute__((weak));
}

namespace qlx::sm3 {

inline bool MonitorOn() {
  return &g_qlm_monitor != nullptr && __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0;
}

// Adds |bytes| to the SM3 byte counter (class 1) while the monitor is on.
inline void MonitorHashBytes(uint64_t bytes) {
  if (MonitorOn() && qlm_add_hash_status_info != nullptr) (void)qlm_add_hash_status_info(1, bytes);
}

// Reports |result| of |func| to the failure ring while the monitor is on
// (the ring records non-zero results only).
inline void MonitorResult(const char *func, int result) {
  if (MonitorOn() && qlm_add_failure_status_info != nullptr) (void)qlm_add_failure_status_info(func, result);
}

}  // namespace qlx::sm3

#endif
