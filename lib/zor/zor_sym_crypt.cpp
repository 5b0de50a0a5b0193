// zor_sym_crypt.cpp - the one-shot symmetric batch (0x1110): the checks
// and output lengths, the choice of the command form, and the general
// form (a 64-byte head with the IV, request and descriptor areas).
#include <stdio.h>

#include "foundation/dma_copy.h"
#include "lib/zor/zor_sym_crypt.h"
#include "psp/psp_lock.h"
#include "qlx_config.h"
#include "qlx_zor_desc.h"

using namespace qlx::zor;
using namespace qlx::zor::sym;

namespace {

constexpr const char *kExec = "_zor_sym_crypt_execute_batch";
constexpr uint32_t kLastGeneralSm4Build = 2230;

// Chain: the descriptor count and area alignment of the general form for
// reqs[0..k): none (0) once a request cannot run on the engine.
struct Chained {
  uint64_t data = 0;  // sum of D over the requests
  uint32_t descs = 0, align = 0;
};
Chained GeneralPlan(const SymCall &call, const zor_sym_crypt_req *r, uint32_t k) {
  Chained pl;
  ChainRule rule;
  for (uint32_t i = 0; i < k; ++i) {
    pl.data += DataRoom(r[i]);
    rule.Add(r[i].crypt_mode);
  }
  pl.descs = rule.Descs(call.aes, call.cfb, call.ofb, call.ctr);
  if (pl.descs != 0) pl.align = ChainAlign(pl.descs);
  return pl;
}

uint64_t GeneralEstimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  const Chained pl = GeneralPlan(*static_cast<SymCall *>(ctx), static_cast<const zor_sym_crypt_req *>(reqs), k);
  uint64_t total = 128 + uint64_t{kSymEntry} * k + pl.data;
  if (cmd_is_offset_mode() != 0)
    total += pl.descs != 0 ? 16ull * k + 32ull * pl.descs + 32 + pl.align : 16ull * (k + 2);
  return total;
}

constexpr HeadPair kGeneralPairs[] = {
    {12, kSymAlign, ""},  // phy_addr: its size is the buffer's (set per command)
    {28, kSymAlign, "\t&iv_location  : 0x%p, iv_location  : 0x%lx, iv_len      : 0x%x\n"},
    {40, kSymAlign, "\t&req_location: 0x%p, req_location: 0x%lx, req_len: 0x%x\n"},
    {52, 0, "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len: 0x%x\n"},
};

int GeneralExecute(zor_batch_param *p, void *reqs, uint32_t k, void *ctx) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto &call = *static_cast<SymCall *>(ctx);
  auto *r = static_cast<zor_sym_crypt_req *>(reqs);
  const Chained pl = GeneralPlan(call, r, k);
  ZorCmd c(kExec);
  int rc = c.Alloc(p->buf_size, 0x1110, kSymHead, p->cmd_id, kSymAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 4, c.size());  // the whole buffer in both command modes
  Put64(b + 12, c.Pa());
  Put32(b + 20, k);
  uint8_t *area = c.Sub(uint64_t{kSymEntry} * k, kSymAlign, "x2p_ptr malloc failed");
  if (area == nullptr) return -10;
  uint8_t *data = c.Sub(pl.data, kSymAlign, "src_ptr malloc failed");
  if (data == nullptr) return -10;
  uint8_t *ivs = c.Sub(uint64_t{kSymIvSlot} * k, kSymAlign, "iv_ptr malloc failed");
  if (ivs == nullptr) return -10;
  ccp_desc *d = nullptr;
  if (pl.descs != 0) {
    d = reinterpret_cast<ccp_desc *>(c.Sub(uint64_t{pl.descs} * 32, pl.align, "cmd_desc_ptr malloc failed"));
    if (d == nullptr) return -10;
  }
  uint64_t off = 0;
  // Slots lie inside one sub-buffer: their locations are its location
  // plus their offset (one address translation for the whole area).
  const uint64_t data_loc = c.Loc(data);
  uint32_t idx = 0, staged[MAX_BATCH_NUMS];
  uint64_t at_off[MAX_BATCH_NUMS];
  const uint32_t ks = call.type == ZOR_KT_APP_SYM_192 ? 1 : call.type == ZOR_KT_APP_SYM_256 ? 2 : 0;
  for (uint32_t i = 0; i < k; ++i) {
    const zor_sym_crypt_req &q = r[i];
    uint8_t *e = area + size_t{kSymEntry} * i;
    // The IV slots keep their 16 bytes; a key with 8-byte blocks fills 8.
    if (!Ecb(q.crypt_mode)) qlx_dma_memcpy(ivs + size_t{kSymIvSlot} * i, q.iv, call.iv_size);
    const Stage s = Plan(Rule::kChained, call.padding, q.crypt_mode, call.block, q.src_len, !Decrypt(q));
    if (off + s.len > pl.data) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "src_offset: %lu is beyond need_len: %u\n", static_cast<unsigned long>(off + s.len),
              c.size());
      return -6;
    }
    Put(data + off, s, q.src_data, q.src_len);
    staged[i] = static_cast<uint32_t>(s.len);
    Put32(e, 0);
    Put32(e + 4, q.flags);
    Put32(e + 8, q.key_id);
    memcpy(e + 12, &q.auth, sizeof q.auth);
    Put32(e + 48, q.crypt_mode);
    at_off[i] = off;
    PutLoc(e + 52, data_loc + off, staged[i]);
    off += RoundUp(s.len, 16);
    uint32_t at = 0;
    if (d != nullptr && Chain(d, pl.descs, &idx, &at, q.crypt_mode, staged[i], ks, !Decrypt(q)) != 0) {
      ZOR_LOG(kExec, QLX_LOG_ERR, "c2p_index: %u is beyond cmd_desc_nums: %u\n", idx, pl.descs);
      return -6;
    }
  }
  if (d != nullptr) {
    reinterpret_cast<uint8_t *>(&d[idx - 1])[0] |= 1;  // the chain ends here
    PutLoc(b + 52, c.Loc(d), idx * 32);
  }
  PutLoc(b + 28, c.Loc(ivs), kSymIvSlot * k);
  PutLoc(b + 40, c.Loc(area), kSymEntry * k);
  HeadPair pairs[4] = {kGeneralPairs[0], kGeneralPairs[1], kGeneralPairs[2], kGeneralPairs[3]};
  pairs[0].size = c.size();
  pairs[3].align = pl.align;
  const uint64_t apa = Get64(b + 40);
  rc = Send(c, pairs, d != nullptr ? 4 : 3, false, k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) e = m.MapFill(apa, kSymEntry * k, kSymEntry * i + 52, staged[i], 16);
    return e;
  });
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *e = area + size_t{kSymEntry} * i;
    r[i].status = static_cast<int32_t>(Get32(e));
    if (r[i].status != 0) continue;
    const Stage s = Plan(Rule::kChained, call.padding, r[i].crypt_mode, call.block, r[i].src_len, !Decrypt(r[i]));
    Deliver(call, r[i], data + at_off[i], s, Ecb(r[i].crypt_mode) ? nullptr : ivs + size_t{kSymIvSlot} * i, kExec);
  }
  return 0;
}

// Checks: the records, the common padding and key type, each request's
// output length; 0 or the refusal (logged).
int Checks(const char *fn, zor_sym_crypt_req *r, uint32_t num, SymCall *call) {
  if (r[0].padding != ZOR_PADDING_PKCS7 && r[0].padding != ZOR_PADDING_NONE) {
    ZOR_LOG(fn, QLX_LOG_ERR, "Invalid padding mode: %d\n", r[0].padding);
    return -25;
  }
  call->padding = r[0].padding;
  call->type = static_cast<uint8_t>(r[0].key_id >> 24);
  for (uint32_t i = 0; i < num; ++i) {
    zor_sym_crypt_req &q = r[i];
    const char *msg = nullptr;
    int rc = -2;
    if (q.padding != call->padding) {
      msg = "Batch needs the same padding mode now\n", rc = -25;
    } else {
      q.status = 0;
      if (NeedsIv(q.crypt_mode) && q.iv == nullptr) msg = "reqs[%d] iv is null pointer\n";
      else if (q.src_data == nullptr) msg = "reqs[%d].src_data is null\n";
      else if (q.dest_data == nullptr) msg = "reqs[%d].dest_data is null\n";
      else if (i + 1 < num && (r[i + 1].key_id >> 24) != call->type) msg = "Batch needs the same key type now\n", rc = -14;
    }
    if (msg != nullptr) {
      ZOR_LOG(fn, QLX_LOG_ERR, msg, i);
      return rc;
    }
  }
  if (zor_get_sym_block_and_iv_size(&call->block, &call->iv_size, call->type) != 0) {
    ZOR_LOG(fn, QLX_LOG_ERR, "zor_get_sym_block_and_iv_size failed\n");
    return -14;
  }
  for (uint32_t i = 0; i < num; ++i) {
    zor_sym_crypt_req &q = r[i];
    uint64_t need = 0;
    const LenFault f =
        OutLen(q.dest_len, q.src_len, call->padding == ZOR_PADDING_PKCS7, q.crypt_mode, call->block, !Decrypt(q), &need);
    if (f != LenFault::kNone) {
      ZOR_LOG(fn, QLX_LOG_ERR, f == LenFault::kRoom ? "reqs[%d].dest_len is invalid\n" : "reqs[%d].src_len is invalid\n",
              i);
      return -13;
    }
    q.dest_len = static_cast<uint32_t>(need);
  }
  return 0;
}

// FormModes: the modes the chosen form takes. Older builds send SM4 keys
// with SM4 ids only. A mode with bit 0 set (no IV) must be ECB in the
// form's sense, or its IV would be read although none need be given.
int FormModes(const char *fn, const zor_sym_crypt_req *r, uint32_t num, const ZorBatchFamily &form) {
  for (uint32_t i = 0; i < num; ++i) {
    const uint32_t m = r[i].crypt_mode;
    bool ok = true;
    if (&form == &kSm4Form)
      ok = m == 0x401 || m == 0x402 || m == 0x404 || m == 0x408 || m == 0x420;
    if (!NeedsIv(m))
      ok = ok && (&form == &kNoSm4Form ? m == 0x10000401u || m == 0x10000801u : Ecb(m));
    if (!ok) {
      ZOR_LOG(fn, QLX_LOG_ERR, "reqs[%d].crypt_mode: %d is invalid\n", i, m);
      return -48;
    }
  }
  return 0;
}

}  // namespace

namespace qlx::zor::sym {

void Deliver(SymCall &call, zor_sym_crypt_req &q, const uint8_t *slot, const Stage &s, const uint8_t *iv,
             const char *fn) {
  if (call.padding == ZOR_PADDING_PKCS7 && Decrypt(q) && BlockMode(q.crypt_mode)) {
    uint64_t plain = 0;
    if (Unpad(slot, s.len, call.block, &plain) != 0) {
      ZOR_LOG(fn, QLX_LOG_ERR, "invalid decryption padding for pkcs#7 \n");
      q.status = -12;
      call.pad_fault = -12;
      return;
    }
    q.dest_len = static_cast<uint32_t>(plain);
  }
  // A CFB request ending in a partial block of |part| bytes ran its fill
  // too: the firmware's register holds the fill's cipher text, where CFB
  // keeps the block's cipher text bytes and then the key stream not yet
  // used (the fill's output less the fill). Read before the output goes
  // out (the input may lie under it).
  const uint32_t b = call.iv_size, part = b == 0 ? 0 : q.src_len % b;
  const bool cfb_tail = iv != nullptr && (q.crypt_mode & 0xFFu) == 0x04u && part != 0 && b <= 16 &&
                        s.len >= uint64_t{q.src_len} + b - part;
  uint8_t reg[16];
  if (cfb_tail) {
    memcpy(reg, (Decrypt(q) ? q.src_data : slot) + q.src_len - part, part);
    for (uint32_t j = part; j < b; ++j) reg[j] = static_cast<uint8_t>(slot[q.src_len + j - part] ^ s.fill);
  }
  qlx_dma_memcpy(q.dest_data, slot, q.dest_len);
  if (iv != nullptr) qlx_dma_memcpy(q.iv, cfb_tail ? reg : iv, b);
}

const ZorBatchFamily kGeneralForm{"sym_crypt", kSymHead, sizeof(zor_sym_crypt_req), GeneralEstimate, GeneralExecute,
                                  kSymTooBig, kSymFailed};

}  // namespace qlx::zor::sym

extern "C" int zor_sym_crypt_batch(zor_sym_crypt_req *reqs, uint32_t num) {
  const char *fn = __func__;
  int rc = zor_batch_check(fn, reqs, num);
  if (rc != 0) return rc;
  SymCall call;
  if ((rc = Checks(fn, reqs, num, &call)) != 0) return rc;
  const ZorBatchFamily &form = get_psp_fw_version() > kLastGeneralSm4Build ? kGeneralForm
                               : (call.type & 0x7F) == ZOR_KT_KEK   ? kSm4Form
                                                                    : kNoSm4Form;
  if ((rc = FormModes(fn, reqs, num, form)) != 0) return rc;
  bool any_aes = false;
  for (uint32_t i = 0; i < num; ++i) any_aes = any_aes || Aes(reqs[i].crypt_mode);
  if (&form == &kGeneralForm && any_aes) {  // only AES requests ask the engine
    const Caps caps = AskCaps();
    call.aes = caps.aes;
    call.cfb = caps.cfb;
    call.ofb = caps.ofb;
    call.ctr = caps.ctr;
  }
  if (num == 1 && call.type == ZOR_KT_KEK)
    Audit(Decrypt(reqs[0]) ? "Operation: Symmetric decryption by KEK For Index: %d, Using Its Own Authorization\n"
                           : "Operation: Symmetric encryption by KEK For Index: %d, Using Its Own Authorization\n",
          reqs[0].key_id & 0xFFFFFF);
  rc = zor_batch_run(form, fn, reqs, num, &call);
  return rc != 0 ? rc : call.pad_fault;
}
