// The SDF header as a C++ program sees it (it builds alone, as the first
// include of this file), and the C client's list of names against what
// the header declares: every function and variable the header declares
// is used by tests/link/sdf_client_app.c, so the client takes the address
// of each.
#include "qlx_sdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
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

bool IdChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Names of the QLX_EXPORT declarations (functions and variables): the last
// identifier before the first "(", "[" or ";" after the mark.
std::set<std::string> Declared(const std::string &header) {
  std::set<std::string> names;
  const std::string mark = "QLX_EXPORT";
  for (size_t at = header.find(mark); at != std::string::npos; at = header.find(mark, at + mark.size())) {
    const size_t stop = header.find_first_of("([;", at + mark.size());
    if (stop == std::string::npos) break;
    size_t e = stop;
    while (e > at && !IdChar(header[e - 1])) --e;
    size_t b = e;
    while (b > at && IdChar(header[b - 1])) --b;
    if (e > b) names.insert(header.substr(b, e - b));
  }
  return names;
}

// |name| appears in |client| as a whole word right after "(", "&" or ")"
// (a cast or an address taken), spaces allowed between.
bool AddressTaken(const std::string &client, const std::string &name) {
  for (size_t at = client.find(name); at != std::string::npos; at = client.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (at > 0 && IdChar(client[at - 1])) continue;
    if (end < client.size() && IdChar(client[end])) continue;
    size_t b = at;
    while (b > 0 && client[b - 1] == ' ') --b;
    if (b > 0 && (client[b - 1] == '(' || client[b - 1] == '&' || client[b - 1] == ')')) return true;
  }
  return false;
}

TEST(SdfHeader, ClientTakesEveryDeclaredName) {
  const std::string header = Read(std::string(QLX_SOURCE_DIR) + "/include/qlx_sdf.h");
  const std::string client = Read(std::string(QLX_SOURCE_DIR) + "/tests/link/sdf_client_app.c");
  ASSERT_FALSE(header.empty());
  ASSERT_FALSE(client.empty());
  const auto names = Declared(header);
  EXPECT_GE(names.size(), 16u);
  for (const auto &n : names)
    EXPECT_TRUE(AddressTaken(client, n)) << n << " is declared but the client does not take its address";
}

TEST(SdfHeader, RecordsInCpp) {
  EXPECT_EQ(sizeof(ECCCipher), 168u);
  EXPECT_EQ(sizeof(DEVICEINFO), 100u);
}

}  // namespace
