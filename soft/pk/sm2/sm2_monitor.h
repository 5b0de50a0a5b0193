// sm2_monitor.h - the software SM2 operations' use of the usage statistics:
// the switch g_qlm_monitor (read before each call), the SM2 operation
// counters and the failure ring (qlx_stats.h).
#ifndef QLX_SOFT_PK_SM2_MONITOR_H
#define QLX_SOFT_PK_SM2_MONITOR_H

#include "qlx_stats.h"

namespace qlx::sm2 {

// Operation numbers of the SM2 counters.
enum MonitorOp : uint32_t { kOpSign = 0, kOpVerify = 1, kOpEncrypt = 4, kOpDecrypt = 5 };

// Relaxed read: the switch is a plain flag set once from the configuration.
inline bool MonitorOn() { return __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0; }

// Counts one operation (class 0) while the monitor is on.
inline void MonitorCount(MonitorOp op) {
  if (MonitorOn()) (void)qlm_add_asym_status_info(0, op, 1);
}

// Passes |result| of |func| to the failure ring (which records non-zero
// results only) while the monitor is on.
inline void MonitorResult(const char *func, int result) {
  if (MonitorOn()) (void)qlm_add_failure_status_info(func, result);
}

}  // namespace qlx::sm2

#endif
