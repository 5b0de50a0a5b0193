// sm2_burst_sv.cpp - the batched base-point multiplication, point
// multiplication, signature and verification on the batch engine.
//
// Slots (the device reads from slot + 128 and writes the status word at
// slot + 0 and its result from slot + 32):
//   kG      184: 96 drawn k (device); 128 caller's k; 160 k ptr; 168 point
//               ptr; 176 rand
//   lP      264: 128 l; 160 P; 256 out ptr
//   sign    272: 128 e; 160 d; 256 sig ptr; 264 result address
//   verify  296: 128 e; 160 r || s; 224 public key; 288 result address
#include "ccp/alg/sm2/sm2_burst_internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_queue_pool.h"

namespace qlx::ccp::sm2::burst {
namespace {

namespace cb = qlx::ccp::batch;

// Checked only by the kG and lP entries; sign and verify pass n on without an upper bound of their
// own.
constexpr uint32_t kMaxPointBatch = 256;

cb::Shape Shape20(uint64_t m) { return cb::DefaultShape(m, 20, false); }
cb::Shape Shape40(uint64_t m) { return cb::DefaultShape(m, 40, false); }

// Operands start at slot + 128 and the result record at slot + 0, so a result never overwrites the
// input of its own command. A ring_idx of 0 after the write is taken as a wrap. The flag is only
// set here, never cleared, so one wrap among several writes stays noted.
void WriteOne(ccp_cmd_queue *q, uint8_t *slot, uint32_t len, uint32_t mode, uint32_t random, bool *wrapped) {
  (void)q->ccp->actions->sm2(q, slot + 128, slot, len, mode, random, 0, 0);
  if (q->ring_idx == 0) *wrapped = true;
}

// The request has no result field: a failure shows only in the return value of the whole call, and
// Fail has nothing to store.
struct Kg {
  sm2_kg_burst_req *r;
  const cb::Family *f = nullptr;
  int Stage(uint64_t i, uint8_t *s) {
    const sm2_kg_burst_req &q = r[i];
    if (q.k == nullptr || q.point == nullptr) return -22;
    // StatusOk takes 0 as success, so the word must not be 0 before the command has run.
    StoreStatus(s, CCP_STATUS_PENDING);
    // With rand set, slot + 128 stays unwritten and the caller's k is not read, since the engine
    // draws its own.
    if (q.rand == 0) qlx_dma_memcpy(s + 128, q.k, 32);
    HostPtr(s, 160, q.k);
    HostPtr(s, 168, q.point);
    memcpy(s + 176, &q.rand, 4);
    return 0;
  }
  void Write(ccp_cmd_queue *q, uint64_t i, uint8_t *s, bool *w) {
    // Any nonzero rand is passed to the engine as 1.
    WriteOne(q, s, 32, kModeKg, r[i].rand != 0 ? 1 : 0, w);
  }
  // The record holds the point at 32..95 and a drawn k at 96..127, right below the operands at
  // 128. The caller's k is written only when the engine drew it.
  void Out(uint64_t i, uint8_t *s) {
    qlx_dma_memcpy(r[i].point, s + 32, 64);
    if (r[i].rand != 0) qlx_dma_memcpy(r[i].k, s + 96, 32);
  }
  int Post(uint64_t i, uint8_t *s) {
    if (StatusOk(s)) {
      Out(i, s);
      return 0;
    }
    BURST_LOG("__qlx_ccp_sm2_akcipher_kg_post", QLX_LOG_DEBUG, "status 0x%x\n", LoadStatus(s));
    return cb::kRetryLater;
  }
  // The status word still holds the failed attempt's code, so it goes back to pending before the
  // command is sent again. The status is tested only when Resubmit returned 0; the output buffers
  // stay untouched if either fails.
  int Retry(uint64_t i, uint8_t *s) {
    StoreStatus(s, CCP_STATUS_PENDING);
    if (r[i].rand == 0) qlx_dma_memcpy(s + 128, r[i].k, 32);
    if (cb::Resubmit(*f, i, s, __atomic_load_n(&qlx_generic_sleep, __ATOMIC_RELAXED)) == 0 && StatusOk(s)) {
      Out(i, s);
      return 0;
    }
    BURST_LOG("__qlx_ccp_sm2_akcipher_kg_retry", QLX_LOG_ERR, "retry status 0x%x\n", LoadStatus(s));
    return -1;
  }
  void Fail(uint64_t) {}
};

// Post reports a failure as final with -1 instead of kRetryLater, so Retry is only a stub. As with
// kG, no per-request result exists.
struct Lp {
  sm2_lp_burst_req *r;
  const cb::Family *f = nullptr;
  int Stage(uint64_t i, uint8_t *s) {
    const sm2_lp_burst_req &q = r[i];
    if (q.l == nullptr || q.P == nullptr || q.out == nullptr) {
      BURST_LOG("_qlx_ccp_sm2_akcipher_lp_burst", QLX_LOG_ERR, "invalid parameter\n");
      return -22;
    }
    StoreStatus(s, CCP_STATUS_PENDING);
    qlx_dma_memcpy(s + 128, q.l, 32);
    qlx_dma_memcpy(s + 160, q.P, 64);
    HostPtr(s, 256, q.out);
    return 0;
  }
  // 96 bytes are l (32) and P (64), slot + 128 up to slot + 224.
  void Write(ccp_cmd_queue *q, uint64_t, uint8_t *s, bool *w) { WriteOne(q, s, 96, kModeLp, 0, w); }
  int Post(uint64_t i, uint8_t *s) {
    if (StatusOk(s)) {
      qlx_dma_memcpy(r[i].out, s + 32, 64);
      return 0;
    }
    BURST_LOG("__qlx_ccp_sm2_akcipher_lp_post", QLX_LOG_DEBUG, "status 0x%x\n", LoadStatus(s));
    return -1;
  }
  int Retry(uint64_t, uint8_t *) { return -1; }
  void Fail(uint64_t) {}
};

struct Sign {
  sm2_sign_burst_req *r;
  const cb::Family *f = nullptr;
  // The signature length is stored already at staging, so a siglen of 64 does not show that a
  // signature was made; only result does.
  int Stage(uint64_t i, uint8_t *s) {
    sm2_sign_burst_req &q = r[i];
    if (q.e == nullptr || q.sig == nullptr || q.d == nullptr || q.siglen == nullptr) return -22;
    StoreStatus(s, CCP_STATUS_PENDING);
    qlx_dma_memcpy(s + 128, q.e, 32);
    qlx_dma_memcpy(s + 160, q.d, 32);
    HostPtr(s, 256, q.sig);
    HostPtr(s, 264, &q.result);
    *q.siglen = 64;
    return 0;
  }
  void Write(ccp_cmd_queue *q, uint64_t, uint8_t *s, bool *w) { WriteOne(q, s, 96, kModeSign, 1, w); }
  int Post(uint64_t i, uint8_t *s) {
    if (StatusOk(s)) {
      qlx_dma_memcpy(r[i].sig, s + 32, 64);
      r[i].result = 0;
      return 0;
    }
    // Set before the retry is asked for, so a retry that fails leaves -1 in place without storing
    // it again.
    r[i].result = -1;
    BURST_LOG("__qlx_ccp_sm2_akcipher_sign_post", QLX_LOG_ERR, "status 0x%x\n", LoadStatus(s));
    return cb::kRetryLater;
  }
  // Only e and the status word are staged again. The private key is not, so slot + 160 must still
  // hold what Stage put there.
  int Retry(uint64_t i, uint8_t *s) {
    StoreStatus(s, CCP_STATUS_PENDING);
    qlx_dma_memcpy(s + 128, r[i].e, 32);
    if (cb::Resubmit(*f, i, s, __atomic_load_n(&sm2_sign_sleep, __ATOMIC_RELAXED)) == 0 && StatusOk(s)) {
      qlx_dma_memcpy(r[i].sig, s + 32, 64);
      r[i].result = 0;
      return 0;
    }
    BURST_LOG("__qlx_ccp_sm2_akcipher_sign_retry", QLX_LOG_ERR, "retry status 0x%x\n", LoadStatus(s));
    return -1;
  }
  void Fail(uint64_t i) { r[i].result = -1; }
};

// An invalid signature and a failed command both end as -1 and neither is retried.
struct Verify {
  sm2_verify_burst_req *r;
  const cb::Family *f = nullptr;
  int Stage(uint64_t i, uint8_t *s) {
    const sm2_verify_burst_req &q = r[i];
    if (q.e == nullptr || q.sig == nullptr || q.pub == nullptr) return -22;
    StoreStatus(s, CCP_STATUS_PENDING);
    qlx_dma_memcpy(s + 128, q.e, 32);
    qlx_dma_memcpy(s + 160, q.sig, 64);
    qlx_dma_memcpy(s + 224, q.pub, 64);
    HostPtr(s, 288, &r[i].result);
    return 0;
  }
  // 160 bytes are e (32), r || s (64) and the public key (64): slot + 128 up to slot + 288, where
  // the host word begins.
  void Write(ccp_cmd_queue *q, uint64_t, uint8_t *s, bool *w) { WriteOne(q, s, 160, kModeVerify, 0, w); }
  int Post(uint64_t i, uint8_t *s) {
    // The verify-failed code is tested first, so a signature already known to be invalid does not
    // go through ccp_check_status. Returning the result makes one invalid signature count as a
    // failed request of the batch.
    const uint32_t st = LoadStatus(s);
    r[i].result = st != CCP_STATUS_VERIFY_FAIL && StatusOk(s) ? 0 : -1;
    return r[i].result;
  }
  int Retry(uint64_t, uint8_t *) { return -1; }
  void Fail(uint64_t i) { r[i].result = -1; }
};

}  // namespace
}  // namespace qlx::ccp::sm2::burst

using namespace qlx::ccp::sm2::burst;
extern "C" int qlx_ccp_sm2_akcipher_kg_burst(sm2_kg_burst_req *reqs, uint32_t n) {
  // The range test comes before the NULL test in RunBurst: n = 0 gives -1 here, not the 0 RunBurst
  // would return, and a NULL array with n = 257 gives -1, not -22.
  if (n == 0 || n > kMaxPointBatch) return -1;
  return RunBurst<Kg>(reqs, n, "_qlx_ccp_sm2_akcipher_kg_burst", 184, Shape20);
}

extern "C" int qlx_ccp_sm2_akcipher_lp_burst(sm2_lp_burst_req *reqs, uint32_t n) {
  if (n == 0 || n > kMaxPointBatch) return -1;
  return RunBurst<Lp>(reqs, n, "_qlx_ccp_sm2_akcipher_lp_burst", 264, Shape20);
}

// Here n = 0 is a success, answered by RunBurst before it looks at the array.
extern "C" int qlx_ccp_sm2_akcipher_sign_burst(sm2_sign_burst_req *reqs, uint32_t n) {
  return RunBurst<Sign>(reqs, n, "_qlx_ccp_sm2_akcipher_sign_burst", 272, Shape20);
}

extern "C" int qlx_ccp_sm2_akcipher_verify_burst(sm2_verify_burst_req *reqs, uint32_t n) {
  return RunBurst<Verify>(reqs, n, "_qlx_ccp_sm2_akcipher_verify_burst", 296, Shape40);
}
