// zor_helper_args.cpp - the argument rule of the library-side helper batches.
#include "lib/zor/zor_helper_args.h"

#include "foundation/log.h"

namespace qlx::zor {

int HelperArgs(const void *reqs, uint32_t num, const char *fn) {
  if (reqs == nullptr) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "reqs is NULL\n");
    return -22;
  }
  if (num == 0 || num > kHelperBatchMax) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__, "batch num %d illegal\n", static_cast<int>(num));
    return -22;
  }
  return 0;
}

}  // namespace qlx::zor
