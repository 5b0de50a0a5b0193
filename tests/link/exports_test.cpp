// libqlx.so against cmake/libqlx.exports: it exports exactly the listed
// names, and its own references to them bind inside it (no dynamic
// relocation names an exported function or read-only table, so an
// application's function or table of the same name cannot replace the
// library's); only the variables marked "writable" stay interposable, and
// those are exactly the exported variables the installed headers declare;
// every name an installed header declares is exported, and so is every
// name a public or library header declares with QLX_EXPORT.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// StripAttributes: |d| without its __attribute__((...)) groups.
std::string StripAttributes(std::string d) {
  for (size_t at; (at = d.find("__attribute__")) != std::string::npos;) {
    size_t i = d.find('(', at), depth = 0;
    for (; i < d.size(); ++i) {
      if (d[i] == '(') ++depth;
      if (d[i] == ')' && --depth == 0) break;
    }
    d.erase(at, i == d.size() ? std::string::npos : i + 1 - at);
  }
  return d;
}

// DeclaredName: the name a declaration (mark removed, up to its ';' or
// '{') declares: the identifier before the first '(' of a function, the
// last identifier (arrays and initialisers dropped) of a variable.
std::string DeclaredName(std::string d) {
  d = StripAttributes(d);
  const size_t eq = d.find('=');
  if (eq != std::string::npos) d.erase(eq);
  const size_t paren = d.find('(');
  const bool fn_ptr = paren != std::string::npos && d.find_first_not_of(" \t\n", paren + 1) != std::string::npos &&
                      d[d.find_first_not_of(" \t\n", paren + 1)] == '*';
  std::string head = paren != std::string::npos && !fn_ptr ? d.substr(0, paren) : d;
  if (fn_ptr) head = d.substr(paren + 1, d.find(')', paren) - paren - 1);
  const size_t br = head.find('[');
  if (br != std::string::npos) head.erase(br);
  size_t e = head.find_last_not_of(" \t\n");
  if (e == std::string::npos) return {};
  size_t b = e;
  while (b > 0 && (std::isalnum(static_cast<unsigned char>(head[b - 1])) || head[b - 1] == '_')) --b;
  return head.substr(b, e + 1 - b);
}

// MarkedNames: every name declared with QLX_EXPORT in the headers of the
// public include folder and the library's folders, read after the
// preprocessor (so names built by macros count too); name -> header.
std::map<std::string, std::string> MarkedNames() {
  const std::string src = QLX_SOURCE_DIR;
  const char *mark = "qlx_export_mark_";
  std::string tu;
  std::istringstream dirs(QLX_HEADER_DIRS);
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!std::filesystem::exists(src + "/" + d)) continue;
    for (const auto &e : std::filesystem::recursive_directory_iterator(src + "/" + d))
      if (e.path().extension() == ".h")
        tu += "# 1 \"" + e.path().string() + "\"\n#include \"" + e.path().string() + "\"\n";
  }
  const std::string tu_path = std::string(QLX_BUILD_DIR) + "/exports_decls.cpp";
  std::ofstream(tu_path) << tu;
  const std::string out = Shell(std::string(QLX_CXX_COMPILER) + " -E -x c++ -std=c++20 -D_GNU_SOURCE -DQLX_EXPORT_H" +
                                " -DQLX_EXPORT=" + mark + " -DQLX_BEGIN_DECLS= -DQLX_END_DECLS= -I" + src + " -I" +
                                src + "/include -I" + QLX_BUILD_DIR + " " + tu_path + " 2>/dev/null");
  std::map<std::string, std::string> names;
  std::string file;
  size_t pos = 0;
  for (size_t at; (at = out.find(mark, pos)) != std::string::npos; pos = at + 1) {
    const size_t line_mark = out.rfind("\n# ", at);
    if (line_mark != std::string::npos) {
      const size_t q = out.find('"', line_mark);
      file = out.substr(q + 1, out.find('"', q + 1) - q - 1);
    }
    const size_t end = out.find_first_of(";{", at);
    const std::string n = DeclaredName(out.substr(at + std::strlen(mark), end - at - std::strlen(mark)));
    if (!n.empty()) names.emplace(n, file.substr(file.rfind(src, 0) == 0 ? src.size() + 1 : 0));
  }
  return names;
}

TEST(LibraryExports, EveryMarkedDeclarationIsExported) {
  const auto marked = MarkedNames();
  ASSERT_GT(marked.size(), 400u) << "headers not preprocessed";
  const auto got = Exported();
  ASSERT_FALSE(got.empty()) << kLib << " not built";
  for (const auto &[n, h] : marked) EXPECT_TRUE(got.count(n)) << "marked QLX_EXPORT in " << h << " but not exported: " << n;
  // Names the PSP interface hands to applications, among them.
  for (const char *n : {"psp_dispatch_cmd", "psp_mem_alloc", "psp_mem_free_global", "psp_heap_cleanup",
                        "platform_status", "ulv_selftest", "g_hyp_rc", "vaqel_psp_id"})
    EXPECT_TRUE(marked.count(n)) << n << " not found among the marked declarations";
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
