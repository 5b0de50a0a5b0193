// labels: sim;mp
// A stalled hardware queue after the library's real start-up: the wait of
// a copy gives the watchdog result after 5 seconds and the register dump
// reaches the machine's system log with the registers the simulator shows;
// while another process keeps copying through the other queues. Once the
// queue runs again the late copy lands, the queue is usable again, and no
// lock word is left taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/dma_mem.h"
#include "qlx_ccp.h"
#include "support/ccp_copy.h"
#include "support/ccp_machines.h"
#include "support/multiproc.h"
#include "support/sim_machine.h"

namespace {

using qlx::test::CcpCopy;
using qlx::test::CcpTally;
using qlx::test::CcpWait;

std::string Line(const char *fmt, uint32_t off, uint32_t val) {
  char b[96];
  std::snprintf(b, sizeof b, fmt, off, val);
  return b;
}

TEST(CcpWatchdog, StalledQueueTimesOutWithARegisterDump) {
  qlx::test::SimMachine m(qlx::test::KernelCcpMachine());
  ASSERT_EQ(qlx_ccp_init(0), 0);
  int vqs[CCP_MAX_VQ];
  const int nvq = qlx::test::CcpVqList(vqs, CCP_MAX_VQ);
  ASSERT_GE(nvq, 2);
  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(8192));
  ASSERT_NE(buf, nullptr);
  for (int i = 0; i < 1024; ++i) buf[i] = static_cast<uint8_t>(i * 5 + 1);

  ccp_cmd_queue *q = ccp_get_specific_queue(vqs[0], 0);
  ASSERT_NE(q, nullptr);
  const int dev = q->ccp->pci->dev_idx, hwq = static_cast<int>(q->id);
  ASSERT_EQ(m.Ctl("ccp " + std::to_string(dev) + " stall " + std::to_string(hwq)), 0);

  // Another process copies through the other queues meanwhile.
  qlx::test::StartGate gate;
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (!gate.Wait() || qlx_ccp_init(0) != 0) _exit(2);
    auto *b = static_cast<uint8_t *>(mem_pool_dma_alloc(8192));
    CcpTally t;
    for (int n = 0; n < 200; ++n)
      for (int i = 1; i < nvq; ++i) {
        ccp_cmd_queue *oq = ccp_get_specific_queue(vqs[i], 1);
        if (CcpCopy(b, b + 4096, 1 + static_cast<uint32_t>(n * 13 % 4096), CcpWait::kReach, &t, false, oq) != 0)
          _exit(3);
      }
    qlx_ccp_destroy();
    _exit(0);
  }
  gate.Open();

  CcpTally t;
  EXPECT_EQ(CcpCopy(buf, buf + 4096, 1024, CcpWait::kDrain, &t, false, q), -1);
  EXPECT_EQ(t.timeouts, 1u);
  EXPECT_EQ(qlx::test::WaitChild(other, 60000), 0);

  // The dump shows what the simulator holds for the stalled queue.
  const auto regs = qlx::test::ReadSimQueue(m, dev, hwq);
  ASSERT_TRUE(regs.ok);
  EXPECT_NE(regs.head, regs.tail);
  const std::string log = qlx::test::ReadSyslog(m);
  for (const std::string &want :
       {std::string("VQ timeout occurred after 5 seconds"), std::string("=== VQ Status Debug Info ==="),
        "Queue ID: " + std::to_string(hwq) + ",", Line("VQ Tail LO (0x%04X): 0x%08X", 4, regs.tail),
        Line("VQ Head LO (0x%04X): 0x%08X", 8, regs.head), Line("VQ Control (0x%04X): 0x%08X", 0, regs.control),
        Line("VQ Status (0x%04X): 0x%08X", 0x100, regs.status), std::string("=== End VQ Status Debug Info ===")})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  // The failed copy gave the queue back, as re-program before use: the
  // late copy may still write its area.
  EXPECT_EQ(ccp_get_state(vqs[0]), 1);
  EXPECT_EQ(ccp_queue_timeout_pending(q), 1);

  // Running again: the late copy lands and the queue serves new copies.
  ASSERT_EQ(m.Ctl("ccp " + std::to_string(dev) + " unstall " + std::to_string(hwq)), 0);
  for (int i = 0; i < 5000; ++i) {
    const auto r = qlx::test::ReadSimQueue(m, dev, hwq);
    if (r.ok && r.head == r.tail) break;
    usleep(1000);
  }
  EXPECT_EQ(std::memcmp(buf, buf + 4096, 1024), 0);
  q = ccp_get_specific_queue(vqs[0], 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(ccp_queue_timeout_pending(q), 0);
  EXPECT_EQ(CcpCopy(buf, buf + 4096, 1024, CcpWait::kReach, &t, false, q), 0);
  for (int i = 0; i < nvq; ++i) EXPECT_EQ(ccp_get_state(vqs[i]), 0) << vqs[i];
  mem_pool_dma_free(buf);
  qlx_ccp_destroy();
}

}  // namespace
