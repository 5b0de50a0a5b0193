// ccp_dma_mapping: the last device step of start-up: NUMA distances, the
// start-up thread's device choice, and the burst area made device-visible.
#include "ccp/ccp_affinity.h"
#include "ccp/ccp_queue_pool.h"
#include "ccp/ccp_setup_internal.h"
#include "foundation/dma_mem.h"
#include "foundation/log.h"
#include "foundation/noiommu_map.h"
#include "platform/topology.h"

namespace qlx_ccp_setup {
// Stays -1 until ccp_dma_mapping stores the start-up thread's node, which happens before the mode
// is tested.
int32_t burst_numa_node = -1;
}

using namespace qlx_ccp_setup;

extern "C" int ccp_dma_mapping(void) {
  int r = ccp_init_numa_distance();
  if (r < 0) return r;
  unsigned node = 0;
  // If the lookup fails, node 0 stands in and start-up goes on.
  if (qlx_plat_getcpu(nullptr, &node) != 0) node = 0;
  burst_numa_node = static_cast<int32_t>(node);
  r = ccp_get_vq_prefer(1, static_cast<int>(node));
  if (r < 0) return r;
  const int mode = Mode();
  // Mode 1 ends here, before the burst area is initialised; an hp_type other than 2 maps nothing
  // and succeeds.
  if (mode == 1) return get_mem_hugepage_info()->hp_type == 2 ? mem_burst_dma_hugepage_map() : 0;
  r = ccp_dma_burst_mem_init();
  // Unlike the earlier checks, a positive result also stops start-up.
  if (r != 0) return r;
  // Set before MakeDeviceVisible, so the node preference precedes the device mapping.
  BindPreferred(dma_burst_mem, QLX_BURST_AREA_SIZE, burst_numa_node);
  if (mode != 2 && mode != 3) {
    QLX_LOG(QLX_LOG_ERR, "burst area: no device mapping in DMA-mapping mode %d\n", mode);
    return -1;
  }
  return MakeDeviceVisible(dma_burst_mem, dma_burst_mem_iova, QLX_BURST_AREA_SIZE);
}
