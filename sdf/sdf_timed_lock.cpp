// sdf_timed_lock.cpp - the SDF layer's timed spin lock (sdf_settings.h).
// It keeps no state of its own, so a module object may carry a copy.
#include "psp/psp_lock.h"
#include "sdf/sdf_settings.h"

// The wait is the PSP layer's spin lock: monotonic clock, pause hints and
// short sleeps, the lock-owner dump at the time-out.
int mutex_lock_timeout(uint64_t *lock, uint64_t timeout_ms) { return psp_mutex_lock_timeout(lock, timeout_ms); }

void mutex_unlock(uint64_t *lock) { (void)psp_mutex_unlock(lock); }
