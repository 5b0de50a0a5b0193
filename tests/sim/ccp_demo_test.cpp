// labels: sim
// The pass-through demo step against a simulated machine, and without one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/sim_machine.h"
#include "support/temp_root.h"

int qlx_demo_passthrough(void);
int qlx_demo_ccp(void);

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

// The library's start-up step of the demo, on the demo's machine after the
// direct VFIO step (which must have given the groups back): both devices
// reported, every queue copied, every descriptor run by the device.
TEST(CcpDemo, StartsTheLibraryAndCopiesThroughEveryQueue) {
  qlx::test::SimMachine m(R"({"cpu": {"hypervisor": false}, "devices": [
    {"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5},
    {"bdf": "0000:06:00.2", "iommu_group": 8, "version": 6}]})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(qlx_demo_passthrough(), 0);
  const int rc = qlx_demo_ccp();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("qlx_ccp_init succeeded"), std::string::npos) << out;
  EXPECT_NE(out.find("2 devices"), std::string::npos) << out;
  EXPECT_NE(out.find(" 0:05:00.2,"), std::string::npos) << out;  // the report's address text
  EXPECT_NE(out.find(" 0:06:00.2,"), std::string::npos) << out;
  EXPECT_NE(out.find("10 of 10 queues copied correctly"), std::string::npos) << out;
  // 4096 bytes per queue in 512-byte pieces (the queue's private LSB
  // region): 16 descriptors on each of the ten queues, plus the direct
  // step's 2 on one of them.
  uint64_t total = 0;
  for (int dev = 0; dev < 2; ++dev) {
    std::string reply;
    ASSERT_EQ(m.Ctl("ccp " + std::to_string(dev) + " counters", &reply), 0);
    for (int q = 0; q < 5; ++q) {
      const std::string key = "descriptors." + std::to_string(q) + " ";
      const size_t at = reply.find(key);
      ASSERT_NE(at, std::string::npos) << reply;
      const uint64_t n = std::stoull(reply.substr(at + key.size()));
      EXPECT_TRUE(n == 16 || n == 18) << "device " << dev << " queue " << q << ": " << n;
      total += n;
    }
    EXPECT_NE(reply.find("\nerrors 0\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\ndma_faults 0\n"), std::string::npos) << reply;
  }
  EXPECT_EQ(total, 162u);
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
