// sm4_machine.h - simulated machines and queue checks of the SM4 driver tests.
#ifndef QLX_TESTS_CCP_ALG_SM4_SM4_MACHINE_H
#define QLX_TESTS_CCP_ALG_SM4_SM4_MACHINE_H

#include <string>

#include "ccp/ccp_queue_pool.h"

namespace qlx::test::sm4 {

// One co-processor of |version| behind one mediated device (DMA-mapping
// mode 3: small requests take the slot path).
inline std::string OneDevice(int version) {
  return std::string(R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)") +
         R"({"bdf": "0000:05:00.2", "driver": "qlx", "version": )" + std::to_string(version) +
         R"(, "device": "0x14bc", "mdevs": [{"uuid": "83b8f4f2-0000-0000-0000-000000000001", "iommu_group": 20, "idx": 0, "use": 0}]}]})";
}

// True when no hardware queue's lock word names an owner.
inline bool AllQueuesFree() {
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq)
    if (ccp_get_vq_by_idx(vq) != nullptr && ccp_get_state(vq) > 1) return false;
  return true;
}

}  // namespace qlx::test::sm4

#endif
