/* dma_defer.h - deferred release of DMA areas the device may still write.
 *
 * A wait on a co-processor queue that times out leaves its submission in
 * the ring: the device may still run it later and write its buffers. Such
 * buffers must not go to their next user. The co-processor core records
 * every timed-out submission (ccp/ccp_doorbell.h) and bumps the timeout
 * epoch here; the DMA pools below (virtual-queue slots, burst buffers)
 * consult the core's hooks when an area is released:
 *   - a vq slot released while its vq's queue has a timed-out submission
 *     pending stays taken (this process remembers it) until the queue has
 *     passed it;
 *   - a burst buffer released after a time-out recorded since the buffer
 *     was taken stays taken until every queue with such a time-out has
 *     passed it (any of them may hold a command that writes it).
 * Deferred areas are looked at again when a claim finds none free (and at
 * later releases). The co-processor core answers through its hooks
 * (foundation/core_hooks.h): without the core nothing is pending.
 * Thread-safe, lock-free; all state is process-local. */
#ifndef QLX_FOUNDATION_DMA_DEFER_H
#define QLX_FOUNDATION_DMA_DEFER_H

#include <stdint.h>

#include "qlx_export.h"

#ifdef __cplusplus
#include "foundation/core_hooks.h"
#endif

QLX_BEGIN_DECLS

/* qlx_dma_timeout_epoch: the number of time-outs recorded so far; bump:
 * adds one and returns the new value. */
uint64_t qlx_dma_timeout_epoch(void);
uint64_t qlx_dma_timeout_epoch_bump(void);

QLX_END_DECLS

#ifdef __cplusplus
namespace qlx::dma {
// Whether an area is to be kept: the core says so through its hooks
// (foundation/core_hooks.h; false without the core).
inline bool VqPending(int vq) {
  auto pending = qlx_core_hook(&qlx_core_hooks_t::vq_timeout_pending);
  return pending != nullptr && pending(vq) != 0;
}
inline bool PendingSince(uint64_t epoch) {
  if (qlx_dma_timeout_epoch() == epoch) return false;
  auto pending = qlx_core_hook(&qlx_core_hooks_t::timeout_pending_since);
  return pending != nullptr && pending(epoch) != 0;
}
}  // namespace qlx::dma
#endif

#endif
