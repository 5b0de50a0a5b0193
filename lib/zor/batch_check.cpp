// batch_check.cpp - the common refusals of a key-management record array.
#include "lib/zor/batch_check.h"

#include "lib/zor/frame.h"

namespace qlx::zor {

// Tests only the pointer and the count, never a record; the first failing test decides, so a null
// array with num 0 gives -2, not -13.
int BatchCheck(const char *fn, const void *reqs, uint32_t num) {
  if (reqs == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs is null pointer\n");
    return -2;
  }
  if (num == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "num is zero\n");
    return -13;
  }
  // The limit is inclusive and the compare unsigned: 128 passes, 129 and 0xFFFFFFFF are refused.
  if (num > kMaxBatchRecords) {
    ZOR_LOG(fn, QLX_LOG_ERR, "num: %d is beyond MAX_BATCH_NUMS: %d\n", static_cast<int>(num),
            static_cast<int>(kMaxBatchRecords));
    return -6;
  }
  return 0;
}

}  // namespace qlx::zor
