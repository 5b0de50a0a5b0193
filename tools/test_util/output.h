/* output.h - the verification harness's two output streams.
 *
 * bio_out carries the result stream (plan, verdict and "# RAND SEED" lines)
 * on standard output. bio_err carries every diagnostic on standard error
 * through the "tap" filter (BIO_f_tap), which starts each line with the
 * current indentation (subtest_level() spaces) and "# ", so a TAP consumer
 * reads diagnostics as comments and never as results.
 *
 * The streams exist from test_open_streams to test_close_streams; nothing may
 * print through them outside that span. They carry no lock: the runner
 * prints from its own thread only. Print and flush results are OpenSSL's
 * (characters written, negative on failure); the harness does not act on
 * them. The harness's log lines (harness_log.h) do not pass through these
 * streams. */
#ifndef QLX_TOOLS_TEST_UTIL_OUTPUT_H
#define QLX_TOOLS_TEST_UTIL_OUTPUT_H

#include "tools/test_util/ossl_compat.h"

#include <stdarg.h>
#include <stddef.h>

#include <openssl/bio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result stream (standard output) and the diagnostic stream (the tap
 * filter over standard error). */
extern BIO *bio_out;
extern BIO *bio_err;

/* test_open_streams: creates bio_out, then the standard-error file BIO and a
 * tap filter pushed in front of it. A creation failure ends the process
 * through OPENSSL_die ("assertion failed: bio_out != NULL" or
 * "assertion failed: bio_err != NULL"). */
void test_open_streams(void);

/* test_close_streams: frees both chains (filter and file BIOs); the C
 * streams stay open. */
void test_close_streams(void);

/* test_printf_stdout / test_printf_stderr: BIO_vprintf into bio_out /
 * bio_err; its result. */
int test_printf_stdout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int test_printf_stderr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int test_vprintf_stdout(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
int test_vprintf_stderr(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

/* test_flush_stdout / test_flush_stderr: the flush control's result. */
int test_flush_stdout(void);
int test_flush_stderr(void);

/* openssl_error_cb: the line printer for ERR_print_errors_cb; writes |str|
 * unchanged to the diagnostic stream and returns that result (|len| and |u|
 * are not used). */
int openssl_error_cb(const char *str, size_t len, void *u);

/* BIO_f_tap: the filter method (type 640, name "tap"), made on the first
 * call and kept until exit; NULL when OpenSSL cannot make it. */
const BIO_METHOD *BIO_f_tap(void);

/* subtest_level: the current indentation in columns (0 at start; the runner
 * sets it). Result lines and diagnostic prefixes both use it. */
int subtest_level(void);

#ifdef __cplusplus
}
#endif

#endif
