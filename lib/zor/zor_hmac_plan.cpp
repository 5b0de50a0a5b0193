// zor_hmac_plan.cpp - slice planning of the HMAC families: the frame's
// splitter with the algorithm refusal and the chain rule of the family.
#include <stdio.h>

#include "lib/zor/zor_hmac.h"
#include "psp/psp_lock.h"
#include "qlx_zor_desc.h"

namespace qlx::zor::hmac {
namespace {

// Plan: running sums of the estimate over reqs[0..k) (the splitter asks k
// = 1, 2, ... from one slice start; another start or a smaller k resets).
struct Plan {
  const Family *f;
  bool offset, sha256;
  const void *base = nullptr;
  uint32_t k = 0;
  uint64_t data = 0, descs = 0;
  bool chain = true;
};

void Grow(Plan *pl, const void *reqs, uint32_t k) {
  if (pl->base != reqs || pl->k > k) {
    pl->base = reqs;
    pl->k = 0;
    pl->data = pl->descs = 0;
    pl->chain = true;
  }
  const Family &f = *pl->f;
  for (; pl->k < k; ++pl->k) {
    const uint32_t i = pl->k;
    pl->data += f.data(reqs, i) + uint64_t{kAlign} * f.blocks_per_req;
    pl->descs += f.descs(reqs, i);
    pl->chain = pl->chain && Chainable(f.alg(reqs, i), pl->sha256) && (f.chain_ok == nullptr || f.chain_ok(reqs, i));
  }
}

uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  auto *pl = static_cast<Plan *>(ctx);
  Grow(pl, reqs, k);
  const Family &f = *pl->f;
  if (!pl->offset) return f.head_len;
  uint64_t total = f.head_len + pl->data + uint64_t{f.per_req} * k + f.area_slack;
  if (pl->chain) total += 32 * pl->descs + ChainAlign(static_cast<uint32_t>(pl->descs));
  return total;
}

}  // namespace

int Run(const Family &f, const char *fn, void *reqs, uint32_t num) {
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0) return r;
  zor_batch_param p;
  zor_batch_param_init(&p);
  const ZorBatchFamily split{f.op, f.head_len, f.record_size, Estimate, nullptr};
  auto *at = static_cast<uint8_t *>(reqs);
  while (num > 0) {
    Plan pl{&f, cmd_is_offset_mode() != 0, zor_ccp_sha256_is_supported() != 0};
    // The counter meets the requests in order: one outside the table ends
    // the count with nothing, unless an earlier one already did not fit.
    uint32_t u = 0;
    while (u < num && MacLen(f.alg(at, u)) != 0) ++u;
    uint32_t k = 0;
    if (u > 0 || p.max_buf_size == 0) k = zor_batch_max_executable(split, &p, at, u > 0 ? u : 1, &pl);
    if (u < num && (u == 0 ? p.max_buf_size != 0 : k == u)) {
      ZOR_LOG(f.counter, QLX_LOG_ERR, kUnsupported);
      k = 0;
    }
    if (k == 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "%s request requires too much memory and is not supported\n", f.op);
      return -10;
    }
    pl.base = nullptr;
    Grow(&pl, at, k);
    const uint32_t d = pl.chain ? static_cast<uint32_t>(pl.descs) : 0;
    p.words[1] = d != 0 ? ChainAlign(d) : 0;
    r = f.execute(&p, at, k, d);
    if (r != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "_zor_%s_execute_batch failed with ret: %d\n", f.op, r);
      return r;
    }
    at += static_cast<size_t>(k) * f.record_size;
    num -= k;
  }
  return 0;
}

}  // namespace qlx::zor::hmac
