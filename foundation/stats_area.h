/* stats_area.h - attaching the library's statistics area.
 *
 * qlx_azn_qlm_attach: attaches "qlm_azn_status" at QLX_VA_AZN_STATS and
 * stores it in g_azn_qlm_head, unless it is attached already. Returns the
 * area or NULL (logged). Thread-safe (first callers are serialised).
 * qlx_azn_qlm_detach: unmaps it and clears g_azn_qlm_head. */
#ifndef QLX_FOUNDATION_STATS_AREA_H
#define QLX_FOUNDATION_STATS_AREA_H

#include "qlx_stats.h"

void *qlx_azn_qlm_attach(void);
void qlx_azn_qlm_detach(void);

#endif
