// labels: sim;mp
// The user DMA regions of the devices (region i at iova_offset + i x len)
// must stay below the burst area (iova_offset + 0x20000000): a device whose
// region would reach it is refused, and every queue left copies exactly
// through burst buffers. Two machines, through qlx_ccp_init: nine devices
// with 64 MiB regions (device 8 would sit on the burst area) and 26 devices
// with the default 20 MiB regions (device 25 would overlap it).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ccp/ccp_queue_pool.h"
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
using qlx::test::SimMachine;

// |n| co-processors behind kernel ccp nodes, device index = position.
std::string ManyCcpNodes(int n) {
  std::string j = R"({"cpu": {"hypervisor": false}, "module": {"present": true}, "devices": [)";
  for (int i = 0; i < n; ++i) {
    char d[160];
    std::snprintf(d, sizeof d, R"(%s{"bdf": "0000:%02x:00.2", "driver": "ccp", "ccp_node": %d, "version": %d, "device": "0x14b9"})",
                  i ? ", " : "", 0x10 + i, i, 5 + i % 2);
    j += d;
  }
  return j + "]}";
}

struct Case {
  const char *name;
  int devices;
  uint64_t dma_size;
  int usable;  // devices whose region ends at or below the burst area
};

class BurstArea : public ::testing::TestWithParam<Case> {};

TEST_P(BurstArea, RegionsStayBelowTheBurstArea) {
  const Case c = GetParam();
  const std::string json = ManyCcpNodes(c.devices);
  EXPECT_EQ(qlx::test::RunInChild(
                [&]() -> std::string {
                  SimMachine m(json);
                  if (qlx_ccp_init(c.dma_size) != 0) return "start-up failed";
                  std::string r;
                  if (ccp_nums() != c.usable) r += "devices " + std::to_string(ccp_nums()) + "; ";
                  for (int d = 0; d < CCP_MAX_DEVS && ccp_devs != nullptr; ++d) {
                    const ccp_device *dev = ccp_devs->devs[d];
                    if (dev != nullptr && dev->usr_region_iova + dev->usr_region_size > dma_burst_mem_iova)
                      r += "device " + std::to_string(d) + " region reaches the burst area; ";
                  }
                  int vqs[CCP_MAX_VQ];
                  const int nvq = qlx::test::CcpVqList(vqs, CCP_MAX_VQ);
                  auto *buf = static_cast<uint8_t *>(mem_pool_dma_alloc(8192));
                  if (buf == nullptr) return r + "no burst buffer";
                  for (int i = 0; i < nvq; ++i) {
                    ccp_cmd_queue *q = ccp_get_specific_queue(vqs[i], 1);
                    if (q == nullptr) {
                      r += "vq " + std::to_string(vqs[i]) + " not taken; ";
                      continue;
                    }
                    for (int k = 0; k < 4096; ++k) buf[k] = static_cast<uint8_t>(k * 13 + i);
                    CcpTally t;
                    if (CcpCopy(buf, buf + 4096, 4096, CcpWait::kExact, &t, false, q) != 0)
                      r += "copy through vq " + std::to_string(vqs[i]) + "; ";
                  }
                  mem_pool_dma_free(buf);
                  uint64_t faults = 0;
                  for (int d = 0; d < c.devices; ++d) faults += qlx::test::SimCcpCounter(m, d, "dma_faults");
                  if (faults != 0) r += "dma faults " + std::to_string(faults);
                  qlx_ccp_destroy();
                  return r;
                },
                120000),
            "");
}

INSTANTIATE_TEST_SUITE_P(Machines, BurstArea,
                         ::testing::Values(Case{"NineDevices64MiB", 9, 0x4000000, 8},
                                           Case{"TwentySixDevicesDefault", 26, 0, 25}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
