/* eng_version.h - the engine's version record. */
#ifndef QLX_MODULES_ENGINE_ENG_VERSION_H
#define QLX_MODULES_ENGINE_ENG_VERSION_H

#include "qlx_version.h"

namespace qlx::eng {

// FillVersions: entry 0 the engine module, entry 1 the library
// (qlx_get_lib_version). |info| holds two records.
void FillVersions(qlx_version_info *info);

}  // namespace qlx::eng

#endif
