// sm3_ccp_run.h - one synchronous device run of the SM3 driver: the choice
// of hardware queue and DMA region (queue mode: the queue's own DMA area;
// slot mode: one DMA slot of the thread's preferred vq), the doorbell and
// completion waits with the ring-lap accounting, and the release of what
// the run holds.
#ifndef QLX_CCP_ALG_SM3_SM3_CCP_RUN_H
#define QLX_CCP_ALG_SM3_SM3_CCP_RUN_H

#include <cstdint>

#include "ccp/ccp_dev.h"

namespace qlx::ccp::sm3 {

struct Run {
  ccp_cmd_queue *q = nullptr;  // hardware queue; held while |held|
  bool held = false;
  bool slot_mode = false;
  int vq = -1;    // slot mode: the vq whose DMA slot is used
  int slot = -1;  // slot mode: the slot (0..15)
  uint8_t *base = nullptr;  // the region: data area from 0, state area at size - 64
  uint64_t size = 0;
  bool wrapped = false;  // a command since the last lap step left the ring index at 0

  // K: the largest whole-block data chunk of the region; 0 below 128 bytes.
  uint64_t Capacity() const { return size < 128 ? 0 : (size - 64) & ~uint64_t{63}; }
  uint8_t *StateArea() const { return base + size - 64; }
};

// Choose: the region for a run staging |n| bytes (see the driver's
// contract). 0; -11 load balancing on and no free queue; -22 slot mode
// chosen but the preferred vq has no queue ("dma_cmd_q is null" under
// |func|); -19 no queue can be taken at all (the co-processor layer is
// stopped, or a fork child's; logged). Queue mode holds the queue on
// return; slot mode holds the slot, and TakeQueue takes the hardware queue
// before the commands (0, or -19 as above).
[[nodiscard]] int Choose(Run *r, uint64_t n, const char *func);
[[nodiscard]] int TakeQueue(Run *r);
// Chunk: doorbell and exact wait while holding the queue (between the
// chunks of a split update). 0 or -110.
[[nodiscard]] int Chunk(Run *r);
// Finish: doorbell and the run's last wait (slot mode gives the queue back
// before a reach wait unless the ring wrapped). 0 or -110.
[[nodiscard]] int Finish(Run *r);
// Release: gives back the queue if still held and the slot.
void Release(Run *r);

}  // namespace qlx::ccp::sm3

#endif
