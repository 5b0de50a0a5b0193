/* out_room.h - the check of a caller's output buffer size.
 *
 * qlx_out_room: true when *len (the caller's buffer size in bytes) holds
 * |need| bytes. Otherwise the needed size is stored in *len, one error line
 * is logged under |func| and false is returned; the caller then returns
 * -22 without writing the buffer. */
#ifndef QLX_FOUNDATION_OUT_ROOM_H
#define QLX_FOUNDATION_OUT_ROOM_H

#include <stddef.h>

#include "foundation/log.h"

static inline bool qlx_out_room(size_t *len, size_t need, const char *func, int line = __builtin_LINE()) {
  if (*len >= need) return true;
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, func, line, "output buffer of %zu bytes, %zu needed\n", *len, need);
  *len = need;
  return false;
}

#endif
