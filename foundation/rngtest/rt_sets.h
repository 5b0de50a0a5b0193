/* rt_sets.h - the two sets of the randomness test battery and their named
 * tests.
 *
 * A set judges one sample of the length the environment (rt_env.h) was
 * built for and writes, per result slot, a p-value and a q-value: the
 * p-values of all slots in slot order, then the q-values in the same order
 * (q of slot i at RT_SLOTS_* + i). For a normal statistic x the p-value is
 * erfc(|x|) and the q-value erfc(x) / 2; for the other tests q = p, except
 * the serial slots (see below).
 *
 * Slots of do_rt_check (1,000,000 or 1,048,576 bits, RT_SLOTS_LONG):
 *   0 frequency; 1 block frequency M = 10,000; 2 poker m = 4; 3 poker m = 8;
 *   4 serial m = 3 min(P1, P2) (q P1); 5 serial m = 3 P2; 6 serial m = 5
 *   min(P1, P2) (q P1); 7 serial m = 5 P2; 8 runs; 9 runs distribution;
 *   10 longest run of ones; 11 longest run of zeros (blocks of 10,000 bits);
 *   12, 13 binary derivation k = 3, 7; 14-17 autocorrelation d = 1, 2, 8,
 *   16; 18 matrix rank; 19, 20 cumulative sums forward, backward;
 *   21, 22 approximate entropy m = 2, 5; 23, 24 linear complexity M = 500,
 *   1,000; 25 universal L = 7; 26 discrete Fourier transform.
 * Slots of do_rt_check_20000 (RT_SLOTS_SHORT): 0 frequency; 1 block
 *   frequency M = 1,000; 2-4 poker m = 2, 4, 8; 5-8 serial as above;
 *   9 runs; 10 runs distribution; 11, 12 longest run of ones, zeros (blocks
 *   of 128 bits); 13, 14 binary derivation; 15-17 autocorrelation d = 2, 8,
 *   16; 18, 19 cumulative sums; 20, 21 approximate entropy; 22 discrete
 *   Fourier transform.
 *
 * Each set first scans the sample (rt_scan_sample), so the environment must
 * have been built for its length with rt_env_init; the sample must hold
 * env->nbytes bytes and stay unchanged during the call. A set returns 1;
 * it returns 0 (logged, out untouched) only when an argument is NULL or the
 * environment is not built for one of its lengths. A test that cannot get
 * its working memory (or FFTW plan) logs it and reports p = q = 0, so its
 * slot fails. Not thread-safe: one environment per process, see rt_env.h. */
#ifndef QLX_FOUNDATION_RNGTEST_RT_SETS_H
#define QLX_FOUNDATION_RNGTEST_RT_SETS_H

#include <stdint.h>

#include "foundation/rngtest/rt_env.h"
#include "qlx_export.h"

#define RT_SLOTS_LONG 27
#define RT_SLOTS_SHORT 23

QLX_BEGIN_DECLS

/* do_rt_check: the 27 slots of a 1,000,000- or 1,048,576-bit sample into
 * out[0 .. 53]. */
QLX_EXPORT int do_rt_check(rt_test_env *env, double *out, const uint8_t *sample);

/* do_rt_check_20000: the 23 slots of a 20,000-bit sample into out[0 .. 45]. */
QLX_EXPORT int do_rt_check_20000(rt_test_env *env, double *out, const uint8_t *sample);

/* runs_distribution: the runs-distribution p-value of the scanned sample
 * (k classes per run value from the environment; class k, runs of length k
 * or more, expects T / 2^k); stores it in *q too. */
QLX_EXPORT double runs_distribution(rt_test_env *env, double *q);

/* overlapping_subsequence_3 / _5: the serial test of the n-bit sample for
 * m = 3 / 5: stores P2 in *p2, P1 in *q1, P2 in *q2 and returns
 * min(P1, P2). */
QLX_EXPORT double overlapping_subsequence_3(int n, const uint8_t *sample, double *p2, double *q1,
                                            double *q2);
QLX_EXPORT double overlapping_subsequence_5(int n, const uint8_t *sample, double *p2, double *q1,
                                            double *q2);

/* cumulative_sums: the cumulative-sums p-value of an n-bit sequence whose
 * walk has maximum excursion z (sqrt_n = sqrt(n)); stores it in *q. */
QLX_EXPORT double cumulative_sums(unsigned n, int z, double *q, double sqrt_n);

/* approximate_entropy: the approximate-entropy p-value of the n-bit sample
 * for m = 2 or 5 (stored in *q too); another m returns -1.0 and stores
 * nothing. */
QLX_EXPORT double approximate_entropy(int n, const uint8_t *sample, unsigned m, double *q);

/* maurer_universal: the universal test (L = 7, Q = 1,280) of the scanned
 * long sample; p-value returned, q-value in *q. */
QLX_EXPORT double maurer_universal(rt_test_env *env, double *q);

/* discrete_fourier_transform: the spectral test of the scanned sample over
 * an n-point transform; p-value returned, q-value in *q. Allocates (FFTW). */
QLX_EXPORT double discrete_fourier_transform(rt_test_env *env, double *q);

QLX_END_DECLS

#endif
