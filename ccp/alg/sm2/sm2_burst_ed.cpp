// sm2_burst_ed.cpp - the batched SM2 encryption and decryption on the batch
// engine: the device does the point multiplications, the key derivation,
// the XOR and C3 run here (ccp_sm2_kdf_and_xor_c2, ccp_sm2_compute_c3).
//
// Slots:
//   encrypt 360: 0 lP status; 32 x2 || y2 (device); 96 counter room; 128 kG
//                status; 160 C1 (device); 224 drawn k (device); 256 public
//                key; 320.. host words (in, inlen, out, outlen, result)
//   decrypt 264: 0 status; 32 x2 || y2 (device); 96 counter room; 128 d;
//                160 C1; 224.. host words
// An encryption writes kG (slot + 128 -> slot + 128, the engine draws k)
// then lP (k || public key at slot + 224 -> slot + 0) on the same queue.
#include <stdlib.h>

#include "ccp/alg/sm2/sm2_burst_internal.h"
#include "ccp/ccp_desc.h"
#include "ccp/ccp_queue_pool.h"

namespace qlx::ccp::sm2::burst {
namespace {

namespace cb = qlx::ccp::batch;

constexpr int kRedo = 11;  // new k for a failed kG or a key stream of zeros
constexpr size_t kMaxLen = UINT32_MAX - 96;  // lengths travel as 32 bits

cb::Shape EncShape(uint64_t m) { return cb::DefaultShape(m, 20, true); }
cb::Shape DecShape(uint64_t m) { return cb::DefaultShape(m, 20, false); }

// C3 scratch of len + 64 bytes: |local| when it is large enough, else the
// heap (NULL when that fails).
uint8_t *Scratch(uint8_t *local, size_t local_len, size_t len) {
  return len + 64 <= local_len ? local : static_cast<uint8_t *>(malloc(len + 64));
}
void FreeScratch(uint8_t *p, const uint8_t *local) {
  if (p != local) free(p);
}

void HostWords(uint8_t *s, uint32_t off, const sm2_enc_burst_req &q) {
  HostPtr(s, off, q.in);
  HostWord(s, off + 8, q.inlen);
  HostPtr(s, off + 16, q.out);
  HostPtr(s, off + 24, q.outlen);
  HostPtr(s, off + 32, &q.result);
}

struct Enc {
  sm2_enc_burst_req *r;
  const cb::Family *f = nullptr;

  // Both status words pending, k and C1 zero: a command that did not run
  // leaves nothing a later step could take for its result.
  static void Preset(uint8_t *s) {
    StoreStatus(s, CCP_STATUS_PENDING);
    StoreStatus(s + 128, CCP_STATUS_PENDING);
    memset(s + 160, 0, 96);
  }
  int Stage(uint64_t i, uint8_t *s) {
    const sm2_enc_burst_req &q = r[i];
    if (q.out == nullptr || q.outlen == nullptr || q.in == nullptr || q.key == nullptr || q.inlen == 0 ||
        q.inlen > kMaxLen)
      return -22;
    Preset(s);
    qlx_dma_memcpy(s + 256, q.key, 64);
    HostWords(s, 320, q);
    return 0;
  }
  void Write(ccp_cmd_queue *q, uint64_t, uint8_t *s, bool *w) {
    (void)q->ccp->actions->sm2(q, s + 128, s + 128, 32, kModeKg, 1, 0, 0);
    if (q->ring_idx == 0) *w = true;
    (void)q->ccp->actions->sm2(q, s + 224, s, 96, kModeLp, 0, 0, 0);
    if (q->ring_idx == 0) *w = true;
  }
  // One attempt on the slot's device results: 0 done, 1 redo (kG failed
  // or the key stream was all zero), -11 lP failed, -12 no scratch.
  int Try(sm2_enc_burst_req &q, uint8_t *s) {
    if (!StatusOk(s + 128)) return 1;
    if (!StatusOk(s)) {
      BURST_LOG("__qlx_ccp_sm2_akcipher_encrypt_post", QLX_LOG_ERR, "ccp check status failed\n");
      return -11;
    }
    const auto len = static_cast<uint32_t>(q.inlen);
    uint8_t local[256], t[32];
    uint8_t *scratch = Scratch(local, sizeof local, len);
    if (scratch == nullptr) return -12;
    (void)ccp_sm2_compute_c3(q.out + 64, q.in, len, s + 32, s + 64, scratch);
    (void)ccp_sm2_kdf_and_xor_c2(q.out + 96, q.in, len, s + 32, t);
    FreeScratch(scratch, local);
    Wipe(t, sizeof t);
    if (CtEqual(q.out + 96, q.in, len)) return 1;  // C2 = M: the key stream was zero
    qlx_dma_memcpy(q.out, s + 160, 64);
    return 0;
  }
  int Post(uint64_t i, uint8_t *s) {
    const int rc = Try(r[i], s);
    return rc == 1 ? cb::kRetryLater : Done(r[i], rc);
  }
  // New k (kG and lP on a queue of its own) until the request succeeds,
  // at most kRedo times.
  int Retry(uint64_t i, uint8_t *s) {
    int rc = 1;
    for (int redo = 0; rc == 1 && redo < kRedo; ++redo) {
      BURST_LOG("__qlx_ccp_sm2_akcipher_encrypt_post", QLX_LOG_INFO, "kG failed or key stream zero, new k\n");
      Preset(s);
      if (cb::Resubmit(*f, i, s, __atomic_load_n(&sm2_enc_sleep, __ATOMIC_RELAXED)) != 0) {
        rc = -11;
        break;
      }
      rc = Try(r[i], s);
    }
    return Done(r[i], rc == 1 ? -11 : rc);
  }
  static int Done(sm2_enc_burst_req &q, int rc) {
    if (rc == 0) {
      *q.outlen = q.inlen + 96;
      q.result = 0;
      return 0;
    }
    // Whatever was written (a C2 equal to M among it) does not stay.
    Wipe(q.out, q.inlen + 96);
    q.result = rc;
    return -1;
  }
  void Fail(uint64_t i) { r[i].result = -1; }
};

struct Dec {
  sm2_enc_burst_req *r;
  const cb::Family *f = nullptr;
  int Stage(uint64_t i, uint8_t *s) {
    const sm2_enc_burst_req &q = r[i];
    if (q.in == nullptr || q.out == nullptr || q.outlen == nullptr || q.key == nullptr || q.inlen <= 96 ||
        q.inlen - 96 > kMaxLen)
      return -22;
    StoreStatus(s, CCP_STATUS_PENDING);
    qlx_dma_memcpy(s + 128, q.key, 32);
    qlx_dma_memcpy(s + 160, q.in, 64);
    HostWords(s, 224, q);
    return 0;
  }
  void Write(ccp_cmd_queue *q, uint64_t, uint8_t *s, bool *w) {
    (void)q->ccp->actions->sm2(q, s + 128, s, 96, kModeLp, 0, 0, 0);
    if (q->ring_idx == 0) *w = true;
  }
  int Post(uint64_t i, uint8_t *s) {
    sm2_enc_burst_req &q = r[i];
    if (!StatusOk(s)) {
      BURST_LOG("__qlx_ccp_sm2_akcipher_decrypt_post", QLX_LOG_ERR, "CCP Check status failed\n");
      q.result = -11;
      return -1;
    }
    const auto len = static_cast<uint32_t>(q.inlen - 96);
    uint8_t local[256], t[32], u[32];
    uint8_t *scratch = Scratch(local, sizeof local, len);
    if (scratch == nullptr) {
      q.result = -12;
      return -1;
    }
    (void)ccp_sm2_kdf_and_xor_c2(q.out, q.in + 96, len, s + 32, t);
    (void)ccp_sm2_compute_c3(u, q.out, len, s + 32, s + 64, scratch);
    FreeScratch(scratch, local);
    Wipe(t, sizeof t);
    const bool same = CtEqual(u, q.in + 64, 32);
    if (!same) {
      // M' is not authenticated: it does not stay in the caller's buffer.
      Wipe(q.out, len);
      BURST_LOG("__qlx_ccp_sm2_akcipher_decrypt_post", QLX_LOG_ERR, "CCP u is not equal with C3\n");
      q.result = -11;
      return -1;
    }
    *q.outlen = len;
    q.result = 0;
    return 0;
  }
  int Retry(uint64_t, uint8_t *) { return -1; }
  void Fail(uint64_t i) { r[i].result = -1; }
};

}  // namespace
}  // namespace qlx::ccp::sm2::burst

using namespace qlx::ccp::sm2::burst;

extern "C" int qlx_ccp_sm2_akcipher_encrypt_burst(sm2_enc_burst_req *reqs, uint32_t n) {
  return RunBurst<Enc>(reqs, n, "_qlx_ccp_sm2_akcipher_encrypt_burst", 360, EncShape);
}

extern "C" int qlx_ccp_sm2_akcipher_decrypt_burst(sm2_enc_burst_req *reqs, uint32_t n) {
  return RunBurst<Dec>(reqs, n, "_qlx_ccp_sm2_akcipher_decrypt_burst", 264, DecShape);
}
