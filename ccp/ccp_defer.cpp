// ccp_defer.cpp - the core's answers to the DMA pools' deferred releases
// (foundation/dma_defer.h): which queues still have a timed-out
// submission of this process pending, and since when; the wipe of a vq
// slot given back after its late command.
#include <openssl/crypto.h>

#include "ccp/ccp_doorbell.h"
#include "foundation/core_hooks.h"
#include "foundation/dma_defer.h"
#include "foundation/shared_cfg.h"

namespace {

// Per vq (the queue's own vq): the queue record that last recorded a
// time-out, and the timeout epoch of that record.
ccp_cmd_queue *g_noted[CCP_MAX_VQ];
uint64_t g_noted_epoch[CCP_MAX_VQ];

// Per vq: the other vqs whose queues timed out on a submission that used
// this vq's DMA slots (one bit per vq).
constexpr int kWords = (CCP_MAX_VQ + 63) / 64;
uint64_t g_borrowed[CCP_MAX_VQ][kWords];

// 1 while a queue that borrowed |vq|'s slots still has its time-out
// pending; bits of queues that passed theirs are cleared (cleared first and
// set again when still pending, so that a concurrent borrow is not lost:
// its time-out was recorded before its bit was set).
bool BorrowedPending(int vq) {
  for (int w = 0; w < kWords; ++w) {
    uint64_t bits = __atomic_load_n(&g_borrowed[vq][w], __ATOMIC_ACQUIRE);
    while (bits != 0) {
      const int b = __builtin_ctzll(bits);
      bits &= bits - 1;
      const uint64_t m = 1ull << b;
      __atomic_fetch_and(&g_borrowed[vq][w], ~m, __ATOMIC_ACQ_REL);
      ccp_cmd_queue *q = ccp_vq_queue(w * 64 + b);
      if (q != nullptr && ccp_queue_timeout_pending(q)) {
        __atomic_fetch_or(&g_borrowed[vq][w], m, __ATOMIC_ACQ_REL);
        return true;
      }
    }
  }
  return false;
}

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

extern "C" void ccp_vq_timeout_borrowed(int vq, ccp_cmd_queue *q) {
  if (q == nullptr || vq < 0 || vq >= CCP_MAX_VQ) return;
  const int o = q->vq_idx;
  if (o == vq || o < 0 || o >= CCP_MAX_VQ) return;
  __atomic_fetch_or(&g_borrowed[vq][o / 64], 1ull << (o % 64), __ATOMIC_ACQ_REL);
}

extern "C" int ccp_vq_timeout_pending(int vq) {
  if (vq < 0 || vq >= CCP_MAX_VQ) return 0;
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  if (q != nullptr && ccp_queue_timeout_pending(q)) return 1;
  return BorrowedPending(vq) ? 1 : 0;
}

extern "C" int ccp_timeout_pending_since(uint64_t epoch) {
  for (int vq = 0; vq < CCP_MAX_VQ; ++vq) {
    if (__atomic_load_n(&g_noted_epoch[vq], __ATOMIC_ACQUIRE) <= epoch) continue;
    ccp_cmd_queue *q = Noted(vq);
    if (q != nullptr && ccp_queue_timeout_pending(q)) return 1;
  }
  return 0;
}

extern "C" void ccp_vq_slot_wipe(int vq, int slot) {
  if (vq < 0 || vq >= CCP_MAX_VQ || slot < 0 || slot >= QLX_VQ_DMA_SLOTS) return;
  ccp_cmd_queue *q = ccp_vq_queue(vq);
  const uint64_t size = vq_dma_mem_slot_size[vq];
  // The slots tile the second half of the queue's area; a queue record
  // that is gone (or a slot beyond the half) has nothing of ours to wipe.
  if (q == nullptr || q->usr_va == 0 || size == 0 || (static_cast<uint64_t>(slot) + 1) * size > q->usr_half_size)
    return;
  OPENSSL_cleanse(reinterpret_cast<void *>(static_cast<uintptr_t>(q->usr_va + q->usr_half_size + slot * size)),
                  static_cast<size_t>(size));
}

// Reached from the layers below through their hooks (foundation/core_hooks.h).
QLX_CORE_HOOK(vq_timeout_pending, ccp_vq_timeout_pending)
QLX_CORE_HOOK(timeout_pending_since, ccp_timeout_pending_since)
QLX_CORE_HOOK(vq_slot_wipe, ccp_vq_slot_wipe)
