// sm2_path.cpp - the synchronous command path of the SM2 driver (queue
// mode and slot mode), operation settings, statistics and wiping.
#include <openssl/crypto.h>
#include <string.h>

#include "ccp/alg/sm2/sm2_internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_doorbell.h"
#include "ccp/ccp_lb_switch.h"
#include "ccp/ccp_notify.h"
#include "ccp/ccp_queue_pool.h"
#include "foundation/dma_copy.h"
#include "foundation/driver_mode.h"
#include "foundation/log.h"
#include "foundation/shared_cfg.h"
#include "foundation/vq_dma_slots.h"
#include "qlx_stats.h"

namespace qlx::ccp::sm2 {

thread_local const char *t_fn = nullptr;

namespace {

// Each thread counts for itself, so no locking is needed. Entry raises a counter only when an
// asynchronous request was queued; Submit hands it to the wait.
thread_local uint32_t sm2_sign_seq, sm2_verify_seq, sm2_enc_seq, sm2_dec_seq;

constexpr int kSlotTries = 101;
// Indexed by Op, so the order must follow the enum: kEnc (2) gives 4 and kDec (3) gives 5.
constexpr uint32_t kStatCode[4] = {0, 1, 4, 5};

bool MonitorOn() { return __atomic_load_n(&g_qlm_monitor, __ATOMIC_RELAXED) != 0; }

// The queue-mode area of |q| (its own half of the DMA slice) and the size
// check; false logs |op|'s message.
bool QueueArea(Path &p, Op op, uint64_t need) {
  // Only the first usr_half_size bytes belong to queue mode; Open places the DMA slots right
  // behind them, so the two never overlap.
  p.area = reinterpret_cast<uint8_t *>(p.q->usr_va);
  p.size = p.q->usr_half_size;
  if (p.size >= need) return true;
  if (op == kSign || op == kVerify)
    SM2_LOG(QLX_LOG_ERR, "DMA memory size %lu is not enough, %d is needed\n",
            static_cast<unsigned long>(p.size), static_cast<int>(need));
  else
    SM2_LOG(QLX_LOG_ERR, "DMA memory %lu is not enough, %ld is needed.\n",
            static_cast<unsigned long>(p.size), static_cast<long>(need));
  return false;
}

}  // namespace

uint32_t OpSleep(Op op) {
  switch (op) {
    case kSign: return __atomic_load_n(&sm2_sign_sleep, __ATOMIC_RELAXED);
    case kVerify: return __atomic_load_n(&sm2_verify_sleep, __ATOMIC_RELAXED);
    case kEnc: return __atomic_load_n(&sm2_enc_sleep, __ATOMIC_RELAXED);
    default: return __atomic_load_n(&sm2_dec_sleep, __ATOMIC_RELAXED);
  }
}

uint32_t &OpSeq(Op op) {
  switch (op) {
    case kSign: return sm2_sign_seq;
    case kVerify: return sm2_verify_seq;
    case kEnc: return sm2_enc_seq;
    default: return sm2_dec_seq;
  }
}

void Stats(Op op, const char *name, int rc) {
  if (!MonitorOn()) return;
  (void)qlm_add_asym_status_info(0, kStatCode[op], 1);
  (void)qlm_add_failure_status_info(name, rc);
}

void Fail(const char *name, int rc) {
  if (MonitorOn()) (void)qlm_add_failure_status_info(name, rc);
}

uint64_t EncNeed(uint64_t msglen) {
  // The first term wins only above 160 bytes: msglen 32 gives 256 against 512, so 512; msglen 161
  // gives 772 against 770, so 772.
  const uint64_t n = (msglen + 32) * 4, halves = 2 * msglen + 448;
  return n > halves ? n : halves;
}

uint64_t DecNeed(uint64_t inlen) {
  // inlen must be at least 64, since the subtraction is unsigned. Both terms meet at inlen 224
  // with 640.
  const uint64_t n = 4 * (inlen - 64), halves = 2 * inlen + 192;
  return n > halves ? n : halves;
}

void Notify(ccp_cmd_queue *q) { ccp_queue_intr_notify(q); }

void Wipe(void *p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool CtEqual(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t d = 0;
  // Differences are gathered without an early exit, so the running time does not tell where the
  // first mismatch lies.
  for (size_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

bool CtAllZero(const uint8_t *a, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= a[i];
  return d == 0;
}

// The caller sets p.vq and p.lb beforehand. Whenever p.q is set on return, even with -12, Close
// must follow to give back what is held.
int Open(Path &p, Op op, uint64_t need, QLX_SM2_AKCIPHER_CTX *ctx, bool *counted) {
  *counted = false;
  const uint32_t min_slot = __atomic_load_n(&vq_dma_mem_min_slot_size, __ATOMIC_RELAXED);
  if (min_slot >= need && get_ccp_vfio_mode_type() == 3) {
    if (p.lb == 1) {
      p.q = ccp_get_queue_no_wait();
      if (p.q == nullptr) return -11;
      p.wq = p.q;
    } else {
      // This only looks the queue up to reach its memory; wq stays NULL until Take claims a queue
      // for writing.
      p.q = ccp_get_vq_by_idx(p.vq);
      if (p.q == nullptr) {
        SM2_LOG(QLX_LOG_ERR, "dma_cmd_q is null\n");
        return -22;
      }
      p.slot = true;
    }
  } else {
    p.q = p.lb == 1 ? ccp_get_queue_no_wait() : ccp_get_queue();
    if (p.q == nullptr) return -11;
    p.wq = p.q;
  }
  *counted = true;
  ctx->task_pause = 0;
  if (p.slot) {
    // Only QLX_VQ_MEM_FULL is retried; another negative result ends the loop at once and also
    // leads to queue mode.
    for (int i = 0; i < kSlotTries; ++i) {
      p.s = qlx_vq_mem_alloc(p.vq, 1);
      if (p.s != QLX_VQ_MEM_FULL) break;
    }
    if (p.s >= 0) {
      const uint64_t slot = vq_dma_mem_slot_size[p.vq];
      // With a half of 8192 bytes and slots of 1024, slot 2 starts at offset 10240.
      p.area = reinterpret_cast<uint8_t *>(p.q->usr_va + p.q->usr_half_size + p.s * slot);
      p.size = slot;
      return 0;
    }
    // No slot: queue mode after all.
    p.s = -1;
    // Cleared so that Submit and Close treat the call as queue mode from here on; the new queue
    // need not be p.vq.
    p.slot = false;
    p.q = ccp_get_queue();
    p.wq = p.q;
    if (p.q == nullptr) {
      SM2_LOG(QLX_LOG_ERR, "no co-processor queue can be taken\n");
      return -19;
    }
  }
  if (!QueueArea(p, op, need)) return -12;
  return 0;
}

bool Take(Path &p) {
  if (p.wq != nullptr) return true;
  p.wq = ccp_get_specific_queue(p.vq, 3);
  // The borrowed queue may differ from p.q; the operands stay in p.q's memory and only the
  // descriptor goes elsewhere.
  if (p.wq == nullptr) p.wq = ccp_get_queue();
  if (p.wq == nullptr) SM2_LOG(QLX_LOG_ERR, "no co-processor queue can be taken\n");
  return p.wq != nullptr;
}

void Put(Path &p) {
  if (p.wq == nullptr) return;
  ccp_put_queue(p.wq);
  // Clearing wq makes a second Put harmless, which Submit and Close rely on.
  p.wq = nullptr;
}

int Submit(Path &p, Op op, const void *src, void *dst, uint32_t len, uint32_t mode, uint32_t random,
           bool preset, bool keep) {
  if (!Take(p)) return -19;
  ccp_cmd_queue *q = p.wq;
  const ccp_desc_pos pos = q->ccp->actions->sm2(q, src, dst, len, mode, random, 0, 0);
  // This has to come before the doorbell, or it could overwrite a status the engine has already
  // written.
  if (preset) StoreStatus(dst, CCP_STATUS_PENDING);
  const bool wrapped = pos.next_idx == 0;
  const int vq = q->vq_idx;
  const uint32_t lap = ccp_vq_lap_read(vq);
  (void)ccp_crypto_run(q);
  // The tail is read while the queue is still held; after Put another caller may move it.
  const uint32_t end = q->tail;
  const bool release_first = p.slot && !wrapped && !keep;
  if (release_first) Put(p);
  // Slot mode without a wrap passes 0, even when |keep| holds the queue through the wait.
  const int exact = (!p.slot || wrapped) ? 1 : 0;
  const int rc = ccp_check_queue_busy_with_interval(q, OpSleep(op), OpSeq(op), end, lap, exact);
  // A slot stays kept until the queue that ran it has passed it.
  if (rc != 0 && p.slot) ccp_vq_timeout_borrowed(p.vq, q);
  // The lap counter moves only for a ring end the device really passed.
  if (wrapped && rc == 0) ccp_vq_lap_bump(vq);
  // In queue mode the queue stays held until Close, because the area with the results lies in its
  // memory.
  if (p.slot && !keep) Put(p);
  return rc;
}

void Close(Path &p) {
  // Wiping comes before any release, since the next owner of the slot or queue may use the same
  // bytes.
  Wipe(p.area, p.wipe);
  Wipe(p.wipe2, p.wipe2_len);
  if (p.slot) {
    Put(p);
    if (p.s >= 0) (void)qlx_vq_mem_free(p.vq, p.s, 1);
    p.s = -1;
  } else {
    Put(p);
  }
}

}  // namespace qlx::ccp::sm2
