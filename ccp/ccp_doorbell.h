/* ccp_doorbell.h - doorbell, completion waits, the watchdog's register dump
 * and the SM2/ECC status word.
 *
 * Positions are the low 32 bits of a ring slot's device address, compared
 * modulo 2^32; the end position of a submission is the tail its doorbell
 * wrote. All calls here allocate nothing and take no lock; the doorbell, the
 * exact wait and the drain wait run while the caller holds the queue's lock
 * word, the reach wait may run after the release.
 *
 * Watchdog: every wait gives up 5 s of real time (CLOCK_MONOTONIC) after its
 * first failed test, logs "VQ timeout occurred after 5 seconds", dumps the
 * queue registers and returns -1 without touching the queue. The timed-out
 * submission is then remembered in the queue record (to_pending) so that
 * ccp_queue_timeout_pending() keeps the queue's DMA buffers out of use until
 * the device has passed it or the queue was re-programmed. */
#ifndef QLX_CCP_CCP_DOORBELL_H
#define QLX_CCP_CCP_DOORBELL_H

#include <stdint.h>

#include "ccp/ccp_dev.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status word values of SM2 and ECC commands. */
#define CCP_STATUS_INF_POINT 0x1u
#define CCP_STATUS_SIGN_T_0 0x2u
#define CCP_STATUS_SIGN_S_0 0x4u
#define CCP_STATUS_SIGN_R_0 0x8u
#define CCP_STATUS_R_ADD_K_0 0x10u
#define CCP_STATUS_S_INVALID 0x20u
#define CCP_STATUS_R_INVALID 0x40u
#define CCP_STATUS_K_INVALID 0x80u
#define CCP_STATUS_VERIFY_FAIL 0x80000000u
#define CCP_STATUS_UNWRITTEN 0xde00deadu

/* Watchdog of the waits, and the real-time bound of ccp_check_status on a
 * status word that is not 0 (the engine writes it before head moves past
 * the command, so after a completed wait it is final). */
#define CCP_WATCHDOG_NS 5000000000ull
#define CCP_STATUS_WAIT_US 10000u

/* Sleep settings in ns (read as unsigned; filled at start-up, default 0)
 * and the sleep interval (default 2, 0 never sleeps). Read with relaxed
 * atomics. */
QLX_EXPORT extern uint32_t qlx_generic_sleep, sm2_sign_sleep, sm2_verify_sleep, sm2_enc_sleep,
    sm2_dec_sleep, sm3_sleep, sm4_sleep, sleep_interval;

/* ccp_crypto_run: doorbell. Writes the position of ring_idx to the tail
 * register (and the record's tail), sets the run bit on this process's
 * first doorbell of the queue. Remembers, for the calling thread, where the
 * device stood (head) so a later reach wait of this submission can test
 * completion around the ring's end. Returns 0. */
QLX_EXPORT int ccp_crypto_run(ccp_cmd_queue *q);

/* ccp_crypto_run_dropped: 1 when the calling thread's last doorbell on |q|
 * rang nothing because the descriptor writers found the ring full for the
 * watchdog's time (the submission was dropped: the device will never run
 * it, and the record's tail did not move), else 0. Callers that test
 * completion themselves (comparing head with the tail) ask this right
 * after the doorbell: a dropped submission is a timed-out one. */
QLX_EXPORT int ccp_crypto_run_dropped(const ccp_cmd_queue *q);

/* ccp_check_queue_busy: waits for the submission ending at |end|. exact:
 * head == end. reach: the device has run past |end| (tested from where the
 * calling thread's doorbell found head when it rang this submission, so a
 * submission crossing the ring's end is not taken as done too early; a
 * waiter without such a record compares head >= end), or the vq's lap
 * counter differs from |lap|. Sleeps |sleep_ns| between tests (0: pause).
 * 0 completed, -1 watchdog. */
QLX_EXPORT int ccp_check_queue_busy(ccp_cmd_queue *q, uint32_t sleep_ns, uint32_t end, uint32_t lap,
                                    int exact);
/* As above; sleeps only when sleep_interval != 0 divides |op_num|. */
QLX_EXPORT int ccp_check_queue_busy_with_interval(ccp_cmd_queue *q, uint32_t sleep_ns,
                                                  uint32_t op_num, uint32_t end, uint32_t lap,
                                                  int exact);
/* ccp_check_queue_busy_simple: waits until head equals the record's tail
 * (drain). 0, or -1 watchdog. */
QLX_EXPORT int ccp_check_queue_busy_simple(ccp_cmd_queue *q);

/* ccp_check_status: 0 when *status is 0 (waiting a bounded real time,
 * CCP_STATUS_WAIT_US, for it to turn 0); otherwise decodes it, logs
 * "loops %u, loop_num %u" (reads counted, bound in us) and returns -1.
 * NULL: -1. */
QLX_EXPORT int ccp_check_status(volatile uint32_t *status);

/* Internal: the register dump (lines at error level). */
void ccp_print_vq_status(const ccp_cmd_queue *q);
/* ccp_print_status_err: the status decoder of SM2/ECC status words, shared
 * by the core and the drivers: one error line naming |status| ("SM2 didn't
 * failed" for 0, "SM2 failed because of <name>" for the single
 * CCP_STATUS_* values, "Unknown sm2 status err 0x%x" for any other). */
QLX_EXPORT void ccp_print_status_err(uint32_t status);

/* Lap counter of |vq| in the shared block (0 while detached), and its
 * increment (after an exact wait of a submission that ended at the ring's
 * end, and by every re-programming of the queue's ring registers, so that
 * reach waiters of any process see it). */
QLX_EXPORT uint32_t ccp_vq_lap_read(int vq);
QLX_EXPORT void ccp_vq_lap_bump(int vq);

/* ccp_queue_timeout_pending: 1 while a timed-out submission of this
 * process on |q| may still be run by the device (its buffers must stay out
 * of use), 0 once head has passed its end or the lap counter moved (the
 * record is then cleared). Thread-safe against ccp_queue_timeout_note. */
int ccp_queue_timeout_pending(ccp_cmd_queue *q);
/* ccp_queue_timeout_note: records that the submission [start, end)
 * (positions) timed out at lap |lap|; a record still pending at the same
 * lap is widened to cover both. The record word (to_record) holds bit 63
 * pending, bits 0-17 and 18-35 the start and end positions modulo the
 * ring's 2^18 bytes, bits 36-62 the lap's low 27 bits; it is changed only
 * by compare-and-swap, so waiters that released the queue may record
 * while its next holder tests. */
void ccp_queue_timeout_note(ccp_cmd_queue *q, uint32_t start, uint32_t end, uint32_t lap);
/* ccp_timeout_mark: tells the DMA pools' deferred releases that |q| has
 * recorded a time-out (ccp_defer.cpp; called by ccp_queue_timeout_note). */
void ccp_timeout_mark(ccp_cmd_queue *q);
/* ccp_vq_timeout_borrowed: a submission on |q| that used DMA slots of |vq|
 * (q is another vq's queue: the slot path's fallback when the vq's own
 * queue was busy) timed out. Until |q| has passed it, the vq's slots are
 * kept as for a time-out on the vq's own queue (ccp_vq_timeout_pending
 * answers 1). Nothing when |q| is the vq's own queue or NULL. Lock-free,
 * any thread (ccp_defer.cpp). */
QLX_EXPORT void ccp_vq_timeout_borrowed(int vq, ccp_cmd_queue *q);
/* ccp_vq_slot_wipe: clears DMA slot |slot| of |vq| in this process's
 * mapping of the vq's queue area (the deferred release calls it before it
 * gives back a slot that a late command may have written). Nothing for a
 * bad vq or slot, or a queue not set up. */
void ccp_vq_slot_wipe(int vq, int slot);

/* ccp_queue_timeout_record: for callers that find their own time-outs (a
 * batch sweeping its groups) instead of waiting in the calls above: records
 * that this process's submission ending at position |end| on |q| timed out
 * while the device may still run it, exactly as a timed-out wait does
 * (start = the head register now, the current lap), so that
 * ccp_queue_timeout_pending() answers 1 until head passes |end| or the
 * queue is re-programmed. Lock-free; any thread, also after the queue was
 * released. NULL or a queue without registers: nothing. */
QLX_EXPORT void ccp_queue_timeout_record(ccp_cmd_queue *q, uint32_t end);

/* ccp_wait_time_ns: nanoseconds (CLOCK_MONOTONIC) the calling thread has
 * spent so far in the completion waits above (ccp_check_queue_busy*),
 * counting only waits that did not find their submission complete at the
 * first test. Thread-local and never reset: a caller takes the difference
 * across a call, so host time = call time - wait time. */
QLX_EXPORT uint64_t ccp_wait_time_ns(void);

/* ccp_wait_cpu_accounting / ccp_wait_cpu_ns: the calling thread's CPU time
 * (CLOCK_THREAD_CPUTIME_ID, ns) spent in the same completion waits as
 * ccp_wait_time_ns counts (spinning waits included), so that host CPU =
 * the thread's CPU over a call - its CPU in the waits: unlike the wall
 * clock, this leaves out the time the thread is descheduled (a woken
 * device executor running on its processor, other load). Off by default
 * (a wait then pays one relaxed load); the switch is process-wide and
 * meant for benchmarks (reading the thread clock costs a system call per
 * wait that waits: turning it on measures one read's cost, and each
 * counted wait counts that much more, so that its reads stay out of the
 * host figure). Counted only while on; thread-local, never reset. */
QLX_EXPORT void ccp_wait_cpu_accounting(int on);
QLX_EXPORT uint64_t ccp_wait_cpu_ns(void);

/* Head and tail registers of a vq's queue: 0 and the value, -1 for a vq
 * without a queue or a NULL |out|. The tail read also updates the
 * record's tail. */
QLX_EXPORT int ccp_get_vq_head(int vq, uint32_t *out);
QLX_EXPORT int ccp_get_vq_tail(int vq, uint32_t *out);

#ifdef __cplusplus
}
#endif

#endif
