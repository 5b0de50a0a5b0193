// zor_hmac_stream.cpp - the streaming HMAC batches: start (0x111E), update
// (0x111F) and end (0x1120), all with the 52-byte head of request area,
// descriptor area and context area. The caller's context carries the
// running state between the calls: the firmware's inner state and count,
// and the bytes that did not fill a 64-byte block yet. A request whose
// status is not 0 keeps its context (a start's holds only its alg).
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/zor_desc.h"
#include "lib/zor/zor_hmac.h"
#include "psp/psp_lock.h"

using namespace qlx::zor;
using namespace qlx::zor::hmac;

namespace {

constexpr uint32_t kHead = 52, kUpdEntry = 20, kDataAt = 52, kUpdDataAt = 8;
constexpr uint32_t kStatusUnset = 0xFFFFFFFFu;  // -1 until the firmware answers
constexpr const char *kInitExec = "_zor_hmac_init_execute_batch", *kUpdExec = "_zor_hmac_update_execute_batch",
                     *kFinalExec = "_zor_hmac_final_execute_batch";

uint64_t Whole(uint64_t n) { return n & ~uint64_t{kBlock - 1}; }

// The hash descriptor of |alg| (SM3, else SHA-256); soc and ioc 0, data
// from the request's block (memory type 2).
void Hash(ccp_desc *d, uint32_t alg, uint32_t init, uint32_t eom, uint32_t len, uint64_t total) {
  if (alg == ZOR_HMAC_SM3)
    desc::Sm3(d, 0, 0, init, eom, len, 0, ZOR_CCP_MEM_REQ_IN, total);
  else
    desc::Sha(d, 2, 0, 0, init, eom, len, 0, ZOR_CCP_MEM_REQ_IN, total);
}
// StateOut: the engine's hash slot to the request's firmware context.
void StateOut(ccp_desc *d) { desc::Pt(d, 0, 0, 1, 1, 0, 0, 32, ZOR_CCP_HASH_SLOT, ZOR_CCP_MEM_LSB, 0, ZOR_CCP_MEM_REQ_IN); }
// StateIn: the request's firmware context into the engine's hash slot.
void StateIn(ccp_desc *d) { desc::Pt(d, 0, 0, 1, 1, 0, 0, 32, 0, ZOR_CCP_MEM_REQ_IN, ZOR_CCP_HASH_SLOT, ZOR_CCP_MEM_LSB); }

// Areas: the request area (|entry| bytes each) and the context area, in
// the order of the command (start: request area, data, contexts).
struct Areas {
  uint8_t *req = nullptr, *ctx = nullptr, *descs = nullptr;
};

int TakeCtx(ZorCmd &c, uint32_t k, Areas *a) {
  a->ctx = c.Sub(uint64_t{kFwCtx} * k, kAlign, "x2p_ctx malloc failed");
  if (a->ctx == nullptr) return -10;
  PutLoc(c.buf() + 40, c.Loc(a->ctx), kFwCtx * k);
  return 0;
}

int TakeDescs(ZorCmd &c, uint32_t d, Areas *a) {
  if (d == 0) return 0;
  a->descs = c.Sub(uint64_t{32} * d, ChainAlign(d), "cmd desc malloc failed");
  if (a->descs == nullptr) return -10;
  PutLoc(c.buf() + 28, c.Loc(a->descs), 32 * d);
  return 0;
}

// Block: the request's data block: |kept| bytes of the context, then
// |more| bytes of |src|; its location at |loc_at|.
int Block(ZorCmd &c, const uint8_t *kept, uint32_t kept_len, const uint8_t *src, uint64_t more, uint8_t *loc_at) {
  uint8_t *d = c.Sub(kept_len + more, kAlign, "re src data malloc failed");
  if (d == nullptr) return -10;
  if (kept_len != 0) memcpy(d, kept, kept_len);
  if (more != 0) qlx_dma_memcpy(d + kept_len, src, more);
  Put64(loc_at, c.Loc(d));
  return 0;
}

// Hand: the context's count and state into the request's firmware context.
void Hand(const zor_hmac_ctx &x, uint8_t *fw) {
  Put32(fw + 4, x.processed_len);
  memcpy(fw + 32, x.inner_state, MacLen(x.alg));
}
// Take: the firmware context's count and state back into the context;
// false (logged) for an algorithm outside the table.
bool Take(const char *fn, zor_hmac_ctx *x, uint32_t alg, const uint8_t *fw) {
  const uint32_t n = MacLen(alg);
  if (n == 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, kUnsupported);
    return false;
  }
  memcpy(x->inner_state, fw + 32, n);
  x->processed_len = Get32(fw + 4);
  return true;
}

// Kept: the context's kept-byte count must fit its buffer (-13); the
// count after |more| bytes must stay a u32 (-6).
int Kept(const char *fn, uint32_t i, const zor_hmac_ctx &x, uint64_t more) {
  if (x.partial_len >= kBlock) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] partial len %u is beyond %u\n", i, x.partial_len, kBlock - 1);
    return -13;
  }
  if (uint64_t{x.processed_len} + more > UINT32_MAX) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] processed len is beyond 4GB\n", i);
    return -6;
  }
  return 0;
}

// SendStream: map table (guest in legacy mode: the three areas and one
// data block per request, |entry| bytes apart from |data_at|), dispatch.
template <typename Len>
int SendStream(ZorCmd &c, uint32_t k, uint32_t d, uint32_t entry, uint32_t data_at, Len len) {
  const HeadPair pairs[] = {
      {16, kAlign, "\t&req_location : 0x%p, req_location : 0x%lx, req_len     : 0x%x\n"},
      {40, kAlign, "\t&digest_location: 0x%p, digest_location  : 0x%lx, digest_len  : 0x%x\n"},
      {28, ChainAlign(d == 0 ? 1 : d), "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len: 0x%x\n"},
  };
  const uint64_t apa = Get64(c.buf() + 16);
  return Send(c, pairs, d != 0 ? 3 : 2, true, k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) e = m.MapFill(apa, entry * k, entry * i + data_at, len(i), kAlign);
    return e;
  });
}

// ---- start ----

int InitExecute(zor_batch_param *p, void *reqs, uint32_t k, uint32_t d) {
  if (k > MAX_BATCH_NUMS) return -6;
  auto *r = static_cast<zor_hmac_init_req *>(reqs);
  ZorCmd c(kInitExec);
  int rc = c.Alloc(p->buf_size, 0x111E, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  Put32(c.buf() + 12, k);
  Areas a;
  if ((a.req = c.Sub(uint64_t{kEntry} * k, kAlign, "x2p_init_re malloc failed")) == nullptr) return -10;
  for (uint32_t i = 0; i < k; ++i) {
    const zor_hmac_init_req &q = r[i];
    if (q.src_len != 0 && q.src_data == nullptr) {
      ZOR_LOG(kInitExec, QLX_LOG_ERR, "reqs[%u] src data is null pointer\n", i);
      return -2;
    }
    const uint32_t l = static_cast<uint32_t>(Whole(q.src_len));
    uint8_t *e = a.req + size_t{kEntry} * i;
    Put32(e, kStatusUnset);
    Put32(e + 4, q.flags);
    Put32(e + 8, q.key_id);
    Put32(e + 12, q.alg);
    memcpy(e + 16, &q.auth, sizeof q.auth);
    Put32(e + 60, l);
    if ((rc = Block(c, nullptr, 0, q.src_data, l, e + kDataAt)) != 0) return rc;
  }
  PutLoc(c.buf() + 16, c.Loc(a.req), kEntry * k);
  if ((rc = TakeCtx(c, k, &a)) != 0 || (rc = TakeDescs(c, d, &a)) != 0) return rc;
  auto *at = reinterpret_cast<ccp_desc *>(a.descs);
  for (uint32_t i = 0; d != 0 && i < k; ++i) {
    const uint32_t l = Get32(a.req + size_t{kEntry} * i + 60);
    Hash(at++, r[i].alg, 1, 0, kBlock, kBlock);
    if (l > 0) Hash(at++, r[i].alg, 0, 0, l, 0);
    StateOut(at++);
  }
  rc = SendStream(c, k, d, kEntry, kDataAt, [&](uint32_t i) { return Get32(a.req + size_t{kEntry} * i + 60); });
  if (!c.sent()) return rc;  // nothing went out: the records stay as they were
  // The contexts start over (a failed start leaves only the algorithm in
  // its context).
  for (uint32_t i = 0; i < k; ++i) {
    memset(&r[i].ctx, 0, sizeof r[i].ctx);
    r[i].ctx.alg = r[i].alg;
  }
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *e = a.req + size_t{kEntry} * i;
    zor_hmac_init_req &q = r[i];
    q.status = static_cast<int32_t>(Get32(e));
    if (q.status != 0) continue;
    // The lengths are the ones sent, never the entry's words read back.
    const uint32_t l = static_cast<uint32_t>(Whole(q.src_len));
    if (l < q.src_len) {
      q.ctx.partial_len = q.src_len - l;
      memcpy(q.ctx.partial, q.src_data + l, q.ctx.partial_len);
    }
    if (!Take(kInitExec, &q.ctx, q.alg, a.ctx + size_t{kFwCtx} * i)) return -12;
  }
  return rc;
}

// ---- update ----

int UpdateExecute(zor_batch_param *p, void *reqs, uint32_t k, uint32_t d) {
  if (k > MAX_BATCH_NUMS) return -6;
  auto *r = static_cast<zor_hmac_update_req *>(reqs);
  ZorCmd c(kUpdExec);
  int rc = c.Alloc(p->buf_size, 0x111F, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  Put32(c.buf() + 12, k);
  Areas a;
  if ((a.req = c.Sub(uint64_t{kUpdEntry} * k, kAlign, "x2p_update_re malloc failed")) == nullptr) return -10;
  if ((rc = TakeCtx(c, k, &a)) != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    const zor_hmac_update_req &q = r[i];
    if (q.src_len == 0 || q.src_data == nullptr) {
      ZOR_LOG(kUpdExec, QLX_LOG_ERR, q.src_len == 0 ? "reqs[%u] src len is zero\n" : "reqs[%u] src data is null pointer\n",
              i);
      return q.src_len == 0 ? -13 : -2;
    }
    if (MacLen(q.ctx.alg) == 0) {
      ZOR_LOG(kUpdExec, QLX_LOG_ERR, kUnsupported);
      return -12;
    }
    const uint64_t t = uint64_t{q.ctx.partial_len} + q.src_len, l = Whole(t);
    if ((rc = Kept(kUpdExec, i, q.ctx, l)) != 0) return rc;
    Hand(q.ctx, a.ctx + size_t{kFwCtx} * i);
    uint8_t *e = a.req + size_t{kUpdEntry} * i;
    Put32(e, kStatusUnset);
    Put32(e + 4, q.ctx.alg);
    Put32(e + 16, static_cast<uint32_t>(l));
    const uint32_t kept = l != 0 ? q.ctx.partial_len : 0;
    if ((rc = Block(c, q.ctx.partial, kept, q.src_data, l - kept, e + kUpdDataAt)) != 0) return rc;
  }
  PutLoc(c.buf() + 16, c.Loc(a.req), kUpdEntry * k);
  if ((rc = TakeDescs(c, d, &a)) != 0) return rc;
  auto *at = reinterpret_cast<ccp_desc *>(a.descs);
  for (uint32_t i = 0; d != 0 && i < k; ++i) {
    const uint32_t l = Get32(a.req + size_t{kUpdEntry} * i + 16);
    if (l == 0) continue;
    StateIn(at++);
    Hash(at++, r[i].ctx.alg, 0, 0, l, 0);
    StateOut(at++);
  }
  if (d != 0) memset(at, 0, reinterpret_cast<uint8_t *>(a.descs + size_t{32} * d) - reinterpret_cast<uint8_t *>(at));
  rc = SendStream(c, k, d, kUpdEntry, kUpdDataAt, [&](uint32_t i) { return Get32(a.req + size_t{kUpdEntry} * i + 16); });
  for (uint32_t i = 0; c.sent() && i < k; ++i) {
    const uint8_t *e = a.req + size_t{kUpdEntry} * i;
    zor_hmac_update_req &q = r[i];
    q.status = static_cast<int32_t>(Get32(e));
    if (q.status != 0) continue;
    // T and L as sent (the checks bounded T below 4 GiB and partial_len
    // below 64), never the entry's word read back.
    const uint32_t t = q.ctx.partial_len + q.src_len, l = static_cast<uint32_t>(Whole(t));
    if (l == 0) {
      memcpy(q.ctx.partial + q.ctx.partial_len, q.src_data, q.src_len);
      q.ctx.partial_len = t;
    } else {
      q.ctx.partial_len = t - l;
      memcpy(q.ctx.partial, q.src_data + (q.src_len - q.ctx.partial_len), q.ctx.partial_len);
    }
    if (!Take(kUpdExec, &q.ctx, q.ctx.alg, a.ctx + size_t{kFwCtx} * i)) return -12;
  }
  return rc;
}

// ---- end ----

int FinalExecute(zor_batch_param *p, void *reqs, uint32_t k, uint32_t d) {
  if (k > MAX_BATCH_NUMS) return -6;
  auto *r = static_cast<zor_hmac_final_req *>(reqs);
  ZorCmd c(kFinalExec);
  int rc = c.Alloc(p->buf_size, 0x1120, kHead, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  Put32(c.buf() + 12, k);
  Areas a;
  if ((a.req = c.Sub(uint64_t{kEntry} * k, kAlign, "x2p_final_re malloc failed")) == nullptr) return -10;
  if ((rc = TakeCtx(c, k, &a)) != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    const zor_hmac_final_req &q = r[i];
    const char *miss = q.src_len != 0 && q.src_data == nullptr ? "src data" : q.dest_data == nullptr ? "dest data" : nullptr;
    if (miss != nullptr) {
      ZOR_LOG(kFinalExec, QLX_LOG_ERR, "reqs[%u] %s is null pointer\n", i, miss);
      return -2;
    }
    const uint32_t n = MacLen(q.ctx.alg);
    if (n == 0) {
      ZOR_LOG(kFinalExec, QLX_LOG_ERR, kUnsupported);
      return -12;
    }
    if (q.dest_len < n) {
      ZOR_LOG(kFinalExec, QLX_LOG_ERR, "reqs[%u] dest len is too small\n", i);
      return -5;
    }
    const uint64_t t = uint64_t{q.ctx.partial_len} + q.src_len;
    if ((rc = Kept(kFinalExec, i, q.ctx, t)) != 0) return rc;
    Hand(q.ctx, a.ctx + size_t{kFwCtx} * i);
    uint8_t *e = a.req + size_t{kEntry} * i;
    Put32(e, kStatusUnset);
    Put32(e + 4, q.flags);
    Put32(e + 8, q.key_id);
    Put32(e + 12, q.ctx.alg);
    memcpy(e + 16, &q.auth, sizeof q.auth);
    Put32(e + 60, static_cast<uint32_t>(t));
    if ((rc = Block(c, q.ctx.partial, q.ctx.partial_len, q.src_data, q.src_len, e + kDataAt)) != 0) return rc;
  }
  PutLoc(c.buf() + 16, c.Loc(a.req), kEntry * k);
  if ((rc = TakeDescs(c, d, &a)) != 0) return rc;
  auto *at = reinterpret_cast<ccp_desc *>(a.descs);
  for (uint32_t i = 0; d != 0 && i < k; ++i) {
    const uint32_t alg = r[i].ctx.alg, t = Get32(a.req + size_t{kEntry} * i + 60);
    StateIn(at++);
    Hash(at++, alg, 0, 1, t, uint64_t{t} + r[i].ctx.processed_len);
    StateOut(at++);
    Hash(at++, alg, 1, 0, kBlock, 0);
    Hash(at++, alg, 0, 1, kSlot, kBlock + kSlot);
    StateOut(at++);
  }
  rc = SendStream(c, k, d, kEntry, kDataAt, [&](uint32_t i) { return Get32(a.req + size_t{kEntry} * i + 60); });
  for (uint32_t i = 0; c.sent() && i < k; ++i) {
    zor_hmac_final_req &q = r[i];
    q.status = static_cast<int32_t>(Get32(a.req + size_t{kEntry} * i));
    if (q.status != 0) continue;
    const uint32_t n = MacLen(q.ctx.alg);
    if (n == 0) {
      ZOR_LOG(kFinalExec, QLX_LOG_ERR, kUnsupported);
      return -12;
    }
    const uint8_t *fw = a.ctx + size_t{kFwCtx} * i;
    qlx_dma_memcpy(q.dest_data, fw + 32, n);
    q.dest_len = n;
    q.ctx.processed_len = Get32(fw + 4);
  }
  return rc;
}

const zor_hmac_init_req *Init(const void *r, uint32_t i) { return static_cast<const zor_hmac_init_req *>(r) + i; }
const zor_hmac_update_req *Upd(const void *r, uint32_t i) { return static_cast<const zor_hmac_update_req *>(r) + i; }
const zor_hmac_final_req *Fin(const void *r, uint32_t i) { return static_cast<const zor_hmac_final_req *>(r) + i; }
uint64_t FinT(const void *r, uint32_t i) { return uint64_t{Fin(r, i)->ctx.partial_len} + Fin(r, i)->src_len; }

constexpr Family kInit{
    "hmac_init", "_zor_hmac_init_get_max_executable", kHead, sizeof(zor_hmac_init_req), kEntry + kFwCtx, 2 * kAlign, 1,
    [](const void *r, uint32_t i) { return Init(r, i)->alg; },
    [](const void *r, uint32_t i) { return Whole(Init(r, i)->src_len); },
    [](const void *r, uint32_t i) { return Init(r, i)->src_len < kBlock ? 2u : 3u; }, nullptr, InitExecute};
constexpr Family kUpdate{
    "hmac_update", "_zor_hmac_update_get_max_executable", kHead, sizeof(zor_hmac_update_req), kUpdEntry + kFwCtx,
    2 * kAlign, 1, [](const void *r, uint32_t i) { return Upd(r, i)->ctx.alg; },
    [](const void *r, uint32_t i) { return Whole(uint64_t{Upd(r, i)->ctx.partial_len} + Upd(r, i)->src_len); },
    [](const void *, uint32_t) { return 3u; }, nullptr, UpdateExecute};
constexpr Family kFinal{
    "hmac_final", "_zor_hmac_final_get_max_executable", kHead, sizeof(zor_hmac_final_req), kEntry + kFwCtx, 2 * kAlign,
    1, [](const void *r, uint32_t i) { return Fin(r, i)->ctx.alg; }, FinT,
    [](const void *, uint32_t) { return kChain; }, [](const void *r, uint32_t i) { return FinT(r, i) > 0; },
    FinalExecute};

}  // namespace

extern "C" int zor_hmac_init_batch(zor_hmac_init_req *reqs, uint32_t num) { return Run(kInit, __func__, reqs, num); }
extern "C" int zor_hmac_update_batch(zor_hmac_update_req *reqs, uint32_t num) {
  return Run(kUpdate, __func__, reqs, num);
}
extern "C" int zor_hmac_final_batch(zor_hmac_final_req *reqs, uint32_t num) { return Run(kFinal, __func__, reqs, num); }
