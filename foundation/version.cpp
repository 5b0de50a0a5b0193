// The version texts and record of the library.
#include "qlx_version.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

static_assert(offsetof(qlx_version_info, version) == 0);
static_assert(offsetof(qlx_version_info, build_time) == 32);
static_assert(offsetof(qlx_version_info, is_update) == 64);
static_assert(sizeof(qlx_version_info) == 68);

namespace {

// Date and time of the build, "Mmm dd yyyy  hh:mm:ss" (two blanks), fixed
// when this file is compiled. __DATE__ pads a one-digit day with a blank.
constexpr char kBuildTime[] = __DATE__ "  " __TIME__;

char g_version_buf[QLX_VERSION_LONG_LEN];  // formatted on first use

}  // namespace

extern "C" {

QLX_EXPORT const char *build_id_version = "BUILD_ID: 1319";

char *qlx_get_version(char *out) {
  if (out == nullptr) return nullptr;
  // Racing first callers format the same bytes; relaxed atomics keep the
  // check free of a data race.
  if (__atomic_load_n(&g_version_buf[0], __ATOMIC_ACQUIRE) == '\0') {
    char tmp[QLX_VERSION_LONG_LEN] = {};
    std::snprintf(tmp, sizeof tmp, "qlx-%d.%d.%d-%s-%s", QLX_VERSION_MAJOR, QLX_VERSION_MINOR,
                  QLX_VERSION_PATCH, QLX_VERSION_TAG, QLX_VERSION_SUFFIX);
    for (size_t i = sizeof tmp; i-- > 0;)  // first byte last: it publishes the rest
      __atomic_store_n(&g_version_buf[i], tmp[i], __ATOMIC_RELEASE);
  }
  for (size_t i = 0; i < sizeof g_version_buf; ++i)
    out[i] = __atomic_load_n(&g_version_buf[i], __ATOMIC_RELAXED);
  return out;
}

void qlx_get_lib_version(qlx_version_info *info) {
  if (info == nullptr) return;
  std::strncpy(info->version, QLX_VERSION_TEXT, sizeof info->version);
  std::strncpy(info->build_time, kBuildTime, sizeof info->build_time);
  info->is_update = 1;
}

}  // extern "C"
