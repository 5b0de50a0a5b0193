/* stats_area.h - attaching the statistics areas, and the one counter and
 * failure-ring code both areas use.
 *
 * qlx_azn_qlm_attach: attaches "qlm_azn_status" at QLX_VA_AZN_STATS and
 * stores it in g_azn_qlm_head, unless it is attached already. Returns the
 * area or NULL (logged). Thread-safe (first callers are serialised).
 * qlx_azn_qlm_detach: unmaps it, closes its descriptor (dropping the
 * shared lock) and clears g_azn_qlm_head.
 * qlx_sdf_qlm_attach / qlx_sdf_qlm_detach: the same for "sdf_status" at
 * QLX_VA_SDF_STATS and g_sdf_qlm_head.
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
/* The two attach calls are exported (C names) for the SDF module objects. */
QLX_BEGIN_DECLS
QLX_EXPORT void *qlx_azn_qlm_attach(void);
QLX_EXPORT void *qlx_sdf_qlm_attach(void);
QLX_END_DECLS
void qlx_azn_qlm_detach(void);
void qlx_sdf_qlm_detach(void);

/* The area code below takes the address of an area pointer
 * (&g_azn_qlm_head or &g_sdf_qlm_head); a NULL or inconsistent area counts
 * nothing and reads nothing. All are thread-safe and process-safe. */

/* qlm_monitor_on: true while g_qlm_monitor is on. */
bool qlm_monitor_on(void);
/* qlm_area_add: one relaxed atomic addition to counter |index| (< 128). */
void qlm_area_add(void *const *head, uint32_t index, uint64_t value);
/* qlm_area_counters: counters [first, first + n) into out; 0, or -1 when
 * the area is not attached (out untouched). Each counter is one atomic
 * load; the set is not one snapshot. */
int qlm_area_counters(void *const *head, uint32_t first, uint32_t n, uint64_t *out);
/* qlm_area_add_failure: appends a record tagged |tag| (the function name
 * cut to 39 characters, the program's name, the error) to the ring. 0, or
 * -1 when the area is not attached. */
int qlm_area_add_failure(void *const *head, const char *tag, const char *function, int err);

typedef enum qlm_copy_result {
  QLM_COPY_DONE,       /* records copied oldest first; *num as given */
  QLM_COPY_COUNT_ONLY, /* buf NULL: *num set to the number of records */
  QLM_COPY_TOO_SMALL,  /* *num below the number of records: set to it (logged) */
  QLM_COPY_NO_AREA     /* the area is not attached: nothing touched */
} qlm_copy_result;
/* qlm_area_failures: the ring's records, oldest first (num not NULL). */
qlm_copy_result qlm_area_failures(void *const *head, qlm_failure_record *buf, uint32_t *num);

#endif
