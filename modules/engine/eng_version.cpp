// eng_version.cpp - the engine's version record.
#include "modules/engine/eng_version.h"

#include <string.h>

#include "modules/engine/internal.h"

#ifndef QLX_ENGINE_BUILD_TIME
// Fills version records for the engine and the library, using this text when the build defines no
// build time.
#define QLX_ENGINE_BUILD_TIME "unknown"
#endif

namespace qlx::eng {

void FillVersions(qlx_version_info *info) {
  memset(&info[0], 0, sizeof(info[0]));
  // Copying at most size - 1 bytes into the zeroed record keeps a terminating zero even when the
  // text is cut.
  strncpy(info[0].version, QLX_VERSION_TEXT, sizeof(info[0].version) - 1);
  strncpy(info[0].build_time, QLX_ENGINE_BUILD_TIME, sizeof(info[0].build_time) - 1);
  info[0].is_update = 1;
  if (ActiveFault() != Fault::kVersionUnfilled) qlx_get_lib_version(&info[1]);
}

}  // namespace qlx::eng
