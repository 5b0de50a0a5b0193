/* zip_queue.cpp - claimed queue, engine wait and DMA copy of the
 * compression drivers (see zip_queue.h). */
#include "ccp/alg/zip/zip_queue.h"

#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"

namespace qlx::zip {

ZipQueue::~ZipQueue() {
  if (q_ != nullptr) ccp_put_queue(q_);
}

int ZipQueue::Claim(bool decompress, const char *who) {
  ccp_cmd_queue *q = ccp_get_queue();
  if (q == nullptr) {  // the co-processor layer is not started (logged by the pool)
    QLX_LOG(QLX_LOG_ERR, "%s: no co-processor queue\n", who);
    return -19;
  }
  const ccp_actions *a = q->ccp != nullptr ? q->ccp->actions : nullptr;
  if (a == nullptr || (decompress ? a->decompress == nullptr : a->compress == nullptr)) {
    ccp_put_queue(q);
    QLX_LOG(QLX_LOG_ERR, "%s: device without compression engines (vq %d)\n", who, q->vq_idx);
    return -95;
  }
  q_ = q;
  return 0;
}

int ZipQueue::Run(const char *who) {
  (void)ccp_crypto_run(q_);
  if (ccp_check_queue_busy_simple(q_) != 0) {
    QLX_LOG(QLX_LOG_ERR, "%s: engine did not finish (vq %d)\n", who, q_->vq_idx);
    return -110;
  }
  if (q_->ring_idx == 0) ccp_vq_lap_bump(q_->vq_idx);
  return 0;
}

void ZipCopy(void *dst, const void *src, size_t n) {
  (void)qlx_dma_memcpy(dst, src, n);
}

}  // namespace qlx::zip
