/* harness_log.h - the log site of the verification programs.
 *
 * HARNESS_LOG(level, fmt, ...) writes the console line "[<word>] <func>(<line>): "
 * followed by the message to standard error (every level: standard output
 * carries only the result stream), ended by a newline when the message
 * has none of its own, when the level is at or below the
 * threshold of the source file that logs. The words are "error", "warning",
 * "info" and "debug" for the levels 3, 4, 6 and 7. There is no system-log
 * half: the programs write no syslog.
 *
 * Every source file has its own threshold (g_harness_log_level, initially 6),
 * re-read from QLX_LOG_LEVEL at every log site by the library's rule
 * (foundation/log_level.h). The lines bypass the BIO streams (no "# "
 * prefix). Logging keeps errno and allocates nothing. */
#ifndef QLX_TOOLS_TEST_UTIL_HARNESS_LOG_H
#define QLX_TOOLS_TEST_UTIL_HARNESS_LOG_H

#define HARNESS_LOG_ERR 3
#define HARNESS_LOG_WARNING 4
#define HARNESS_LOG_INFO 6
#define HARNESS_LOG_DEBUG 7

/* This file's threshold; see above. */
__attribute__((unused)) static int g_harness_log_level = 6;

#ifdef __cplusplus
extern "C" {
#endif

/* harness_log_site: the body of HARNESS_LOG, bound to the caller's
 * threshold. */
void harness_log_site(int *threshold, int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* harness_check_failed: the check-failure line
 * "[error] <func>(<line>): Test failed at '<condition>'\n" on standard
 * error, whatever the threshold. */
void harness_check_failed(const char *func, int line, const char *condition);

#ifdef __cplusplus
}
#endif

#define HARNESS_LOG(level, ...) \
  harness_log_site(&g_harness_log_level, (level), __func__, __LINE__, __VA_ARGS__)

#endif
