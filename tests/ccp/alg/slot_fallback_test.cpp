// labels: sim
// The slot path's fallback queue: a short SM3 final stages in a DMA slot of
// its preferred vq, whose own queue is held elsewhere, so its commands go
// to another vq's queue -- stalled here, so the run times out (-110). The
// device may still run those commands and write the slot: the slot stays
// taken until that queue has passed them (the queue then runs again), and
// comes back after.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ccp/alg/sm3/sm3_ccp.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/vq_dma_slots.h"
#include "platform/regs.h"
#include "qlx_ccp.h"
#include "qlx_sm3.h"
#include "support/sim_machine.h"
#include "tests/ccp/alg/hash_machines.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::hash;

// The free DMA slots of |vq| (taken and given back).
int FreeSlots(int vq) {
  std::vector<int> got;
  for (int s; (s = qlx_vq_mem_alloc(vq, 1)) >= 0;) got.push_back(s);
  for (int s : got) EXPECT_EQ(qlx_vq_mem_free(vq, s, 1), 0);
  return static_cast<int>(got.size());
}

TEST(SlotFallback, TimedOutSlotStaysTakenUntilTheOtherQueuePasses) {
  SimMachine m(OneDeviceMachine(Kind::kMdev, 5));
  ASSERT_EQ(qlx_ccp_init(0), 0);
  const int vq = ccp_get_qidx_prefer();
  ASSERT_GE(vq, 0);
  const int all = FreeSlots(vq);
  ASSERT_GT(all, 0);
  // Every queue held but one other than the vq's own; that one stalls.
  std::vector<ccp_cmd_queue *> held;
  for (ccp_cmd_queue *q; (q = ccp_get_queue_no_wait()) != nullptr;) held.push_back(q);
  ccp_cmd_queue *other = nullptr;
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i]->vq_idx != vq) {
      other = held[i];
      held.erase(held.begin() + static_cast<long>(i));
      break;
    }
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(m.Ctl("ccp 0 stall " + std::to_string(other->id)), 0);
  ccp_put_queue(other);

  QLX_SM3_DIGEST_CTX ctx = {};
  uint8_t md[32];
  const std::vector<uint8_t> msg = Random(100);
  ASSERT_EQ(qlx_ccp_sm3_digest_init(&ctx), 0);
  ASSERT_EQ(qlx_ccp_sm3_digest_update(&ctx, msg.data(), msg.size()), 0);  // buffered
  EXPECT_EQ(qlx_ccp_sm3_digest_final(&ctx, md), -110);
  EXPECT_EQ(FreeSlots(vq), all - 1);  // kept while the command may still run

  ASSERT_EQ(m.Ctl("ccp 0 unstall " + std::to_string(other->id)), 0);
  auto idle = [other] { return reg_read32(other->head_reg) == reg_read32(other->reg_base + CCP_Q_TAIL_LO); };
  for (int i = 0; i < 60000 && !idle(); ++i) usleep(1000);
  ASSERT_TRUE(idle());
  EXPECT_EQ(FreeSlots(vq), all);  // given back once the queue passed it
  for (ccp_cmd_queue *q : held) ccp_put_queue(q);
  EXPECT_EQ(qlx_ccp_sm3_digest_cleanup(&ctx), 0);
  qlx_ccp_destroy();
}

}  // namespace
