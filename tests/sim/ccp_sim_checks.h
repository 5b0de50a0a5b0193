// ccp_sim_checks.h - steps the co-processor driver tests on a simulated
// machine share: the legacy SM2/ECC descriptor form, and the check that a
// later process finds every queue lock word and vq DMA slot free.
#ifndef QLX_TESTS_SIM_CCP_SIM_CHECKS_H
#define QLX_TESTS_SIM_CCP_SIM_CHECKS_H

#include <gtest/gtest.h>

#include <string>

#include "ccp/ccp_queue_pool.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_ccp.h"
#include "support/sim_machine.h"

namespace qlx::test {

// Device 0 without the key-information layout bit of 0x104 and without bit
// 10 of the version register: the legacy descriptor form (SM2 curve only,
// no P-256 offered). Before qlx_ccp_init.
inline void LegacyDescriptorForm(SimMachine &m) {
  std::string v;
  ASSERT_EQ(m.Ctl("ccp 0 reg 0x100", &v), 0);
  const unsigned long ver = std::stoul(v, nullptr, 0) & ~0x400ul;
  ASSERT_EQ(m.Ctl("ccp 0 reg 0x104 0"), 0);
  ASSERT_EQ(m.Ctl("ccp 0 reg 0x100 " + std::to_string(ver)), 0);
}

// A fresh process (this one, after its children ended) finds no queue lock
// word held and no vq DMA slot taken.
inline void ExpectQueuesAndSlotsFree() {
  ASSERT_EQ(qlx_ccp_init(0), 0);
  int vqs = 0;
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (ccp_vq_queue(vq) == nullptr) continue;
    ++vqs;
    const int st = ccp_get_state(vq);
    EXPECT_TRUE(st == 0 || st == 1) << "vq " << vq << " lock word " << st;
    EXPECT_EQ(qlx_vq_mem_occupied_count(vq), 0) << "vq " << vq;
  }
  EXPECT_GT(vqs, 0);
  qlx_ccp_destroy();
}

}  // namespace qlx::test

#endif
