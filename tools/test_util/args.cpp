// The command line as the tests and the registration hook read it: every
// argument read is marked, and the runner warns about the others.
#include "tools/test_util/runner_internal.h"
#include "tools/test_util/testutil.h"

#include <string.h>

#include <openssl/crypto.h>

namespace {

// Keeps the command line for the tests and records which arguments were read.
// harness_set_arguments comes first and clears the flags; the lookups then mark what they match,
// and harness_check_arguments afterwards warns about the rest. The vector is held by pointer, not
// copied, so it must outlive the lookups. glue_strings stands apart and joins a NULL-ended list
// into one new string.
constexpr size_t kTracked = 1000;  // flags for argument positions 1..999

char **args = nullptr;
size_t arg_count = 0;
unsigned char arg_used[kTracked];

// Marks vector position |pos| (1 = the first argument) as read.
void MarkUsed(size_t pos) {
  if (pos >= 1 && pos < kTracked) arg_used[pos] = 1;
}

}  // namespace

void harness_set_arguments(int argc, char **argv) {
  args = argv;
  // An argc of 0 must not reach the subtraction, which would wrap to a huge count.
  arg_count = argc > 0 ? static_cast<size_t>(argc) - 1 : 0;
  memset(arg_used, 0, sizeof arg_used);
}

void harness_check_arguments(void) {
  const size_t n = arg_count < kTracked - 1 ? arg_count : kTracked - 1;
  // i counts from 0 as in test_get_argument, hence the + 1 for the vector. With 1200 arguments n
  // is 999, and the last warning covers the others.
  for (size_t i = 0; i < n; ++i) {
    if (!arg_used[i + 1]) {
      test_printf_stderr("Warning ignored command-line argument %d: %s\n", static_cast<int>(i),
                         args[i + 1]);
    }
  }
  if (arg_count > n) test_printf_stderr("Warning arguments %zu and later unchecked\n", n);
}

extern "C" const char *test_get_program_name(void) { return args != nullptr ? args[0] : nullptr; }

extern "C" size_t test_get_argument_count(void) { return arg_count; }

extern "C" char *test_get_argument(size_t n) {
  if (n >= arg_count) return nullptr;
  MarkUsed(n + 1);
  return args[n + 1];
}

extern "C" int test_has_option(const char *option) {
  for (size_t i = 1; i <= arg_count; ++i) {
    // Only the first match is marked, so a repeated option still draws a warning.
    if (strcmp(args[i], option) == 0) {
      MarkUsed(i);
      return 1;
    }
  }
  return 0;
}

extern "C" const char *test_get_option_argument(const char *option) {
  const size_t m = strlen(option);
  for (size_t i = 1; i <= arg_count; ++i) {
    // This is a prefix match: for "-n", both "-n5" and "-n" followed by "5" give "5".
    if (strncmp(args[i], option, m) != 0) continue;
    MarkUsed(i);
    if (args[i][m] == '\0' && i < arg_count) {
      MarkUsed(i + 1);
      return args[i + 1];
    }
    // A matching last argument with nothing after the option gives "", distinct from the nullptr
    // for no match.
    return args[i] + m;
  }
  return nullptr;
}

extern "C" char *glue_strings(const char *list[], size_t *out_len) {
  size_t len = 0;
  for (const char **p = list; *p != nullptr; ++p) len += strlen(*p);
  void *ret = nullptr;
  void *p = nullptr;
  // The extra byte holds the terminator and isn't in *out_len: "ab" and "cde" give 5 from a 6-byte
  // block, which the caller must release with OPENSSL_free.
  if (!TEST_ptr(ret = p = OPENSSL_malloc(len + 1))) return nullptr;
  char *out = static_cast<char *>(p);
  for (; *list != nullptr; ++list) {
    const size_t n = strlen(*list);
    memcpy(out, *list, n);
    out += n;
  }
  *out = '\0';
  if (out_len != nullptr) *out_len = len;
  return static_cast<char *>(ret);
}
