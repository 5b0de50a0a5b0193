/* ccp_bell.h - the wake protocol of the control page's futex words (bells
 * and the dispatcher's wake word; see ccp_ctl_page.h), shared by the
 * seam's simulation client and the device model.
 *
 * Ringer: add 1 to the word, then take the sleeping flag from 1 to 0 and,
 * if this ringer took it, wake the sleeper: one wake per sleep whatever the
 * number of ringers, and no system call while the sleeper is awake.
 * Sleeper: qlx_ccp_bell_sleep publishes the flag, re-reads the word and
 * waits only while it still holds |seen|. Both sides use sequentially
 * consistent accesses, so either the ringer sees the flag or the sleeper
 * sees the new word (never neither). No lock, no allocation. */
#ifndef QLX_SIM_SHARED_CCP_BELL_H
#define QLX_SIM_SHARED_CCP_BELL_H

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Rings |word|; 1 when this call woke the sleeper (a futex system call). */
static inline int qlx_ccp_bell_ring(uint32_t *word, uint32_t *sleeping) {
  __atomic_add_fetch(word, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(sleeping, __ATOMIC_SEQ_CST) == 0 ||
      __atomic_exchange_n(sleeping, 0u, __ATOMIC_SEQ_CST) == 0)
    return 0;
  syscall(SYS_futex, word, FUTEX_WAKE, 1, NULL, NULL, 0);
  return 1;
}

/* Sleeps on |word| while it holds |seen|, at most |timeout_ns|. A wake-up
 * may be spurious: callers re-check their condition. */
static inline void qlx_ccp_bell_sleep(uint32_t *word, uint32_t *sleeping, uint32_t seen,
                                      uint64_t timeout_ns) {
  __atomic_store_n(sleeping, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(word, __ATOMIC_SEQ_CST) == seen) {
    struct timespec ts;
    ts.tv_sec = (time_t)(timeout_ns / 1000000000u);
    ts.tv_nsec = (long)(timeout_ns % 1000000000u);
    syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, NULL, 0);
  }
  __atomic_store_n(sleeping, 0u, __ATOMIC_RELEASE);
}

/* Wakes every sleeper of |word| unconditionally (stop, reset). */
static inline void qlx_ccp_bell_wake_all(uint32_t *word) {
  __atomic_add_fetch(word, 1u, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE, 0x7FFFFFFF, NULL, NULL, 0);
}

#endif
