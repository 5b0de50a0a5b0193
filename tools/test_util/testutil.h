/* testutil.h - the verification harness: runner, arguments and checks.
 *
 * A verification program is the harness's main() plus its own registration
 * hook setup_tests(), which registers tests with add_test / add_all_tests
 * (and may read the command line). The runner runs them in registration
 * order, or in a seeded random order, and reports in TAP form on the result
 * stream (output.h):
 *
 *   <indent>1..N                         the plan ("1..0 # Skipped: <program>"
 *                                        when nothing was registered)
 *   <indent>ok N - <name>                a passing test
 *   <indent>not ok N - <name>            a failing test, its OpenSSL error
 *                                        queue after it as "# " lines
 *   <indent>    # Subtest: <name>        a parameterised test with the subtest
 *   <indent>    1..<iterations>          bit: its own plan and one verdict per
 *   <indent>    ok K - iteration <i>     iteration, one level deeper, before
 *                                        its own verdict
 *
 * Verdict numbers run 1..N in printed order whatever the order of
 * registration; '#' in a name is written as "\#" so that it never reads as
 * a directive. The environment: HARNESS_OSSL_LEVEL (the indentation in steps
 * of 4 columns; a whole number from 0 to 12, anything else is clamped into
 * that range with one diagnostic line), OPENSSL_TEST_RAND_ORDER (a seed for
 * the random order; 0 or less takes the time; prints "# RAND SEED <seed>").
 * The exit status is 0 when every test passed (or none was registered), 1
 * otherwise, the signal number after a fatal signal (backtrace.h).
 *
 * The checks (test_*_eq and the rest, used through the TEST_* macros, which
 * pass the source location and the source text of each expression) return 1
 * when they hold; otherwise they write a failure report to the diagnostic
 * stream and return 0. Everything here runs on the runner's thread. */
#ifndef QLX_TOOLS_TEST_UTIL_TESTUTIL_H
#define QLX_TOOLS_TEST_UTIL_TESTUTIL_H

#include "tools/test_util/ossl_compat.h"

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#include <openssl/bn.h>
#include <openssl/ossl_typ.h>

#include "tools/test_util/backtrace.h"
#include "tools/test_util/output.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Registration and run ---------------------------------------------- */

/* TEST_INFO: one registered test. The name is stored, not copied: it must
 * outlive the run. num is -1 for a single test (test_fn), else the number of
 * iterations of param_test_fn (called with the index 0..num-1). */
typedef struct test_info {
  const char *test_case_name;
  int (*test_fn)(void);
  int (*param_test_fn)(int idx);
  int num;
  unsigned int subtest : 1;
} TEST_INFO;

/* The capacity of the registration table; registering one more aborts. */
#define HARNESS_MAX_TESTS 1024

/* setup_tests: supplied by each program; registers its tests. Non-zero lets
 * them run; 0 ends the program with status 1. */
int setup_tests(void);

/* global_init: the start-up hook (returns 1); cleanup_tests: the tear-down
 * hook (does nothing). */
int global_init(void);
void cleanup_tests(void);

/* add_test: appends a single test. add_all_tests: appends a parameterised
 * test of |num| iterations (a negative count is no iteration); only the
 * lowest bit of |subtest| is kept. The 1025th registration aborts with the
 * assertion "num_tests != OSSL_NELEM(all_tests)". */
void add_test(const char *test_case_name, int (*test_fn)(void));
void add_all_tests(const char *test_case_name, int (*test_fn)(int idx), int num, int subtest);

/* run_tests: runs every registered test under the title |test_prog_name|;
 * 0 when all passed, 1 otherwise. */
int run_tests(const char *test_prog_name);

/* setup_test_framework: reads the environment (indentation, random order). */
void setup_test_framework(void);

/* pulldown_test_framework: clears the title and returns |ret|. */
int pulldown_test_framework(int ret);

/* set_test_title: replaces the title of the running test by a copy of
 * |title| (NULL: none). An iteration that sets one is reported under it. */
void set_test_title(const char *title);

/* ---- Command line ------------------------------------------------------ */

/* test_get_program_name: argv[0]. */
const char *test_get_program_name(void);

/* test_get_argument_count: the arguments after the program name. */
size_t test_get_argument_count(void);

/* test_get_argument: argument |n| counted from 0 after the program name,
 * marked as read; NULL when n is not below the count. */
char *test_get_argument(size_t n);

/* test_has_option: 1 when an argument equals |option| (the first such one is
 * marked as read), else 0. */
int test_has_option(const char *option);

/* test_get_option_argument: the first argument that begins with |option| is
 * marked as read; when it is exactly |option| and another argument follows,
 * that one is marked and returned, else the rest of the argument after
 * |option| (empty when nothing follows). NULL when no argument begins with
 * |option|. */
const char *test_get_option_argument(const char *option);

/* glue_strings: the concatenation of the NULL-terminated list |list| in a new
 * buffer from OPENSSL_malloc (the caller frees it with OPENSSL_free); its
 * length (without terminator) in *out_len when given. NULL when the
 * allocation fails (reported as a failed check). */
char *glue_strings(const char *list[], size_t *out_len);

/* ---- Shared state of the programs -------------------------------------- */

/* e: the engine handle of the engine checks; engine_id: "qlx";
 * test_proactive: the asynchronous job runner's poll switch (0). */
extern ENGINE *e;
extern const char *engine_id;
extern int test_proactive;

/* ---- Reports ----------------------------------------------------------- */

/* test_fail_message_prefix: the header line of a report:
 * "<prefix or ERROR>: ", "(<type>) " when |type|, "'<left> <op> <right>' failed"
 * when |op| and both sides (else "'<op>'" when |op|), " @ <file>:<line>" when
 * |file|, then a newline. */
void test_fail_message_prefix(const char *prefix, const char *file, int line, const char *type,
                              const char *left, const char *right, const char *op);

/* The displays: the header, then the two values side by side with their
 * differences marked ("--- left" / "+++ right" heading when they differ),
 * then an empty line. Strings use (68 - indentation) / 16 * 16 characters
 * per line (at most 80, at least 16), byte strings 32 bytes, big numbers 32
 * bytes as 64 hex digits with their bit position. */
void test_fail_string_message(const char *prefix, const char *file, int line, const char *type,
                              const char *left, const char *right, const char *op,
                              const char *m1, size_t l1, const char *m2, size_t l2);
void test_fail_memory_message(const char *prefix, const char *file, int line, const char *type,
                              const char *left, const char *right, const char *op,
                              const unsigned char *m1, size_t l1, const unsigned char *m2,
                              size_t l2);
void test_fail_bignum_message(const char *prefix, const char *file, int line, const char *type,
                              const char *left, const char *right, const char *op,
                              const BIGNUM *bn1, const BIGNUM *bn2);
void test_fail_bignum_mono_message(const char *prefix, const char *file, int line,
                                   const char *type, const char *left, const char *right,
                                   const char *op, const BIGNUM *bn);

/* test_output_string / test_output_memory / test_output_bignum: one value
 * shown under |name| ("string: '<name>'" and the display; "bignum: '<name>'
 * = 0x<hex>" for a number of at most 64 bits). */
void test_output_string(const char *name, const char *m, size_t l);
void test_output_memory(const char *name, const unsigned char *m, size_t l);
void test_output_bignum(const char *name, const BIGNUM *bn);

/* Informational printers (diagnostic stream, flushed). test_info: "INFO: "
 * with the location, then the text; test_error: "ERROR: " with the location,
 * the text and one more empty line; the _c90 forms without location;
 * test_perror: test_error with "<s>: <strerror(errno)>"; test_note: the text
 * alone (nothing for NULL); test_openssl_errors: OpenSSL's error queue, which
 * it empties. */
void test_info(const char *file, int line, const char *desc, ...) __attribute__((format(printf, 3, 4)));
void test_info_c90(const char *desc, ...) __attribute__((format(printf, 1, 2)));
void test_error(const char *file, int line, const char *desc, ...) __attribute__((format(printf, 3, 4)));
void test_error_c90(const char *desc, ...) __attribute__((format(printf, 1, 2)));
void test_perror(const char *s);
void test_note(const char *desc, ...) __attribute__((format(printf, 1, 2)));
void test_openssl_errors(void);

/* ---- Checks ------------------------------------------------------------ */

/* Comparisons of two values (file, line, left text, right text, values):
 * the header with the type and operator, then "[v1] compared to [v2]". */
#define HARNESS_DECLARE_COMPARISON(name, type)                                            \
  int test_##name(const char *file, int line, const char *s1, const char *s2, const type t1, \
                  const type t2);
#define HARNESS_DECLARE_COMPARISONS(name, type) \
  HARNESS_DECLARE_COMPARISON(name##_eq, type)   \
  HARNESS_DECLARE_COMPARISON(name##_ne, type)   \
  HARNESS_DECLARE_COMPARISON(name##_lt, type)   \
  HARNESS_DECLARE_COMPARISON(name##_le, type)   \
  HARNESS_DECLARE_COMPARISON(name##_gt, type)   \
  HARNESS_DECLARE_COMPARISON(name##_ge, type)

HARNESS_DECLARE_COMPARISONS(int, int)
HARNESS_DECLARE_COMPARISONS(uint, unsigned int)
HARNESS_DECLARE_COMPARISONS(char, char)
HARNESS_DECLARE_COMPARISONS(uchar, unsigned char)
HARNESS_DECLARE_COMPARISONS(long, long)
HARNESS_DECLARE_COMPARISONS(ulong, unsigned long)
HARNESS_DECLARE_COMPARISONS(size_t, size_t)
HARNESS_DECLARE_COMPARISONS(time_t, time_t)
HARNESS_DECLARE_COMPARISON(ptr_eq, void *)
HARNESS_DECLARE_COMPARISON(ptr_ne, void *)

/* One value. */
int test_ptr_null(const char *file, int line, const char *s, const void *p);
int test_ptr(const char *file, int line, const char *s, const void *p);
int test_true(const char *file, int line, const char *s, int b);
int test_false(const char *file, int line, const char *s, int b);

/* Texts (NULL allowed): _eq passes for two NULLs or two equal texts; _ne for
 * exactly one NULL or two different texts; the strn forms compare at most
 * |len| characters. */
int test_str_eq(const char *file, int line, const char *st1, const char *st2, const char *s1,
                const char *s2);
int test_str_ne(const char *file, int line, const char *st1, const char *st2, const char *s1,
                const char *s2);
int test_strn_eq(const char *file, int line, const char *st1, const char *st2, const char *s1,
                 const char *s2, size_t len);
int test_strn_ne(const char *file, int line, const char *st1, const char *st2, const char *s1,
                 const char *s2, size_t len);

/* Byte strings: _eq passes for two NULL pointers (sizes not compared) or two
 * present strings of equal size and bytes; _ne for the opposite. */
int test_mem_eq(const char *file, int line, const char *st1, const char *st2, const void *s1,
                size_t n1, const void *s2, size_t n2);
int test_mem_ne(const char *file, int line, const char *st1, const char *st2, const void *s1,
                size_t n1, const void *s2, size_t n2);

/* Big numbers: BN_cmp against each other; the one-number checks never pass
 * for an absent number. */
#define HARNESS_DECLARE_BN_PAIR(op)                                                  \
  int test_BN_##op(const char *file, int line, const char *s1, const char *s2,      \
                   const BIGNUM *t1, const BIGNUM *t2);                             \
  int test_BN_##op##_zero(const char *file, int line, const char *s, const BIGNUM *a);
HARNESS_DECLARE_BN_PAIR(eq)
HARNESS_DECLARE_BN_PAIR(ne)
HARNESS_DECLARE_BN_PAIR(gt)
HARNESS_DECLARE_BN_PAIR(ge)
HARNESS_DECLARE_BN_PAIR(lt)
HARNESS_DECLARE_BN_PAIR(le)
int test_BN_eq_one(const char *file, int line, const char *s, const BIGNUM *a);
int test_BN_odd(const char *file, int line, const char *s, const BIGNUM *a);
int test_BN_even(const char *file, int line, const char *s, const BIGNUM *a);
int test_BN_eq_word(const char *file, int line, const char *bns, const char *ws, const BIGNUM *a,
                    BN_ULONG w);
int test_BN_abs_eq_word(const char *file, int line, const char *bns, const char *ws,
                        const BIGNUM *a, BN_ULONG w);

#ifdef __cplusplus
}
#endif

/* ---- The check macros -------------------------------------------------- */

#define TEST_int_eq(a, b) test_int_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_int_ne(a, b) test_int_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_int_lt(a, b) test_int_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_int_le(a, b) test_int_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_int_gt(a, b) test_int_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_int_ge(a, b) test_int_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uint_eq(a, b) test_uint_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uint_ne(a, b) test_uint_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uint_lt(a, b) test_uint_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uint_le(a, b) test_uint_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uint_gt(a, b) test_uint_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uint_ge(a, b) test_uint_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_char_eq(a, b) test_char_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_char_ne(a, b) test_char_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_char_lt(a, b) test_char_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_char_le(a, b) test_char_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_char_gt(a, b) test_char_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_char_ge(a, b) test_char_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uchar_eq(a, b) test_uchar_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uchar_ne(a, b) test_uchar_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uchar_lt(a, b) test_uchar_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uchar_le(a, b) test_uchar_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uchar_gt(a, b) test_uchar_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_uchar_ge(a, b) test_uchar_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_long_eq(a, b) test_long_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_long_ne(a, b) test_long_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_long_lt(a, b) test_long_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_long_le(a, b) test_long_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_long_gt(a, b) test_long_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_long_ge(a, b) test_long_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ulong_eq(a, b) test_ulong_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ulong_ne(a, b) test_ulong_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ulong_lt(a, b) test_ulong_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ulong_le(a, b) test_ulong_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ulong_gt(a, b) test_ulong_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ulong_ge(a, b) test_ulong_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_size_t_eq(a, b) test_size_t_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_size_t_ne(a, b) test_size_t_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_size_t_lt(a, b) test_size_t_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_size_t_le(a, b) test_size_t_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_size_t_gt(a, b) test_size_t_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_size_t_ge(a, b) test_size_t_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_time_t_eq(a, b) test_time_t_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_time_t_ne(a, b) test_time_t_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_time_t_lt(a, b) test_time_t_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_time_t_le(a, b) test_time_t_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_time_t_gt(a, b) test_time_t_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_time_t_ge(a, b) test_time_t_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ptr_eq(a, b) test_ptr_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ptr_ne(a, b) test_ptr_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_ptr(a) test_ptr(__FILE__, __LINE__, #a, a)
#define TEST_ptr_null(a) test_ptr_null(__FILE__, __LINE__, #a, a)
#define TEST_true(a) test_true(__FILE__, __LINE__, #a, (a) != 0)
#define TEST_false(a) test_false(__FILE__, __LINE__, #a, (a) != 0)
#define TEST_str_eq(a, b) test_str_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_str_ne(a, b) test_str_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_strn_eq(a, b, n) test_strn_eq(__FILE__, __LINE__, #a, #b, a, b, n)
#define TEST_strn_ne(a, b, n) test_strn_ne(__FILE__, __LINE__, #a, #b, a, b, n)
#define TEST_mem_eq(a, m, b, n) test_mem_eq(__FILE__, __LINE__, #a, #b, a, m, b, n)
#define TEST_mem_ne(a, m, b, n) test_mem_ne(__FILE__, __LINE__, #a, #b, a, m, b, n)
#define TEST_BN_eq(a, b) test_BN_eq(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_BN_ne(a, b) test_BN_ne(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_BN_gt(a, b) test_BN_gt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_BN_ge(a, b) test_BN_ge(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_BN_lt(a, b) test_BN_lt(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_BN_le(a, b) test_BN_le(__FILE__, __LINE__, #a, #b, a, b)
#define TEST_BN_eq_zero(a) test_BN_eq_zero(__FILE__, __LINE__, #a, a)
#define TEST_BN_ne_zero(a) test_BN_ne_zero(__FILE__, __LINE__, #a, a)
#define TEST_BN_gt_zero(a) test_BN_gt_zero(__FILE__, __LINE__, #a, a)
#define TEST_BN_ge_zero(a) test_BN_ge_zero(__FILE__, __LINE__, #a, a)
#define TEST_BN_lt_zero(a) test_BN_lt_zero(__FILE__, __LINE__, #a, a)
#define TEST_BN_le_zero(a) test_BN_le_zero(__FILE__, __LINE__, #a, a)
#define TEST_BN_eq_one(a) test_BN_eq_one(__FILE__, __LINE__, #a, a)
#define TEST_BN_odd(a) test_BN_odd(__FILE__, __LINE__, #a, a)
#define TEST_BN_even(a) test_BN_even(__FILE__, __LINE__, #a, a)
#define TEST_BN_eq_word(a, w) test_BN_eq_word(__FILE__, __LINE__, #a, #w, a, w)
#define TEST_BN_abs_eq_word(a, w) test_BN_abs_eq_word(__FILE__, __LINE__, #a, #w, a, w)

#define TEST_info(...) test_info(__FILE__, __LINE__, __VA_ARGS__)
#define TEST_error(...) test_error(__FILE__, __LINE__, __VA_ARGS__)
#define TEST_note(...) test_note(__VA_ARGS__)
#define TEST_openssl_errors test_openssl_errors
#define TEST_perror test_perror

#endif
