// Informational printers of the harness (diagnostic stream).
#include "tools/test_util/testutil.h"

#include <errno.h>
#include <string.h>

#include <openssl/err.h>

namespace {

// The header (|prefix| and the location when |file|), then the text of
// |desc| and a newline when |desc| is given.
void Report(const char *prefix, const char *file, int line, const char *desc, va_list ap)
    __attribute__((format(printf, 4, 0)));
// The argument list is consumed here, but each caller starts and ends its own. The five null
// arguments leave the header with just the prefix and, when a file is given, the location.
void Report(const char *prefix, const char *file, int line, const char *desc, va_list ap) {
  test_fail_message_prefix(prefix, file, line, nullptr, nullptr, nullptr, nullptr);
  if (desc != nullptr) {
    test_vprintf_stderr(desc, ap);
    test_printf_stderr("\n");
  }
  test_flush_stderr();
}

}  // namespace

extern "C" void test_info(const char *file, int line, const char *desc, ...) {
  va_list ap;
  va_start(ap, desc);
  Report("INFO", file, line, desc, ap);
  va_end(ap);
}

extern "C" void test_info_c90(const char *desc, ...) {
  va_list ap;
  va_start(ap, desc);
  // With no file there is no location to show, so the line number is only a filler.
  Report("INFO", nullptr, -1, desc, ap);
  va_end(ap);
}

extern "C" void test_error(const char *file, int line, const char *desc, ...) {
  va_list ap;
  va_start(ap, desc);
  Report("ERROR", file, line, desc, ap);
  va_end(ap);
  // An error report is followed by an empty line, which an INFO report does not get.
  test_printf_stderr("\n");
}

extern "C" void test_error_c90(const char *desc, ...) {
  va_list ap;
  va_start(ap, desc);
  Report("ERROR", nullptr, -1, desc, ap);
  va_end(ap);
  test_printf_stderr("\n");
}

extern "C" void test_perror(const char *s) {
  // errno is copied first because formatting and writing the report may overwrite it.
  const int err = errno;
  test_error(__FILE__, __LINE__, "%s: %s", s, strerror(err));
}

// Unlike the reports above, a note has no header line. A null text writes nothing and only
// flushes.
extern "C" void test_note(const char *desc, ...) {
  if (desc != nullptr) {
    va_list ap;
    va_start(ap, desc);
    test_vprintf_stderr(desc, ap);
    va_end(ap);
    test_printf_stderr("\n");
  }
  test_flush_stderr();
}

extern "C" void test_openssl_errors(void) {
  ERR_print_errors_cb(openssl_error_cb, nullptr);
  // Printing removes entries from the queue as it goes but stops early when the callback returns
  // zero or less, so this drops what a failed write would leave behind for the next test.
  ERR_clear_error();
}
