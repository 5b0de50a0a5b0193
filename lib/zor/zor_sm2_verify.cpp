// zor_sm2_verify.cpp - SM2 verification against caller-given public keys:
// by the firmware (0x1121, sliced: a 52-byte head whose three location
// pairs name the descriptor chain, the 160-byte inputs e, r, s, x, y and
// the 132-byte results) or in the library through the SM2 algorithm
// interface, chosen per call by the optimize_nc switch and the firmware
// build.
#include <stdlib.h>

#include "lib/zor/frame.h"
#include "lib/zor/zor_helper_args.h"
#include "lib/zor/zor_sm2_chain.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"
#include "qlx_sm_frontend.h"
#include "qlx_zor_sm2.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 52, kIn = 160, kRes = 132, kAlign = ZOR_BATCH_ALIGN, kDigest = 32;
constexpr uint32_t kLastLibraryBuild = 2263;
constexpr const char *kExec = "_zor_ecc_verify_psp_execute_batch";

// Check: a request's pointers, digest length and key type; 0, -2 or -13.
int Check(const char *fn, const zor_ecc_verify_req &q, uint32_t i) {
  const char *miss = q.ecc_pub == nullptr ? "ecc_pub" : q.digest == nullptr ? "digest" : q.sig == nullptr ? "sig" : nullptr;
  if (miss != nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].%s is null\n", i, miss);
    return -2;
  }
  if (q.digest_len != kDigest) {
    ZOR_LOG(fn, QLX_LOG_ERR, "Invalid digest len: %d\n", static_cast<int>(q.digest_len));
    return -13;
  }
  if (!IsSm2SignType(q.ecckey_type)) {
    ZOR_LOG(fn, QLX_LOG_ERR, "ecckey_type: 0x%x is invalid\n", q.ecckey_type);
    return -2;
  }
  return 0;
}

uint64_t Estimate(const zor_batch_param *, const void *, uint32_t k, void *) {
  if (cmd_is_offset_mode() == 0) return kHead;  // the three areas are blocks of their own
  return kHead + (uint64_t{kIn} * k + kAlign) + (32ull * k + ChainAlign(k)) + (uint64_t{kRes} * k + kAlign);
}

// Slice: one command for reqs[0..k); statuses from the results after a
// successful dispatch.
int Slice(zor_batch_param *p, zor_ecc_verify_req *r, uint32_t k) {
  int rc = 0;
  for (uint32_t i = 0; i < k; ++i) {
    r[i].status = 0;
    if ((rc = Check(kExec, r[i], i)) != 0) return rc;
  }
  const uint32_t a = ChainAlign(k);
  ZorCmd c(kExec);
  if ((rc = c.Alloc(p->buf_size, ZOR_SUB_ECC_VERIFY_BATCH, kHead, p->cmd_id, kAlign)) != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 4, c.size());  // the whole buffer in both command modes
  Put32(b + 12, k);
  uint8_t *src = c.Sub(uint64_t{kIn} * k, kAlign, "sm2_src malloc failed");
  if (src == nullptr) return -10;
  uint8_t *chain = c.Sub(32ull * k, a, "cmd_desc_ptr malloc failed");
  if (chain == nullptr) return -10;
  uint8_t *res = c.Sub(uint64_t{kRes} * k, kAlign, "x2p_re malloc failed");
  if (res == nullptr) return -10;
  memset(res, 0, size_t{kRes} * k);
  PutLoc(b + 16, c.Loc(chain), 32 * k);
  PutLoc(b + 28, c.Loc(src), kIn * k);
  PutLoc(b + 40, c.Loc(res), kRes * k);
  for (uint32_t i = 0; i < k; ++i) {
    uint8_t *in = src + size_t{kIn} * i;
    memcpy(in, r[i].digest, 32);
    memcpy(in + 32, r[i].sig->r, 32);
    memcpy(in + 64, r[i].sig->s, 32);
    memcpy(in + 96, r[i].ecc_pub->x, 32);
    memcpy(in + 128, r[i].ecc_pub->y, 32);
  }
  Sm2Chain(chain, k, 0, ZOR_CCP_SM2_VERIFY);
  if (k == 1) Audit("Operation: SM2 Verify, Not Need Authorization");
  // In a guest in legacy mode the transport translates only the fields a
  // map table names: all three areas go in it.
  const HeadPair pairs[3] = {
      {16, a, "\t&cmd_desc      : 0x%p, cmd_desc      : 0x%lx, cmd_desc_len     : 0x%x\n"},
      {28, kAlign, "\t&sm2_src       : 0x%p, sm2_src       : 0x%lx, sm2_src_len      : 0x%x\n"},
      {40, kAlign, "\t&x2p_re        : 0x%p, x2p_re        : 0x%lx, x2p_re_len       : 0x%x\n"}};
  if ((rc = Send(c, pairs, 3)) < 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *o = res + size_t{kRes} * i;
    r[i].status = static_cast<int32_t>(Get32(o));
    if (r[i].status == 0 && Get32(o + 4) != 0) r[i].status = -22;
  }
  return rc;
}

// Execute: a slice, and for a slice of one request the audit record of its
// outcome (a bad signature is a failure too, with the request's code).
int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *) {
  auto *r = static_cast<zor_ecc_verify_req *>(reqs);
  const int rc = Slice(p, r, k);
  if (k != 1) return rc;
  const int code = rc != 0 ? rc : r[0].status;
  if (code == 0) Audit("Operation: SM2 Verify Successfully");
  else Audit("Operation: SM2 Verify Failed with Error Code: 0x%x", static_cast<unsigned>(code));
  return rc;
}

constexpr ZorBatchFamily kVerify{"ecc_verify_psp", kHead, sizeof(zor_ecc_verify_req), Estimate, Execute};

// Library: the requests verified through ccp_sm2_verify_batch.
int Library(zor_ecc_verify_req *reqs, uint32_t num) {
  const char *fn = "zor_ecc_verify_batch";
  auto *v = static_cast<ccp_sm2_verify_req *>(calloc(num == 0 ? 1 : num, sizeof(ccp_sm2_verify_req)));
  if (v == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "calloc for sm2_reqs failed\n");
    return -10;
  }
  int rc = zor_batch_check(fn, reqs, num);
  for (uint32_t i = 0; rc == 0 && i < num; ++i) {
    const zor_ecc_verify_req &q = reqs[i];
    if ((rc = Check(fn, q, i)) != 0) break;
    memcpy(v[i].pub_key, q.ecc_pub->x, 32);
    memcpy(v[i].pub_key + 32, q.ecc_pub->y, 32);
    memcpy(v[i].digest, q.digest, 32);
    memcpy(v[i].sig, q.sig->r, 32);
    memcpy(v[i].sig + 32, q.sig->s, 32);
  }
  if (rc == 0 && (rc = ccp_sm2_verify_batch(v, num)) != 0)
    ZOR_LOG(fn, QLX_LOG_ERR, "ccp_sm2_verify_batch failed with %d\n", rc);
  for (uint32_t i = 0; rc == 0 && i < num; ++i) reqs[i].status = v[i].status;
  free(v);
  return rc;
}

bool AllZero(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace

extern "C" int zor_ecc_verify_psp_batch(zor_ecc_verify_req *reqs, uint32_t num) {
  return zor_batch_run(kVerify, __func__, reqs, num, nullptr);
}

extern "C" int zor_ecc_verify_batch(zor_ecc_verify_req *reqs, uint32_t num) {
  if (qlx_optimize_nc_enabled() != 1 && get_psp_fw_version() > kLastLibraryBuild)
    return zor_ecc_verify_psp_batch(reqs, num);
  return Library(reqs, num);
}

extern "C" int ccp_sm2_verify_batch(ccp_sm2_verify_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int rc = HelperArgs(reqs, num, fn);
  if (rc != 0) return rc;
  QLX_SM2_AKCIPHER_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  for (uint32_t i = 0; i < num; ++i) {
    ccp_sm2_verify_req &q = reqs[i];
    q.status = 0;
    if (AllZero(q.pub_key, sizeof q.pub_key)) {
      ZOR_LOG(fn, QLX_LOG_ERR, "pkey is zero\n");
      q.status = -1;  // not verified: never left reading "valid"
      return -1;
    }
    if ((rc = qlx_sm2_akcipher_init(&ctx)) != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "qlx_sm2_akcipher_init failed %x\n", static_cast<unsigned>(rc));
      return rc;
    }
    memcpy(ctx.e_key, q.pub_key, sizeof ctx.e_key);
    if (qlx_sm2_akcipher_verify(&ctx, q.digest, 32, q.sig, 64) != 0) q.status = -7;
    if ((rc = qlx_sm2_akcipher_cleanup(&ctx)) != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "qlx_sm2_akcipher_cleanup failed %x\n", static_cast<unsigned>(rc));
      return rc;
    }
  }
  return 0;
}
