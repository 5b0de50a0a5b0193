// zor_hmac.cpp - the one-shot HMAC batches: 0x110E (a 52-byte head with the
// request, descriptor and digest areas) and 0x1117 (a 64-byte head that
// adds the KDF parameter area; the firmware first derives the MAC key).
// Statuses come back whatever the dispatch gave; MACs only after a
// successful one. A slice of SM3 (and, where the PSP engine has it,
// SHA-256) requests carries six descriptors per request.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/zor_desc.h"
#include "lib/zor/zor_hmac.h"
#include "psp/psp_lock.h"

using namespace qlx::zor;
using namespace qlx::zor::hmac;

namespace {

constexpr uint32_t kHead = 52, kKdfHead = 64, kKdfEntry = 36, kPara = 56;
constexpr uint32_t kChainBytes = 32 * kChain;
constexpr const char *kExec = "_zor_hmac_execute_batch", *kKdfExec = "_zor_hmac_with_kdf_execute_batch";

// Message: the checks of a request's message and MAC buffer, in the
// family's order; 0 or the refusal (logged under |fn|).
int Message(const char *fn, uint32_t i, const uint8_t *src, uint32_t len, const uint8_t *dest, uint32_t alg,
            uint32_t dest_len) {
  if (src == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] src data is null pointer\n", i);
    return -2;
  }
  if (len == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] src len is zero\n", i);
    return -13;
  }
  if (dest == nullptr) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] dest data is null pointer\n", i);
    return -2;
  }
  if (MacLen(alg) == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, kUnsupported);
    return -12;
  }
  if (dest_len < MacLen(alg)) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] dest len is too small\n", i);
    return -5;
  }
  return 0;
}

// Block: a sub-buffer holding a copy of |len| bytes of |src|, its location
// written at |loc_at|; null when none is left (logged as |msg|).
uint8_t *Block(ZorCmd &c, const uint8_t *src, uint32_t len, const char *msg, uint8_t *loc_at) {
  uint8_t *d = c.Sub(len, kAlign, msg);
  if (d == nullptr) return nullptr;
  qlx_dma_memcpy(d, src, len);
  Put64(loc_at, c.Loc(d));
  return d;
}

// Chains: the descriptor area of |d| descriptors (0: none; location and
// length stay 0) at |loc_at| and each request's six descriptors; soc only
// on the command's last request.
template <typename Alg, typename Len>
int Chains(ZorCmd &c, uint32_t d, uint32_t k, uint8_t *loc_at, Alg alg, Len len) {
  if (d == 0) return 0;
  uint8_t *area = c.Sub(uint64_t{32} * d, ChainAlign(d), "cmd desc malloc failed");
  if (area == nullptr) return -10;
  PutLoc(loc_at, c.Loc(area), 32 * d);
  for (uint32_t i = 0; i < k; ++i)
    desc::HmacChain(reinterpret_cast<ccp_desc *>(area + size_t{kChainBytes} * i), alg(i) == ZOR_HMAC_SM3, len(i),
                    i + 1 == k);
  return 0;
}

// Deliver: after a successful dispatch, each status 0 request's MAC from
// its digest slot; an algorithm outside the table ends it (-12). The MAC
// length follows from the request's own algorithm (the one sent and the
// one its dest_len was checked against), never from the entry's word read
// back.
template <typename R>
int Deliver(const char *fn, R *r, uint32_t k, const uint8_t *digests) {
  for (uint32_t i = 0; i < k; ++i) {
    const uint32_t n = MacLen(r[i].alg);
    if (n == 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, kUnsupported);
      return -12;
    }
    if (r[i].status != 0) continue;
    qlx_dma_memcpy(r[i].dest_data, digests + size_t{kSlot} * i, n);
    r[i].dest_len = n;
  }
  return 0;
}

int Execute(zor_batch_param *p, void *reqs, uint32_t k, uint32_t d) {
  if (k > MAX_BATCH_NUMS) return -6;  // the planner never hands over more
  auto *r = static_cast<zor_hmac_req *>(reqs);
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, 0x110E, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 12, k);
  uint8_t *area = c.Sub(uint64_t{kEntry} * k, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  for (uint32_t i = 0; i < k; ++i) {
    const zor_hmac_req &q = r[i];
    if ((rc = Message(kExec, i, q.src_data, q.src_len, q.dest_data, q.alg, q.dest_len)) != 0) return rc;
    uint8_t *e = area + size_t{kEntry} * i;
    Put32(e, 0);
    Put32(e + 4, q.flags);
    Put32(e + 8, q.key_id);
    Put32(e + 12, q.alg);
    memcpy(e + 16, &q.auth, sizeof q.auth);
    Put32(e + 60, q.src_len);
    if (Block(c, q.src_data, q.src_len, "re src data malloc failed", e + 52) == nullptr) return -10;
  }
  PutLoc(b + 16, c.Loc(area), kEntry * k);
  uint8_t *digests = c.Sub(uint64_t{kSlot} * k, kAlign, "digest malloc failed");
  if (digests == nullptr) return -10;
  PutLoc(b + 40, c.Loc(digests), kSlot * k);
  rc = Chains(c, d, k, b + 28, [&](uint32_t i) { return r[i].alg; }, [&](uint32_t i) { return r[i].src_len; });
  if (rc != 0) return rc;
  const HeadPair pairs[] = {
      {16, kAlign, "\t&req_location : 0x%p, req_location : 0x%lx, req_len     : 0x%x\n"},
      {40, kAlign, "\t&digest_location: 0x%p, digest_location  : 0x%lx, digest_len  : 0x%x\n"},
      {28, ChainAlign(d == 0 ? 1 : d), "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len: 0x%x\n"},
  };
  const uint64_t apa = Get64(b + 16);
  rc = Send(c, pairs, d != 0 ? 3 : 2, true, k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) e = m.MapFill(apa, kEntry * k, kEntry * i + 52, r[i].src_len, kAlign);
    return e;
  });
  for (uint32_t i = 0; c.sent() && i < k; ++i) r[i].status = static_cast<int32_t>(Get32(area + size_t{kEntry} * i));
  if (rc != 0) return rc;
  return Deliver(kExec, r, k, digests);
}

// KdfRequest: request i's checks, entry, parameter entry and blocks.
int KdfRequest(ZorCmd &c, const zor_hmac_kdf_req &q, uint32_t i, uint8_t *e, uint8_t *para) {
  // Only the parameter form of mode 0 is ever laid out: another mode would
  // make the firmware read these bytes in another form.
  if (q.kdf_mode != ZOR_KDF_MODE_WORD) {
    ZOR_LOG(kKdfExec, QLX_LOG_ERR, "kdf_mode: %d is invalid\n", static_cast<int>(q.kdf_mode));
    return -49;
  }
  if (q.kdf_data == nullptr) {
    ZOR_LOG(kKdfExec, QLX_LOG_ERR, "reqs[%u] src data is null pointer\n", i);
    return -2;
  }
  if (q.kdf_len == 0) {
    ZOR_LOG(kKdfExec, QLX_LOG_ERR, "reqs[%u] src len is zero\n", i);
    return -13;
  }
  Put32(e, 0);
  Put32(e + 4, q.flags);
  Put32(e + 8, q.kdf_mode);
  Put32(e + 12, q.alg_id);
  Put32(e + 16, q.key_bits);
  Put32(para, q.kdf_alg);
  Put32(para + 4, q.kdf_key_id);
  memcpy(para + 8, &q.kdf_auth, sizeof q.kdf_auth);
  Put32(para + 52, q.kdf_len);
  if (Block(c, q.kdf_data, q.kdf_len, "src data malloc failed", para + 44) == nullptr) return -10;
  if (const int rc = Message(kKdfExec, i, q.src_data, q.src_len, q.dest_data, q.alg, q.dest_len); rc != 0) return rc;
  Put32(e + 20, q.alg);
  Put32(e + 32, q.src_len);
  if (Block(c, q.src_data, q.src_len, "re hmac src data malloc failed", e + 24) == nullptr) return -10;
  return 0;
}

int KdfExecute(zor_batch_param *p, void *reqs, uint32_t k, uint32_t d) {
  if (k > MAX_BATCH_NUMS) return -6;
  auto *r = static_cast<zor_hmac_kdf_req *>(reqs);
  ZorCmd c(kKdfExec);
  int rc = c.Alloc(p->buf_size, 0x1117, kKdfHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 12, k);
  uint8_t *area = c.Sub(uint64_t{kKdfEntry} * k, kAlign, "x2p_re malloc failed");
  if (area == nullptr) return -10;
  uint8_t *paras = c.Sub(uint64_t{kPara} * k, kAlign, "x2p para failed");
  if (paras == nullptr) return -10;
  PutLoc(b + 16, c.Loc(area), kKdfEntry * k);
  PutLoc(b + 28, c.Loc(paras), kPara * k);
  for (uint32_t i = 0; i < k; ++i)
    if ((rc = KdfRequest(c, r[i], i, area + size_t{kKdfEntry} * i, paras + size_t{kPara} * i)) != 0) return rc;
  uint8_t *digests = c.Sub(uint64_t{kSlot} * k, kAlign, "digest malloc failed");
  if (digests == nullptr) return -10;
  PutLoc(b + 52, c.Loc(digests), kSlot * k);
  rc = Chains(c, d, k, b + 40, [&](uint32_t i) { return r[i].alg; }, [&](uint32_t i) { return r[i].src_len; });
  if (rc != 0) return rc;
  // Map entries and debug lines: requests, parameters, the chain (when
  // there is one), digests.
  HeadPair pairs[4] = {
      {16, kAlign, "\t&req_location   : 0x%p, req_location   : 0x%lx, req_len     : 0x%x\n"},
      {28, kAlign, "\t&kdf_para_location: 0x%p, kdf_para_location: 0x%lx, kdf_para_len: 0x%x\n"},
      {40, ChainAlign(d == 0 ? 1 : d), "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len  : 0x%x\n"},
      {52, kAlign, "\t&digest_location: 0x%p, digest_location: 0x%lx, digest_len  : 0x%x\n"},
  };
  if (d == 0) pairs[2] = pairs[3];
  const uint64_t apa = Get64(b + 16), ppa = Get64(b + 28);
  rc = Send(c, pairs, d != 0 ? 4 : 3, true, 2 * k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) {
      e = m.MapFill(apa, kKdfEntry * k, kKdfEntry * i + 24, r[i].src_len, kAlign);
      if (e == 0) e = m.MapFill(ppa, kPara * k, kPara * i + 44, r[i].kdf_len, kAlign);
    }
    return e;
  });
  for (uint32_t i = 0; c.sent() && i < k; ++i) r[i].status = static_cast<int32_t>(Get32(area + size_t{kKdfEntry} * i));
  if (rc != 0) return rc;
  return Deliver(kKdfExec, r, k, digests);
}

const zor_hmac_req *Req(const void *r, uint32_t i) { return static_cast<const zor_hmac_req *>(r) + i; }
const zor_hmac_kdf_req *KdfReq(const void *r, uint32_t i) { return static_cast<const zor_hmac_kdf_req *>(r) + i; }

constexpr Family kHmac{
    "hmac", "_zor_hmac_get_max_executable", kHead, sizeof(zor_hmac_req), kEntry + kSlot, 2 * kAlign, 1,
    [](const void *r, uint32_t i) { return Req(r, i)->alg; },
    [](const void *r, uint32_t i) { return uint64_t{Req(r, i)->src_len}; },
    [](const void *, uint32_t) { return kChain; }, nullptr, Execute};
constexpr Family kHmacKdf{
    "hmac_with_kdf", "_zor_hmac_with_kdf_get_max_executable", kKdfHead, sizeof(zor_hmac_kdf_req),
    kKdfEntry + kPara + kSlot, 3 * kAlign, 2,
    [](const void *r, uint32_t i) { return KdfReq(r, i)->alg; },
    [](const void *r, uint32_t i) { return uint64_t{KdfReq(r, i)->src_len} + KdfReq(r, i)->kdf_len; },
    [](const void *, uint32_t) { return kChain; }, nullptr, KdfExecute};

}  // namespace

extern "C" int zor_hmac_batch(zor_hmac_req *reqs, uint32_t num) { return Run(kHmac, __func__, reqs, num); }

extern "C" int zor_hmac_with_kdf_batch(zor_hmac_kdf_req *reqs, uint32_t num) {
  return Run(kHmacKdf, __func__, reqs, num);
}
