// libqlx.so exports the Aigis functions and the SM3 expansion, and none of
// the kit's names (they must not interpose on another kit in the process).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

TEST(AigisExports, LibraryExportsTheApiButNotTheKit) {
  const std::string lib = std::string(QLX_BUILD_DIR) + "/libqlx.so";
  const std::string cmd = "nm -D --defined-only " + lib + " 2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char addr[64], type[8], name[400];
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
  }
  pclose(f);
  if (names.empty()) GTEST_SKIP() << "libqlx.so not built at " << lib;
  for (const char *w : {"sm3", "sm3_extended", "expand_mat", "challenge", "qlx_sw_aigis_akcipher_init",
                        "qlx_sw_aigis_akcipher_cleanup", "qlx_sw_aigis_akcipher_set_key",
                        "qlx_sw_aigis_akcipher_gen_keypair", "qlx_sw_aigis_akcipher_sign",
                        "qlx_sw_aigis_akcipher_verify"})
    EXPECT_TRUE(names.count(w)) << w;
  for (const auto &n : names) {
    EXPECT_NE(n.rfind("pqmagic_", 0), 0u) << n;
    EXPECT_NE(n, "randombytes");
  }
}

}  // namespace
