// labels: sim
// Pass-through copies from several threads through queues claimed with
// ccp_get_queue on a simulated co-processor: the first claim of each queue
// (lock word 1) programs its ring, every copy's bytes are compared with the
// source, and every lock word is free at the end.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/host_share.h"
#include "foundation/process_id.h"
#include "platform/regs.h"
#include "support/sim_machine.h"
#include "tests/sim/ccp_support/hand_device.h"
#include "tests/sim/ccp_support/vfio_device.h"

// Exercises the queue pool against a simulated device, from claiming a queue to seeing its work or
// its interrupt arrive. In the copy test, data goes from a thread's source buffer into the claimed
// queue's LSB slots and from there to the destination, with addresses translated through the
// device that g_dev points to. The interrupt test builds its device records by hand and watches
// the eventfds. Both tests fill process-wide pointers with objects of their own, so each resets
// the pool and clears those pointers before it ends.
extern "C" void set_ccp_vfio_mode_type(int mode);

namespace {
constexpr uint64_t kIova = 0x300000000ull;
constexpr size_t kDmaLen = 4u << 20;
constexpr int kQueues = 4;
constexpr uint64_t kData = kQueues * CCP_RING_BYTES;  // data after the rings
// Set before the copy threads start and cleared after they are joined, so the threads read it
// without a lock.
qlx::test::VfioDevice *g_dev = nullptr;
}  // namespace

// Being weak, this yields to a strong definition in the same link. It maps by offset: dma + 0x40
// becomes 0x300000040. An address outside the window, or a call while no device is set, gives all
// ones.
extern "C" __attribute__((weak)) uint64_t va_to_iova(ccp_cmd_queue *, uint64_t va) {
  if (g_dev == nullptr) return ~0ull;
  const uint64_t b = reinterpret_cast<uintptr_t>(g_dev->dma);
  return (va >= b && va < b + g_dev->dma_len) ? g_dev->iova + (va - b) : ~0ull;
}

namespace {

TEST(QueueCopy, ThreadsCopyThroughClaimedQueues) {
  qlx::test::SimMachine m(
      R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  qlx::test::VfioDevice v;
  ASSERT_TRUE(v.Open(7, "0000:05:00.2", kIova, kDmaLen)) << v.error;
  g_dev = &v;
  qlx::test::HandDevice hd;
  ASSERT_EQ(hd.Init(v, kQueues,
                    [&](int q, uint64_t *va, uint64_t *iova) {
                      *va = reinterpret_cast<uintptr_t>(v.dma) + CCP_RING_BYTES * static_cast<unsigned>(q);
                      *iova = kIova + CCP_RING_BYTES * static_cast<unsigned>(q);
                    }),
            0);

  constexpr int kThreads = 6, kIters = 150;
  constexpr uint32_t kLen = 256;
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      // Each thread has its own 0x20000 bytes, source in the lower half and destination in the
      // upper, so the buffers need no locking.
      uint8_t *src = v.dma + kData + static_cast<uint64_t>(t) * 0x20000;
      uint8_t *dst = src + 0x10000;
      for (int i = 0; i < kIters; i++) {
        if (RAND_bytes(src, kLen) != 1) { bad++; return; }
        // Clears the previous round's bytes, so a copy that never lands shows up in the
        // comparison.
        memset(dst, 0, kLen);
        ccp_cmd_queue *q = ccp_get_queue();
        if (q == nullptr) { bad++; return; }
        // Queue ids are 8 slots of 32 bytes apart, exactly kLen: id 1 starts at 768 and id 2 at
        // 1024, so copies on different queues do not overlap.
        const uint64_t lsb = (16u + 8u * q->id) * 32u;  // queue's own LSB slots
        ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src), lsb, 0, 0, kLen, 1};
        ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst), 0, 0, kLen, 0};
        q->ccp->actions->passthru(&in, q, 0, 0);
        q->ccp->actions->passthru(&out, q, 0, 0);
        ccp_crypto_run(q);
        const int rc = ccp_check_queue_busy_simple(q);
        // The result is taken while the queue is still held; afterwards another thread may claim
        // it and overwrite its LSB slots. The comparison below touches only this thread's buffers.
        ccp_put_queue(q);
        if (rc != 0 || memcmp(src, dst, kLen) != 0) bad++;
        else done++;
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kIters);
  for (int q = 0; q < kQueues; q++) {
    // Virtual queue numbers step by 48 per queue, so queue 3 is asked for as 144.
    EXPECT_EQ(ccp_get_state(q * 48), 0) << q;
    uint32_t h = 0, tl = 0;
    ASSERT_EQ(ccp_get_vq_head(q * 48, &h), 0);
    ASSERT_EQ(ccp_get_vq_tail(q * 48, &tl), 0);
    EXPECT_EQ(h, tl);
  }
  ccp_pool_reset();
  ccp_devs = nullptr;
  qlx_shr_pg_cfg[0] = nullptr;
  qlx_shared_cfg = nullptr;
  g_dev = nullptr;
}

// Mediated device: the pool gives each queue an eventfd and hands them to
// the device as its MSI-X vectors, starting at the first queue's number.
TEST(QueueCopy, MediatedDeviceQueuesGetInterruptEventfds) {
  qlx::test::SimMachine m(
      R"({"cpu": {"hypervisor": false}, "devices": [{"bdf": "0000:05:00.2", "iommu_group": 7, "version": 5}]})");
  qlx::test::VfioDevice v;
  ASSERT_TRUE(v.Open(7, "0000:05:00.2", kIova, 1u << 20)) << v.error;
  std::vector<uint8_t> cfg(0x30F000, 0);
  qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg.data());
  qlx_pci_device pci{};
  pci.mdev = 1;
  pci.fd = v.device;
  ccp_device dev{};
  dev.pci = &pci;
  dev.q_count = 2;
  for (int q = 0; q < 2; q++) {
    dev.queues[q].ccp = &dev;
    // Starting at 1 keeps the hardware number different from the index, so a mix-up of the two
    // would signal the wrong eventfd.
    dev.queues[q].id = static_cast<uint64_t>(q + 1);  // hardware queues 1 and 2
    dev.queues[q].efd = -1;
  }
  ccp_devs_t devs{};
  devs.dev_count = 1;
  devs.mdev_q_count = 2;
  devs.devs[0] = &dev;
  ccp_devs = &devs;
  set_ccp_vfio_mode_type(0);
  ASSERT_EQ(ccp_pool_init(), 0);
  const int e0 = ccp_get_vq_efd(0), e1 = ccp_get_vq_efd(48);
  ASSERT_GE(e0, 0);
  ASSERT_GE(e1, 0);
  auto fired = [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
  };
  ASSERT_EQ(m.Ctl("irq 0 2"), 0);  // hardware queue 2 = vq 48
  ASSERT_TRUE(fired(e1));
  uint64_t val = 0;
  EXPECT_EQ(read(e1, &val, 8), 8);
  EXPECT_EQ(val, 1u);  // semaphore mode
  // A zero timeout is enough, since the interrupt for the other queue has already been delivered;
  // this eventfd must have stayed silent.
  pollfd p0 = {e0, POLLIN, 0};
  EXPECT_EQ(poll(&p0, 1, 0), 0);
  ASSERT_EQ(m.Ctl("irq 0 1"), 0);
  EXPECT_TRUE(fired(e0));
  ccp_pool_reset();
  close(e0);
  close(e1);
  ccp_devs = nullptr;
  qlx_shared_cfg = nullptr;
}

}  // namespace
