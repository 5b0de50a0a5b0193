// sm4_stats.h - the SM4 code's calls into the usage-statistics monitor
// (qlx_stats.h). Every call is made only while g_qlm_monitor is on; the
// switch is read with a relaxed atomic load (it may change at any time and
// publishes nothing else). Results of the statistics calls are ignored.
#ifndef QLX_SOFT_SM4_STATS_H
#define QLX_SOFT_SM4_STATS_H

#include <atomic>
#include <stdint.h>

#include "qlx_stats.h"

namespace qlx::sm4 {

inline bool monitor_on() { return std::atomic_ref<int>(g_qlm_monitor).load(std::memory_order_relaxed) != 0; }
inline void stat_failure(const char *func, int result) {
  if (monitor_on()) (void)qlm_add_failure_status_info(func, result);
}
inline void stat_bytes(uint32_t idx, uint64_t bytes) {
  if (monitor_on()) (void)qlm_add_sym_status_info(2, 0, idx, bytes);
}

}  // namespace qlx::sm4

#endif
