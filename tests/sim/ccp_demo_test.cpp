// labels: sim
// The pass-through demo step against a simulated machine, and without one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/sim_machine.h"
#include "support/temp_root.h"

int qlx_demo_passthrough(void);

namespace {

TEST(CcpDemo, CopiesThroughAQueue) {
  for (int version : {5, 6}) {
    qlx::test::SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": )" +
                            std::to_string(version) + "}]}");
    testing::internal::CaptureStdout();
    int rc = qlx_demo_passthrough();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("version " + std::to_string(version)), std::string::npos) << out;
    EXPECT_NE(out.find("copy of 512 bytes matches"), std::string::npos) << out;
    std::string reply;
    ASSERT_EQ(m.Ctl("ccp 0 counters", &reply), 0);
    EXPECT_NE(reply.find("descriptors.0 2\n"), std::string::npos) << reply;
  }
}

TEST(CcpDemo, SaysWhatIsMissing) {
  {
    qlx::test::TempRoot empty;  // a root without devices
    testing::internal::CaptureStdout();
    EXPECT_EQ(qlx_demo_passthrough(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no vfio-pci co-processor"), std::string::npos);
  }
  unsetenv("QLX_SIM_ROOT");
  qlx::test::ResetSeamCaches();
  testing::internal::CaptureStdout();
  EXPECT_EQ(qlx_demo_passthrough(), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("QLX_SIM_ROOT is not set"), std::string::npos);
}

}  // namespace
