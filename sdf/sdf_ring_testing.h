/* sdf_ring_testing.h - what the ring offers its tests: stop points where a
 * test holds or kills a caller, and the learning clock.
 *
 * sdf_ring_test_stop: NULL in production; when a test sets it, every
 * caller passes its stop points through it with the sub-ring and its
 * slot (the function may block, or the test may kill the process there).
 * sdf_ring_test_clock: NULL in production; when set, the learning reads
 * its milliseconds from it instead of the monotonic clock. */
#ifndef QLX_SDF_SDF_RING_TESTING_H
#define QLX_SDF_SDF_RING_TESTING_H

#include <stdint.h>

enum sdf_ring_stop_point {
  SDF_RING_STOP_RESERVED = 1, /* poster: slot reserved and named, record not yet published */
  SDF_RING_STOP_POSTED,       /* poster: published, about to wait */
  SDF_RING_STOP_ELECTED,      /* leader: elected, the run not yet taken */
  SDF_RING_STOP_IN_BATCH,     /* leader: the run taken, inside the batch call */
  SDF_RING_STOP_RECLAIM,      /* reclaim lock held, nothing passed yet */
  SDF_RING_STOP_LEARN,        /* learning step won, the level not yet moved */
  SDF_RING_STOP_INIT_ELECTED, /* creation: elected to initialise, write lock held */
};

extern void (*sdf_ring_test_stop)(int point, int ring, uint32_t slot);
extern uint64_t (*sdf_ring_test_clock)(void);

/* sdf_ring_validate: NULL when sub-ring |r| keeps its invariants
 * (reclaimed <= head <= tail within one turn of the ring; free slots
 * clear; slots behind the head taken by a batch or given up, their batch
 * word agreeing with their state; no batch state ahead of the head), else
 * a text naming the first broken one. Reads without locks: call it while
 * no caller changes the sub-ring. */
const char *sdf_ring_validate(int r);

#endif
