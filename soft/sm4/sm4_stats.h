// sm4_stats.h - the SM4 code's calls into the usage-statistics monitor.
//
// The monitor lives in foundation/; it is referenced weakly so that the
// software SM4 code links and runs (counting nothing) in builds or tests
// that do not carry it. Every call is made only while g_qlm_monitor is on.
#ifndef QLX_SOFT_SM4_STATS_H
#define QLX_SOFT_SM4_STATS_H

#include <atomic>
#include <stdint.h>

extern "C" {
extern int g_qlm_monitor __attribute__((weak));
int qlm_add_sym_status_info(int cls, int unused, uint32_t idx, uint64_t bytes) __attribute__((weak));
int qlm_add_failure_status_info(const char *func, int result) __attribute__((weak));
}

namespace qlx::sm4 {

inline bool monitor_on() {
  if (&g_qlm_monitor == nullptr) return false;
  return std::atomic_ref<int>(g_qlm_monitor).load(std::memory_order_relaxed) != 0;
}
inline void stat_failure(const char *func, int result) {
  if (monitor_on() && qlm_add_failure_status_info != nullptr) (void)qlm_add_failure_status_info(func, result);
}
inline void stat_bytes(uint32_t idx, uint64_t bytes) {
  if (monitor_on() && qlm_add_sym_status_info != nullptr) (void)qlm_add_sym_status_info(2, 0, idx, bytes);
}

}  // namespace qlx::sm4

#endif
