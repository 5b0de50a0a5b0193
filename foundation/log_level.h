/* log_level.h - the QLX_LOG_LEVEL words and the thresholds they name.
 *
 * One rule for every log site of the project (the library's and the
 * verification programs' own): a value beginning with "LOG_ERR",
 * "LOG_WARNING", "LOG_INFO" or "LOG_DEBUG" names the threshold 3, 4, 6 or 7;
 * any other value names none. Header-only C, so a program that does not
 * link the library applies the same rule. */
#ifndef QLX_FOUNDATION_LOG_LEVEL_H
#define QLX_FOUNDATION_LOG_LEVEL_H

#include <string.h>

/* qlx_log_level_of: the threshold |value| names, or -1 when it names none
 * (NULL included). */
static inline int qlx_log_level_of(const char *value) {
  static const struct {
    const char *word;
    int level;
  } levels[] = {{"LOG_ERR", 3}, {"LOG_WARNING", 4}, {"LOG_INFO", 6}, {"LOG_DEBUG", 7}};
  if (value == NULL) return -1;
  for (size_t i = 0; i < sizeof levels / sizeof levels[0]; ++i) {
    if (strncmp(value, levels[i].word, strlen(levels[i].word)) == 0) return levels[i].level;
  }
  return -1;
}

#endif
