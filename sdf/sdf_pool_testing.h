/* sdf_pool_testing.h - what the pool offers its tests: stop points where a
 * test can hold or kill a caller, and the invariant walker.
 *
 * sdf_pool_test_stop: NULL in production; when a test sets it, every call
 * passes its stop points through it (the function may block, or the test
 * may kill the process while it is inside). */
#ifndef QLX_SDF_SDF_POOL_TESTING_H
#define QLX_SDF_SDF_POOL_TESTING_H

#include <stdint.h>

#include "sdf/sdf_pool.h"

enum sdf_pool_stop_point {
  SDF_POOL_STOP_ELECTED = 1,  /* elected to initialise, write lock held */
  SDF_POOL_STOP_ATTACH_WAIT,  /* not elected, about to wait for the read lock */
  SDF_POOL_STOP_INITIALISED,  /* the winner initialised the pool */
  SDF_POOL_STOP_ALLOC_LOCKED, /* lock taken, nothing changed yet */
  SDF_POOL_STOP_ALLOC_SPLIT,  /* new block written, the split not committed */
  SDF_POOL_STOP_ALLOC_TAKEN,  /* block marked allocated, not yet on the process list */
  SDF_POOL_STOP_FREE_LOCKED,  /* lock taken, nothing changed yet */
  SDF_POOL_STOP_FREE_MARKED,  /* block marked free, not yet merged */
  SDF_POOL_STOP_FREE_MERGED,  /* merged, not yet on the free list */
  SDF_POOL_STOP_EXIT_LOOP,    /* exit clean-up, between two blocks */
};

extern void (*sdf_pool_test_stop)(int point);

/* sdf_pool_validate: NULL when the pool's invariants hold (the blocks tile
 * the area and agree with their neighbours, no two free blocks are
 * neighbours, the free list holds each free block once in (size, address)
 * order, blocks_in_use counts the allocated blocks), else a text naming
 * the first broken one. Reads the pool without its lock: call it while
 * no other caller can change it. */
const char *sdf_pool_validate(const sdf_pool_head *pool, uint64_t area_size);

/* sdf_pool_set_checking: runs the walker under the lock on entry and exit
 * of every call (on by default in debug builds); a failure is logged and
 * counted in sdf_pool_check_failures. */
void sdf_pool_set_checking(int on);
uint64_t sdf_pool_check_failures(void);

/* sdf_pool_area_size: the block area of this process's pool, 0 without. */
uint64_t sdf_pool_area_size(void);

#endif
