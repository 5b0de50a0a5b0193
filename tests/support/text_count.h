// text_count.h - how often a text occurs in another (log files, captured
// streams).
#ifndef QLX_TESTS_SUPPORT_TEXT_COUNT_H
#define QLX_TESTS_SUPPORT_TEXT_COUNT_H

#include <cstddef>
#include <string>

namespace qlx::test {

// CountOf: non-overlapping occurrences of |what| (not empty) in |text|.
inline size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

}  // namespace qlx::test

#endif
