/* ccp_started.h - whether the co-processor side of the library is up.
 *
 * qlx_ccp_started: true when qlx_ccp_state reads ready (2) in its low
 * byte (acquire: the set-up records it publishes are visible). A driver
 * that finds it false says "no co-processor" rather than blaming the
 * algorithm it was asked for. */
#ifndef QLX_CCP_CCP_STARTED_H
#define QLX_CCP_CCP_STARTED_H

#include "qlx_ccp.h"

static inline bool qlx_ccp_started(void) { return (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) == 2; }

/* The line a driver logs when the co-processor is not started. */
#define QLX_CCP_NOT_STARTED_MSG "no co-processor: the co-processor is not started in this process (qlx_ccp_init)\n"

#endif
