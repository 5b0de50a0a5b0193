// labels: sim
// The completion waits' CPU-time accounting switch: off (the default), a
// wait that waits adds nothing to ccp_wait_cpu_ns; on, such a wait (it
// spins) adds some of the thread's CPU time, a wait that finds its
// submission done adds nothing, and the counter is per thread. The device
// holds each command through the simulator's latency knob; whether a wait
// waited is read from ccp_wait_time_ns, never timed here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "support/ccp_machines.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::SimMachine;

// Turns the accounting off again however the test ends.
struct AccountingOff {
  ~AccountingOff() { ccp_wait_cpu_accounting(0); }
};

std::string Latency(const ccp_cmd_queue *q, int us) {
  return "ccp " + std::to_string(q->ccp->pci->dev_idx) + " latency " + std::to_string(q->id) + " " +
         std::to_string(us);
}

// One LSB -> memory pass-through of 32 bytes into |dst|, rung; its end.
uint32_t Submit(ccp_cmd_queue *q, void *dst) {
  ccp_passthru_param out = {static_cast<uint64_t>(q->lsb_pt_slot) * 32u, reinterpret_cast<uintptr_t>(dst), 0, 0, 32, 0};
  q->ccp->actions->passthru(&out, q, 0, 0);
  ccp_crypto_run(q);
  return q->tail;
}

TEST(WaitCpuAccounting, CountsOnlyWhenSwitchedOn) {
  qlx::test::InStartedMachine(qlx::test::KernelCcpMachine(), [](SimMachine &m) {
    AccountingOff restore;
    ccp_cmd_queue *q = ccp_get_specific_queue(0, 0);
    ASSERT_NE(q, nullptr);
    auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(4096));
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(m.Ctl(Latency(q, 20000)), 0);
    struct Case {
      int on;
      bool counts;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{0, false}}) {
      ccp_wait_cpu_accounting(c.on);
      const uint64_t wall0 = ccp_wait_time_ns(), cpu0 = ccp_wait_cpu_ns();
      const uint32_t lap = ccp_vq_lap_read(q->vq_idx);
      const uint32_t end = Submit(q, buf);
      ASSERT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), 0) << "on " << c.on;
      ASSERT_GT(ccp_wait_time_ns(), wall0) << "the wait did not wait (on " << c.on << ")";
      if (c.counts)
        EXPECT_GT(ccp_wait_cpu_ns(), cpu0) << "a spinning wait counted no CPU";
      else
        EXPECT_EQ(ccp_wait_cpu_ns(), cpu0) << "counted while off";
      // Done already: nothing more, also with the switch on.
      ccp_wait_cpu_accounting(1);
      const uint64_t cpu1 = ccp_wait_cpu_ns();
      EXPECT_EQ(ccp_check_queue_busy(q, 0, end, lap, 1), 0);
      EXPECT_EQ(ccp_wait_cpu_ns(), cpu1);
    }
    uint64_t other = 1;
    std::thread([&] { other = ccp_wait_cpu_ns(); }).join();
    EXPECT_EQ(other, 0u);  // per thread
    ASSERT_EQ(m.Ctl(Latency(q, 0)), 0);
    ccp_put_queue(q);
    mem_pool_dma_free(buf);
  });
}

}  // namespace
