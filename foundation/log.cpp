#include "foundation/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log_level.h"
#include "platform/path.h"

namespace {

int g_syslog_lock = 0;  // 0 free, 1 held; atomic builtins only

const char *LevelWord(int level) {
  switch (level) {
    case QLX_LOG_ERR: return "error";
    case QLX_LOG_WARNING: return "warning";
    case QLX_LOG_INFO: return "info";
    case QLX_LOG_DEBUG: return "debug";
    default: return "info";
  }
}

}  // namespace

extern "C" void qlx_try_update_log_env(int *threshold) {
  const char *value = getenv("QLX_LOG_LEVEL");
  const int level = qlx_log_level_of(value);
  if (level >= 0) {
    __atomic_store_n(threshold, level, __ATOMIC_RELAXED);
    return;
  }
  // A value that names no level is said once (again only after the
  // variable changed to another such value). Marking it said first also
  // keeps this line's own log site from coming back here.
  if (value == nullptr || value[0] == '\0') return;
  static uint64_t said = 0;  // FNV-1a of the value said last
  uint64_t h = 14695981039346656037ull;
  for (const char *p = value; *p != '\0'; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  if (__atomic_exchange_n(&said, h, __ATOMIC_RELAXED) == h) return;
  int own = QLX_LOG_INFO;
  qlx_log_site(&own, QLX_LOG_WARNING, "qlx_log", __LINE__,
               "QLX_LOG_LEVEL=\"%.32s\" names no level (LOG_ERR, LOG_WARNING, LOG_INFO or LOG_DEBUG): "
               "errors, warnings and info lines are printed\n", value);
}

extern "C" void qlx_log_site(int *threshold, int level, const char *func, int line,
                             const char *fmt, ...) {
  int saved = errno;
  qlx_try_update_log_env(threshold);
  if (level > __atomic_load_n(threshold, __ATOMIC_RELAXED)) {
    errno = saved;
    return;
  }
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  const char *word = LevelWord(level);
  // Every console line goes to standard error: standard output belongs to
  // the application (a filter writing data there must not get log text).
  std::fprintf(stderr, "[%s] %s(%d): %s", word, func, line, msg);
  qlx_syslog(level, "pid[%d]-tid[%ld] qlx_log %s %s(%d): %s", getpid(),
             static_cast<long>(syscall(SYS_gettid)), word, func, line, msg);
  errno = saved;
}

extern "C" void qlx_lock_syslog(void) {
  int expected = 0;
  // Acquire pairs with the release store in qlx_unlock_syslog.
  while (!__atomic_compare_exchange_n(&g_syslog_lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
    expected = 0;
    usleep(10000);
  }
}

extern "C" void qlx_unlock_syslog(void) { __atomic_store_n(&g_syslog_lock, 0, __ATOMIC_RELEASE); }

extern "C" void qlx_syslog(int priority, const char *fmt, ...) {
  int saved = errno;
  char text[1280];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  qlx_lock_syslog();
  qlx_plat_syslog(priority, text);
  qlx_unlock_syslog();
  errno = saved;
}
