// module_link_support.h - what the module-object link tests share: a
// shell command's output, the library's exported names, the names the
// libraries below libqlx.so define, and the check of a module object's
// undefined names.
#ifndef QLX_TESTS_LINK_MODULE_LINK_SUPPORT_H
#define QLX_TESTS_LINK_MODULE_LINK_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace qlx::test::modlink {

inline std::string Shell(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::set<std::string> Words(const std::string &text) {
  std::set<std::string> s;
  std::istringstream in(text);
  for (std::string w; in >> w;) s.insert(w);
  return s;
}

inline const std::string kBuild = QLX_BUILD_DIR;

// Exported: the names of cmake/libqlx.exports (|writable|: those marked so).
inline std::set<std::string> Exported(bool writable = false) {
  std::set<std::string> s;
  FILE *f = fopen(QLX_SOURCE_DIR "/cmake/libqlx.exports", "r");
  if (f == nullptr) return s;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#' || line[0] == '\n') continue;
    std::istringstream in(line);
    std::string name, mark;
    in >> name >> mark;
    if (!writable || mark == "writable") s.insert(name);
  }
  fclose(f);
  return s;
}

// Defined: the names the shared libraries libqlx.so depends on define (the
// C library and its loader, libcrypto, a sanitizer run-time).
inline std::set<std::string> DefinedBelow() {
  std::set<std::string> s;
  std::istringstream in(Shell("ldd " + kBuild + "/libqlx.so"));
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.find("=> /");
    std::string path = at != std::string::npos ? l.substr(at + 3) : l.substr(l.find_first_not_of(" \t"));
    path = path.substr(0, path.find(' '));
    if (path.empty() || path[0] != '/') continue;
    if (path.find("libc.so") == std::string::npos && path.find("ld-linux") == std::string::npos &&
        path.find("libcrypto") == std::string::npos && path.find("san") == std::string::npos)
      continue;
    std::istringstream d(Shell("nm -D --defined-only " + path + " 2>/dev/null"));
    std::string addr, type, name;
    while (d >> addr >> type >> name) s.insert(name.substr(0, name.find('@')));
  }
  return s;
}

// LibraryNamesOf: the undefined names of <build>/<mod>.o that libqlx.so
// exports (|lib|); every other one must be defined by the libraries below
// it (|below|) and be no C++ name (the module needs no C++ run-time).
inline std::set<std::string> LibraryNamesOf(const std::string &mod, const std::set<std::string> &lib,
                                            const std::set<std::string> &below) {
  const std::string nm = Shell("nm -u " + kBuild + "/" + mod + ".o 2>/dev/null");
  EXPECT_FALSE(nm.empty()) << mod << ".o not built";
  std::set<std::string> got;
  std::istringstream in(nm);
  for (std::string type, name; in >> type >> name;) {
    if (name == "_GLOBAL_OFFSET_TABLE_") continue;
    if (lib.count(name)) {
      got.insert(name);
      continue;
    }
    EXPECT_TRUE(below.count(name)) << name << ": neither libqlx.so's nor the C library's or libcrypto's";
    EXPECT_NE(name.rfind("_Z", 0), 0u) << name << ": a C++ name (the module needs no C++ run-time)";
  }
  return got;
}

}  // namespace qlx::test::modlink

#endif
