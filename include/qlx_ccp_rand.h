/* qlx_ccp_rand.h - the random-number service over the co-processor's TRNG:
 * an untested path (TRNG words straight into the caller's buffer) and a
 * tested path that releases only samples the randomness battery accepts.
 *
 * Samples of the tested path: a short sample is the first 2,500 bytes
 * (20,000 bits) of a 3,072-byte read; a long sample is 131,072 bytes, its
 * first 125,000 bytes judged as a 1,000,000-bit sequence and all of it as a
 * 1,048,576-bit sequence. A request below 125,000 bytes is served from
 * short samples, a larger one from long samples; a rejected sample is
 * replaced by a fresh one, and the 11th rejection in a row ends the request.
 * Whether a sample passes depends on the samples accepted before it in this
 * process: the tallies below (per test slot, how many accepted samples had
 * a p-value below 0.01 and how their q-values spread over ten bins). Until
 * more than 100 samples of a kind are accepted every slot must give p at
 * least 0.01; afterwards the share of accepted samples without a low p-value
 * must stay at least g_rand_pass_rate (0.987), and the q-values of every
 * slot must keep a uniformity value of at least 0.0001.
 *
 * Life cycle: the service is started by qlx_ccp_rand_init and stopped by
 * qlx_ccp_rand_destroy, counted: every init counts a start and every destroy
 * ends one; only the first start creates sem_rand and resets the long-sample
 * state, only the end of the last start destroys it (after the draws in
 * progress have finished; draws that are running then stop at their next
 * sample or read with result 0) and resets that state again. The short-
 * sample count and tallies live as long as the process. While the service is
 * stopped every function here but ccp_rand_set_perf_mode logs and returns 0.
 * The co-processor must be started (qlx_ccp_init) before a draw.
 *
 * Results: 1 success, 0 failure (logged under the function's name).
 * Thread-safety: the draws may be called from any thread; they take
 * sem_rand for their reads and checks. check_random and
 * ccp_rand_quatity_check use the process-wide battery environment and the
 * tallies: their caller must hold sem_rand. */
#ifndef QLX_CCP_RAND_H
#define QLX_CCP_RAND_H

#include <semaphore.h>
#include <stdint.h>

#include "qlx_export.h"

/* Test slots of the long sets (27) and of the 20,000-bit set (23 of 27). */
#define QLX_RAND_SLOTS 27
#define QLX_RAND_BINS 10

QLX_BEGIN_DECLS

/* sem_rand: serialises every TRNG read and quality check of the service in
 * this process (not shared between processes); exists while started. */
QLX_EXPORT extern sem_t sem_rand;

/* g_rand_perf_mode: non-zero (the initial value, and the value after the
 * first start and after the last stop): qlx_ccp_rand_bytes takes the
 * untested path; 0: the tested path. Read and written with relaxed atomics. */
QLX_EXPORT extern int g_rand_perf_mode;

/* g_rand_pass_rate: the pass-rate threshold of the next quality check (set
 * by check_random before each check; 0.987 after the first start). */
QLX_EXPORT extern double g_rand_pass_rate;

/* Accepted long samples, and accepted 20,000-bit samples. */
QLX_EXPORT extern uint64_t g_total_count;
QLX_EXPORT extern uint64_t g_total_count_20000;

/* Per slot: accepted samples whose p-value was below 0.01 (1,000,000-bit,
 * 1,048,576-bit and 20,000-bit sets; the last uses slots 0 to 22). */
QLX_EXPORT extern uint64_t g_fail_count_1000[QLX_RAND_SLOTS];
QLX_EXPORT extern uint64_t g_fail_count_1024[QLX_RAND_SLOTS];
QLX_EXPORT extern uint64_t g_fail_count_20000[QLX_RAND_SLOTS];

/* Per slot: accepted samples whose q-value fell into each of ten bins. */
QLX_EXPORT extern uint64_t g_F_1000[QLX_RAND_SLOTS][QLX_RAND_BINS];
QLX_EXPORT extern uint64_t g_F_1024[QLX_RAND_SLOTS][QLX_RAND_BINS];
QLX_EXPORT extern uint64_t g_F_20000[QLX_RAND_SLOTS][QLX_RAND_BINS];

/* qlx_ccp_rand_init: counts a start. The first start creates sem_rand
 * (value 1), sets g_rand_perf_mode to 1, clears g_total_count and the long
 * tallies and sets g_rand_pass_rate to 0.987; later starts change nothing
 * else. A start that comes while the last stop waits for draws in progress
 * waits for that stop to end, then starts the service afresh (so draws
 * after its return succeed). 1, or 0 with "sem_init fail" (nothing counted
 * or reset). */
QLX_EXPORT int qlx_ccp_rand_init(void);

/* qlx_ccp_rand_destroy: ends a start. Ending the last one waits for the
 * draws in progress, destroys sem_rand, sets g_rand_perf_mode to 1 and
 * clears g_total_count and the long tallies. 1; 0 when the service is not
 * started, or with "sem_destroy fail" (then it stays started, unchanged). */
QLX_EXPORT int qlx_ccp_rand_destroy(void);

/* ccp_rand_set_perf_mode: stores |mode| in g_rand_perf_mode (any time). */
QLX_EXPORT void ccp_rand_set_perf_mode(int mode);

/* qlx_ccp_rand_bytes: qlx_ccp_rand_bytes_perf while g_rand_perf_mode is
 * non-zero, else qlx_ccp_rand_bytes_normal. */
QLX_EXPORT int qlx_ccp_rand_bytes(uint8_t *dst, int len);

/* qlx_ccp_rand_bytes_perf: |len| untested TRNG bytes into |dst|, in reads
 * of at most 1,024 bytes. 1; 0 for a NULL dst or len <= 0 ("invalid
 * parameter"), a failed read ("qlx ccp read hwrng fail"; what was read
 * stays in dst) or a stopped service. */
QLX_EXPORT int qlx_ccp_rand_bytes_perf(uint8_t *dst, int len);

/* qlx_ccp_rand_bytes_normal: |len| bytes from accepted samples into |dst|
 * (no sample used twice). 1; 0 as for the untested path, for "out of
 * memory", or after 11 rejected samples in a row (samples accepted before
 * stay in dst). */
QLX_EXPORT int qlx_ccp_rand_bytes_normal(uint8_t *dst, int len);

/* check_random: judges a sample and, when it passes, counts it and commits
 * its tallies. |len| 2,500: a short sample (2,500 bytes read); |len| of
 * 131,072 or more: a long sample (131,072 bytes read). 1 accepted; 0
 * rejected (no tally changed) or refused: another len, a NULL sample.
 * Caller holds sem_rand. */
QLX_EXPORT int check_random(const uint8_t *sample, unsigned len);

/* ccp_rand_quatity_check: runs the battery for |nbits| (20000, 1000000 or
 * 1048576) on the first nbits / 8 bytes of |sample| and applies the
 * pass-rate rule (g_rand_pass_rate) and the uniformity rule with the tallies
 * |fail_counts| (one per slot) and |histogram| (ten per slot, slot-major),
 * which it updates in place; |n| is the sample's number among the accepted
 * samples of its kind, this one included. 1 passes; 0 fails, cannot run
 * (logged), or is refused: another nbits, len below nbits / 8, a NULL
 * pointer, n = 0. Caller holds sem_rand. */
QLX_EXPORT int ccp_rand_quatity_check(const uint8_t *sample, unsigned long len, unsigned nbits,
                                      uint64_t *fail_counts, uint64_t *histogram, uint64_t n);

QLX_END_DECLS

#endif
