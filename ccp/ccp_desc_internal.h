/* ccp_desc_internal.h - helpers shared by the descriptor writers. */
#ifndef QLX_CCP_CCP_DESC_INTERNAL_H
#define QLX_CCP_CCP_DESC_INTERNAL_H

#include <stdint.h>

#include "ccp/ccp_desc.h"

namespace qlx::ccp {

// ReserveEntry: waits until ring slot q->ring_idx may be written (see
// ccp_desc.h), clears it and returns it. The wait is bounded by the
// watchdog (5 s of a device that does not move): then it logs, marks the
// queue (ring_full_fault) and returns a cleared scratch entry outside the
// ring, as for every later entry of the submission; Commit then does not
// advance ring_idx, and the doorbell and the wait fail the submission.
ccp_desc *ReserveEntry(ccp_cmd_queue *q);

// RingFreeEntries: descriptors the holder of |q| may write from ring_idx on
// without waiting for the device (the check ReserveEntry waits on); 8191
// when the device has nothing in flight.
uint32_t RingFreeEntries(const ccp_cmd_queue *q);

// Commit: the position of the entry at the old ring_idx and the new index
// (also stored in q->ring_idx).
ccp_desc_pos Commit(ccp_cmd_queue *q);

// Iova: the device address of |va| (all ones when no translation exists).
uint64_t Iova(ccp_cmd_queue *q, uint64_t va);

// Layout of one device generation: where the LSB context id and the
// memory types go.
template <int V>
struct Layout {
  static void LsbCtx(ccp_desc *d, uint32_t id) {
    if constexpr (V == 6) d->dw[0] |= CCP_V6_DW0_LSB_CTX(id);
    else d->dw[3] |= CCP_V5_DW3_LSB_CTX(id);
  }
  static uint32_t Mem(uint32_t type) {
    if constexpr (V == 6) return CCP_V6_MEM(type);
    else return CCP_V5_MEM(type);
  }
  // Address pair at dword |lo| / |lo|+1 (2/3 source, 4/5 destination,
  // 6/7 key), 48 bits, with its memory type.
  static void Addr(ccp_desc *d, int lo, uint64_t addr, uint32_t type) {
    d->dw[lo] = static_cast<uint32_t>(addr);
    d->dw[lo + 1] |= (static_cast<uint32_t>(addr >> 32) & 0xFFFFu) | Mem(type);
  }
};

}  // namespace qlx::ccp

#endif
