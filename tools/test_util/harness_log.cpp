// The verification programs' console log site.
#include "tools/test_util/harness_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/log_level.h"

namespace {

// Levels without a case of their own, such as 5, read as "info" just like 6.
const char *LevelWord(int level) {
  switch (level) {
    case HARNESS_LOG_ERR: return "error";
    case HARNESS_LOG_WARNING: return "warning";
    case HARNESS_LOG_DEBUG: return "debug";
    default: return "info";
  }
}

}  // namespace

// A negative result for the environment value leaves the file's threshold as it was; any other
// replaces it for later calls too. Lower numbers are more urgent: with a threshold of 4, levels 3
// and 4 are printed and 6 is dropped.
extern "C" void harness_log_site(int *threshold, int level, const char *func, int line,
                                 const char *fmt, ...) {
  const int saved = errno;
  const int named = qlx_log_level_of(getenv("QLX_LOG_LEVEL"));
  if (named >= 0) __atomic_store_n(threshold, named, __ATOMIC_RELAXED);
  if (level <= __atomic_load_n(threshold, __ATOMIC_RELAXED)) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Every entry is one whole line, whether or not its text ends one.
    const size_t n = strlen(msg);
    // A message cut to 1023 characters loses its own newline, so the test looks at the stored
    // text, not at the format.
    const char *end = n > 0 && msg[n - 1] == '\n' ? "" : "\n";
    fprintf(stderr, "[%s] %s(%d): %s%s", LevelWord(level), func, line, msg, end);
  }
  // The environment lookup and the printing may change errno, and callers may still want to read
  // it after logging.
  errno = saved;
}

extern "C" void harness_check_failed(const char *func, int line, const char *condition) {
  const int saved = errno;
  fprintf(stderr, "[error] %s(%d): Test failed at '%s'\n", func, line, condition);
  errno = saved;
}
