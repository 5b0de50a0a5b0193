/* ccp_queue_pool.h - the virtual-queue table, queue lock words, device
 * preference of threads, and hardware-queue claim and release.
 *
 * Virtual queue (vq) = hardware-queue slot s (0..4) x 48 + device slot i
 * (0..47). ccp_vq_table[vq] is the queue record or NULL. The table, its
 * scan span (ccp_qnums), ccp_vq_count and ccp_queue_lock_ptr are built by
 * ccp_pool_init in one thread during start-up and are read-only afterwards.
 *
 * Lock word of a hardware queue (int32, shared by all processes):
 *   0 free; 1 free but the ring registers must be re-programmed; any other
 *   value: taken, the holder's owner id (g_id). Taken by compare-and-swap
 *   (acquire), given back by atomic exchange (release) by the holder only.
 * A valid owner id is non-zero with its two low bits clear; a process whose
 * g_id is not valid (-1 before allocation, a fork child) never claims.
 *
 * Shared words per hardware queue (d = device index, q = hardware queue):
 *   last-programmer stamp u64 at shared page d + 0x98 + 8q,
 *   asynchronous-busy flag int32 at shared page d + 0xC0 + 4q,
 *   saved ring index u64 at qlx_shared_cfg + 0x16E0 + 8 (5d + q).
 * They are written only by the lock-word holder.
 *
 * Nothing here allocates after start-up; errors are logged through
 * foundation/log.h. No call throws. */
#ifndef QLX_CCP_CCP_QUEUE_POOL_H
#define QLX_CCP_CCP_QUEUE_POOL_H

#include <stdint.h>

#include "ccp/ccp_dev.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QLX_PROCESS_LOCK_FILE "/var/run/qlx-process.lock"

/* The process's device table (filled by device set-up; NULL before). */
extern ccp_devs_t *ccp_devs;
/* Scan span of ccp_vq_table: 240 once built, 0 otherwise. */
extern int32_t ccp_vq_span;
extern int32_t ccp_vq_count;
/* Per device slot: the device's five lock words, NULL when none. */
extern int32_t *ccp_queue_lock_ptr[CCP_MAX_DEVS];
/* This process's share of dev_prefer_count, per device index. */
extern int32_t ccp_local_users[CCP_MAX_DEVS];

/* Per-thread queue state (thread-local; counters start at 1024 so each
 * routine refreshes the NUMA node on its first call). */
typedef struct ccp_thread_queue_state {
  int32_t prefer_calls, nowait_calls, get_calls;
  int32_t prefer_dev, prefer_vq, thread_node;
} ccp_thread_queue_state;
ccp_thread_queue_state *ccp_thread_state(void);

/* ccp_pool_init: builds the table from ccp_devs, eventfds and interrupts
 * of mediated devices, lock-word places and (mode 1) the owner id. 0, or -1
 * (no queue, interrupt set-up failure, shared vq area failure, guest
 * devices disagreeing on the owner id). */
QLX_EXPORT int ccp_pool_init(void);

/* qlx_init_cfg_vq_share: the second election of the shared configuration
 * block (foundation/shared_cfg.h), on qlx_share_fd, once the queues exist:
 * the first holder takes the saved ring indexes from the tail registers and
 * resets lap counters, busy flags, CPU loads, chunk positions and DMA slot
 * words; every caller computes the per-queue slot sizes. 0; -1; or a
 * positive errno when the read lock cannot be had within about one second. */
QLX_EXPORT int qlx_init_cfg_vq_share(void);
/* ccp_pool_reset: forgets the table (device removal). */
void ccp_pool_reset(void);
/* ccp_get_vq_prefer: chooses the thread's device near NUMA node |node| and
 * its preferred vq; |first| 0 gives the previous choice back first. 0, or
 * -1 without devices. */
QLX_EXPORT int ccp_get_vq_prefer(int first, int node);
QLX_EXPORT int ccp_get_vq_efd(int vq);
QLX_EXPORT int ccp_get_vq_count(void);
/* ccp_get_state: the vq's current lock word, -1 for an empty/invalid vq. */
QLX_EXPORT int ccp_get_state(int vq);
QLX_EXPORT void ccp_clear_local_ref(void);
/* ccp_owner_id_valid: 1 when |id| may be stored in an owner word. */
int ccp_owner_id_valid(int32_t id);
/* ccp_mode1_owner_id: the time-derived owner id of DMA-mapping mode 1 on
 * bare metal (always valid). */
int32_t ccp_mode1_owner_id(void);
/* ccp_queue_state_clear: guest mode 1: the first library process of the
 * machine (exclusive OFD lock on the process lock file) turns lock words
 * still naming g_id into 1 and clears the asynchronous-busy flags; every
 * process then holds a shared lock for life (converted in place, no gap). */
void ccp_queue_state_clear(void);

/* ccp_build_ccp_list: device slots with queues in the order a thread on
 * NUMA node |a| of a processor-model-6 machine tries them (ranked by kind:
 * PCI function 4 last, the first-generation functions after the others;
 * then by nearness and distance). |out| holds 48. Returns the count. */
int ccp_build_ccp_list(int a, int *out);

/* Claim and release. */
QLX_EXPORT ccp_cmd_queue *ccp_get_queue(void);
QLX_EXPORT ccp_cmd_queue *ccp_get_queue_no_wait(void);
/* ccp_get_specific_queue: mode 1 (sleeping back-off), 2 (pause) and 3
 * (pause, 100 us sleep every 300 tries) wait for the vq's queue, sweeping
 * dead owners every 100 ms on bare metal and logging every 5 s; they give
 * up with NULL after 10 s (mode 3 also after 10^7 tries). Any other mode
 * tries once. A claim that must re-program the ring waits for the queue to
 * go idle at most 5 s (100 ms when trying once); when it does not, the
 * queue is given back as "re-program before use" and the claim fails. */
QLX_EXPORT ccp_cmd_queue *ccp_get_specific_queue(int vq, int mode);
/* ccp_put_queue: saves ring_idx and frees the lock word, only when the
 * word names this process (a mismatch is logged and changes nothing). With
 * a timed-out submission of this process still pending on the queue the
 * word becomes 1 (re-program before use) instead of 0: every process's
 * next claim then waits for the queue to go idle before it uses the
 * queue's DMA area. */
QLX_EXPORT void ccp_put_queue(ccp_cmd_queue *q);
QLX_EXPORT int ccp_get_qidx_prefer(void);
QLX_EXPORT ccp_cmd_queue *ccp_get_vq_by_idx(int vq);
QLX_EXPORT int ccp_nums(void);
QLX_EXPORT int ccp_qnums(void);
/* Dead-owner sweeps (bare metal, process-id bitmap present, mode != 1): a
 * dead owner's word becomes 1 (free, re-program before use), since the
 * dead holder may have rung the doorbell past the saved ring index. A word
 * of no owner id's form counts as dead. ccp_cleanup_gid_queue_states
 * returns 0 when it looked (or nothing can name |gid|: mode 1, the
 * co-processor side not in use in this process) and -1 when the queue words
 * cannot be read yet (attached or starting up, queue table not built): the
 * process-id walk then keeps the dead id's bit set. */
QLX_EXPORT int ccp_cleanup_gid_queue_states(int gid);
QLX_EXPORT void ccp_cleanup_invalid_queue_states(void);
/* ccp_owner_bit_pos: process-id bitmap bit of owner |o| (bit 0 ignored):
 * id << 8 (ids 1..1024, so 0x40000 is id 1024) -> id - 1; id << 18 with
 * id >= 2 -> 1023 + id; anything else -> -1 (names no process). */
int ccp_owner_bit_pos(uint32_t o);

/* Internal helpers shared by the pool files. */
int32_t *ccp_queue_lock_word(const ccp_cmd_queue *q);
int ccp_queue_dev_index(const ccp_cmd_queue *q);
int ccp_queue_node(const ccp_cmd_queue *q);
/* Device set-up's readers (ccp/ccp_device_info.cpp), weak so that the pool
 * links without set-up in a static link of the pool alone (start-up keeps
 * them in, see ccp/ccp_init_refs.cpp). */
int get_cpuid_model(int32_t *model) __attribute__((weak));
int64_t ccp_queue_get_gid(ccp_device *dev) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif
