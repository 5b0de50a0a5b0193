/* stats_area.h - attaching the library's statistics area.
 *
 * qlx_azn_qlm_attach: attaches "qlm_azn_status" at QLX_VA_AZN_STATS and
 * stores it in g_azn_qlm_head, unless it is attached already. Returns the
 * area or NULL (logged). Thread-safe (first callers are serialised).
 * qlx_azn_qlm_detach: unmaps it, closes its descriptor (dropping the
 * shared lock) and clears g_azn_qlm_head.
 * qlm_shared_mem_create_fd: qlm_shared_mem_create, also giving the
 * descriptor that holds the shared lock in *fd_out (may be NULL; -1 on
 * failure). */
#ifndef QLX_FOUNDATION_STATS_AREA_H
#define QLX_FOUNDATION_STATS_AREA_H

#include "qlx_stats.h"

/* Failure-ring sequence words: one uint64 per ring slot, right after the
 * failure section (the area's unused tail, zero in a new area), so the
 * public record keeps its layout. Low 32 bits: the slot's sequence, odd
 * while a writer copies a record in; high 32 bits: that writer's process
 * id while odd, 0 otherwise. Writers take an even word by compare-and-swap
 * (a dead writer's odd word is taken over), readers copy a slot between two
 * equal even reads. */
#define QLM_FAILURE_SEQ_OFFSET (QLM_FAILURES_OFFSET + QLM_FAILURES_SIZE)
#define QLM_FAILURE_SEQ_SIZE (8u * QLM_FAILURE_CAPACITY)

void *qlm_shared_mem_create_fd(const char *name, uint32_t len, uint64_t addr, int *fd_out);
void *qlx_azn_qlm_attach(void);
void qlx_azn_qlm_detach(void);

#endif
