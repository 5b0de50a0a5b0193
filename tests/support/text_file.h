// text_file.h - a whole file as text, and a text as its lines (log files).
#ifndef QLX_TESTS_SUPPORT_TEXT_FILE_H
#define QLX_TESTS_SUPPORT_TEXT_FILE_H

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qlx::test {

// ReadAll: the bytes of |p| (empty when it cannot be read).
inline std::string ReadAll(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lines: |text| split at newlines (no newline kept).
inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace qlx::test

#endif
