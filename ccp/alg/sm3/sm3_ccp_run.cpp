// sm3_ccp_run.cpp - region choice, doorbell, waits and release of one
// synchronous SM3 run (sm3_ccp_run.h).
#include "ccp/alg/sm3/sm3_ccp_run.h"

#include "ccp/alg/sm3/sm3_ccp_internal.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"

namespace qlx::ccp::sm3 {
namespace {

constexpr int kSlotTries = 101;
constexpr int kVfioModeMdev = 3;

void QueueMode(Run *r, ccp_cmd_queue *q) {
  r->q = q;
  r->held = true;
  r->slot_mode = false;
  r->base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(q->usr_va));
  // Only the lower half of the queue's DMA area is used here; slots handed out in slot mode start
  // at usr_half_size, so the two modes do not overlap.
  r->size = q->usr_half_size;
}

int VfioMode() {
  auto fn = get_ccp_vfio_mode_type;
  __asm__("" : "+r"(fn));  // weak: absent without the DMA-mapping module
  return fn != nullptr ? fn() : 0;
}

// Waits for the submission that ends at |end| (lap value |lap| read before
// the doorbell); a wrap noted before counts as one lap once it completed.
int Wait(Run *r, uint32_t end, uint32_t lap, int exact) {
  const uint32_t sleep = __atomic_load_n(&sm3_sleep, __ATOMIC_RELAXED);
  if (ccp_check_queue_busy(r->q, sleep, end, lap, exact) < 0) {
    // The slot stays kept until the queue that ran it (maybe another vq's)
    // has passed the command.
    if (r->slot_mode) ccp_vq_timeout_borrowed(r->vq, r->q);
    return kEtimedout;
  }
  return 0;
}

}  // namespace

int Choose(Run *r, uint64_t n, const char *func) {
  const int prefer = ccp_get_qidx_prefer();
  if (qlx_load_balance_status() == 1) {
    ccp_cmd_queue *q = ccp_get_queue_no_wait();
    if (q == nullptr) return kEagain;
    QueueMode(r, q);
    return 0;
  }
  const uint64_t min_slot = __atomic_load_n(&vq_dma_mem_min_slot_size, __ATOMIC_RELAXED);
  // The extra 64 bytes are the state area at the end of the region: with a smallest slot of 4096,
  // a run may stage at most 4032 bytes here.
  if (n + 64 <= min_slot && VfioMode() == kVfioModeMdev) {
    ccp_cmd_queue *vq = ccp_get_vq_by_idx(prefer);
    if (vq == nullptr) {
      SM3_LOG(func, "dma_cmd_q is null\n");
      return kEinval;
    }
    for (int i = 0; i < kSlotTries; ++i) {
      const int s = qlx_vq_mem_alloc(prefer, 1);
      if (s >= 0) {
        const uint64_t slot_size = vq_dma_mem_slot_size[prefer];
        r->q = vq;
        r->held = false;
        r->slot_mode = true;
        r->vq = prefer;
        r->slot = s;
        r->size = slot_size;
        r->base = reinterpret_cast<uint8_t *>(
            static_cast<uintptr_t>(vq->usr_va + vq->usr_half_size + static_cast<uint64_t>(s) * slot_size));
        return 0;
      }
      // Only a full vq is worth another try; another error, or 101 full answers, falls through to
      // queue mode.
      if (s != QLX_VQ_MEM_FULL) break;
    }
  }
  ccp_cmd_queue *q = ccp_get_queue();
  if (q == nullptr) {
    SM3_LOG(func, "no co-processor queue can be taken\n");
    return kEnodev;
  }
  QueueMode(r, q);
  return 0;
}

int TakeQueue(Run *r) {
  if (!r->slot_mode || r->held) return 0;
  ccp_cmd_queue *q = ccp_get_specific_queue(r->vq, 3);
  // The fallback may return another vq's queue. The data stay in the slot of r->vq, so r->q and
  // r->vq can differ from here on and Release frees the slot by r->vq.
  if (q == nullptr) q = ccp_get_queue();
  if (q == nullptr) {
    SM3_LOG("sm3_ccp", "no co-processor queue can be taken\n");
    return kEnodev;
  }
  r->q = q;
  r->held = true;
  return 0;
}

int Chunk(Run *r) {
  const uint32_t lap = ccp_vq_lap_read(r->q->vq_idx);
  const uint32_t end = NextPos(r->q);
  (void)ccp_crypto_run(r->q);
  const int rc = Wait(r, end, lap, 1);
  if (rc == 0 && r->wrapped) {
    ccp_vq_lap_bump(r->q->vq_idx);
    r->wrapped = false;
  }
  return rc;
}

int Finish(Run *r) {
  // In queue mode the result lies in the queue's own area, so the queue stays held until Release.
  // After a wrap it is held through the wait, so that the lap count is bumped before another
  // thread can submit.
  if (!r->slot_mode || r->wrapped) {
    const int rc = Chunk(r);
    if (r->slot_mode) {
      ccp_put_queue(r->q);
      r->held = false;
    }
    return rc;
  }
  const uint32_t lap = ccp_vq_lap_read(r->q->vq_idx);
  // The end position must be taken before the queue is given back, since the next holder's
  // commands move ring_idx.
  const uint32_t end = NextPos(r->q);
  (void)ccp_crypto_run(r->q);
  ccp_put_queue(r->q);
  r->held = false;
  // Others may already have queued commands behind this run, so the wait is for reaching the end
  // position, not for stopping exactly there.
  return Wait(r, end, lap, 0);
}

void Release(Run *r) {
  if (r->held && r->q != nullptr) ccp_put_queue(r->q);
  r->held = false;
  if (r->slot_mode && r->slot >= 0) (void)qlx_vq_mem_free(r->vq, r->slot, 1);
  // With held and slot both reset, a second Release gives nothing back twice.
  r->slot = -1;
}

}  // namespace qlx::ccp::sm3
