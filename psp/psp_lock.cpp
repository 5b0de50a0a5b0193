// psp_lock.cpp - cross-process spin mutexes with time-outs and the
// per-thread signal guard of the PSP layer (the debug switch and line are in
// psp_dbg.cpp).
#include "psp/psp_lock.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "foundation/lock_owner.h"
#include "foundation/log.h"
#include "psp/psp_guard.h"
#include "psp/psp_pause.h"

__thread sigset_t psp_old_mask;
__thread int psp_sig_disabled = 0;
void (*psp_lock_step_hook_for_test)(int step) = nullptr;

namespace {

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

constexpr uint64_t kReportEveryMs = 5000;

void Step(int step) {
  if (psp_lock_step_hook_for_test != nullptr) psp_lock_step_hook_for_test(step);
}

// TakeWord: the word itself (1 taken). The guard's held flag is set after
// it: a holder killed in between leaves the word taken behind a guard that
// says nothing is held, and the word is never freed for it (the kernel's
// own holders of the command word make a freed word without the flag
// unsafe).
int TakeWord(uint64_t *lock) {
  if (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) return 0;
  if (lock == g_psp_cmd_mutex && p_user_locked != nullptr) __atomic_store_n(p_user_locked, 1, __ATOMIC_RELEASE);
  return 1;
}

}  // namespace

extern "C" {

int psp_mutex_trylock(uint64_t *lock) {
  if (lock == nullptr) return 0;
  const int g = psp_guard_of(lock);
  if (g < 0 || psp_guard_held_here(g)) return TakeWord(lock);
  if (!psp_guard_take(g, 0)) return 0;
  if (!TakeWord(lock)) {
    psp_guard_release(g);
    return 0;
  }
  psp_guard_set_held(g, PSP_GUARD_WORD_HELD);
  return 1;
}

int psp_mutex_lock_timeout(uint64_t *lock, uint64_t timeout_ms) {
  if (lock == nullptr) return 0;
  const uint64_t start = NowMs();
  // The guard first (a dead holder's word is recovered there), then the
  // word within what is left of the time-out.
  const int g = psp_guard_of(lock);
  const bool guarded = g >= 0 && !psp_guard_held_here(g);
  if (guarded && !psp_guard_take(g, timeout_ms)) return 0;
  if (TakeWord(lock)) {
    if (guarded) psp_guard_set_held(g, PSP_GUARD_WORD_HELD);
    return 1;
  }
  uint64_t next_report = start + kReportEveryMs;
  PspPause pause;
  for (;;) {
    pause.Pause();
    if (TakeWord(lock)) {
      if (guarded) psp_guard_set_held(g, PSP_GUARD_WORD_HELD);
      return 1;
    }
    const uint64_t now = NowMs();
    if (now > start + timeout_ms) {
      QLX_LOG(QLX_LOG_ERR, "lock %p not obtained in %llu ms\n", static_cast<void *>(lock),
              static_cast<unsigned long long>(timeout_ms));
      dump_qlx_lock_record();
      if (guarded) psp_guard_release(g);
      return 0;
    }
    if (now >= next_report) {
      QLX_LOG(QLX_LOG_WARNING, "waiting %llu ms for lock %p\n", static_cast<unsigned long long>(now - start),
              static_cast<void *>(lock));
      next_report = now + kReportEveryMs;
    }
  }
}

int psp_mutex_unlock(uint64_t *lock) {
  if (lock == nullptr) return -1;
  // A guard's owner killed at any step here leaves its guard marked for
  // the next taker, which finds: "held" (before the first step; it
  // repairs and frees the word), or "giving back" (the work under the word
  // is done; the word is freed unless it already was: for the command
  // word, user_locked still set says it was not). The flag is cleared only
  // with the guard itself, after the word is free.
  const int g = psp_guard_of(lock);
  const bool mine = g >= 0 && psp_guard_held_here(g);
  const bool cmd = lock == g_psp_cmd_mutex && p_user_locked != nullptr;
  // Without the guard (the command word the ring held), another thread may
  // take the word as soon as it is free and set user_locked: cleared first.
  if (cmd && !mine) __atomic_store_n(p_user_locked, 0, __ATOMIC_RELEASE);
  if (mine) psp_guard_set_held(g, PSP_GUARD_WORD_GIVING);
  Step(PSP_LOCK_STEP_GIVING);
  __atomic_exchange_n(lock, 0, __ATOMIC_RELEASE);
  Step(PSP_LOCK_STEP_WORD_FREE);
  // With it, nobody else of the library takes the word before the guard is
  // given back: cleared after the word, it tells the word was freed.
  if (cmd && mine) __atomic_store_n(p_user_locked, 0, __ATOMIC_RELEASE);
  if (mine) psp_guard_release(g);
  return 0;
}

void disable_thread_signal(sigset_t *saved, int *depth) {
  const int old = (*depth)++;
  if (old != 0) return;
  sigset_t all;
  sigfillset(&all);
  const int rc = pthread_sigmask(SIG_SETMASK, &all, saved);
  if (rc != 0) QLX_LOG(QLX_LOG_WARNING, "pthread_sigmask SIG_SETMASK %s\n", strerror(rc));
}

void enable_thread_signal(sigset_t *saved, int *depth) {
  const int old = (*depth)--;
  if (old != 1) return;
  const int rc = pthread_sigmask(SIG_SETMASK, saved, nullptr);
  if (rc != 0) QLX_LOG(QLX_LOG_WARNING, "pthread_sigmask SIG_SETMASK %s\n", strerror(rc));
}

}  // extern "C"
