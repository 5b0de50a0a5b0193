// eng_log.cpp - the engine module's console log lines (see eng_log.h).
#include "modules/engine/eng_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace qlx::eng {
namespace {

int Threshold() {
  static const struct {
    const char *word;
    int level;
  } kLevels[] = {{"LOG_ERR", 3}, {"LOG_WARNING", 4}, {"LOG_INFO", 6}, {"LOG_DEBUG", 7}};
  static int threshold = 6;  // relaxed atomics: any thread may log
  if (const char *v = getenv("QLX_LOG_LEVEL"); v != nullptr) {
    // A value matches on its leading word, so "LOG_INFO:x" also gives 6. An unset variable or an
    // unknown word changes nothing: the level found last stays in force, not the initial 6.
    for (const auto &l : kLevels)
      if (strncmp(v, l.word, strlen(l.word)) == 0) __atomic_store_n(&threshold, l.level, __ATOMIC_RELAXED);
  }
  return __atomic_load_n(&threshold, __ATOMIC_RELAXED);
}

// Levels between the named ones take the next word up, so 5 prints as "info".
const char *Word(int level) {
  if (level <= ENG_LOG_ERR) return "error";
  if (level == ENG_LOG_WARNING) return "warning";
  if (level <= ENG_LOG_INFO) return "info";
  return "debug";
}

}  // namespace

void LogLine(int level, const char *func, int line, const char *fmt, ...) {
  if (level > Threshold()) return;
  // A message longer than 511 characters is cut there and loses its closing newline with the rest.
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fprintf(stderr, "[%s] %s(%d): %s", Word(level), func, line, msg);
}

}  // namespace qlx::eng
