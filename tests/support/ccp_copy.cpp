/*
 * Copies memory through a hardware queue in two hops, into the queue's LSB slot and out again,
 * then compares the bytes and books the outcome in the caller's tally. CcpCopy writes all
 * descriptor pairs, rings once and waits in the chosen way; where the submission ends in the ring
 * can change that wait. Once it has a queue it releases it on every path, including one passed in
 * as |held|.
 */
#include "support/ccp_copy.h"

#include <string.h>

#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"

namespace qlx::test {

void CcpTally::Add(const CcpTally &o) {
  ops += o.ops;
  bytes += o.bytes;
  descs += o.descs;
  bells += o.bells;
  mismatches += o.mismatches;
  timeouts += o.timeouts;
  ring_end += o.ring_end;
  crossing += o.crossing;
}

uint32_t CcpPieceBytes(const ccp_cmd_queue *q) {
  // A region is 16 slots of 32 bytes. With lsb 2 and slot 35, 48 - 35 = 13 slots remain, so a
  // piece is 416 bytes; a slot outside the region falls back to 32.
  if (q->lsb < 0 || q->lsb_pt_slot < q->lsb * 16 || q->lsb_pt_slot >= q->lsb * 16 + 16) return 32;
  return static_cast<uint32_t>(q->lsb * 16 + 16 - q->lsb_pt_slot) * 32u;
}

int CcpVqList(int *out, int max) {
  int n = 0;
  for (int vq = 0; vq < CCP_MAX_VQ && n < max; ++vq)
    if (ccp_get_vq_by_idx(vq) != nullptr) out[n++] = vq;
  return n;
}

int CcpCopy(const uint8_t *src, uint8_t *dst, uint32_t len, CcpWait wait, CcpTally *t, bool to_ring_end,
            ccp_cmd_queue *held, uint32_t *copied) {
  if (src == nullptr || dst == nullptr || t == nullptr || len == 0) return -3;
  ccp_cmd_queue *q = held != nullptr ? held : ccp_get_queue();
  if (q == nullptr) return -3;
  const ccp_actions *a = q->ccp->actions;
  const uint32_t piece = CcpPieceBytes(q);
  uint32_t pieces = (len + piece - 1) / piece;
  const uint32_t room = CCP_RING_ENTRIES - static_cast<uint32_t>(q->ring_idx);  // slots to the end
  // Each piece takes two descriptors. With room 6 and 4 pieces, 8 do not fit, so |to_ring_end|
  // cuts the copy to 3 pieces. An odd room cannot be filled by pairs, so such a copy crosses the
  // end instead.
  if (2 * pieces >= room) {
    if (to_ring_end && room % 2 == 0) {
      pieces = room / 2;
      if (len > pieces * piece) len = pieces * piece;
    } else if (2 * pieces > room) {
      t->crossing++;
    }
  }
  memset(dst, 0, len);
  const uint64_t lsb = static_cast<uint64_t>(q->lsb_pt_slot) * 32u;
  // All pieces pass through the same LSB address, so each one must be written out before the next
  // is read in.
  for (uint32_t off = 0; off < len; off += piece) {
    const uint32_t n = len - off < piece ? len - off : piece;
    ccp_passthru_param in = {reinterpret_cast<uintptr_t>(src + off), lsb, 0, 0, n, 1};
    ccp_passthru_param out = {lsb, reinterpret_cast<uintptr_t>(dst + off), 0, 0, n, 0};
    a->passthru(&in, q, 0, 0);
    a->passthru(&out, q, 0, 0);
    t->descs += 2;
  }
  // The reach wait runs after the queue is given back, so the lap and, below, the tail are saved
  // while it is still held.
  const int vq = q->vq_idx;
  const uint32_t lap = ccp_vq_lap_read(vq);
  ccp_crypto_run(q);
  t->bells++;
  const uint32_t end = q->tail;
  // An index of 0 after the run means the last slot was filled and the ring wrapped.
  const bool at_end = q->ring_idx == 0;
  if (at_end) t->ring_end++;
  int rc;
  if (wait == CcpWait::kReach && !at_end) {
    ccp_put_queue(q);
    rc = ccp_check_queue_busy(q, 0, end, lap, 0);
  } else {
    rc = wait == CcpWait::kDrain ? ccp_check_queue_busy_simple(q) : ccp_check_queue_busy(q, 0, end, lap, 1);
    // Done only after a successful wait, and before the release lets another holder submit on this
    // queue.
    if (at_end && rc == 0) ccp_vq_lap_bump(vq);
    ccp_put_queue(q);
  }
  if (copied != nullptr) *copied = len;
  if (rc != 0) {
    t->timeouts++;
    return -1;
  }
  if (memcmp(src, dst, len) != 0) {
    t->mismatches++;
    return -2;
  }
  t->ops++;
  t->bytes += len;
  return 0;
}

}  // namespace qlx::test
