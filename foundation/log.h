/* log.h - the library's one log site.
 *
 * QLX_LOG(level, fmt, ...) prints one console line "[<word>] <func>(<line>): "
 * followed by the message on standard error (every level: standard output
 * is left to the application) and one system-log entry "pid[%d]-tid[%ld] qlx_log <word>
 * <func>(<line>): " followed by the message, when the level is at or below
 * the threshold of the source file that logs.
 *
 * Every source file has its own threshold (g_qlx_log_level below, one copy
 * per translation unit, initially 6), re-read from QLX_LOG_LEVEL at every log
 * site: a value beginning with "LOG_ERR", "LOG_WARNING", "LOG_INFO" or
 * "LOG_DEBUG" sets 3, 4, 6 or 7; anything else leaves it. Logging never
 * changes errno or a caller's result, allocates nothing and never fails. */
#ifndef QLX_FOUNDATION_LOG_H
#define QLX_FOUNDATION_LOG_H

#include "qlx_export.h"

#define QLX_LOG_ERR 3
#define QLX_LOG_WARNING 4
#define QLX_LOG_INFO 6
#define QLX_LOG_DEBUG 7

/* This file's threshold; see above. Accessed with relaxed atomics. */
[[maybe_unused]] static int g_qlx_log_level = 6;

QLX_BEGIN_DECLS

/* qlx_log_site: the body of QLX_LOG, bound to the caller's threshold. */
QLX_EXPORT void qlx_log_site(int *threshold, int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* qlx_try_update_log_env: reads QLX_LOG_LEVEL into *threshold as above. */
void qlx_try_update_log_env(int *threshold);

/* qlx_syslog: one system-log entry at |priority| under the syslog lock. */
QLX_EXPORT void qlx_syslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* qlx_lock_syslog / qlx_unlock_syslog: the process-wide syslog spin word
 * (compare-and-swap 0->1, 10 ms sleeps while held). The fork handlers hold
 * it across fork(). */
QLX_EXPORT void qlx_lock_syslog(void);
QLX_EXPORT void qlx_unlock_syslog(void);

QLX_END_DECLS

/* try_update_qlx_log_env: this file's threshold update. */
#define try_update_qlx_log_env() qlx_try_update_log_env(&g_qlx_log_level)

#define QLX_LOG(level, ...) \
  qlx_log_site(&g_qlx_log_level, (level), __func__, __LINE__, __VA_ARGS__)

#endif
