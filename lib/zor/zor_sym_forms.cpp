// zor_sym_forms.cpp - the one-shot symmetric batch's forms for firmware
// builds up to 2230: the SM4 form (a 52-byte head, 65-byte entries and
// the data inline in the command buffer, a descriptor chain always) and
// the no-SM4 form (the general form's head and entries, one data block
// per request, no chain).
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/zor_sym_crypt.h"
#include "psp/psp_lock.h"

using namespace qlx::zor;
using namespace qlx::zor::sym;

namespace {

constexpr const char *kSm4Exec = "_zor_sm4_crypt_execute_batch", *kPlainExec = "_zor_no_sm4_crypt_execute_batch";

// Rounds by DataRoom, which adds a further 16 bytes even to a multiple of 16: lengths 16 and 20
// both count as 32. A whole extra padding block is therefore covered.
uint64_t SumRoom(const zor_sym_crypt_req *r, uint32_t k) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < k; ++i) sum += DataRoom(r[i]);
  return sum;
}

// Sm4Inline: the entries and the inline data of k requests (3 entries a
// request at most, the data from the next 32-byte boundary).
uint64_t Sm4Inline(const zor_sym_crypt_req *r, uint32_t k) { return 279 + 195ull * (k - 1) + SumRoom(r, k); }
// The data start depends on the worst case of three entries a request, not on how many get
// written, so it is known before the loop. For k = 2 the entries end at 52 + 390 = 442 and the
// data starts at 448. Sm4Inline's 279 is 52 + 195 + 32, so it covers this rounding for every k.
uint32_t Sm4DataAt(uint32_t pre_nums) { return static_cast<uint32_t>(RoundUp(kSm4Head + 65ull * pre_nums, 32)); }

// In offset mode the estimate also takes in the areas Sm4Execute gets from Sub: 16 bytes of IV and
// three 32-byte descriptors a request, plus alignment slack.
uint64_t Sm4Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *) {
  const uint64_t in = Sm4Inline(static_cast<const zor_sym_crypt_req *>(reqs), k);
  return cmd_is_offset_mode() != 0 ? in + 16ull * (k + 2) + 96ull * k + ChainAlign(3 * k) : in;
}

// Sm4Entry: entry |j| (kind 4 IV in, 0 cipher, 5 IV out) of request |i|.
void Sm4Entry(uint8_t *b, uint32_t j, uint32_t mode, uint8_t kind, uint32_t i) {
  uint8_t *e = b + kSm4Head + size_t{kSm4Entry} * j;
  memset(e, 0, kSm4Entry);
  Put32(e, mode);
  e[4] = kind;
  Put32(e + 5, i);
}

// The zero alignment and the unset command size are filled in on a copy in Sm4Execute, since both
// vary with the command.
constexpr HeadPair kSm4Pairs[] = {
    {12, kSymAlign, ""},
    {28, kSymAlign, "\t&iv_location  : 0x%p, iv_location  : 0x%lx, iv_len      : 0x%x\n"},
    {40, 0, "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len: 0x%x\n"},
};

// Entries and descriptors share one index: entry j describes descriptor j, and Chain advances j as
// it adds descriptors. A request with an IV takes three in a row (IV in, cipher, IV out), while an
// ECB request writes a cipher entry alone. After the send, cipher[i] and data_at[i] lead back to
// each request's status and output.
int Sm4Execute(zor_batch_param *p, void *reqs, uint32_t k, void *ctx) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto &call = *static_cast<SymCall *>(ctx);
  auto *r = static_cast<zor_sym_crypt_req *>(reqs);
  const uint32_t pre_nums = 3 * k, align = ChainAlign(pre_nums);
  const uint64_t inline_len = Sm4Inline(r, k);
  ZorCmd c(kSm4Exec);
  int rc = c.Alloc(p->buf_size, 0x1110, static_cast<uint32_t>(inline_len), p->cmd_id, kSymAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 4, c.size());
  uint8_t *ivs = c.Sub(uint64_t{kSymIvSlot} * k, kSymAlign, "iv_ptr malloc failed");
  if (ivs == nullptr) return -10;
  auto *d = reinterpret_cast<ccp_desc *>(c.Sub(uint64_t{pre_nums} * 32, align, "cmd_desc_ptr malloc failed"));
  if (d == nullptr) return -10;
  // Both arrays are indexed by request, so the check of k against MAX_BATCH_NUMS must stay ahead
  // of the loop.
  uint32_t j = 0, cipher[MAX_BATCH_NUMS];
  uint64_t next = Sm4DataAt(pre_nums), data_at[MAX_BATCH_NUMS];  // each request's data, as placed
  for (uint32_t i = 0; i < k; ++i) {
    const zor_sym_crypt_req &q = r[i];
    const bool iv = !Ecb(q.crypt_mode);
    const Stage s = Plan(Rule::kChained, call.padding, q.crypt_mode, 16, q.src_len, !Decrypt(q));
    if (next + s.len > c.size()) {
      ZOR_LOG(kSm4Exec, QLX_LOG_ERR, "next_offset: %lu is beyond need_len: %u\n",
              static_cast<unsigned long>(next + s.len), c.size());
      return -6;
    }
    if (iv) {
      qlx_dma_memcpy(ivs + size_t{kSymIvSlot} * i, q.iv, call.iv_size);
      // Must come before Chain, while j is still the index of this request's first descriptor.
      Sm4Entry(b, j, q.crypt_mode, 4, i);
    }
    const uint32_t first = j;
    if (Chain(d, pre_nums, &j, &cipher[i], q.crypt_mode, static_cast<uint32_t>(s.len), 0, !Decrypt(q)) != 0) {
      ZOR_LOG(kSm4Exec, QLX_LOG_ERR, "c2p_index: %u is beyond pre_nums: %u\n", j, pre_nums);
      return -6;
    }
    uint8_t *e = b + kSm4Head + size_t{kSm4Entry} * cipher[i];
    // Sm4Entry clears all 65 bytes, so it has to run before the fields below are stored. It also
    // leaves the status word at 9 zero before the send.
    Sm4Entry(b, cipher[i], q.crypt_mode, 0, i);
    Put32(e + 13, q.flags);
    Put32(e + 17, q.key_id);
    memcpy(e + 21, &q.auth, sizeof q.auth);
    // An offset from the start of the command buffer, not an address, as the data lies inline.
    Put32(e + 57, static_cast<uint32_t>(next));
    Put32(e + 61, static_cast<uint32_t>(s.len));
    data_at[i] = next;
    Put(b + next, s, q.src_data, q.src_len);
    next += RoundUp(s.len, 16);
    // j has already moved past this request, so the IV-out entry is found from the saved first
    // index.
    if (iv) Sm4Entry(b, first + 2, q.crypt_mode, 5, i);
  }
  reinterpret_cast<uint8_t *>(&d[j - 1])[0] |= 1;  // the chain ends here
  Put64(b + 12, c.Pa());
  // The number of entries in use, which can be below pre_nums when the batch has ECB requests.
  Put32(b + 20, j);
  Put32(b + 24, call.type);
  PutLoc(b + 28, c.Loc(ivs), kSymIvSlot * k);
  PutLoc(b + 40, c.Loc(d), j * 32);
  HeadPair pairs[3] = {kSm4Pairs[0], kSm4Pairs[1], kSm4Pairs[2]};
  pairs[0].size = c.size();
  pairs[2].align = align;
  // No map callback is needed here, unlike in PlainExecute: the entries hold offsets, and the
  // locations are all in the head.
  if ((rc = Send(c, pairs, 3)) != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *e = b + kSm4Head + size_t{kSm4Entry} * cipher[i];
    r[i].status = static_cast<int32_t>(Get32(e + 9));
    if (r[i].status != 0) continue;
    // The same inputs as before the send give the same stage, so it need not be kept per request.
    // This relies on src_len, mode and flags staying unchanged in between.
    const Stage s = Plan(Rule::kChained, call.padding, r[i].crypt_mode, 16, r[i].src_len, !Decrypt(r[i]));
    // The data's place is the one the library chose, never the entry's
    // offset word read back.
    Deliver(call, r[i], b + data_at[i], s, Ecb(r[i].crypt_mode) ? nullptr : ivs + size_t{kSymIvSlot} * i, kSm4Exec);
  }
  return 0;
}

// Counts for each request its data slot (block + src_len) and 32 bytes more. With a 16-byte block
// and IV, one request of 100 bytes gives 64 + 148 = 212, and in offset mode 212 + 80 + 64 = 356
// with the IV and request areas.
uint64_t PlainEstimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  const auto &call = *static_cast<const SymCall *>(ctx);
  const auto *r = static_cast<const zor_sym_crypt_req *>(reqs);
  uint64_t total = 64;
  for (uint32_t i = 0; i < k; ++i) total += uint64_t{call.block} + r[i].src_len + 32;
  return cmd_is_offset_mode() != 0 ? total + uint64_t{call.iv_size + 64} * k + 64 : total;
}

constexpr HeadPair kPlainPairs[] = {
    {12, kSymAlign, ""},
    {28, kSymAlign, "\t&iv_location : 0x%p, iv_location : 0x%lx, iv_len : 0x%x\n"},
    {40, kSymAlign, "\t&req_location: 0x%p, req_location: 0x%lx, req_len: 0x%x\n"},
};

// Each request gets a data block of its own, named by a location at 52 in its 64-byte entry. Input
// and output share that block, and the firmware's status comes back in the entry's first word.
int PlainExecute(zor_batch_param *p, void *reqs, uint32_t k, void *ctx) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto &call = *static_cast<SymCall *>(ctx);
  auto *r = static_cast<zor_sym_crypt_req *>(reqs);
  ZorCmd c(kPlainExec);
  int rc = c.Alloc(p->buf_size, 0x1110, kSymHead, p->cmd_id, kSymAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put64(b + 12, c.Pa());
  Put32(b + 20, k);
  Put32(b + 24, call.type);
  const uint32_t v = call.iv_size;
  uint8_t *ivs = c.Sub(uint64_t{v} * k, kSymAlign, "iv_ptr malloc failed");
  if (ivs == nullptr) return -10;
  PutLoc(b + 28, c.Loc(ivs), v * k);
  uint8_t *area = c.Sub(uint64_t{kSymEntry} * k, kSymAlign, "req_data malloc failed");
  if (area == nullptr) return -10;
  uint8_t *slots[MAX_BATCH_NUMS];
  uint32_t staged[MAX_BATCH_NUMS];
  for (uint32_t i = 0; i < k; ++i) {
    const zor_sym_crypt_req &q = r[i];
    uint8_t *e = area + size_t{kSymEntry} * i;
    // Slots are iv_size apart here, not kSymIvSlot. A request without an IV still keeps its slot,
    // so i finds the right one on the way back.
    if (NeedsIv(q.crypt_mode)) qlx_dma_memcpy(ivs + size_t{v} * i, q.iv, v);
    Put32(e, 0);
    Put32(e + 4, q.flags);
    Put32(e + 8, q.key_id);
    memcpy(e + 12, &q.auth, sizeof q.auth);
    Put32(e + 48, q.crypt_mode);
    // The extra block is room for PKCS#7: 32 bytes in 16-byte blocks pad to 48, exactly the slot's
    // size.
    slots[i] = c.Sub(uint64_t{call.block} + q.src_len, kSymAlign);
    if (slots[i] == nullptr) {
      ZOR_LOG(kPlainExec, QLX_LOG_ERR, "src_dst_data[%u] malloc failed\n", i);
      return -10;
    }
    const Stage s = Plan(Rule::kPlain, call.padding, q.crypt_mode, call.block, q.src_len, !Decrypt(q));
    Put(slots[i], s, q.src_data, q.src_len);
    staged[i] = static_cast<uint32_t>(s.len);
    PutLoc(e + 52, c.Loc(slots[i]), staged[i]);
  }
  PutLoc(b + 40, c.Loc(area), kSymEntry * k);
  // Read from the head before Send is called, so it is the request area's location as stored
  // above.
  const uint64_t apa = Get64(b + 40);
  rc = Send(c, kPlainPairs, 3, false, k, [&](ZorCmd &m) {
    int e = 0;
    // The head's table names three locations only, so the one inside each entry is mapped here, at
    // 64 * i + 52 in the request area (180 for i = 2). The first error ends the loop and is
    // returned to Send.
    for (uint32_t i = 0; i < k && e == 0; ++i)
      e = m.MapFill(apa, kSymEntry * k, kSymEntry * i + 52, staged[i], kSymAlign);
    return e;
  });
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    r[i].status = static_cast<int32_t>(Get32(area + size_t{kSymEntry} * i));
    if (r[i].status != 0) continue;
    const Stage s = Plan(Rule::kPlain, call.padding, r[i].crypt_mode, call.block, r[i].src_len, !Decrypt(r[i]));
    // Uses the same NeedsIv test as the fill loop, so no IV is handed back from a slot that was
    // never filled.
    Deliver(call, r[i], slots[i], s, NeedsIv(r[i].crypt_mode) ? ivs + size_t{v} * i : nullptr, kPlainExec);
  }
  return 0;
}

}  // namespace

namespace qlx::zor::sym {

const ZorBatchFamily kSm4Form{"sm4_crypt", kSm4Head, sizeof(zor_sym_crypt_req), Sm4Estimate, Sm4Execute,
                              kSymTooBig, kSymFailed};
const ZorBatchFamily kNoSm4Form{"no_sm4_crypt", kSymHead, sizeof(zor_sym_crypt_req), PlainEstimate, PlainExecute,
                                kSymTooBig, kSymFailed};

}  // namespace qlx::zor::sym
