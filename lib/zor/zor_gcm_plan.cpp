// zor_gcm_plan.cpp - the pieces the GCM batches share: descriptors, the
// slice plan, the splitter with its key-type refusal, the pending check.
#include <openssl/crypto.h>
#include <stdio.h>

#include "lib/zor/zor_gcm.h"
#include "psp/psp_lock.h"

namespace qlx::zor::gcm {

// Cuts a GCM batch into slices that fit a command and supplies the descriptor steps their
// executors chain together. Run checks the whole batch, sizes a slice, executes it and moves on
// until no request is left or one step fails. One Plan passes through both sizing and execution,
// so the executor decides on a chain from the same capability answers the size was based on.
void GcmDesc(ccp_desc *d, KeyClass cls, uint32_t init, uint32_t eom, uint32_t encrypt, uint32_t aad_len,
             uint32_t length) {
  // The mask loses nothing for chained requests: their own rules cap the AAD at 127 bytes, and
  // update and final pass 0.
  const uint32_t size = aad_len & 0xFFu;
  if (cls == kSm4)
    (void)zor_ccp_fill_sm4_gcm_cmd(d, 0, 0, init, eom, encrypt, 0, size, length, 0, 0, ZOR_CCP_MEM_REQ_OUT, 6, 0,
                                   0, ZOR_CCP_MEM_REQ_OUT, ZOR_CCP_MEM_REQ_IN);
  else
    (void)zor_ccp_fill_aes_cmd(d, 0, 0, init, eom, encrypt, 8, static_cast<uint32_t>(cls), size, length, 0, 0,
                               ZOR_CCP_MEM_REQ_OUT, 6, 0, 0, ZOR_CCP_MEM_REQ_OUT, ZOR_CCP_MEM_REQ_IN);
}

void IvIn(ccp_desc *d, uint32_t n) {
  zor_ccp_fill_pt_cmd(d, 0, 0, 1, 1, 0, 0, n, 0, ZOR_CCP_MEM_REQ_OUT, 0, ZOR_CCP_MEM_LSB);
}
void StateIn(ccp_desc *d) { IvIn(d, 32); }
void StateOut(ccp_desc *d, uint32_t slot) {
  zor_ccp_fill_pt_cmd(d, 0, 0, 1, 1, 0, 0, 32, slot, ZOR_CCP_MEM_LSB, 0, ZOR_CCP_MEM_REQ_OUT);
}

void Plan::Start(const void *reqs) {
  // Kept aside because the reset below clears them; a start with null reqs retains these earlier
  // answers.
  const int s = sm4_ok, a = aes_ok;
  *this = Plan();
  sm4_ok = s;
  aes_ok = a;
  base = reqs;
  offset = cmd_is_offset_mode() != 0;
  if (reqs != nullptr) {
    sm4_ok = zor_ccp_sm4_gcm_is_supported();
    aes_ok = zor_ccp_aes_gcm_is_supported();
  }
}

void Plan::Take(KeyClass cls, bool own, uint64_t d) {
  data += d;
  if (cls == kSm4) sm4 = true;
  else aes = true;
  // Once false it stays false for the slice: with SM4 supported and AES not, an SM4 request keeps
  // the chain and a following AES request drops it for both.
  chain = chain && own && (!sm4 || sm4_ok != 0) && (!aes || aes_ok != 0);
}

int Run(const ZorBatchFamily &f, const char *fn, void *reqs, uint32_t num, size_t key_at, const char *unsupported,
        PreCheck pre) {
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  // Covers the whole batch, so a bad record in a later slice stops the call before the first send.
  if (pre != nullptr && (r = pre(reqs, num, fn)) != 0) return r;
  zor_batch_param p;
  zor_batch_param_init(&p);
  Plan plan;
  auto *at = static_cast<uint8_t *>(reqs);
  char planner[96];
  snprintf(planner, sizeof planner, "_zor_%s_get_max_executable", f.op);
  while (num > 0) {
    // The plan takes the requests in order and stops at the first key it
    // cannot classify, once every request before it fitted.
    uint32_t bad = num;
    for (uint32_t i = 0; i < num && bad == num; ++i)
      if (Classify(Get32(at + f.record_size * i + key_at)) == kNone) bad = i;
    // The limit is bad, not num, so the planner does not see a key it cannot classify.
    uint32_t k = bad == 0 ? 0 : zor_batch_max_executable(f, &p, at, bad, &plan);
    // Example: of five requests the fourth is bad, so bad is 3. If two fit, they are sent; next
    // bad is 1 and k is 1, so the call is refused with the third request unsent and index 1
    // logged, counted from the current slice.
    if (bad < num && k == bad) {
      if (unsupported != nullptr) ZOR_LOG(planner, QLX_LOG_ERR, "%s\n", unsupported);
      else ZOR_LOG(planner, QLX_LOG_ERR, "reqs[%u] gcm algorithm is unsupported\n", bad);
      k = 0;
    }
    if (k == 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "%s request requires too much memory and is not supported\n", f.op);
      return -10;
    }
    r = f.execute(&p, at, k, &plan);
    // Slices already executed keep their results; the remaining requests are not sent.
    if (r != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "_zor_%s_execute_batch failed with ret: %d\n", f.op, r);
      return r;
    }
    at += f.record_size * k;
    num -= k;
    // Makes Estimate start afresh, so the sums of the finished slice do not count towards the
    // next.
    plan.base = nullptr;
  }
  return 0;
}

int CheckPending(const void *reqs, uint32_t num, size_t stride, const char *fn) {
  const auto *b = static_cast<const uint8_t *>(reqs);
  for (uint32_t i = 0; i < num; ++i) {
    // Relies on the context being the first member of the record, since only the stride is added.
    const auto *ctx = reinterpret_cast<const zor_gcm_ctx *>(b + stride * i);
    if (ctx->pending_len > 15) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] pending len is invalid\n", i);
      return -13;
    }
  }
  return 0;
}

bool Same(const uint8_t *a, const uint8_t *b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

void Wipe(void *p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace qlx::zor::gcm
