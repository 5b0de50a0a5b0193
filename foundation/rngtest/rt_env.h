/* rt_env.h - the randomness test battery's environment and its special
 * functions.
 *
 * The statistical tests (rt_sets.h) share one process-wide record,
 * rt_test_env, built for one sequence length at a time: 20,000, 1,000,000 or
 * 1,048,576 bits. It holds what depends only on the length (thresholds,
 * block counts, expected class counts, the universal and spectral
 * constants), 64 shifted copies of the sample for the word-parallel tests,
 * and the per-sample counts that one pass over the sample (rt_scan_sample)
 * collects for several tests at once.
 *
 * Bit order: bit s[8i + j] of a sample is bit 7 - j of byte i (most
 * significant first).
 *
 * Concurrency: the record has no lock. Every use (rt_env_init, a test set,
 * rt_env_fini) must be serialised by the caller; the random-number service
 * does so with its semaphore. The functions allocate only in rt_env_init
 * (and the spectral test, see rt_sets.h). */
#ifndef QLX_FOUNDATION_RNGTEST_RT_ENV_H
#define QLX_FOUNDATION_RNGTEST_RT_ENV_H

#include <stdint.h>

#include "qlx_export.h"

/* The three sequence lengths the battery is built for. */
#define RT_BITS_SHORT 20000u
#define RT_BITS_MILLION 1000000u
#define RT_BITS_MEBI 1048576u

/* RT_LONGEST_RUN_BLOCKS_MAX: entries of the per-block longest-run array
 * (20,000 / 128 = 156 is the most the three lengths need). */
#define RT_LONGEST_RUN_BLOCKS_MAX 156
#define RT_SHIFTED_COPIES 64

QLX_BEGIN_DECLS

/* rt_test_env: the environment. Fields before |sample| are written by
 * rt_env_init; the fields from |sample| on are rewritten for every sample
 * (bwd_excursion by the test sets, the rest by rt_scan_sample). */
typedef struct rt_test_env {
  uint32_t n;       /* sequence length in bits */
  uint32_t nbytes;  /* n / 8 */
  double sqrt_n;
  double sqrt_2n;
  /* Runs-distribution classes per run value: 9 for 20,000 bits, 15 for
   * the long lengths. */
  int32_t rd_k;
  /* Longest-run expected class counts (seven for the long lengths, six and
   * a 0 for 20,000 bits). */
  double lr_expected[7];
  uint32_t matrix_count; /* n / 1,024 32x32 matrices */
  double rank_expected[3]; /* rank 32, 31, 30 or less */
  double lc_offset[2];     /* -250.0 and -500.0 */
  /* 64 page-aligned buffers of n / 8 bytes: copy k is n / 64 words of 64
   * bits stored most significant byte first; word j holds in bit t the
   * sequence bit s[n - 64 - 64j - k + t] (0 before s[0]). */
  uint8_t *shifted[RT_SHIFTED_COPIES];
  double lc_expected_500[7];
  double lc_expected_1000[7];
  int32_t univ_L;       /* 7 */
  int32_t univ_blocks;  /* n / 7 */
  int32_t univ_Q;       /* 1,280 */
  int32_t univ_K;       /* n / 7 - 1,280 */
  double univ_c;
  double univ_scale; /* c * sqrt(6.25 / K) */
  double dft_threshold; /* sqrt(2.995732274 n) */
  double dft_scale;     /* sqrt(0.095 n / 3.8) */
  double dft_n0;        /* 0.95 n / 2 */
  /* Per sample. */
  const uint8_t *sample;
  int32_t ones;
  int32_t walk_end; /* ones - zeros */
  double bf_sum;    /* sum of (pi_i - 1/2)^2 over the complete blocks */
  uint32_t pat2[4];  /* aligned bit pairs of every byte */
  uint32_t pat4[16]; /* the two halves of every byte */
  uint32_t pat8[256];
  int32_t runs;          /* 1 + number of bit changes */
  int32_t fwd_excursion; /* max |S_k| */
  int32_t bwd_excursion; /* the same, walking from the last bit */
  /* Longest run of ones in each complete block of 10,000 bits (long
   * lengths) or 128 bits (20,000); runs are cut at the block edges. */
  int32_t longest_ones[RT_LONGEST_RUN_BLOCKS_MAX];
} rt_test_env;

/* rt_env_init: clears the environment and builds it for n bits (one of the
 * three lengths), allocating the 64 shifted copies. Returns 1 when ready,
 * 0 (logged, nothing held) for another length or a failed allocation. */
QLX_EXPORT int rt_env_init(unsigned n);

/* rt_env_fini: frees the shifted copies and clears their pointers; a second
 * call does nothing. */
QLX_EXPORT void rt_env_fini(void);

/* get_rt_inst: the process's environment. */
QLX_EXPORT rt_test_env *get_rt_inst(void);

/* rt_scan_sample: the one pass over a sample that stores the per-sample
 * fields (ones, walk end, block-frequency sum, pattern counts, runs, forward
 * excursion, per-block longest runs of ones) and the sample pointer. nbytes
 * must be env->nbytes (otherwise logged and nothing is collected). The
 * shifted copies are built first when the environment has them and n is a
 * multiple of 64 (the long lengths). */
QLX_EXPORT void rt_scan_sample(rt_test_env *env, const uint8_t *sample, unsigned nbytes);

/* rt_build_shifted_copies: fills the 64 shifted copies from the sample
 * (nbytes = env->nbytes, a multiple of 8; otherwise logged, nothing done). */
QLX_EXPORT void rt_build_shifted_copies(rt_test_env *env, const uint8_t *sample, unsigned nbytes);

/* igamc: the regularised upper incomplete gamma function Q(a, x). a <= 0,
 * x < 0 or x not a number: logged "!Invalid param for igamc!", 0. No
 * convergence in 10,000 steps: logged, 0. */
QLX_EXPORT double igamc(double a, double x);

/* comp_q_value: the chi-square uniformity value of a histogram of |count|
 * bins holding |n| values: igamc((count - 1) / 2, chi^2 / 2). count < 2
 * or n = 0: logged, 0. */
QLX_EXPORT double comp_q_value(const uint64_t *bins, unsigned count, uint64_t n);

/* g_byte_one_count: entry v is the number of one bits of v. */
QLX_EXPORT extern const uint8_t g_byte_one_count[256];

QLX_END_DECLS

#endif
