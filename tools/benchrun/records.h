/* records.h - benchrun's job records and the worker entry points.
 *
 * loopargs_alloc: |n| zeroed records with their two data buffers (zeroed;
 * buf and buf2 `misalign` bytes into them) and, when |async| is set, their
 * wait contexts. Buffers hold max(last length, 36) + 64 bytes; buf2 at
 * least 256 + 64, enough for the SM2 ciphertext of 16 bytes. NULL after
 * "Error creating the ASYNC_WAIT_CTX" (what was made is freed); an
 * allocation failure ends the process (app_malloc).
 * loopargs_free: the buffers, wait contexts, SM2 and ECDSA objects and
 * the array (NULL allowed). */
#ifndef QLX_TOOLS_BENCHRUN_RECORDS_H
#define QLX_TOOLS_BENCHRUN_RECORDS_H

#include "tools/benchrun/bench_state.h"

loopargs_t *loopargs_alloc(unsigned n, bool async);
void loopargs_free(loopargs_t *la, unsigned n);

/* multi_fn: the worker schedule; |index| is the worker thread's number (0
 * in the process modes). 0 when it completed, 1 after an error it
 * reported; several errors end the process (status 1). */
int multi_fn(int index);
void *multi_fn_adapter(void *arg);

/* The worker's start barrier in the process modes (only with multi):
 * marks this worker's flag and waits, at most 300 s (then exit 1 with a
 * message), until every worker's flag is set. */
void process_start_barrier(void);

#endif
