// hand_device.h - the library's device records filled in by hand for one
// simulated version-5 co-processor opened with VfioDevice, without the
// library's start-up: a private shared configuration block and host share
// page, the device with |queues| queues whose registers sit in BAR 2
// (queue q at 0x1000 * (q + 1)) and whose rings the caller places, the
// device table, VFIO mode 0 and process id 0x100, and the queue pool.
// Every queue's lock word is 1, so its first claim programs its ring.
// Tests own the object for as long as they use the queues.
#ifndef QLX_TESTS_SIM_CCP_SUPPORT_HAND_DEVICE_H
#define QLX_TESTS_SIM_CCP_SUPPORT_HAND_DEVICE_H

#include <cstdint>
#include <functional>
#include <vector>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_queue_pool.h"
#include "device/pci_dev.h"
#include "foundation/host_share.h"
#include "foundation/process_id.h"
#include "foundation/shared_cfg.h"
#include "platform/regs.h"
#include "tests/sim/ccp_support/vfio_device.h"

extern "C" void set_ccp_vfio_mode_type(int mode);

namespace qlx::test {

struct HandDevice {
  std::vector<uint8_t> cfg = std::vector<uint8_t>(QLX_SHARED_CFG_SIZE, 0);
  std::vector<uint8_t> page = std::vector<uint8_t>(4096, 0);
  qlx_pci_device pci{};
  ccp_device dev{};
  ccp_devs_t devs{};

  // ring(q, &va, &iova) gives queue q's ring of CCP_RING_BYTES. Returns
  // ccp_pool_init's result (0).
  int Init(const VfioDevice &v, int queues, const std::function<void(int, uint64_t *, uint64_t *)> &ring) {
    qlx_shared_cfg = reinterpret_cast<qlx_shared_cfg_t *>(cfg.data());
    qlx_shr_pg_cfg[0] = page.data();
    pci.dev_idx = 0;
    dev.version = 5;
    dev.pci = &pci;
    dev.q_count = queues;
    dev.actions = ccp_get_actions(&dev);
    if (dev.actions == nullptr) return -1;
    for (int q = 0; q < queues; q++) {
      ccp_cmd_queue &cq = dev.queues[q];
      cq.ccp = &dev;
      cq.id = static_cast<uint64_t>(q);
      cq.efd = -1;
      cq.reg_base = v.bar + 0x1000u * static_cast<unsigned>(q + 1);
      cq.head_reg = reinterpret_cast<volatile uint32_t *>(cq.reg_base + CCP_Q_HEAD_LO);
      ring(q, &cq.ring_va, &cq.ring_iova);
      cq.qsize = CCP_RING_BYTES;
      cq.qcontrol = (12u << 3) | (static_cast<uint32_t>(cq.ring_iova >> 32) << 16);
      cq.owner_stamp = 0x77;
    }
    devs.dev_count = 1;
    devs.devs[0] = &dev;
    ccp_devs = &devs;
    set_ccp_vfio_mode_type(0);
    g_id = 0x100;
    const int rc = ccp_pool_init();
    for (int q = 0; q < queues; q++) reinterpret_cast<int32_t *>(page.data())[q] = 1;
    return rc;
  }
};

}  // namespace qlx::test

#endif
