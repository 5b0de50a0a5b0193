// hash_fixture.h - the fixture the synchronous SM3 and SHA-2 driver tests
// share: one simulated co-processor of a chosen kind and version (see
// hash_machines.h) with the library up for each test, the machine list
// the suites run on, and small checks both make (every queue given back,
// all five hardware queues stalled or running, a message continued).
#ifndef QLX_TESTS_CCP_ALG_HASH_FIXTURE_H
#define QLX_TESTS_CCP_ALG_HASH_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ccp/ccp_queue_pool.h"
#include "qlx_ccp.h"
#include "tests/ccp/alg/hash_machines.h"

namespace qlx::test::hash {

class OneDeviceTest : public ::testing::TestWithParam<std::tuple<Kind, int>> {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(OneDeviceMachine(std::get<0>(GetParam()), std::get<1>(GetParam())));
    ASSERT_EQ(qlx_ccp_init(0), 0);
  }
  void TearDown() override {
    qlx_ccp_destroy();
    m_.reset();
  }
  // Stalls (or lets run again) all five hardware queues of device 0; false
  // when the simulator refused one.
  [[nodiscard]] bool StallAll(bool stall) const {
    for (int q = 0; q < 5; ++q)
      if (m_->Ctl(std::string("ccp 0 ") + (stall ? "stall " : "unstall ") + std::to_string(q)) != 0) return false;
    return true;
  }
  std::unique_ptr<SimMachine> m_;
};

// Every virtual queue of the process is free (no run kept one): 0, or 1
// for a queue given back after a time-out (re-program before use).
inline void ExpectQueuesReleased() {
  for (int v = 0; v < CCP_MAX_VQ; ++v)
    if (ccp_vq_queue(v) != nullptr) {
      EXPECT_LE(ccp_get_state(v), 1) << "vq " << v;
      EXPECT_GE(ccp_get_state(v), 0) << "vq " << v;
    }
}

// a || b.
inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The machines: vfio-pci, the kernel driver and the maker's module, each
// with a version 5 and a version 6 device; tests named kind_vN.
inline auto OneDeviceMachines() {
  return ::testing::Combine(::testing::Values(Kind::kVfio, Kind::kKernel, Kind::kMdev), ::testing::Values(5, 6));
}
inline std::string OneDeviceName(const ::testing::TestParamInfo<std::tuple<Kind, int>> &i) {
  return KindName(std::get<0>(i.param)) + "_v" + std::to_string(std::get<1>(i.param));
}

}  // namespace qlx::test::hash

#endif
