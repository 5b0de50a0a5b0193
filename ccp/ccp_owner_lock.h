/* ccp_owner_lock.h - process-shared spin words that name their holder, and
 * the judgement whether an owner id still names a living process.
 *
 * An owner lock is an int32 word in memory every library process maps: 0
 * free, otherwise the holder's owner id (g_id). It is taken by
 * compare-and-swap from 0 to g_id (acquire) and given back by exchange with
 * 0 (release). A waiter never waits for ever: while it waits it logs once
 * every 5 s, it asks every 100 ms whether the holder is dead (the same
 * judgement the queue-word sweeps make) and then takes the word over from
 * it, and it gives up after its bound. Holders keep the word for a few
 * microseconds and neither allocate nor make system calls while they hold
 * it. */
#ifndef QLX_CCP_CCP_OWNER_LOCK_H
#define QLX_CCP_CCP_OWNER_LOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bound of an owner-lock wait: ten times the longest expected hold. */
#define CCP_OWNER_LOCK_WAIT_NS 5000000000ull
/* Interval of the "still waiting" log line of every cross-process wait. */
#define CCP_WAIT_LOG_NS 5000000000ull

/* ccp_owner_gone: 1 when |owner| (bit 0 ignored) names no living library
 * process: it is no owner id of the process-id bitmap's forms, or its bit
 * is clear and (for ids of this library's form) no process holds its
 * record lock. 0 when it names a process whose bit is set or whose record
 * is locked (also when the lock cannot be read), when |owner| is 0
 * or 1, or when owners cannot be judged here (no process-id bitmap, or
 * DMA-mapping mode 1, whose ids are time- or device-derived). Call
 * qlx_g_ids_lock_state_walk first to clear the bits of processes that died
 * (ccp_owner_sweep_ids does, rate-limited). */
int ccp_owner_gone(uint32_t owner);

/* ccp_owner_sweep_ids: runs the process-id walk (which frees the queue
 * words of the dead ids it finds) when the process-id bitmap is usable;
 * bare metal and guests alike. */
void ccp_owner_sweep_ids(void);

/* ccp_owner_lock_take: takes |word| for this process. 0 taken (also when
 * taken over from a dead holder, logged at warning level); -22 |word| is
 * NULL or this process has no valid owner id (logged); -110 the holder kept
 * it for |bound_ns| (logged with the holder's id). |what| names the word in
 * the log lines. Blocks at most |bound_ns| plus one sleep of 50 us. */
int ccp_owner_lock_take(int32_t *word, const char *what, uint64_t bound_ns);

/* ccp_owner_lock_take_over: ccp_owner_lock_take that also tells a take-over
 * apart: *|dead| (may be NULL) is the dead owner the word was taken from,
 * 0 when it was free or the call failed. A holder whose structure may be
 * half changed by a killed predecessor repairs it when *|dead| is set. */
int ccp_owner_lock_take_over(int32_t *word, const char *what, uint64_t bound_ns, int32_t *dead);

/* ccp_owner_lock_give: gives |word| back when it names this process; a word
 * held by someone else is logged and left alone. */
void ccp_owner_lock_give(int32_t *word, const char *what);

#ifdef __cplusplus
}
#endif

#endif
