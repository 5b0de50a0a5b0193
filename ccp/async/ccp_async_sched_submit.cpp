// ccp_async_sched_submit.cpp - hands one context of a batch to its
// driver's submit routine while the scheduler holds the context's queue.
//
// The routine is chosen by algo: a replacement installed in
// ccp_async_submit_override (tests, or a caller with its own drivers), else
// the driver's own routine when the driver is linked. A context whose
// routine is missing or fails keeps its place in the batch, marked failed,
// with pos at the last descriptor written before it, so that it returns
// through the normal dequeue once the device has passed that point.
#include <errno.h>

#include "ccp/async/ccp_async_sched_internal.h"
#include "foundation/log.h"

extern "C" {
ccp_async_submit_fn ccp_async_submit_override[11];
}

namespace {

ccp_async_submit_fn DriverRoutine(int algo) {
  switch (algo) {
    case CCP_ASYNC_SM2_ENC: return ccp_submit_sm2_enc_cmd;
    case CCP_ASYNC_SM2_DEC: return ccp_submit_sm2_dec_cmd;
    case CCP_ASYNC_SM2_SIGN: return ccp_submit_sm2_sign_cmd;
    case CCP_ASYNC_SM2_VERIFY: return ccp_submit_sm2_verify_cmd;
    case CCP_ASYNC_SM2_RAND: return ccp_submit_sm2_rand_cmd;
    case CCP_ASYNC_SM2_KG: return ccp_submit_sm2_kg_cmd;
    case CCP_ASYNC_SM2_LP: return ccp_submit_sm2_lp_cmd;
    case CCP_ASYNC_SM3_UPDATE: return ccp_submit_sm3_update_cmd;
    case CCP_ASYNC_SM3_FINAL: return ccp_submit_sm3_final_cmd;
    case CCP_ASYNC_SM4: return ccp_submit_sm4_cmd;
    default: return nullptr;
  }
}

// MarkFailed: the context stays with its batch; it completes with the
// descriptors written before it.
void MarkFailed(ccp_async_ctx *c, const ccp_cmd_queue *q, int dma_off, int rc) {
  c->failed = rc;
  c->dma_off = dma_off;
  c->pos = q != nullptr ? qlx::ccp::async::LastWrittenPos(q) : 0xFFFFFFFFu;
}

}  // namespace

extern "C" int ccp_submit_cmd(int idx, int dma_off) {
  ccp_async_ctx *c = ccp_get_async_ctx_by_idx(idx);
  if (c == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid ctx\n");
    return -1;
  }
  c->ring_wrapped = 0;
  c->failed = 0;
  ccp_cmd_queue *q = ccp_vq_queue(c->vq);
  const uint64_t start = q != nullptr ? q->ring_idx : 0;
  if (c->algo < CCP_ASYNC_SM2_ENC || c->algo > CCP_ASYNC_SM4) {
    QLX_LOG(QLX_LOG_ERR, "Invalid algo %d\n", c->algo);
    MarkFailed(c, q, dma_off, -EINVAL);
    return -1;
  }
  ccp_async_submit_fn fn = __atomic_load_n(&ccp_async_submit_override[c->algo], __ATOMIC_ACQUIRE);
  if (fn == nullptr) fn = DriverRoutine(c->algo);
  if (fn == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "no submit routine for algo %d\n", c->algo);
    MarkFailed(c, q, dma_off, -ENOSYS);
    return -1;
  }
  const int rc = fn(c, dma_off);
  if (rc < 0) {
    QLX_LOG(QLX_LOG_ERR, "submit of ctx %d (algo %d) failed: %d\n", c->index, c->algo, rc);
    MarkFailed(c, q, dma_off, rc);
  }
  // The routine's duty, checked here too: descriptors that ended exactly
  // at the ring's end make the scheduler drain the queue.
  if (q != nullptr && q->ring_idx == 0 && start != 0) c->ring_wrapped = 1;
  return rc < 0 ? rc : 0;
}
