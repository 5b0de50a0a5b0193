// zor_sm2_sign.cpp - SM2 signatures with firmware keys (0x110A): one
// command for the batch, a 32-byte head, 112-byte entries from 32, the
// SM2 chain (sign form) at desc_offset and the firmware's 128-byte result
// records (engine status at 0, r at 32, s at 64) at resp_offset.
#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "lib/zor/zor_sm2_chain.h"
#include "qlx_zor_sm2.h"

using namespace qlx::zor;

namespace {

constexpr uint32_t kHead = 32, kEntry = 112, kResult = 128, kDigest = 32;

// Layout: the offsets of a command of |n| requests.
struct Layout {
  uint32_t align, desc, resp;
  uint64_t param;
};
Layout LayoutOf(uint32_t n) {
  Layout l;
  l.align = ChainAlign(n);
  l.desc = (kHead + kEntry * n + l.align - 1) & ~(l.align - 1);
  l.resp = (144 * n + 63 + l.align) & ~31u;
  l.param = l.resp + uint64_t{kResult} * n;
  return l;
}

// Checks: the check pass (statuses to 0, pointers, one key type) and the
// type itself; 0, -2 or -14.
int Checks(const char *fn, zor_ecc_sign_req *reqs, uint32_t num) {
  const uint32_t type = reqs[0].key >> 24;
  for (uint32_t i = 0; i < num; ++i) {
    reqs[i].status = 0;
    if (reqs[i].digest == nullptr || reqs[i].sig == nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u].%s is null\n", i, reqs[i].digest == nullptr ? "digest" : "sig");
      return -2;
    }
    if (reqs[i].key >> 24 != type) {
      ZOR_LOG(fn, QLX_LOG_ERR, "Batch needs the same key type now\n");
      return -14;
    }
  }
  if (!IsSm2SignType(type)) {
    ZOR_LOG(fn, QLX_LOG_ERR, "Unsupport key_type: 0x%x for signature now\n", type);
    return -14;
  }
  return 0;
}

}  // namespace

extern "C" int zor_ecc_sign_batch(zor_ecc_sign_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int r = zor_batch_check(fn, reqs, num);
  if (r != 0 || (r = Checks(fn, reqs, num)) != 0) return r;
  const Layout l = LayoutOf(num);
  ZorCmd c(fn);
  if ((r = c.Alloc(l.param, ZOR_SUB_ECC_SIGN_BATCH, kHead, 0x120, l.align)) != 0) return r;
  uint8_t *b = c.buf();
  memset(b + kHead, 0, l.param - kHead);
  Put32(b + 4, c.size());  // the whole buffer in both command modes
  Put64(b + 12, c.Pa());
  Put32(b + 20, num);
  Put32(b + 24, l.desc);
  Put32(b + 28, l.resp);
  for (uint32_t i = 0; i < num; ++i) {
    const zor_ecc_sign_req &q = reqs[i];
    if (q.digest_len != kDigest) {
      ZOR_LOG(fn, QLX_LOG_ERR, "Invalid digest len: %d\n", static_cast<int>(q.digest_len));
      return -13;
    }
    uint8_t *e = b + kHead + size_t{kEntry} * i;
    Put32(e + 4, q.key);
    memcpy(e + 8, &q.auth, sizeof q.auth);
    Put32(e + 44, kDigest);
    memcpy(e + 48, q.digest, kDigest);
  }
  Sm2Chain(b + l.desc, num, 1, ZOR_CCP_SM2_SIGN);
  if (num == 1) {
    const bool isk = reqs[0].key >> 24 == ZOR_KT_ISK_SM2_SIGN;
    Audit("Operation: SM2 Sign by %s For Index: %d, Using Its Own Authorization", isk ? "ISK_SM2_SIGN" : "APP_SM2",
          static_cast<int>(reqs[0].key & 0xFFFFFF));
  }
  const HeadPair phy{12, l.align, "\t&phy_addr      : 0x%p, phy_addr      : 0x%lx, cmdresp_length   : 0x%x\n",
                     c.size()};
  if ((r = Send(c, &phy, 1)) < 0) return r;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *res = b + l.resp + size_t{kResult} * i;
    zor_ecc_sign_req &q = reqs[i];
    if (Get32(res) != 0) {  // the engine failed this request
      q.status = -22;
      continue;
    }
    q.status = static_cast<int32_t>(Get32(b + kHead + size_t{kEntry} * i));
    if (q.status != 0) continue;  // r and s are only meaningful on success
    qlx_dma_memcpy(q.sig->r, res + 32, 32);
    qlx_dma_memcpy(q.sig->s, res + 64, 32);
  }
  return r;
}
