// labels: sim
// The completion-notification request on a simulated co-processor: each
// request is the 8-byte queue number at offset 85 of the device node, seen
// by the device in order with the register writes (before the doorbell
// that follows it); a request the driver refuses is logged under the
// routine's name with its errno and the caller goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ccp/ccp_notify.h"
#include "device/pci_dev.h"
#include "platform/regs.h"
#include "support/sim_machine.h"
#include "tests/sim/ccp_support/vfio_device.h"

namespace {

using qlx::test::SimMachine;
using qlx::test::VfioDevice;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class Notify : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(
        R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": )" +
        std::to_string(GetParam()) + "}]}");
    ASSERT_TRUE(v_.Open(7, "0000:05:00.2", 0x300000000ull, 1u << 20)) << v_.error;
    pci_.fd = v_.device;
    dev_.pci = &pci_;
    q_.ccp = &dev_;
  }
  void Use(uint64_t id) {
    q_.id = id;
    q_.reg_base = v_.bar + 0x1000 * (id + 1);
  }
  std::string Ctl(const std::string &line) {
    std::string r;
    EXPECT_EQ(m_->Ctl("ccp 0 " + line, &r), 0) << line;
    return r;
  }
  // Calls the routine and returns what it logged.
  std::string NotifyLog() {
    CaptureStderr();
    ccp_queue_intr_notify(&q_);
    return GetCapturedStderr();
  }
  std::unique_ptr<SimMachine> m_;
  VfioDevice v_;
  qlx_pci_device pci_{};
  ccp_device dev_{};
  ccp_cmd_queue q_{};
};

std::string NotifyLine(uint64_t queue) {
  return "pid=" + std::to_string(getpid()) + " dev=0 queue=" + std::to_string(queue) + "\n";
}

TEST_P(Notify, RecordedInOrderBeforeTheDoorbell) {
  Use(3);
  EXPECT_EQ(NotifyLog(), "");
  reg_write32(q_.reg_base + CCP_Q_TAIL_LO, 0x1000);  // the doorbell that follows (queue stopped)
  Use(1);
  EXPECT_EQ(NotifyLog(), "");
  const std::string trace = Ctl("trace regs 10");
  const size_t first = trace.find(NotifyLine(3));
  const size_t bell = trace.find("off=0x4004 val=0x00001000");
  const size_t second = trace.find(NotifyLine(1));
  ASSERT_NE(first, std::string::npos) << trace;
  ASSERT_NE(bell, std::string::npos) << trace;
  ASSERT_NE(second, std::string::npos) << trace;
  EXPECT_LT(first, bell) << trace;
  EXPECT_LT(bell, second) << trace;
  EXPECT_NE(Ctl("counters").find("notifies 2\n"), std::string::npos);
}

TEST_P(Notify, RefusedRequestIsLoggedAndTheCallerGoesOn) {
  Use(2);
  Ctl("notify fail 2");
  for (int i = 0; i < 2; ++i) {
    const std::string log = NotifyLog();
    EXPECT_NE(log.find("[error] ccp_queue_intr_notify("), std::string::npos) << log;
    EXPECT_NE(log.find("pwrite failed, errno 5.\n"), std::string::npos) << log;
  }
  EXPECT_EQ(Ctl("trace regs 10").find("queue="), std::string::npos);
  EXPECT_EQ(NotifyLog(), "");  // the knob is used up
  EXPECT_NE(Ctl("trace regs 10").find(NotifyLine(2)), std::string::npos);
  // A queue number the device does not have: refused with EINVAL.
  Use(7);
  q_.reg_base = v_.bar;
  EXPECT_NE(NotifyLog().find("pwrite failed, errno 22.\n"), std::string::npos);
  // No device record: logged, nothing written.
  q_.ccp = nullptr;
  EXPECT_NE(NotifyLog().find("Invalid cmd_q"), std::string::npos);
  ccp_queue_intr_notify(nullptr);
  EXPECT_NE(Ctl("counters").find("notifies 1\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Versions, Notify, testing::Values(5, 6),
                         [](const testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

}  // namespace
