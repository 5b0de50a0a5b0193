// psp_periph_fixture.h - a host machine with the PSP record, both heaps and
// the transport of this process, for the periphery commands (fuses, TPCM,
// TPM, logs). The simulator's control lines are the oracle of what reached
// the firmware.
#ifndef QLX_TESTS_SIM_PSP_SUPPORT_PSP_PERIPH_FIXTURE_H
#define QLX_TESTS_SIM_PSP_SUPPORT_PSP_PERIPH_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "psp/psp_heap.h"
#include "support/psp_attach.h"
#include "support/sim_machine.h"
#include "tests/sim/psp_support/psp_client.h"

namespace qlx::test::psp {

// Hex: |n| bytes as lower-case hex.
inline std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

class PspPeriph : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<SimMachine>(R"({"cpu": {"hypervisor": false}, "psp": {"fw_build": 2300}})");
    ASSERT_EQ(att_.Create(), "");
    ASSERT_EQ(att_.Transport(2300, true), "");
  }
  void TearDown() override {
    psp_heap_fail_nth_alloc_for_test(0);
    att_.Detach();
  }
  std::string C(const std::string &line) { return Ctl(*m_, "psp " + line); }
  // Commands with |id| in the firmware's trace (its last 64 commands).
  size_t Sent(uint32_t id) {
    char w[32];
    std::snprintf(w, sizeof w, "id=0x%x ", id);
    return Count(C("trace 64"), w);
  }

  std::unique_ptr<SimMachine> m_;
  PspAttach att_;
};

}  // namespace qlx::test::psp

#endif
