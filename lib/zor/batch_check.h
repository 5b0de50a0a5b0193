/* batch_check.h - the common refusals of a key-management record array. */
#ifndef QLX_LIB_ZOR_BATCH_CHECK_H
#define QLX_LIB_ZOR_BATCH_CHECK_H

#include <stdint.h>

namespace qlx::zor {

inline constexpr uint32_t kMaxBatchRecords = 128;

/* BatchCheck: -2 for a missing array ("reqs is null pointer"), -13 for
 * num 0, -6 above 128 records (logged under |fn|); else 0. */
[[nodiscard]] int BatchCheck(const char *fn, const void *reqs, uint32_t num);

}  // namespace qlx::zor

#endif
