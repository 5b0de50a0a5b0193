/* sdf_ring.h - the shared request ring: five request sub-rings in the
 * POSIX shared-memory object "sdf_ring_shared", mapped at one address in
 * every process (QLX_VA_SDF_RING), one per batched key-management call.
 *
 * A caller posts its request record into its sub-ring; the caller whose
 * request is the oldest not yet taken leads: it takes a run of posted
 * requests (contiguous in the entry array, at most the sub-ring's
 * threshold), submits them as one batch, writes the batch result into
 * every slot of the run and wakes the others, who sleep on a shared futex;
 * each caller copies its own record back. The threshold is learned: the
 * work completed in 20 ms windows under each level 1..16, the best level
 * kept for 5 s, then a new pass.
 *
 * Slot states (status[]): 0 free (or reserved by a poster still copying
 * its record), POSTED, RUNNING (a leader's batch has it), a batch result,
 * TAKEN (its owner copied it back), and the states of a request its owner
 * gave up: ABANDONED (no batch had it: never run), LATE (a batch had it:
 * the leader marks it TAKEN when it is done), CUT (a reservation left
 * unpublished past the time-out: the poster's late publish fails and it
 * submits directly). Leaders pass abandoned and cut slots in order.
 *
 * Owners and sleep: every slot's futex word names the poster of the slot
 * (its owner token, bits 0-1 clear); the first slot of a batch is its
 * leader's own, so the same word names the running leader while bit 0 is
 * clear. Each waiter sleeps on its own slot's word; bit 0 is set when its
 * results are in, bit 1 when its slot comes to the head (so a wake-up is
 * never lost between a check and the sleep), and only those it concerns
 * are woken. The head waiter polls, to lead as soon as enough are posted. A token is the poster's
 * owner word (sdf/sdf_owner.h: its process id and part of the stamp of
 * that id's take), so a dead owner is told apart from a later process
 * that took the same id. The reclaim scan returns a slot to the free state
 * once nobody can write it any more: taken, abandoned before any batch,
 * or left by dead owners (a dead poster's result, a dead leader's batch,
 * a dead poster's cut reservation).
 *
 * Every wait is bounded by the SDF time-out T (global_sdf_timeout, 10,000
 * ms when 0) on the monotonic clock. All calls are thread-safe; the ring
 * functions run in any thread of any process attached to the object. */
#ifndef QLX_SDF_SDF_RING_H
#define QLX_SDF_SDF_RING_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "qlx_export.h"

#define SDF_RING_NAME "sdf_ring_shared"
#define SDF_RING_SHM_SIZE 2016312u
#define SDF_RING_SLOTS 4096u
#define SDF_RING_MASK 0xFFFu
#define SDF_RING_HEADER_SIZE 49368u
#define SDF_RING_MAX_LEVEL 16u
#define SDF_RING_MIN_FREE 100u /* an enqueue needs at least this many free slots */

enum sdf_ring_id {
  SDF_RING_ECC_SIGN = 0,    /* zor_ecc_sign_batch, 64-byte records */
  SDF_RING_ECC_DECRYPT = 1, /* zor_ecc_decrypt_batch, 64 */
  SDF_RING_SYM_CRYPT = 2,   /* zor_sym_crypt_batch, 88 */
  SDF_RING_SYM_ENCKEY = 3,  /* zor_sym_crypt_with_enckey_batch, 100 */
  SDF_RING_SYM_KDF = 4,     /* zor_sym_crypt_with_kdf_batch, 116 */
  SDF_RING_COUNT = 5
};

/* Slot states; any other value is a batch result. */
#define SDF_RING_SLOT_POSTED 0x7F7F7F7Fu
#define SDF_RING_SLOT_TAKEN 0x7F7F7F80u
#define SDF_RING_SLOT_RUNNING 0x7F7F7F81u
#define SDF_RING_SLOT_ABANDONED 0x7F7F7F82u
#define SDF_RING_SLOT_LATE 0x7F7F7F83u
#define SDF_RING_SLOT_CUT 0x7F7F7F84u
#define SDF_RING_NO_BATCH 0xFFFFFFFFu /* wait_start of a slot no batch has */
#define SDF_RING_DONE 1u              /* bit 0 of a slot's futex word: its results are in */
#define SDF_RING_AT_HEAD 2u           /* bit 1: the slot came to the head */
#define SDF_RING_WORD_BITS 3u         /* the bits beside the owner token */

/* sdf_sub_ring: one sub-ring's header, followed by 4,096 entries of
 * entry_size bytes. A cross-process format. */
struct sdf_sub_ring {
  uint64_t lock;      /* reclaim lock: 0 free, else the holder's owner token */
  uint64_t head;      /* requests taken by leaders (or passed) so far */
  uint64_t tail;      /* requests posted so far (compare-and-swap, checked against the free space) */
  uint64_t reclaimed; /* slots returned to the free state so far */
  uint32_t mask;
  uint32_t entry_size;
  uint32_t threshold; /* batch level 0..16 */
  uint32_t status[SDF_RING_SLOTS];
  uint32_t futex[SDF_RING_SLOTS];      /* the slot's owner token; bit 0 results in, bit 1 at head */
  uint32_t wait_start[SDF_RING_SLOTS]; /* first slot of the batch that has the request */
  uint32_t pad0;
  uint64_t step_lock; /* kept free: the learning step is a compare-and-swap on last_step_ms */
  uint8_t learning;
  uint8_t first_call;
  uint8_t pad1[6];
  uint64_t last_step_ms;
  uint64_t count[SDF_RING_MAX_LEVEL + 1];
  void *entries;
};

#ifdef __cplusplus
static_assert(offsetof(sdf_sub_ring, status) == 44, "status");
static_assert(offsetof(sdf_sub_ring, futex) == 16428, "futex");
static_assert(offsetof(sdf_sub_ring, wait_start) == 32812, "wait_start");
static_assert(offsetof(sdf_sub_ring, step_lock) == 49200, "step_lock");
static_assert(offsetof(sdf_sub_ring, learning) == 49208, "learning");
static_assert(offsetof(sdf_sub_ring, last_step_ms) == 49216, "last_step_ms");
static_assert(offsetof(sdf_sub_ring, count) == 49224, "count");
static_assert(offsetof(sdf_sub_ring, entries) == 49360, "entries");
static_assert(sizeof(sdf_sub_ring) == SDF_RING_HEADER_SIZE, "sub-ring header");
#endif

/* sdf_ring_offset / sdf_ring_entry_size: where sub-ring |r| starts in the
 * object and its record size (0 for another |r|). */
QLX_BEGIN_DECLS

uint32_t sdf_ring_offset(int r);
uint32_t sdf_ring_entry_size(int r);

/* sdf_cmd_ring: the object this process attached, NULL before. */
QLX_EXPORT extern void *sdf_cmd_ring;

/* sdf_ring_create: creates or attaches "sdf_ring_shared" (mode 0660 with
 * the configured group, backed at creation, mapped without replacing
 * anything). One process is elected without waiting (it holds when no
 * other process is attached) and initialises the object, clearing what
 * dead processes left; the others wait (bounded) for it. Once per process;
 * later calls return the same mapping. NULL on failure (logged). */
QLX_EXPORT void *sdf_ring_create(void);

/* sdf_ring_get: sub-ring |r| of the attached object, NULL without one or
 * for a bad |r|. */
sdf_sub_ring *sdf_ring_get(int r);

/* ring_enqueue: posts a copy of |record| (entry_size bytes; NULL posts
 * the entry as it stands) on sub-ring |r|. Returns the slot 0..4095, or -1
 * when the request must be submitted directly (the sub-ring is full after
 * a reclaim scan, the reclaim lock was not had, the reservation was cut
 * before it was published, no owner token). */
QLX_EXPORT int ring_enqueue(int r, const void *record);

/* poll_sdf_ring: waits for the caller's slot |slot|. 0: the caller leads
 * (it then calls get_reqs_and_update_wait_head and wakeup_ring); 1: a
 * result stands in the slot (*status the batch result); -1: time-out after
 * T: the slot is given up (abandoned or late) and must not be retrieved. */
QLX_EXPORT int poll_sdf_ring(int r, uint32_t slot, uint32_t *status);

/* get_reqs_and_update_wait_head: the leader at |slot| takes its run:
 * *first the first record, returns n >= 1. The run is the leader's own
 * request and the posted ones after it, at most the threshold, never
 * wrapping past slot 4095, ending before a request given up or a
 * reservation not published within T. */
QLX_EXPORT uint32_t get_reqs_and_update_wait_head(int r, void **first, uint32_t slot);

/* wakeup_ring: writes |result| into the run's slots (a slot whose owner
 * gave up becomes taken) and wakes the waiters. */
QLX_EXPORT void wakeup_ring(int r, uint32_t slot, uint32_t n, int result);

/* retrieve_response: copies the record back into |dest| (unless NULL)
 * and marks the slot taken; the result's code is wiped. */
QLX_EXPORT void retrieve_response(int r, uint32_t slot, void *dest);

/* try_update_ring_threshold: one learning step for |amount| of completed
 * work (lock-free). */
QLX_EXPORT void try_update_ring_threshold(int r, uint32_t amount);

/* sdf_ring_reclaim: one reclaim scan of sub-ring |r| under its reclaim
 * lock (taken over from a dead holder); the number of slots returned, or
 * -1 when the lock was not had. */
int sdf_ring_reclaim(int r);

/* sdf_ring_reclaim_dead: a reclaim scan of every sub-ring, then the
 * blocks of dead owners (by owner word) in the pool this process attached
 * that no slot the ring has not passed names go back to it, wiped. The
 * number of blocks freed, or -1 without a ring. Run when the ring or the
 * pool is attached (whichever comes second) and at every device open. */
QLX_EXPORT int sdf_ring_reclaim_dead(void);

/* sdf_ring_free_space: free slots of sub-ring |r|, 4,095 when idle. */
uint32_t sdf_ring_free_space(int r);

/* The caller protocol. A batch call runs |n| records that lie one after
 * the other (entry_size bytes each) and returns the batch result, writing
 * each record's own status into its first u32. A checker returns 0 when
 * the pointers and lengths of |record| lie in the shared request pool,
 * else -22 (the record is then not run: its status and its result are
 * -22). */
typedef int (*sdf_ring_batch_fn)(void *records, uint32_t n);
typedef int (*sdf_ring_check_fn)(const void *record);

/* sdf_ring_set_checker: registers |check| for sub-ring |r| in this
 * process (a leader checks every other caller's record with it). */
void sdf_ring_set_checker(int r, sdf_ring_check_fn check);

/* sdf_ring_span_in_pool: 1 when |len| bytes at |p| lie in the block area
 * of the attached request pool, else 0. */
int sdf_ring_span_in_pool(const void *p, uint64_t len);

/* sdf_ring_call: submits |record| (entry_size bytes, its buffers in pool
 * block |*block|) through sub-ring |r|: directly as a batch of one when
 * the threshold is 0 or 1, there is no block or no ring, or the enqueue
 * answers -1; otherwise posted, led or waited for. On success (result 0
 * and the record's status 0) |amount| feeds the learning. Returns the
 * batch result, or the record's own status when the result is 0; -22
 * when the checker refuses the record (not run); SDR_EXT_TIMEOUT after a
 * time-out, when the block may still be written by a late batch: it is
 * retired (freed once the ring passed the request) and *block becomes
 * NULL, so the caller neither uses nor frees it (a thread buffer is
 * replaced at the thread's next sdf_thread_buf). The record holds the
 * result's record on return (not after a time-out). */
int sdf_ring_call(int r, void *record, void **block, sdf_ring_batch_fn batch, uint32_t amount);

/* sdf_ring_retired_pending: retired blocks of this process not yet freed. */
int sdf_ring_retired_pending(void);

/* futex_wait / futex_wake: shared futexes (across processes). futex_wait
 * sleeps while *word == expected until the absolute CLOCK_REALTIME time
 * |deadline| (NULL: no bound); the system call's result (0, or -1 with
 * errno). futex_wake wakes up to |n| waiters. */
QLX_EXPORT long futex_wait(uint32_t *word, uint32_t expected, const struct timespec *deadline);
QLX_EXPORT long futex_wake(uint32_t *word, uint32_t n);

QLX_END_DECLS

#endif
