// sm3_burst_entry.cpp - the exported SM3 and SM3-HMAC batched digests
// (sm3_burst.h) over the batch engine.
#include <openssl/crypto.h>

#include "ccp/alg/sm3/sm3_burst_internal.h"
#include "ccp/alg/sm3/sm3_ccp_internal.h"
#include "foundation/dma_mem.h"

namespace {

namespace sb = qlx::ccp::sm3::burst;

constexpr const char kPlainFn[] = "qlx_ccp_sm3_digest_burst";

}  // namespace

extern "C" int qlx_ccp_sm3_hmac_digest_burst(sm3_burst_req *reqs, uint32_t n) {
  if (n == 0) return 0;
  if (reqs == nullptr) return -22;
  // A pass never holds more requests than smallest slots fit the buffer.
  const uint64_t size = __atomic_load_n(&DMA_MEM_SIZE, __ATOMIC_RELAXED);
  const uint64_t fit = size / sb::kSlotHead + 1;
  const uint64_t cap = n < fit ? n : fit;
  auto *plans = static_cast<sb::Plan *>(OPENSSL_zalloc(cap * sizeof(sb::Plan)));
  if (plans == nullptr) {
    SM3_LOG("_qlx_ccp_sm3_hmac_digest_burst", "fail to alloc plans\n");
    return -12;
  }
  sb::Family t(reqs, plans, cap, size);
  const qlx::ccp::batch::Family f = sb::MakeSm3Family(&t);
  const int rc = qlx::ccp::batch::Run(f, n);
  OPENSSL_clear_free(plans, cap * sizeof(sb::Plan));  // pending message bytes
  return rc;
}

extern "C" int qlx_ccp_sm3_digest_burst(sm3_burst_req *reqs, uint32_t n) {
  if (reqs == nullptr || n == 0) return -22;
  for (uint32_t i = 0; i < n; ++i) reqs[i].key = nullptr;
  const int rc = qlx_ccp_sm3_hmac_digest_burst(reqs, n);
  if (qlx::ccp::sm3::MonitorOn()) {
    for (uint32_t i = 0; i < n; ++i) (void)qlm_add_hash_status_info(1, reqs[i].len);
    if (rc != 0) (void)qlm_add_failure_status_info(kPlainFn, rc);
  }
  return rc;
}
