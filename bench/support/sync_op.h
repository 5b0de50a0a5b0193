// sync_op.h - one synchronous pass-through operation on the library's
// co-processor queues, as the synchronous drivers run it: take a queue,
// write a memory -> LSB and an LSB -> memory descriptor of |len| bytes,
// ring, release, wait until the device has passed the submission (a
// submission ending at the ring's end waits holding the queue and bumps the
// lap counter first). For benchmarks after qlx_ccp_init.
#ifndef QLX_BENCH_SUPPORT_SYNC_OP_H
#define QLX_BENCH_SUPPORT_SYNC_OP_H

#include <time.h>

#include <cstdint>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"

namespace qlx::bench {

inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// 0, or -1 when the wait failed. With |submit_ns|, it grows by the host
// time from the claim to the release (the part that does not wait for the
// device).
inline int SyncPassThrough(const uint8_t *src, uint8_t *dst, uint32_t len, uint64_t *submit_ns = nullptr) {
  const uint64_t t0 = submit_ns != nullptr ? NowNs() : 0;
  ccp_cmd_queue *q = ccp_get_queue();
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot) * 32u;
  ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src), lsb, 0, 0, len, 1};
  ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst), 0, 0, len, 0};
  q->ccp->actions->passthru(&in, q, 0, 0);
  q->ccp->actions->passthru(&out, q, 0, 0);
  const int vq = q->vq_idx;
  const uint32_t lap = ccp_vq_lap_read(vq);
  ccp_crypto_run(q);
  const uint32_t end = q->tail;
  if (q->ring_idx != 0) {
    ccp_put_queue(q);
    if (submit_ns != nullptr) *submit_ns += NowNs() - t0;
    return ccp_check_queue_busy(q, 0, end, lap, 0);
  }
  const int rc = ccp_check_queue_busy(q, 0, end, lap, 1);
  if (rc == 0) ccp_vq_lap_bump(vq);
  ccp_put_queue(q);
  if (submit_ns != nullptr) *submit_ns += NowNs() - t0;
  return rc;
}

}  // namespace qlx::bench

#endif
