// ccp_defer.cpp - the core's answers to the DMA pools' deferred releases
// (foundation/dma_defer.h): which queues still have a timed-out
// submission of this process pending, and since when.
#include "ccp/ccp_doorbell.h"
#include "foundation/core_hooks.h"
#include "foundation/dma_defer.h"

namespace {

// Per vq (the queue's own vq): the queue record that last recorded a
// time-out, and the timeout epoch of that record.
ccp_cmd_queue *g_noted[CCP_MAX_VQ];
uint64_t g_noted_epoch[CCP_MAX_VQ];

// The queue of |vq| when it is still the one that recorded, else NULL (a
// queue record that is gone cannot be asked, and its queue was taken down).
ccp_cmd_queue *Noted(int vq) {
  ccp_cmd_queue *q = __atomic_load_n(&g_noted[vq], __ATOMIC_ACQUIRE);
  return q != nullptr && ccp_vq_queue(vq) == q ? q : nullptr;
}

}  // namespace

void ccp_timeout_mark(ccp_cmd_queue *q) {
  if (q == nullptr) return;
  const int vq = q->vq_idx;
  const uint64_t e = qlx_dma_timeout_epoch_bump();
  if (vq < 0 || vq >= CCP_MAX_VQ) return;
  __atomic_store_n(&g_noted[vq], q, __ATOMIC_RELEASE);
  // Epochs only grow: a slower marker must not lower a newer one.
  uint64_t old = __atomic_load_n(&g_noted_epoch[vq], __ATOMIC_RELAXED);
  while (old < e && !__atomic_compare_exchange_n(&g_noted_epoch[vq], &old, e, false, __ATOMIC_RELEASE,
                                                 __ATOMIC_RELAXED)) {
  }
}

extern "C" int ccp_vq_timeout_pending(int vq) {
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  return q != nullptr && ccp_queue_timeout_pending(q) ? 1 : 0;
}

extern "C" int ccp_timeout_pending_since(uint64_t epoch) {
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (__atomic_load_n(&g_noted_epoch[vq], __ATOMIC_ACQUIRE) <= epoch) continue;
    ccp_cmd_queue *q = Noted(vq);
    if (q != nullptr && ccp_queue_timeout_pending(q)) return 1;
  }
  return 0;
}

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(vq_timeout_pending, ccp_vq_timeout_pending)
QLX_CORE_HOOK(timeout_pending_since, ccp_timeout_pending_since)
