// lb_method.cpp - the engine one request takes: migration and policy
// first, then short requests to software, then the thread's choice for the
// column.
#include "azn.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "frontend/lb/lb_balance.h"
#include "qlx_config.h"

namespace {

// Requests of at most this many bytes in an SM3 or SM4 column always go
// to software: the co-processor's fixed cost outweighs them.
constexpr uint64_t kShortRequest = 256;

bool ByteColumn(int column) {
  return column == CCP_SM3 || (column >= CCP_SM4_ECB && column <= CCP_SM4_XTS);
}

}  // namespace

extern "C" int qlx_lb_get_accel_method(int column, uint64_t length) {
  const int mig = qlx_get_method_from_migrate_state();
  if (mig != 0) return mig;
  const int policy = get_qlx_balance_policy();
  if ((policy & 1) != 0) return QLX_ACCEL_CCP_FORCED;
  if ((policy & 2) != 0) return QLX_ACCEL_SW_FORCED;
  if (length == 0 || (ByteColumn(column) && length <= kShortRequest)) return QLX_ACCEL_SW_FORCED;
  if (lb_thread_data == nullptr && qlx_init_load_balance() < 0) {
    QLX_LOG(QLX_LOG_ERR, "Failed to init lb_thread_data.\n");
    return -22;
  }
  if (column < 0 || column >= QLX_LB_COLUMNS) {
    QLX_LOG(QLX_LOG_ERR, "Invalid algo %d\n", column);
    return -22;
  }
  const uint32_t m = lb_thread_data->algo[column].accel_method;
  return m == 0 ? QLX_ACCEL_CCP : static_cast<int>(m);
}
