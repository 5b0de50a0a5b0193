// sm4_gcm_burst.cpp - qlx_ccp_sm4_gcm_cipher_burst: many one-shot SM4-GCM
// messages, their whole blocks in one batched SM4-CTR call, GHASH, tails
// and tags on the host, each request on a private copy of its context's
// state.
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "ccp/alg/sm4/internal.h"
#include "ccp/alg/sm4/sm4_gcm_internal.h"
#include "ccp/alg/sm4/sm4_gcm_steps.h"
#include "soft/sm4gcm/gcm_state.h"

namespace {

using namespace qlx::ccp::sm4gcm;

// Per request: its state copy, the tail length and, when its counter's
// low word wraps inside the message, the counter block of the second part.
struct Work {
  sm4_gcm128_t s;
  uint64_t tail;
  uint8_t head[12];  // counter bits 0-95, put back after the CTR runs
  uint8_t ctr2[16];
  bool split;
};

struct Storage {
  Work *w = nullptr;
  sm4_burst_req *recs = nullptr;
  ~Storage() {
    if (w != nullptr) {
      for (size_t i = 0; i < n; ++i) w[i].s.sm4.sw_ctx = nullptr;  // borrowed from the contexts
      OPENSSL_cleanse(w, n * sizeof(Work));
    }
    free(w);
    free(recs);
  }
  size_t n = 0;
};

size_t TagBytes(uint64_t tag_len) { return tag_len >= 1 && tag_len <= 16 ? static_cast<size_t>(tag_len) : 16; }

// First pass for one request. 0, -22, -1.
int Prepare(sm4_gcm_burst_req &q, Work &w, sm4_burst_req *recs, uint32_t *nrec) {
  QLX_SM4_GCM_CTX *g = q.gctx;
  sm4_burst_req &r = q.req;
  if (g == nullptr || g->gcm == nullptr) return -22;
  // Pointers the call reads or writes through, checked before any output.
  if (r.iv == nullptr || q.tag == nullptr || (q.aad == nullptr && q.aad_len != 0) ||
      (r.len != 0 && (r.in == nullptr || r.out == nullptr)) || g->ivlen <= 0)
    return -22;
  memcpy(&w.s, g->gcm, sizeof(w.s));
  w.s.ghash_by_device = 0;  // CTR only: the host hashes every block
  Start(&w.s, r.iv, static_cast<size_t>(g->ivlen));
  if (qlx::sm4gcm::aad(&w.s, q.aad, q.aad_len) != 0) return -1;
  const bool enc = g->enc != 0;
  const int64_t h = Pre(&w.s, r.in, r.out, r.len, enc);
  if (h < 0) return -1;
  const uint64_t rest = r.len - static_cast<uint64_t>(h);
  w.tail = rest % 16;
  r.in += h;
  r.out += h;
  r.len = rest - w.tail;
  r.alg = QLX_CRYPTO_CIPHER_SM4_CTR;  // whatever the caller left there
  r.enc = g->enc;
  if (r.key == nullptr) r.key = g->key;
  r.iv = w.s.Yi;
  memcpy(w.head, w.s.Yi, 12);
  w.split = false;
  if (r.len == 0) return 0;
  const size_t blocks = static_cast<size_t>(r.len / 16), first = BlocksBeforeWrap(w.s.Yi, blocks);
  sm4_burst_req a = r;
  if (first < blocks) {
    // The low word wraps inside: a second record from counter 0.
    w.split = true;
    memcpy(w.ctr2, w.s.Yi, 12);
    memset(w.ctr2 + 12, 0, 4);
    a.len = 16 * first;
    sm4_burst_req b = r;
    b.iv = w.ctr2;
    b.in += a.len;
    b.out += a.len;
    b.len = r.len - a.len;
    recs[(*nrec)++] = a;
    recs[(*nrec)++] = b;
    return 0;
  }
  recs[(*nrec)++] = a;
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_sm4_gcm_cipher_burst(sm4_gcm_burst_req *reqs, uint32_t num) {
  if (num == 0) return 0;
  if (reqs == nullptr) return -22;
  Storage st;
  st.w = static_cast<Work *>(calloc(num, sizeof(Work)));
  st.recs = static_cast<sm4_burst_req *>(calloc(2u * static_cast<size_t>(num), sizeof(sm4_burst_req)));
  if (st.w == nullptr || st.recs == nullptr) return -12;
  st.n = num;
  uint32_t nrec = 0;
  for (uint32_t i = 0; i < num; ++i) {
    const int rc = Prepare(reqs[i], st.w[i], st.recs, &nrec);
    if (rc != 0) return rc;
  }
  if (nrec != 0 && qlx_ccp_sm4_cipher_burst(st.recs, nrec) != 0) return -1;
  for (uint32_t i = 0; i < num; ++i) {
    sm4_gcm_burst_req &q = reqs[i];
    Work &w = st.w[i];
    if (q.gctx == nullptr || q.gctx->gcm == nullptr) return -22;
    if (w.split) memcpy(w.s.Yi, w.ctr2, 16);
    memcpy(w.s.Yi, w.head, 12);
    const bool enc = q.gctx->enc != 0;
    Post(&w.s, q.req.in, q.req.out, q.req.len + w.tail, enc);
    (void)Finish(&w.s, nullptr, 0);
    const size_t n = TagBytes(q.tag_len);
    if (enc) {
      memcpy(q.tag, w.s.Xi, n);
      memcpy(q.gctx->tag, w.s.Xi, 16);
    } else if (CRYPTO_memcmp(w.s.Xi, q.tag, n) != 0) {
      q.status = 2;
      // Unauthenticated plaintext is not handed out.
      OPENSSL_cleanse(q.req.out, q.req.len + w.tail);
    }
  }
  return 0;
}
