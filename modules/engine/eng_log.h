/* eng_log.h - the engine module's log lines.
 *
 * The module lives outside the library and logs in the system's console
 * form only: "[<word>] <func>(<line>): " and the message, on standard error
 * (the application's standard output is never written), when the level is
 * at or below the module's threshold. The threshold starts at 6 and is
 * re-read from QLX_LOG_LEVEL ("LOG_ERR" 3, "LOG_WARNING" 4, "LOG_INFO" 6,
 * "LOG_DEBUG" 7) at every log site. Logging never fails or allocates. */
#ifndef QLX_MODULES_ENGINE_ENG_LOG_H
#define QLX_MODULES_ENGINE_ENG_LOG_H

#define ENG_LOG_ERR 3
#define ENG_LOG_WARNING 4
#define ENG_LOG_INFO 6
#define ENG_LOG_DEBUG 7

namespace qlx::eng {

void LogLine(int level, const char *func, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

}  // namespace qlx::eng

#define ENG_LOG(level, ...) ::qlx::eng::LogLine((level), __func__, __LINE__, __VA_ARGS__)

#endif
