// Numeric version comparison.
#include <gtest/gtest.h>

#include "foundation/version_cmp.h"

namespace {

TEST(VersionCmp, Table) {
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"0.10", "0.6", 1}, {"0.5", "0.6", -1}, {"0.6", "0.6", 0},   {"0.6.0", "0.6", 0},
      {"1.0", "0.99", 1}, {"0.2", "0.10", -1}, {"0.6-rc1", "0.6", 0}, {"", "0", 0},
      {nullptr, "0.1", -1}, {"99999999999999999999999", "1", 1},
  };
  for (const Case &c : cases) {
    int r = qlx_version_cmp(c.a, c.b);
    // Only the sign counts, so a result of any size is reduced to 1, 0 or -1 before it is
    // compared.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << c.b;
    // Swapped arguments must flip the sign, which also tries the null string in second place.
    int s = qlx_version_cmp(c.b, c.a);
    EXPECT_EQ((s > 0) - (s < 0), -c.sign);
  }
}

}  // namespace
