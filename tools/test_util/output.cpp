// The result and diagnostic streams of the verification harness.
#include "tools/test_util/output.h"

#include <stdio.h>

#include <openssl/crypto.h>

// Both streams are null until test_open_streams fills them and again after test_close_streams, and
// the print and flush functions use them without a check. The variadic printers go through their
// va_list forms, so each stream has one place where text enters it.
BIO *bio_out = nullptr;
BIO *bio_err = nullptr;

extern "C" void test_open_streams(void) {
  bio_out = BIO_new_fp(stdout, BIO_NOCLOSE | BIO_FP_TEXT);
  if (bio_out == nullptr) OPENSSL_die("assertion failed: bio_out != NULL", __FILE__, __LINE__);
  BIO *file = BIO_new_fp(stderr, BIO_NOCLOSE | BIO_FP_TEXT);
  const BIO_METHOD *tap = BIO_f_tap();
  BIO *filter = tap != nullptr ? BIO_new(tap) : nullptr;
  // BIO_push returns the filter, now the head of the chain, so writes to bio_err meet the filter
  // before the file BIO. A failure of either part ends in the same null test.
  bio_err = file != nullptr && filter != nullptr ? BIO_push(filter, file) : nullptr;
  if (bio_err == nullptr) OPENSSL_die("assertion failed: bio_err != NULL", __FILE__, __LINE__);
}

extern "C" void test_close_streams(void) {
  BIO_free_all(bio_out);
  BIO_free_all(bio_err);
  bio_out = nullptr;
  bio_err = nullptr;
}

extern "C" int test_vprintf_stdout(const char *fmt, va_list ap) { return BIO_vprintf(bio_out, fmt, ap); }

extern "C" int test_vprintf_stderr(const char *fmt, va_list ap) { return BIO_vprintf(bio_err, fmt, ap); }

extern "C" int test_printf_stdout(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = test_vprintf_stdout(fmt, ap);
  va_end(ap);
  return r;
}

extern "C" int test_printf_stderr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = test_vprintf_stderr(fmt, ap);
  va_end(ap);
  return r;
}

extern "C" int test_flush_stdout(void) { return BIO_flush(bio_out); }

extern "C" int test_flush_stderr(void) { return BIO_flush(bio_err); }

// The text is passed as an argument, not as the format, so a percent sign in an error string
// prints as it is.
extern "C" int openssl_error_cb(const char *str, size_t, void *) { return test_printf_stderr("%s", str); }
