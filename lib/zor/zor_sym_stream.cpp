// zor_sym_stream.cpp - streaming symmetric crypt (0x1122 init, 0x1123
// update, 0x1124 final). The firmware keeps nothing between calls: each
// command carries per request the key, the mode, the IV (from the caller
// at the start, then the context's chaining value) and whole 16-byte
// blocks only; the caller's context keeps the unfinished block, the
// chaining value and, for a PKCS#7 decryption in ECB/CBC, the last
// decrypted block until the final can check its padding.
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/frame.h"
#include "lib/zor/sym_stage.h"
#include "psp/psp_lock.h"
#include "qlx_zor_desc.h"
#include "qlx_zor_sym.h"

using namespace qlx::zor;
using namespace qlx::zor::sym;

namespace {

// The head holds the request count at 12 and location pairs of 12 bytes at 16 (IV slots), 28
// (entries) and 40 (chain), which ends it at 52. An entry holds status at 0, flags at 4, key id at
// 8, auth at 12, mode at 48, data location at 52, data length at 60 and padding at 64, 68 bytes in
// all.
constexpr uint32_t kHead = 52, kEntry = 68, kSlot = 16, kAlign = ZOR_BATCH_ALIGN, kBlock = 16;
enum class Kind { kInit, kUpdate, kFinal };

// What differs between the three commands as constants. The objects have static storage, so
// EstimateOf and ExecuteOf can take them as template arguments.
struct Op {
  Kind kind;
  uint32_t sub;
  const char *exec, *req_msg, *data_msg;
};
constexpr Op kInitOp{Kind::kInit, 0x1122, "_zor_sym_crypt_init_execute_batch", "x2p_init_req malloc failed",
                     "re src data malloc failed"};
constexpr Op kUpdateOp{Kind::kUpdate, 0x1123, "_zor_sym_crypt_update_execute_batch", "x2p_update_req malloc failed",
                       "req src data malloc failed"};
constexpr Op kFinalOp{Kind::kFinal, 0x1124, "_zor_sym_crypt_final_execute_batch", "x2p_final_req malloc failed",
                      "req src data malloc failed"};

// The low byte is the mode and the rest the algorithm, and both must match whole values: 0x408
// passes, while 0x410 and 0x403 are refused.
bool KnownMode(uint32_t m) {
  const uint32_t low = m & 0xFFu, alg = m & ~0xFFu;
  return (alg == 0x400u || alg == kAesId) && (low == 1 || low == 2 || low == 4 || low == 8 || low == 0x20);
}
// Flags bit 0 set means decrypt. This is the one case in which the last decrypted block must be
// held back, and the checks and Deliver have to agree on it, so they all ask here.
bool Pkcs7Dec(uint32_t padding, uint32_t mode, uint32_t flags) {
  return padding == kPkcs7 && (flags & 1u) != 0 && BlockMode(mode);
}

// Rec: the fields the three calls share, over either record.
struct Rec {
  // The pointers reach into the caller's record, so writes through them change the request itself.
  // The plain values are copies made by View and do not follow later changes to the context.
  zor_sym_crypt_ctx *ctx;
  int32_t *status;
  uint32_t flags, key_id;
  const zor_auth_info *auth;
  uint32_t padding, mode;
  const uint8_t *iv;  // init only
  uint32_t src_len;
  const uint8_t *src;
  uint32_t *dest_len;
  uint8_t *dest;
};
Rec View(zor_sym_crypt_init_req &q) {
  return {&q.ctx, &q.status, q.flags, q.key_id, &q.auth, q.padding, q.crypt_mode, q.iv, q.src_len, q.src_data,
          &q.dest_len, q.dest_data};
}
// Padding and mode come from the context, so they stay as the init set them, while flags, key id
// and auth are read from each request anew. The IV is null because Execute takes chain_iv instead.
Rec View(zor_sym_crypt_update_req &q) {
  return {&q.ctx, &q.status, q.flags, q.key_id, &q.auth, q.ctx.padding, q.ctx.crypt_mode, nullptr, q.src_len,
          q.src_data, &q.dest_len, q.dest_data};
}

// Allowance: the data bytes the planner counts for a request.
uint64_t Allowance(Kind k, const Rec &r) {
  // An init has not cleared its context yet when this runs, so partial_len may hold anything and
  // must not be counted.
  const uint64_t t = (k == Kind::kInit ? 0 : uint64_t{r.ctx->partial_len}) + r.src_len;
  // Each data area is the sent length plus 32 bytes; a final may also grow by a whole padding
  // block, hence 48. With t = 16 a PKCS#7 encryption sends 32 bytes and takes 64, which is 16 +
  // 48.
  if (k == Kind::kFinal) return ((t + 15) & ~uint64_t{15}) + 48;
  return (t & ~uint64_t{15}) + 32;
}

// Plan: what one request sends (L bytes: |head| bytes of the context's
// partial block, then source bytes, then |fill| bytes of value |fill_v|).
struct Plan {
  // The checks keep len = head + from_src + fill, and len is a multiple of 16. A len of 0 is
  // valid: the request still gets an entry, but no descriptor.
  uint32_t len = 0, head = 0, from_src = 0, fill = 0;
  uint8_t fill_v = 0;
};

int Fail(const char *fn, const char *fmt, uint32_t i, int rc) {
  ZOR_LOG(fn, QLX_LOG_ERR, fmt, static_cast<int>(i));
  return rc;
}

// ContextCheck: a context the library did not leave (update and final).
int ContextCheck(const char *fn, const zor_sym_crypt_ctx &c, uint32_t i) {
  // Deliver and Execute use partial_len as a copy length and offset, so this has to pass before
  // UpdateCheck or FinalCheck looks at the context.
  if (c.partial_len > 15 || c.held > 1) return Fail(fn, "reqs[%d] context is invalid\n", i, -13);
  if (c.padding != kPkcs7 && c.padding != kNoPad) return Fail(fn, "reqs[%d] context padding is invalid\n", i, -25);
  if (!KnownMode(c.crypt_mode)) return Fail(fn, "reqs[%d] unsupported crypto mode!\n", i, -48);
  return 0;
}

int InitCheck(const char *fn, Rec &r, uint32_t i, Plan *p) {
  // The context is wiped before any check, so even a refused init destroys a stream that was still
  // open in it.
  memset(r.ctx, 0, sizeof *r.ctx);
  r.ctx->padding = r.padding;
  r.ctx->crypt_mode = r.mode;
  if (r.padding != kPkcs7 && r.padding != kNoPad) {
    ZOR_LOG(fn, QLX_LOG_ERR, "invalid padding mode: %d\n", static_cast<int>(r.padding));
    return -25;
  }
  if (NeedsIv(r.mode) && r.iv == nullptr) return Fail(fn, "reqs[%d] iv is null pointer\n", i, -2);
  if (!KnownMode(r.mode)) return Fail(fn, "reqs[%d] unsupported crypt mode\n", i, -48);
  // The mask drops the top bit of the key id, so 0x85 and 0x05 both give type 5. Type 2 goes with
  // the modes that are not AES, types 3 to 6 with AES.
  const uint32_t type = (r.key_id >> 24) & 0x7Fu;
  if ((type == 2 && Aes(r.mode)) || (type >= 3 && type <= 6 && !Aes(r.mode)))
    return Fail(fn, "reqs[%d] key type don't match crypt mode\n", i, -48);
  if (type < 2 || type > 6) return Fail(fn, "reqs[%d] unsupported key type\n", i, -48);
  if (r.src_len != 0 && r.src == nullptr) return Fail(fn, "reqs[%d].src_data is null\n", i, -2);
  p->len = p->from_src = r.src_len & ~15u;
  // When a PKCS#7 decryption ends on a block boundary, its last block is held and needs no room:
  // 32 source bytes need 16, but 36 need 32, since the 4 left over prove that more follows. The
  // test for src_len 0 keeps the subtraction from wrapping.
  const uint32_t need =
      Pkcs7Dec(r.padding, r.mode, r.flags) && r.src_len != 0 && r.src_len % kBlock == 0 ? p->len - kBlock : p->len;
  if (need > *r.dest_len) return Fail(fn, "reqs[%d].dest_len is too small\n", i, -5);
  if (need != 0 && r.dest == nullptr) return Fail(fn, "reqs[%d].dest_data is null\n", i, -2);
  return 0;
}

int UpdateCheck(const char *fn, Rec &r, uint32_t i, Plan *p) {
  if (r.src_len == 0) return Fail(fn, "reqs[%d].src_len is zero\n", i, -13);
  if (r.src == nullptr) return Fail(fn, "reqs[%d].src_data is null\n", i, -2);
  // The sum is 64-bit because up to 15 kept bytes on top of a large src_len would wrap in 32 bits.
  const uint64_t t = uint64_t{r.ctx->partial_len} + r.src_len, l = t & ~uint64_t{15};
  if (l > UINT32_MAX - 2 * kBlock) return Fail(fn, "reqs[%d].src_len is too large\n", i, -13);
  p->len = static_cast<uint32_t>(l);
  // Below one block nothing is sent, and the partial block must stay in the context for Deliver to
  // append to.
  p->head = l == 0 ? 0 : r.ctx->partial_len;
  p->from_src = static_cast<uint32_t>(l - p->head);
  // A block held earlier goes out now, and a new one may take its place. With 4 kept bytes, 28
  // source bytes and a held block, t is 32 and need is 32 + 16 - 16 = 32. The subtraction cannot
  // wrap: src_len is not 0, so a multiple of 16 is at least 16.
  uint64_t need = l + (r.ctx->held ? kBlock : 0);
  if (Pkcs7Dec(r.padding, r.mode, r.flags) && t % kBlock == 0) need -= kBlock;
  if (need > *r.dest_len) return Fail(fn, "reqs[%d].dest_len is too small\n", i, -5);
  if (need != 0 && r.dest == nullptr) return Fail(fn, "reqs[%d].dest_data is null\n", i, -2);
  return 0;
}

int FinalCheck(const char *fn, Rec &r, uint32_t i, Plan *p) {
  if (r.src_len != 0 && r.src == nullptr) return Fail(fn, "reqs[%d].src_data is null\n", i, -2);
  const uint64_t t = uint64_t{r.ctx->partial_len} + r.src_len, room = *r.dest_len;
  // The limit lets the length rounded up, or grown by a padding block, still fit the 32-bit plan
  // fields.
  if (t > UINT32_MAX - 2 * kBlock) return Fail(fn, "reqs[%d].src_len is too large\n", i, -13);
  const bool enc = (r.flags & 1u) == 0, pkcs7 = r.padding == kPkcs7;
  uint64_t need = t;
  if (!BlockMode(r.mode)) {
    if (room < t) return Fail(fn, "reqs[%d].dest_len is too small\n", i, -5);
  } else if (enc) {
    if (!pkcs7 && t % kBlock != 0) return Fail(fn, "reqs[%d] src length is invalid in none padding\n", i, -13);
    // PKCS#7 adds 1 to 16 bytes, a full block when the data is already whole: 20 bytes become 32,
    // and 32 become 48.
    if (pkcs7) need = (t & ~uint64_t{15}) + kBlock;
    if (room < need) return Fail(fn, "reqs[%d].dest_len is too small\n", i, -5);
  } else {
    if (t % kBlock != 0) return Fail(fn, "reqs[%d] src length is invalid in decrypt!\n", i, -13);
    // This is the least a valid padding can leave, as the true length is not known before
    // decryption; Deliver tests the room again. With a held block the minimum is t, because that
    // block makes up for the at most 16 bytes of padding. With no held block and no data there is
    // no padding to check, and UINT64_MAX makes the room test fail.
    if (pkcs7 && !r.ctx->held) need = t < kBlock ? UINT64_MAX : t - kBlock;
    if (room < need) return Fail(fn, pkcs7 ? "reqs[%d] dest_len is too small\n" : "reqs[%d].dest_len is too small\n", i, -5);
  }
  if (need != 0 && r.dest == nullptr) return Fail(fn, "reqs[%d].dest_data is null\n", i, -2);
  p->head = r.ctx->partial_len;
  p->from_src = r.src_len;
  if (pkcs7 && enc && BlockMode(r.mode)) {
    p->len = static_cast<uint32_t>((t & ~uint64_t{15}) + kBlock);
    p->fill_v = static_cast<uint8_t>(p->len - t);
  } else {
    // Other modes are filled with zeros to a whole block, as fill_v stays 0: 20 bytes are sent as
    // 32, and Deliver returns only the first 20.
    p->len = static_cast<uint32_t>((t + 15) & ~uint64_t{15});
  }
  p->fill = static_cast<uint32_t>(p->len - t);
  return 0;
}

// Out: |n| bytes to the request's output at *at.
void Out(const Rec &r, uint32_t *at, const uint8_t *src, uint32_t n) {
  // Leaving early keeps a null dest from being touched when there is nothing to write. The room is
  // not tested here; the checks before it must have done so.
  if (n == 0) return;
  qlx_dma_memcpy(r.dest + *at, src, n);
  *at += n;
}

// Deliver: the result of a request with firmware status 0 from its |out|
// (p.len decrypted or encrypted bytes); 0, or -12/-5 of a final.
int Deliver(Kind k, const char *fn, Rec &r, uint32_t i, const Plan &p, const uint8_t *out, const uint8_t *slot) {
  // The context still holds its state from before the command, which the sums below rely on. A
  // final that fails returns before *dest_len and chain_iv are written. A final also leaves
  // partial_len and held as they were; only an init clears them.
  zor_sym_crypt_ctx &c = *r.ctx;
  uint32_t at = 0;
  const bool pd = Pkcs7Dec(r.padding, r.mode, r.flags);
  if (k == Kind::kFinal) {
    const uint64_t t = uint64_t{c.partial_len} + r.src_len;
    if (!BlockMode(r.mode)) {
      Out(r, &at, out, static_cast<uint32_t>(t));
    } else if (!pd) {
      Out(r, &at, out, p.len);
    } else {
      uint64_t plain = 0;
      // If the final sent nothing, the held block is the last one and carries the padding.
      // Otherwise the padding sits at the end of |out|, and the held block is plain data that goes
      // out first.
      const bool from_held = p.len == 0;
      if (Unpad(from_held ? c.held_block : out, from_held ? kBlock : p.len, kBlock, &plain) != 0)
        return Fail(fn, "reqs[%d] invalid decryption padding for pkcs#7\n", i, -12);
      // With a held block and 32 decrypted bytes that end in 4 bytes of padding, the total is 28 +
      // 16 = 44. It is tested before the first copy.
      const uint64_t total = from_held ? plain : plain + (c.held ? kBlock : 0);
      if (total > *r.dest_len) return Fail(fn, "reqs[%d].dest_len is too small\n", i, -5);
      if (from_held) {
        Out(r, &at, c.held_block, static_cast<uint32_t>(plain));
      } else {
        if (c.held) Out(r, &at, c.held_block, kBlock);
        Out(r, &at, out, static_cast<uint32_t>(plain));
      }
    }
  } else {
    const uint32_t had = k == Kind::kInit ? 0 : c.partial_len;
    const uint64_t t = uint64_t{had} + r.src_len;
    // The unsent tail becomes the partial block.
    if (k == Kind::kUpdate && p.len == 0) {
      // Here t is below 16, so the new bytes go behind the old ones: 5 kept and 4 new give 9.
      memcpy(c.partial + had, r.src, r.src_len);
      c.partial_len = static_cast<uint32_t>(t);
    } else {
      // The sent head used up the old partial block, so the tail lies wholly at the end of the
      // source: 5 kept and 30 new bytes send 32 and leave 3. It is saved before any output is
      // written, which matters when source and output are the same buffer.
      const uint32_t tail = static_cast<uint32_t>(t - p.len);
      if (tail != 0) memcpy(c.partial, r.src + (r.src_len - tail), tail);
      c.partial_len = tail;
    }
    if (pd) {
      // More ciphertext has arrived since this block was held, so it cannot be the padded one and
      // is released, ahead of the new data.
      if (c.held) Out(r, &at, c.held_block, kBlock);
      c.held = 0;
      // A partial block means the stream goes on, so all decrypted blocks are data. On a block
      // boundary the last one may carry the padding and is kept until the next call.
      if (c.partial_len != 0 || p.len == 0) {
        Out(r, &at, out, p.len);
      } else {
        Out(r, &at, out, p.len - kBlock);
        memcpy(c.held_block, out + p.len - kBlock, kBlock);
        c.held = 1;
      }
    } else {
      Out(r, &at, out, p.len);
    }
  }
  *r.dest_len = at;
  // The slot as it stands after the command is the IV that the next update or final sends.
  if (NeedsIv(r.mode)) memcpy(c.chain_iv, slot, kSlot);
  return 0;
}

// Call: the engine's answers, read again for every slice.
struct Call {
  Caps caps;
  const void *asked = nullptr;  // the slice start the answers were read for
};
// Estimate and Execute of one slice share a single set of answers, so the chain that was counted
// is also the chain that is built.
void Ask(Call &call, const void *reqs) {
  if (call.asked != reqs) call.caps = AskCaps(), call.asked = reqs;
}

template <class R>
uint64_t Estimate(const Op &op, const void *reqs, uint32_t k, Call &call) {
  // The cast is there only because View takes a writable record; nothing is written during the
  // estimate.
  auto *r = static_cast<R *>(const_cast<void *>(reqs));
  Ask(call, reqs);
  ChainRule rule;
  uint64_t total = 84 + uint64_t{kEntry} * k;
  for (uint32_t i = 0; i < k; ++i) {
    const Rec v = View(r[i]);
    rule.Add(v.mode);
    total += Allowance(op.kind, v);
  }
  // One init of 20 bytes without a chain counts 84 + 68 + 48 = 200 bytes, and 48 + 16 + 64 more in
  // offset mode, 328 in all.
  if (cmd_is_offset_mode() != 0) {
    // The IV area and the alignment of every area inside the buffer (the
    // bare (k + 2) x 16 leaves too little room for the IV slots once the
    // data areas are aligned).
    total += 16ull * (k + 2) + uint64_t{kSlot} * k + 16ull * (k + 3);
    const uint32_t d = Descs(rule, call.caps);
    if (d != 0) total += 32ull * d + ChainAlign(d);
  }
  return total;
}

template <class R>
int Execute(const Op &op, zor_batch_param *bp, R *reqs, uint32_t k, Call &call) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  Ask(call, reqs);
  const char *fn = op.exec;
  ZorCmd c(fn);
  int rc = c.Alloc(bp->buf_size, op.sub, kHead, bp->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 4, c.size());  // the whole buffer in both command modes
  Put32(b + 12, k);
  uint8_t *ents = nullptr, *ivs = nullptr;
  // An init takes its entries before the IV slots, the other two commands after them. The pairs at
  // 16 and 28 keep their meaning either way.
  if (op.kind == Kind::kInit && (ents = c.Sub(uint64_t{kEntry} * k, kAlign, op.req_msg)) == nullptr) return -10;
  if ((ivs = c.Sub(uint64_t{kSlot} * k, kAlign, "iv_ptr malloc failed")) == nullptr) return -10;
  if (op.kind != Kind::kInit && (ents = c.Sub(uint64_t{kEntry} * k, kAlign, op.req_msg)) == nullptr) return -10;
  PutLoc(b + 16, c.Loc(ivs), kSlot * k);
  PutLoc(b + 28, c.Loc(ents), kEntry * k);
  Plan plans[MAX_BATCH_NUMS];
  uint8_t *areas[MAX_BATCH_NUMS] = {};
  ChainRule rule;
  for (uint32_t i = 0; i < k; ++i) {
    Rec r = View(reqs[i]);
    Plan &p = plans[i];
    // A refused request ends the slice before anything is sent, so the requests ahead of it are
    // not run either, though init contexts already visited stay wiped.
    if (op.kind != Kind::kInit && (rc = ContextCheck(fn, *r.ctx, i)) != 0) return rc;
    rc = op.kind == Kind::kInit     ? InitCheck(fn, r, i, &p)
         : op.kind == Kind::kUpdate ? UpdateCheck(fn, r, i, &p)
                                    : FinalCheck(fn, r, i, &p);
    if (rc != 0) return rc;
    rule.Add(r.mode);
    uint8_t *e = ents + size_t{kEntry} * i;
    // An entry the firmware does not touch then reads back as -1 and not as success.
    Put32(e, static_cast<uint32_t>(-1));
    Put32(e + 4, r.flags);
    Put32(e + 8, r.key_id);
    memcpy(e + 12, r.auth, sizeof *r.auth);
    Put32(e + 48, r.mode);
    Put32(e + 60, p.len);
    Put32(e + 64, r.padding);
    if (NeedsIv(r.mode)) qlx_dma_memcpy(ivs + size_t{kSlot} * i, op.kind == Kind::kInit ? r.iv : r.ctx->chain_iv, kSlot);
    // The spare 32 bytes also give a request with nothing to send a real area and address.
    uint8_t *d = c.Sub(uint64_t{p.len} + 32, kAlign, op.data_msg);
    if (d == nullptr) return -10;
    // The parts lie back to back. A PKCS#7 encryption with 5 kept and 15 source bytes puts them at
    // 0 and 5, then 12 bytes of value 12 at 20.
    if (p.head != 0) memcpy(d, r.ctx->partial, p.head);
    if (p.from_src != 0) qlx_dma_memcpy(d + p.head, r.src, p.from_src);
    if (p.fill != 0) memset(d + p.head + p.from_src, p.fill_v, p.fill);
    Put64(e + 52, c.Loc(d));
    areas[i] = d;
  }
  // This must follow the loop, since the rule has to have seen the mode of every request.
  const uint32_t nd = Descs(rule, call.caps), align = nd != 0 ? ChainAlign(nd) : 0;
  if (nd != 0) {
    auto *descs = reinterpret_cast<ccp_desc *>(c.Sub(uint64_t{nd} * 32, align, "cmd_desc malloc failed"));
    if (descs == nullptr) return -10;
    const ChainFlags f{op.kind == Kind::kInit ? 1u : 0u, 0, 1};
    uint32_t idx = 0;
    for (uint32_t i = 0; i < k; ++i) {
      // A request without data gets no descriptor, so fewer than nd may be used.
      if (plans[i].len == 0) continue;
      const Rec r = View(reqs[i]);
      const uint8_t type = static_cast<uint8_t>(r.key_id >> 24);
      uint32_t at = 0;
      if (Chain(descs, nd, &idx, &at, r.mode, plans[i].len, type == 0x85 ? 1 : type == 0x86 ? 2 : 0,
                (r.flags & 1u) == 0, f) != 0) {
        ZOR_LOG(fn, QLX_LOG_ERR, "cmd_desc_index: %d is beyond cmd_desc_nums: %d\n", static_cast<int>(idx),
                static_cast<int>(nd));
        return -6;
      }
    }
    // When no request had data idx is 0, and idx - 1 would wrap to a place outside the chain.
    if (idx != 0) reinterpret_cast<uint8_t *>(&descs[idx - 1])[0] |= 1;  // the chain ends here
    PutLoc(b + 40, c.Loc(descs), nd * 32);
  }
  HeadPair pairs[3] = {
      {16, kAlign, "\t&iv_location  : 0x%p, iv_location  : 0x%lx, iv_len      : 0x%x\n"},
      {28, kAlign, "\t&req_location: 0x%p, req_location: 0x%lx, req_len: 0x%x\n"},
      {40, align, "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len: 0x%x\n"}};
  // Read before Send, so that the lambda works with the location as PutLoc stored it.
  const uint64_t epa = Get64(b + 28);
  // Each request has one address of its own to map, the data location at 52 of its entry, hence
  // the count k.
  rc = Send(c, pairs, nd != 0 ? 3 : 2, false, k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) e = m.MapFill(epa, kEntry * k, kEntry * i + 52, plans[i].len, kAlign);
    return e;
  });
  if (rc != 0) return rc;
  int first = 0;
  for (uint32_t i = 0; i < k; ++i) {
    Rec r = View(reqs[i]);
    *r.status = static_cast<int32_t>(Get32(ents + size_t{kEntry} * i));
    // A request the firmware refused gets no output and keeps its *dest_len and context. Its
    // status does not reach the return value, so callers must look at each status even when 0
    // comes back.
    if (*r.status != 0) continue;
    const int g = Deliver(op.kind, fn, r, i, plans[i], areas[i], ivs + size_t{kSlot} * i);
    if (g != 0) {
      *r.status = g;
      if (first == 0) first = g;
    }
  }
  return first;
}

// These wrappers bind record type and command at compile time, because the family table takes
// plain functions with a void context.
template <class R, const Op &O>
uint64_t EstimateOf(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  return Estimate<R>(O, reqs, k, *static_cast<Call *>(ctx));
}
template <class R, const Op &O>
int ExecuteOf(zor_batch_param *p, void *reqs, uint32_t k, void *ctx) {
  return Execute(O, p, static_cast<R *>(reqs), k, *static_cast<Call *>(ctx));
}

constexpr ZorBatchFamily kInitFamily{"sym_crypt_init", kHead, sizeof(zor_sym_crypt_init_req),
                                     EstimateOf<zor_sym_crypt_init_req, kInitOp>,
                                     ExecuteOf<zor_sym_crypt_init_req, kInitOp>};
constexpr ZorBatchFamily kUpdateFamily{"sym_crypt_update", kHead, sizeof(zor_sym_crypt_update_req),
                                       EstimateOf<zor_sym_crypt_update_req, kUpdateOp>,
                                       ExecuteOf<zor_sym_crypt_update_req, kUpdateOp>};
constexpr ZorBatchFamily kFinalFamily{"sym_crypt_final", kHead, sizeof(zor_sym_crypt_update_req),
                                      EstimateOf<zor_sym_crypt_update_req, kFinalOp>,
                                      ExecuteOf<zor_sym_crypt_update_req, kFinalOp>};

}  // namespace

// A stream is one init, then updates as needed, then one final. A CBC decryption with PKCS#7 fed
// 16 bytes per call returns nothing from the init, 16 bytes from an update, and 16 plus the
// unpadded rest from the final.
extern "C" int zor_sym_crypt_init_batch(zor_sym_crypt_init_req *reqs, uint32_t num) {
  Call call;
  return zor_batch_run(kInitFamily, __func__, reqs, num, &call);
}

// A context may appear only once in a batch: requests of one slice are all planned before any is
// delivered, so two on the same context would start from the same chaining value and partial
// block.
extern "C" int zor_sym_crypt_update_batch(zor_sym_crypt_update_req *reqs, uint32_t num) {
  Call call;
  return zor_batch_run(kUpdateFamily, __func__, reqs, num, &call);
}

// Unlike an update, a final accepts src_len 0 and then works from what the context kept.
extern "C" int zor_sym_crypt_final_batch(zor_sym_crypt_update_req *reqs, uint32_t num) {
  Call call;
  return zor_batch_run(kFinalFamily, __func__, reqs, num, &call);
}
