// The SDF header as a C++ program sees it (it builds alone, as the first
// include of this file), and the C client's list of names against what
// the header declares: every function and variable the header declares
// is used by tests/link/sdf_client_app.c, so the client takes the address
// of each.
#include "qlx_sdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string Read(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Names of the QLX_EXPORT declarations (functions and variables).
std::set<std::string> Declared(const std::string &header) {
  std::set<std::string> names;
  // The declaration may continue on the next lines; the name is the last
  // identifier before "(" (a function) or before "[", ";" (a variable).
  const std::regex decl(R"(QLX_EXPORT\s+[^;(]*?([A-Za-z_][A-Za-z0-9_]*)\s*(\(|\[|;))");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(SdfHeader, ClientTakesEveryDeclaredName) {
  const std::string header = Read(std::string(QLX_SOURCE_DIR) + "/include/qlx_sdf.h");
  const std::string client = Read(std::string(QLX_SOURCE_DIR) + "/tests/link/sdf_client_app.c");
  ASSERT_FALSE(header.empty());
  ASSERT_FALSE(client.empty());
  const auto names = Declared(header);
  EXPECT_GE(names.size(), 13u);
  for (const auto &n : names) {
    const std::regex use("[(&)]\\s*" + n + "\\b");
    EXPECT_TRUE(std::regex_search(client, use)) << n << " is declared but the client does not take its address";
  }
}

TEST(SdfHeader, RecordsInCpp) {
  EXPECT_EQ(sizeof(ECCCipher), 168u);
  EXPECT_EQ(sizeof(DEVICEINFO), 100u);
}

}  // namespace
