// The qlx provider's SM2 key keeps its software signing record: signatures
// made with a fresh context each (as "openssl speed" and most callers sign)
// reuse the record the key's first signature made, instead of making a new
// one and computing the key's (1 + d)^-1 again for every context. Counted
// by a shim preloaded before libqlx.so into a small C program
// (prov_sm2_fresh_app.c); every signature verifies with OpenSSL's default
// provider.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/modules/prov_support.h"

namespace {

TEST(ProviderSm2Record, FreshContextsReuseTheKeysRecord) {
#ifdef QLX_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer build's module needs the sanitizer's run-time loaded first";
#endif
  const std::string cmd = std::string("env LD_PRELOAD=") + QLX_TEST_SM2_RECORD_SHIM + " " + QLX_TEST_SM2_FRESH_APP +
                          " " + qlx::test::ModuleDir() + " 20 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int st = pclose(p);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  int signed_n = -1, verified = -1, records = -1;
  const size_t at = out.find("signed ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "signed %d verified %d new records %d", &signed_n, &verified, &records), 3)
      << out;
  EXPECT_EQ(signed_n, 20);
  EXPECT_EQ(verified, 20);
  EXPECT_EQ(records, 1) << "software SM2 records made for 20 fresh signing contexts of one key";
}

}  // namespace
