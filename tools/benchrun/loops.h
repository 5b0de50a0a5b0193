/* loops.h - the measurement loops and the job runner of benchrun.
 *
 * Every loop takes a pointer to a loopargs_t * (the job record it works
 * on), repeats one operation until `run` is 0 after an operation or the
 * count reaches INT_MAX, and returns the count (0 when `run` was 0 on
 * entry; the two SM2 encryption loops always do one operation), or -1
 * after a failure, which they log at error level. They run on the calling
 * thread or inside an OpenSSL job on it; the record is theirs meanwhile. */
#ifndef QLX_TOOLS_BENCHRUN_LOOPS_H
#define QLX_TOOLS_BENCHRUN_LOOPS_H

#include "tools/benchrun/bench_state.h"

extern "C" {
int EVP_Update_loop(void *args);
int EVP_Digest_loop(void *args);
int RAND_bytes_loop(void *args);
int SM3_hmac_loop(void *args);
int IPSec_hmac_sm4_loop(void *args);
int SM2_sign_loop(void *args);
int SM2_verify_loop(void *args);
int SM2_enc_loop(void *args);
int SM2_dec_loop(void *args);
int ECC_sign_loop(void *args);
int ECC_verify_loop(void *args);

/* run_benchmark: |loop| once on this thread (|async_jobs| 0), or as
 * |async_jobs| OpenSSL jobs at once, one per record of |loopargs| (each
 * with its wait context), driven by select on the jobs' wait descriptors
 * or, with proactive_poll, by the engine's poll functions. Returns the
 * total count, or -1 after a failure of a loop, a job or the wait (no
 * descriptor ready within async_select_bound_s seconds). With
 * proactive_poll and an engine that does not give both poll functions it
 * logs and ends the process with status 1. */
int run_benchmark(int async_jobs, int (*loop)(void *), loopargs_t *loopargs);
}

/* async_select_bound_s: the longest wait of one select pass (30 s). */
extern int async_select_bound_s;

#endif
