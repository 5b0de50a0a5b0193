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
  *buf_size = param_len <= ZOR_MIN_BUF_SIZE ? ZOR_MIN_BUF_SIZE : (param_len + 15) & ~static_cast<uint64_t>(15);
  if (cmd_is_offset_mode()) {
    if (*cmd_id != 0x122) *cmd_id = 0x128;
  } else {
    *cmd_id = 0x120;
  }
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
