// labels: sim
// ccp_sm2_mod.o, ccp_ecc_mod.o and ccp_sha2_mod.o beside libqlx.so: a C99
// program linked with the three objects, the library and libcrypto
// (ccp_modules_app.c) runs the modules' own driver entry points on a
// simulated co-processor that the library brings up; OpenSSL checks the
// results (SHA-256, SM2 and P-256 signatures both ways, a damaged one
// refused).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/multiproc.h"
#include "support/sim_machine.h"
#include "support/text_count.h"

namespace {

TEST(CcpModules, DriversRunOnTheCoprocessorBesideTheLibrary) {
  if (std::string(QLX_CCP_MODULES_APP).empty()) GTEST_SKIP() << "not linked in this configuration";
  qlx::test::SimMachine m;
  const qlx::test::ChildStreams s = qlx::test::RunWithStreams(
      [] {
        execl(QLX_CCP_MODULES_APP, QLX_CCP_MODULES_APP, static_cast<char *>(nullptr));
        return 101;
      },
      120000);
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_EQ(qlx::test::CountOf(s.out, "not ok"), 0u) << s.out;
  EXPECT_EQ(qlx::test::CountOf(s.out, "ok "), 8u) << s.out;
}

}  // namespace
