// sdf_settings.cpp - the SDF layer's exported settings and its default key
// authorisation code (the timed spin lock is sdf_timed_lock.cpp).
#include "sdf/sdf_settings.h"

#include "sim/shared/factory_auth.h"  // the factory codes, shared with the simulated firmware

static_assert(sizeof(QLX_SDF_DEFAULT_SYS_PASSWORD) == 9, "the default system password has 8 characters");

extern "C" {
uint64_t global_sdf_timeout = 0;
uint64_t global_key_cache = 0;
uint64_t global_unified_kek_auth = 1;
uint64_t global_auth_check_runtime = 0;
uint32_t g_fw_version = 0;
const uint8_t g_default_key_auth[4] = {QLX_SDF_DEFAULT_AUTH};
const uint8_t g_default_sys_auth[4] = {QLX_SDF_DEFAULT_AUTH};
const char g_default_sys_password[9] = QLX_SDF_DEFAULT_SYS_PASSWORD;
}
