// zor_helper_args.h - the argument rule shared by the library-side helper
// batches: a record array and a count from 1 to 128.
#ifndef QLX_LIB_ZOR_ZOR_HELPER_ARGS_H
#define QLX_LIB_ZOR_ZOR_HELPER_ARGS_H

#include <cstdint>

namespace qlx::zor {

inline constexpr uint32_t kHelperBatchMax = 128;

// HelperArgs: 0, or -22 with "reqs is NULL" / "batch num %d illegal"
// logged under |fn|.
[[nodiscard]] int HelperArgs(const void *reqs, uint32_t num, const char *fn);

}  // namespace qlx::zor

#endif
