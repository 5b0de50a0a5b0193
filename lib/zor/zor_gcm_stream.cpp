// zor_gcm_stream.cpp - the streaming GCM batches: init (0x111B), update
// (0x111C) and final (0x111D). Each command has a 52-byte head (request
// area, descriptor area, context area of 96 bytes per request), one entry
// per request (84 bytes for init, 60 for update and final) and a data block
// per request. Init and update process whole 16-byte blocks and hold the
// rest back in the caller's context; final takes any length and ends with
// the tag (compared here, in constant time, for decryption). The running
// state travels in the context: the firmware returns it after init and
// update and gets it back with update and final.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/zor_gcm.h"

using namespace qlx::zor;
using namespace qlx::zor::gcm;

namespace {

constexpr uint32_t kHead = 52, kInitEntry = 84, kStreamEntry = 60;

// Processed lengths (64-bit sums of caller lengths).
inline uint64_t InitP(const zor_gcm_crypt_init_req &q) { return q.src_len & ~uint64_t{15}; }
inline uint64_t UpdateP(const zor_gcm_crypt_update_req &q) {
  return (uint64_t{q.ctx.pending_len} + q.src_len) & ~uint64_t{15};
}
inline uint64_t FinalP(const zor_gcm_crypt_final_req &q) { return uint64_t{q.ctx.pending_len} + q.src_len; }

struct Init {
  using R = zor_gcm_crypt_init_req;
  static constexpr uint32_t kHead = ::kHead, kEntry = kInitEntry, kDescs = 4, kCtxArea = kCtx;
  static uint64_t Data(const R &q) { return uint64_t{q.iv_len} + kAlign + q.aad_len + kAlign + InitP(q); }
  static bool Own(const R &q) { return q.src_len >= 16 && q.aad_len <= 127; }
};
struct Update {
  using R = zor_gcm_crypt_update_req;
  static constexpr uint32_t kHead = ::kHead, kEntry = kStreamEntry, kDescs = 5, kCtxArea = kCtx;
  static uint64_t Data(const R &q) { return UpdateP(q) + kAlign; }
  static bool Own(const R &q) { return UpdateP(q) >= 16 && q.ctx.state_word == 0; }
};
struct Final {
  using R = zor_gcm_crypt_final_req;
  static constexpr uint32_t kHead = ::kHead, kEntry = kStreamEntry, kDescs = 3, kCtxArea = kCtx;
  static uint64_t Data(const R &q) { return FinalP(q) + kTagRoom + kAlign; }
  static bool Own(const R &q) { return FinalP(q) >= 1 && q.ctx.state_word == 0; }
};

// Fail: a request check's message and code.
int Fail(const char *fn, uint32_t i, const char *what, int rc) {
  ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] %s\n", i, what);
  return rc;
}

// Common: the record fields every entry starts with.
template <typename Q>
void EntryHead(uint8_t *e, const Q &q) {
  Put32(e, 0xFFFFFFFFu);
  Put32(e + 4, q.flags);
  Put32(e + 8, q.key);
  memcpy(e + 12, &q.auth, sizeof q.auth);
}

// CtxIn: the caller's running state into its context entry.
void CtxIn(uint8_t *x, const zor_gcm_ctx &c) {
  Put32(x, c.state_word);
  memcpy(x + 32, c.state_lo, sizeof c.state_lo);
  memcpy(x + 48, c.state_hi, sizeof c.state_hi);
}
// CtxOut: the firmware's state back into the caller's context.
void CtxOut(zor_gcm_ctx *c, const uint8_t *x) {
  memcpy(c->state_lo, x + 32, sizeof c->state_lo);
  memcpy(c->state_hi, x + 48, sizeof c->state_hi);
}

// Cmd: the parts of one streaming command that every step shares.
struct Cmd {
  ZorCmd c;
  uint8_t *area = nullptr, *ctx = nullptr;
  uint8_t *data[MAX_BATCH_NUMS] = {};
  uint32_t k = 0, entry = 0;
  explicit Cmd(const char *fn) : c(fn) {}

  // Open: command, request area (|area_msg|) and context area.
  int Open(const zor_batch_param *p, uint32_t sub, uint32_t n, uint32_t entry_size, const char *area_msg) {
    k = n;
    entry = entry_size;
    int rc = c.Alloc(p->buf_size, sub, kHead, p->cmd_id, kAlign);
    if (rc != 0) return rc;
    Put32(c.buf() + 12, k);
    if ((area = c.Sub(uint64_t{entry} * k, kAlign, area_msg)) == nullptr) return -10;
    if ((ctx = c.Sub(uint64_t{kCtx} * k, kAlign, "x2p_ctx malloc failed")) == nullptr) return -10;
    PutLoc(c.buf() + 40, c.Loc(ctx), kCtx * k);
    return 0;
  }
  uint8_t *Entry(uint32_t i) const { return area + size_t{entry} * i; }
  uint8_t *CtxEntry(uint32_t i) const { return ctx + size_t{kCtx} * i; }
  // Block: the data block of request |i| (|len| bytes), its location at
  // entry offset |at|; null after logging |fmt| (with the index or not).
  uint8_t *Block(uint32_t i, uint64_t len, uint32_t at, const char *fmt) {
    uint8_t *d = c.Sub(len, kAlign);
    if (d == nullptr) {
      ZOR_LOG(c.fn(), QLX_LOG_ERR, fmt, i);
      return nullptr;
    }
    Put64(Entry(i) + at, c.Loc(d));
    return data[i] = d;
  }
  // Chain: the descriptor area of |per| descriptors per request, |build|
  // filling request i's; then the send with the map table (|more| entries
  // that |fill| appends behind the head's). c.sent() tells whether the
  // dispatch ran (only then do statuses come back).
  template <typename B, typename F>
  int Finish(bool chain, uint32_t per, B build, uint32_t more, F fill) {
    uint8_t *b = c.buf();
    PutLoc(b + 16, c.Loc(area), entry * k);
    const uint32_t d = chain ? per * k : 0, a = d != 0 ? ChainAlign(d) : 0;
    if (d != 0) {
      auto *descs = reinterpret_cast<ccp_desc *>(c.Sub(uint64_t{d} * 32, a, "cmd desc malloc failed"));
      if (descs == nullptr) return -10;
      PutLoc(b + 28, c.Loc(descs), d * 32);
      for (uint32_t i = 0; i < k; ++i) build(&descs[per * i], i);
    }
    // The head's pairs in their order: requests, descriptors (when
    // present), contexts.
    const HeadPair req{16, kAlign, "\t&req_location : 0x%p, req_location : 0x%lx, req_len     : 0x%x\n"};
    const HeadPair desc{28, a, "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len: 0x%x\n"};
    const HeadPair ctxs{40, kAlign, "\t&gcm_ctx_location : 0x%p, gcm_ctx_location : 0x%lx, gcm_ctx_len     : 0x%x\n"};
    const HeadPair with[3] = {req, desc, ctxs}, without[2] = {req, ctxs};
    const uint64_t apa = Get64(b + 16);
    const uint32_t alen = entry * k;
    const int rc = Send(c, d != 0 ? with : without, d != 0 ? 3 : 2, true, more, [&](ZorCmd &m) {
      int e = 0;
      for (uint32_t i = 0; i < k && e == 0; ++i) e = fill(m, apa, alen, i);
      return e;
    });
    return rc;
  }
};

int InitCheck(const zor_gcm_crypt_init_req &q, uint32_t i, const char *fn) {
  if (q.src_len > 0 && q.src_data == nullptr) return Fail(fn, i, "src data is null pointer", -2);
  if (q.iv == nullptr) return Fail(fn, i, "iv is null pointer", -2);
  if (q.iv_len != ZOR_GCM_IV_LEN) {
    ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%u] iv len only support %d byte now\n", i, ZOR_GCM_IV_LEN);
    return -13;
  }
  if (InitP(q) > q.dest_len) return Fail(fn, i, "dest len is too small", -5);
  if (q.dest_len > 0 && q.dest_data == nullptr) return Fail(fn, i, "dest data is null pointer", -2);
  if (q.aad_len > 0 && q.aad == nullptr) return Fail(fn, i, "aad is null pointer", -2);
  return 0;
}

int InitExecute(zor_batch_param *p, void *reqs, uint32_t k, void *plan) {
  if (k > MAX_BATCH_NUMS) return -6;
  auto *r = static_cast<zor_gcm_crypt_init_req *>(reqs);
  const bool chain = ChainOn<Init>(*static_cast<Plan *>(plan), r, k);
  Cmd m("_zor_gcm_crypt_init_execute_batch");
  int rc = m.Open(p, 0x111B, k, kInitEntry, "x2p_re malloc failed");
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    zor_gcm_crypt_init_req &q = r[i];
    if ((rc = InitCheck(q, i, m.c.fn())) != 0) return rc;
    memset(&q.ctx, 0, sizeof q.ctx);
    const uint64_t pl = InitP(q);
    uint8_t *e = m.Entry(i);
    EntryHead(e, q);
    uint8_t *iv = m.c.Sub(q.iv_len, kAlign);
    if (iv == nullptr) return Fail(m.c.fn(), i, "iv data malloc failed", -10);
    memcpy(iv, q.iv, q.iv_len);
    PutLoc(e + 48, m.c.Loc(iv), q.iv_len);
    uint8_t *d = m.Block(i, q.aad_len + pl, 60, "reqs[%u] src data malloc failed\n");
    if (d == nullptr) return -10;
    if (q.aad_len > 0) qlx_dma_memcpy(d, q.aad, q.aad_len);
    if (pl > 0) qlx_dma_memcpy(d + q.aad_len, q.src_data, pl);
    Put32(e + 68, q.aad_len);
    Put64(e + 72, 0);
    Put32(e + 80, static_cast<uint32_t>(pl));
  }
  auto build = [&](ccp_desc *x, uint32_t i) {
    const uint32_t pl = static_cast<uint32_t>(InitP(r[i]));
    IvIn(&x[0], r[i].iv_len);
    GcmDesc(&x[1], Classify(r[i].key), 1, 0, Encrypt(r[i].flags), r[i].aad_len, r[i].aad_len + pl);
    StateOut(&x[2], 6);
    StateOut(&x[3], 7);
  };
  rc = m.Finish(chain, 4, build, 2 * k, [&](ZorCmd &c, uint64_t apa, uint32_t alen, uint32_t i) {
    int e = c.MapFill(apa, alen, kInitEntry * i + 48, r[i].iv_len, kAlign);
    if (e == 0) e = c.MapFill(apa, alen, kInitEntry * i + 60, static_cast<uint32_t>(r[i].aad_len + InitP(r[i])), kAlign);
    return e;
  });
  for (uint32_t i = 0; m.c.sent() && i < k; ++i) {
    zor_gcm_crypt_init_req &q = r[i];
    q.status = static_cast<int32_t>(Get32(m.Entry(i)));
    if (q.status != 0) continue;
    const uint64_t pl = InitP(q);
    q.ctx.state_word = Get32(m.CtxEntry(i));
    if (q.src_len > pl) {
      q.ctx.pending_len = static_cast<uint32_t>(q.src_len - pl);
      memcpy(q.ctx.pending, q.src_data + pl, q.ctx.pending_len);
    }
    q.dest_len = static_cast<uint32_t>(pl);
    if (pl > 0) qlx_dma_memcpy(q.dest_data, m.data[i] + q.aad_len, pl);
    CtxOut(&q.ctx, m.CtxEntry(i));
  }
  return rc;
}

int UpdateCheck(const zor_gcm_crypt_update_req &q, uint32_t i, const char *fn) {
  if (q.src_len == 0) return Fail(fn, i, "src data len is zero", -13);
  if (q.src_data == nullptr) return Fail(fn, i, "src data is null pointer", -2);
  if (UpdateP(q) > q.dest_len) return Fail(fn, i, "dest len is too small", -5);
  if (q.dest_len > 0 && q.dest_data == nullptr) return Fail(fn, i, "dest data is null pointer", -2);
  return 0;
}

// StageStream: the context entry and the entry of an update or final
// request, its data block (|room| bytes behind the |pl| processed ones)
// holding the held-back bytes and then |take| input bytes.
template <typename Q>
int StageStream(Cmd &m, const Q &q, uint32_t i, uint64_t pl, uint64_t take, uint32_t room, const char *fmt) {
  CtxIn(m.CtxEntry(i), q.ctx);
  uint8_t *e = m.Entry(i);
  EntryHead(e, q);
  uint8_t *d = m.Block(i, pl + room, 48, fmt);
  if (d == nullptr) return -10;
  if (pl > 0 || room > 0) {
    memcpy(d, q.ctx.pending, q.ctx.pending_len);
    if (take > 0) qlx_dma_memcpy(d + q.ctx.pending_len, q.src_data, take);
  }
  Put32(e + 56, static_cast<uint32_t>(pl));
  return 0;
}

int UpdateExecute(zor_batch_param *p, void *reqs, uint32_t k, void *plan) {
  if (k > MAX_BATCH_NUMS) return -6;
  auto *r = static_cast<zor_gcm_crypt_update_req *>(reqs);
  const bool chain = ChainOn<Update>(*static_cast<Plan *>(plan), r, k);
  Cmd m("_zor_gcm_crypt_update_execute_batch");
  int rc = m.Open(p, 0x111C, k, kStreamEntry, "x2p_update_re malloc failed");
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    if ((rc = UpdateCheck(r[i], i, m.c.fn())) != 0) return rc;
    const uint64_t pl = UpdateP(r[i]);
    const uint64_t take = pl > 0 ? pl - r[i].ctx.pending_len : 0;
    if ((rc = StageStream(m, r[i], i, pl, take, 0, "reqs[%u] src data malloc failed\n")) != 0) return rc;
  }
  auto build = [&](ccp_desc *x, uint32_t i) {
    StateIn(&x[0]);
    StateIn(&x[1]);
    GcmDesc(&x[2], Classify(r[i].key), 0, 0, Encrypt(r[i].flags), 0, static_cast<uint32_t>(UpdateP(r[i])));
    StateOut(&x[3], 6);
    StateOut(&x[4], 7);
  };
  rc = m.Finish(chain, 5, build, k, [&](ZorCmd &c, uint64_t apa, uint32_t alen, uint32_t i) {
    return c.MapFill(apa, alen, kStreamEntry * i + 48, static_cast<uint32_t>(UpdateP(r[i])), kAlign);
  });
  for (uint32_t i = 0; m.c.sent() && i < k; ++i) {
    zor_gcm_crypt_update_req &q = r[i];
    q.status = static_cast<int32_t>(Get32(m.Entry(i)));
    if (q.status != 0) continue;
    const uint64_t pl = UpdateP(q);
    q.ctx.state_word = Get32(m.CtxEntry(i));
    q.dest_len = static_cast<uint32_t>(pl);
    if (pl == 0) {
      memcpy(q.ctx.pending + q.ctx.pending_len, q.src_data, q.src_len);
      q.ctx.pending_len += q.src_len;
    } else {
      // The new tail is taken from the source before the output is written:
      // with dest_data == src_data the output overwrites it.
      const uint32_t rest = static_cast<uint32_t>(q.ctx.pending_len + uint64_t{q.src_len} - pl);
      q.ctx.pending_len = rest;
      if (rest > 0) memcpy(q.ctx.pending, q.src_data + (q.src_len - rest), rest);
      qlx_dma_memcpy(q.dest_data, m.data[i], pl);
    }
    CtxOut(&q.ctx, m.CtxEntry(i));
  }
  return rc;
}

int FinalCheck(const zor_gcm_crypt_final_req &q, uint32_t i, const char *fn) {
  if (q.src_len > 0 && q.src_data == nullptr) return Fail(fn, i, "src data is null pointer", -2);
  if (q.tag == nullptr) return Fail(fn, i, "tag is null pointer", -2);
  if (FinalP(q) > q.dest_len) return Fail(fn, i, "dest len is too small", -5);
  if (q.dest_len > 0 && q.dest_data == nullptr) return Fail(fn, i, "dest data is null pointer", -2);
  if (!TagLenOk(q.tag_len)) return Fail(fn, i, "tag len is invalid", -13);
  return 0;
}

int FinalExecute(zor_batch_param *p, void *reqs, uint32_t k, void *plan) {
  if (k > MAX_BATCH_NUMS) return -6;
  auto *r = static_cast<zor_gcm_crypt_final_req *>(reqs);
  const bool chain = ChainOn<Final>(*static_cast<Plan *>(plan), r, k);
  Cmd m("_zor_gcm_crypt_final_execute_batch");
  int rc = m.Open(p, 0x111D, k, kStreamEntry, "x2p_final_re malloc failed");
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    if ((rc = FinalCheck(r[i], i, m.c.fn())) != 0) return rc;
    if ((rc = StageStream(m, r[i], i, FinalP(r[i]), r[i].src_len, kTagRoom, "re src data malloc failed\n")) != 0)
      return rc;
  }
  auto build = [&](ccp_desc *x, uint32_t i) {
    StateIn(&x[0]);
    StateIn(&x[1]);
    GcmDesc(&x[2], Classify(r[i].key), 0, 1, Encrypt(r[i].flags), 0, static_cast<uint32_t>(FinalP(r[i])));
  };
  rc = m.Finish(chain, 3, build, k, [&](ZorCmd &c, uint64_t apa, uint32_t alen, uint32_t i) {
    return c.MapFill(apa, alen, kStreamEntry * i + 48, static_cast<uint32_t>(FinalP(r[i]) + kTagRoom), kAlign);
  });
  int tag_rc = 0;
  for (uint32_t i = 0; m.c.sent() && i < k; ++i) {
    zor_gcm_crypt_final_req &q = r[i];
    q.status = static_cast<int32_t>(Get32(m.Entry(i)));
    if (q.status != 0) continue;
    const uint64_t pl = FinalP(q);
    q.ctx.state_word = Get32(m.CtxEntry(i));
    uint8_t *out = m.data[i], *tag = out + pl;
    if ((q.flags & ZOR_GCM_DECRYPT) != 0 && !Same(q.tag, tag, q.tag_len)) {
      Wipe(out, pl);
      ZOR_LOG(m.c.fn(), QLX_LOG_ERR, "reqs[%u] tag check failed\n", i);
      q.dest_len = 0;  // nothing delivered
      q.status = -ZOR_ERR_GCM_TAG;
      tag_rc = -ZOR_ERR_GCM_TAG;
      continue;
    }
    q.dest_len = static_cast<uint32_t>(pl);
    if (pl > 0) qlx_dma_memcpy(q.dest_data, out, pl);
    if ((q.flags & ZOR_GCM_DECRYPT) == 0) memcpy(q.tag, tag, q.tag_len);
  }
  return rc != 0 ? rc : tag_rc;
}

constexpr ZorBatchFamily kInit{"gcm_crypt_init", kHead, sizeof(zor_gcm_crypt_init_req), Estimate<Init>,
                               InitExecute};
constexpr ZorBatchFamily kUpdate{"gcm_crypt_update", kHead, sizeof(zor_gcm_crypt_update_req), Estimate<Update>,
                                 UpdateExecute};
constexpr ZorBatchFamily kFinal{"gcm_crypt_final", kHead, sizeof(zor_gcm_crypt_final_req), Estimate<Final>,
                                FinalExecute};

int UpdatePending(const void *reqs, uint32_t num, const char *fn) {
  return CheckPending(reqs, num, sizeof(zor_gcm_crypt_update_req), fn);
}
int FinalPending(const void *reqs, uint32_t num, const char *fn) {
  return CheckPending(reqs, num, sizeof(zor_gcm_crypt_final_req), fn);
}

}  // namespace

extern "C" int zor_gcm_crypt_init_batch(zor_gcm_crypt_init_req *reqs, uint32_t num) {
  return Run(kInit, __func__, reqs, num, offsetof(zor_gcm_crypt_init_req, key), nullptr, nullptr);
}

extern "C" int zor_gcm_crypt_update_batch(zor_gcm_crypt_update_req *reqs, uint32_t num) {
  return Run(kUpdate, __func__, reqs, num, offsetof(zor_gcm_crypt_update_req, key), nullptr, UpdatePending);
}

extern "C" int zor_gcm_crypt_final_batch(zor_gcm_crypt_final_req *reqs, uint32_t num) {
  return Run(kFinal, __func__, reqs, num, offsetof(zor_gcm_crypt_final_req, key), "gcm algorithm is unsupported",
             FinalPending);
}
