/* sdf_settings.h - the process-wide settings of the SDF layer and its
 * timed spin lock.
 *
 * The settings (global_sdf_timeout, global_key_cache,
 * global_unified_kek_auth, global_auth_check_runtime, g_fw_version;
 * qlx_sdf.h) are written by every device open, possibly by several threads
 * at once, and read by every SDF call: the library touches them only
 * through these relaxed atomic accessors (each is a value of its own, and
 * no other data is published through them). */
#ifndef QLX_SDF_SDF_SETTINGS_H
#define QLX_SDF_SDF_SETTINGS_H

#include <stdint.h>

#include "qlx_sdf.h"

/* The wait of every timed SDF lock and ring wait when global_sdf_timeout
 * is 0. */
#define SDF_DEFAULT_TIMEOUT_MS 10000u

/* sdf_timeout_ms: global_sdf_timeout, or SDF_DEFAULT_TIMEOUT_MS for 0. */
static inline uint64_t sdf_timeout_ms(void) {
  const uint64_t t = __atomic_load_n(&global_sdf_timeout, __ATOMIC_RELAXED);
  return t == 0 ? SDF_DEFAULT_TIMEOUT_MS : t;
}
static inline void sdf_set_timeout_ms(uint64_t ms) { __atomic_store_n(&global_sdf_timeout, ms, __ATOMIC_RELAXED); }

static inline bool sdf_key_cache_on(void) { return __atomic_load_n(&global_key_cache, __ATOMIC_RELAXED) != 0; }
static inline void sdf_set_key_cache(uint64_t on) { __atomic_store_n(&global_key_cache, on, __ATOMIC_RELAXED); }

static inline bool sdf_unified_kek_auth_on(void) {
  return __atomic_load_n(&global_unified_kek_auth, __ATOMIC_RELAXED) != 0;
}
static inline void sdf_set_unified_kek_auth(uint64_t on) {
  __atomic_store_n(&global_unified_kek_auth, on, __ATOMIC_RELAXED);
}

static inline bool sdf_auth_check_runtime_on(void) {
  return __atomic_load_n(&global_auth_check_runtime, __ATOMIC_RELAXED) != 0;
}
static inline void sdf_set_auth_check_runtime(uint64_t on) {
  __atomic_store_n(&global_auth_check_runtime, on, __ATOMIC_RELAXED);
}

static inline uint32_t sdf_fw_version(void) { return __atomic_load_n(&g_fw_version, __ATOMIC_RELAXED); }
static inline void sdf_set_fw_version(uint32_t v) { __atomic_store_n(&g_fw_version, v, __ATOMIC_RELAXED); }

/* mutex_lock_timeout: takes the spin word |lock| (0 free, 1 held) by
 * atomic exchange, pausing between tries; 1 taken, 0 after |timeout_ms|
 * milliseconds of the monotonic clock (the lock-owner records are dumped
 * first; the caller logs "lock timeout"). A time-out never breaks the
 * holder's lock. mutex_unlock gives the word back. */
int mutex_lock_timeout(uint64_t *lock, uint64_t timeout_ms);
void mutex_unlock(uint64_t *lock);

#endif
