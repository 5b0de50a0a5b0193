/* psp_state.h - mapping the PSP shared record into this process, and the
 * SDF layer's per-thread entry-point name that the PSP layer records as
 * the holder of its cross-process locks. */
#ifndef QLX_PSP_PSP_STATE_H
#define QLX_PSP_PSP_STATE_H

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* sdf_trace_fname: the outermost SDF entry point the calling thread is
 * in, null outside one (set by the SDF layer). */
extern __thread const char *sdf_trace_fname;

/* psp_config_map: maps the record of descriptor |fd| at this process's
 * fixed address (never over another mapping). 0, or -1 logged. */
int psp_config_map(int fd);
/* psp_config_unmap: drops this process's mapping (nothing when none). */
void psp_config_unmap(void);

QLX_END_DECLS

#endif
