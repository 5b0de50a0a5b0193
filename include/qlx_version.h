/* qlx_version.h - the library's version queries.
 *
 * qlx_get_version(out): copies the long version text "qlx-3.0.9-2512d11-"
 *   into |out| as exactly 30 bytes (the text, then NUL bytes up to byte 30)
 *   and returns |out|. The caller's buffer must hold 30 bytes; NULL gives
 *   NULL and copies nothing.
 * qlx_get_lib_version(info): fills |info| with the library version text
 *   "3.0.9-2512d11" and the build date and time, each NUL-padded to 32
 *   bytes, and sets is_update to 1. NULL is ignored.
 * build_id_version: points to the constant text "BUILD_ID: 1319", for
 *   outside tools; nothing in the library reads it.
 * None of these allocates or fails; all are thread-safe. */
#ifndef QLX_VERSION_H
#define QLX_VERSION_H

#include <stdint.h>

#include "qlx_export.h"

#define QLX_VERSION_MAJOR 3
#define QLX_VERSION_MINOR 0
#define QLX_VERSION_PATCH 9
#define QLX_VERSION_TAG "2512d11"
#define QLX_VERSION_SUFFIX ""
#define QLX_VERSION_TEXT "3.0.9-2512d11"
#define QLX_VERSION_LONG_LEN 30 /* bytes written by qlx_get_version */

/* qlx_version_info: the record qlx_get_lib_version fills (fixed layout:
 * version at 0, build_time at 32, is_update at 64; 68 bytes). */
typedef struct qlx_version_info {
  char version[32];
  char build_time[32];
  int32_t is_update;
} qlx_version_info;

QLX_BEGIN_DECLS

QLX_EXPORT char *qlx_get_version(char *out);
QLX_EXPORT void qlx_get_lib_version(qlx_version_info *info);
QLX_EXPORT extern const char *build_id_version;

QLX_END_DECLS

#endif
