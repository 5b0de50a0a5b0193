// frame_size.cpp - sizing of key-management commands and the small
// helpers every builder reads (command mode, guest, largest block).
#include "lib/zor/frame.h"
#include "psp/psp_heap.h"
#include "psp/psp_lock.h"

extern "C" {

int zor_get_cmd_param_adaptive(uint64_t param_len, uint64_t *buf_size, uint32_t *cmd_id) {
  if (!cmd_mode_is_inited()) {
    QLX_LOG(QLX_LOG_ERR, "cmd_mode is not inited, refuse to use this function %s\n", __func__);
    return -ZOR_ERR_INIT;
  }
  // Unsigned: a length near 2^64 wraps to a small size, which the callers'
  // block-size check never sees; they bound param_len first.
  qlx::zor::CmdSize(cmd_is_offset_mode() != 0, param_len, buf_size, cmd_id);
  return 0;
}

int get_logarithm(uint32_t n) {
  int r = 0;
  while (n > 1) {
    n >>= 1;
    ++r;
  }
  return r;
}

}  // extern "C"

namespace qlx::zor {

bool GuestLegacy() { return is_guest_machine() != 0 && cmd_is_offset_mode() == 0; }

uint64_t MaxBlock() { return get_max_mem_alloc_size(); }

}  // namespace qlx::zor
