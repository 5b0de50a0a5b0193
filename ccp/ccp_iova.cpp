// ccp_iova.cpp - the device address of a DMA virtual address for a queue:
// the queue's own DMA slice in mode 1, every other area through the DMA
// memory module (foundation/dma_mem.h).
#include "ccp/ccp_dev.h"
#include "foundation/dma_mem.h"
#include "foundation/driver_mode.h"

extern "C" uint64_t va_to_iova(ccp_cmd_queue *q, uint64_t va) {
  // Queues carry no PASID here: nothing is or-ed into their addresses.
  constexpr uint64_t kPasid = 0;
  if (q != nullptr && get_ccp_vfio_mode_type() == CCP_VFIO_MODE_HUGEPAGE_PA && va >= q->usr_va &&
      va - q->usr_va < 2 * q->usr_half_size)
    return va - q->usr_va + (q->usr_iova | kPasid);
  return qlx_dma_va_to_iova(va, kPasid);
}
