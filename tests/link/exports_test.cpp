// libqlx.so against cmake/libqlx.exports: it exports exactly the listed
// names, and its own references to them bind inside it (no dynamic
// relocation names an exported function or read-only table, so an
// application's function or table of the same name cannot replace the
// library's); only the variables marked "writable" stay interposable, and
// those are exactly the exported variables the installed headers declare;
// every name an installed header declares is exported.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string kLib = std::string(QLX_BUILD_DIR) + "/libqlx.so";

std::string Shell(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Listed {
  std::set<std::string> all, writable;
};

Listed ReadList() {
  Listed l;
  std::ifstream f(std::string(QLX_SOURCE_DIR) + "/cmake/libqlx.exports");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string name, mark;
    in >> name >> mark;
    l.all.insert(name);
    if (mark == "writable") l.writable.insert(name);
  }
  return l;
}

// name -> nm type letter of the library's defined dynamic symbols.
std::map<std::string, char> Exported() {
  std::map<std::string, char> m;
  std::istringstream in(Shell("nm -D --defined-only " + kLib + " 2>/dev/null"));
  std::string addr, type, name;
  while (in >> addr >> type >> name) m[name.substr(0, name.find('@'))] = type[0];
  return m;
}

TEST(LibraryExports, ExactlyTheListedNames) {
  const Listed l = ReadList();
  ASSERT_GT(l.all.size(), 400u) << "cmake/libqlx.exports not read";
  const auto got = Exported();
  ASSERT_FALSE(got.empty()) << kLib << " not built";
  for (const auto &n : l.all) EXPECT_TRUE(got.count(n)) << "listed but not exported: " << n;
  for (const auto &[n, t] : got) EXPECT_TRUE(l.all.count(n)) << "exported but not listed: " << n;
}

TEST(LibraryExports, OwnReferencesBindInside) {
  const Listed l = ReadList();
  const std::string relocs = Shell("objdump -R " + kLib + " 2>/dev/null");
  ASSERT_NE(relocs.find("DYNAMIC RELOCATION RECORDS"), std::string::npos) << kLib << " not built";
  std::istringstream in(relocs);
  std::string line;
  int named = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string off, type, value;
    if (!(f >> off >> type >> value) || type.rfind("R_X86_64_", 0) != 0) continue;
    const std::string sym = value.substr(0, value.find_first_of("@+"));
    if (!l.all.count(sym)) continue;  // outside libraries, or no symbol
    ++named;
    EXPECT_TRUE(l.writable.count(sym)) << type << " against " << sym
                                       << ": the library would use an application's definition";
  }
  EXPECT_GT(named, 0) << "no relocation against a writable variable seen; is objdump working?";
}

// The text of the installed headers (include/*.h).
std::string InstalledHeaders() {
  return Shell("cat " + std::string(QLX_SOURCE_DIR) + "/include/*.h 2>/dev/null");
}

bool NamedIn(const std::string &text, const std::string &name) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
    const size_t e = p + name.size();
    if ((p == 0 || !word(text[p - 1])) && (e == text.size() || !word(text[e]))) return true;
  }
  return false;
}

// Only the variables an installed header declares are shared with the
// application (marked "writable": interposable, so a copy relocation of
// the application's is the one copy both sides use). Every other exported
// variable or table is the library's own and bound inside it, so an
// application's globals of common names (num_nodes, distance, ...) stay
// the application's.
TEST(LibraryExports, OnlyHeaderDeclaredVariablesAreShared) {
  const Listed l = ReadList();
  const std::string headers = InstalledHeaders();
  ASSERT_NE(headers.find("QLX_EXPORT"), std::string::npos) << "include/*.h not read";
  const auto got = Exported();
  ASSERT_FALSE(got.empty()) << kLib << " not built";
  const std::string writable_types = "BDVGS";  // .bss, .data (also relro), weak objects, small data
  for (const auto &[n, t] : got) {
    if (!l.all.count(n)) continue;
    const bool in_writable = writable_types.find(t) != std::string::npos;
    const bool shared = in_writable && NamedIn(headers, n);
    EXPECT_EQ(shared, l.writable.count(n) == 1) << n << " (nm type " << t << ")";
  }
  for (const auto &n : l.writable) EXPECT_TRUE(NamedIn(headers, n)) << n << " is shared but no header declares it";
}

// |text| without its preprocessor lines (a macro that declares functions
// by a parameter name is not a declaration of that name).
std::string WithoutDirectives(const std::string &text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  bool continued = false;
  while (std::getline(in, line)) {
    const bool directive = continued || line.find_first_not_of(" \t") == line.find('#');
    continued = directive && !line.empty() && line.back() == '\\';
    if (!directive) out += line + "\n";
  }
  return out;
}

// What an installed header declares with QLX_EXPORT, the library exports.
TEST(LibraryExports, EveryInstalledDeclarationIsExported) {
  const std::string headers = WithoutDirectives(InstalledHeaders());
  const auto got = Exported();
  ASSERT_FALSE(got.empty()) << kLib << " not built";
  // "QLX_EXPORT <type> <name>(" or "QLX_EXPORT extern <type> <name>[...];"
  const std::regex decl(R"(QLX_EXPORT\s+(?:extern\s+)?[^;(){}]*?\b([A-Za-z_]\w*)\s*(?:\(|\[|;))");
  int seen = 0;
  for (std::sregex_iterator it(headers.begin(), headers.end(), decl), end; it != end; ++it) {
    const std::string n = (*it)[1];
    if (n == "__attribute__") continue;  // a declaration split by an attribute
    ++seen;
    EXPECT_TRUE(got.count(n)) << n << " is declared in an installed header but not exported";
  }
  EXPECT_GT(seen, 300);
}

}  // namespace
