// zor_sym_keyed.cpp - symmetric crypt with a key the library never sees:
// derived by the firmware from one of its keys and caller data (0x1116),
// handed over wrapped under a firmware key (0x1115), or made fresh by the
// firmware and returned SM2-encrypted (the digital envelope, 0x1114). All
// carry a head of location pairs, per request an entry, a second area (KDF
// parameter entries, wrapped keys, public keys) and a data area staged by
// the symmetric helpers, the envelope's key slots after the data, and a
// descriptor chain when the slice allows.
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

constexpr uint64_t kNever = uint64_t{1} << 40;  // a size no block holds
constexpr uint32_t kAlign = ZOR_BATCH_ALIGN, kPara = sizeof(zor_kdf_para), kBlob = sizeof(zor_key_cipher);

// Places of one command's head, areas and entry fields (the three
// commands share the shape, not the places).
struct Area {
  uint32_t size, at;  // slot size, head field; size 0: no such area
  const char *msg, *line;
};
struct Layout {
  uint32_t sub, head, entry;
  Area second, third;                      // taken before and after the data areas
  uint32_t desc_at;                        // head field of the chain
  uint32_t at_index, at_padding, at_iv;    // entry: descriptor index, padding (mode behind), IV
  uint32_t base, per_req;                  // offset-mode size: fixed part and per request
  const char *exec, *desc_line;
};
constexpr Layout kKdfLayout{
    0x1116, 52, 64,
    {kPara, 28, "x2p para failed", "\t&kdf_para_location: 0x%p, kdf_para_location: 0x%lx, kdf_para_len: 0x%x\n"},
    {0, 0, nullptr, nullptr}, 40, 20, 24, 32, 52 + 64, 120, "_zor_sym_crypt_with_kdf_execute_batch",
    "\t&cmd_desc_location  : 0x%p, cmd_desc_location  : 0x%lx, cmd_desc_len  : 0x%x\n"};
constexpr Layout kEncLayout{
    0x1115, 52, 96,
    {kBlob, 40, "req_data malloc failed",
     "\t&key_cipher_location: 0x%p, key_cipher_location: 0x%lx, key_cipher_len: 0x%x\n"},
    {0, 0, nullptr, nullptr}, 28, 52, 56, 64, 52 + 64, 3208, "_zor_sym_crypt_with_enckey_execute_batch",
    "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len  : 0x%x\n"};
constexpr Layout kEnvLayout{
    0x1114, 64, 56,
    {sizeof(zor_ecc_pubkey), 40, "req_data malloc failed",
     "\t&pubkey_location: 0x%p, pubkey_location: 0x%lx, pubkey_len    : 0x%x\n"},
    {kBlob, 52, "req_data malloc failed",
     "\t&key_cipher_location: 0x%p, key_cipher_location: 0x%lx, key_cipher_len: 0x%x\n"},
    28, 12, 16, 24, 64 + 96, 3300, "_zor_encrypt_envelope_execute_batch",
    "\t&cmd_desc_location: 0x%p, cmd_desc_location: 0x%lx, cmd_desc_len  : 0x%x\n"};

bool Encrypt(uint32_t flags) { return (flags & 1u) == 0; }
bool RsaType(uint8_t t) { return t == 0x1A || t == 0x1B || (t >= 0x8F && t <= 0x91); }

// Per-call state: the caller's array (to tell the remaining count) and the
// engine's answers, read again for every slice.
struct Call {
  const void *base = nullptr;
  uint32_t num = 0;
  Caps caps;
  const void *asked = nullptr;  // the slice start the answers were read for
};

void Ask(Call &call, const void *reqs) {
  if (call.asked != reqs) call.caps = AskCaps(), call.asked = reqs;
}

uint32_t Descs(const Call &call, const ChainRule &rule) { return Descs(rule, call.caps); }

const Layout &LayoutOf(const zor_sym_crypt_with_kdf_req *) { return kKdfLayout; }
const Layout &LayoutOf(const zor_sym_crypt_with_enckey_req *) { return kEncLayout; }
const Layout &LayoutOf(const zor_encrypt_envelope_req *) { return kEnvLayout; }

// FlagsOf: the request's flags word (an envelope always encrypts).
uint32_t FlagsOf(const zor_sym_crypt_with_kdf_req &q) { return q.flags; }
uint32_t FlagsOf(const zor_sym_crypt_with_enckey_req &q) { return q.flags; }
uint32_t FlagsOf(const zor_encrypt_envelope_req &) { return 0; }

// KeySize: the AES key-size code of a request (1: 192 bits, 2: 256 bits).
uint32_t SizeCode(uint32_t alg, uint32_t bits) {
  if (alg != kAesId) return 0;
  return bits == 192 ? 1 : bits == 256 ? 2 : 0;
}
uint32_t KeySize(const zor_sym_crypt_with_kdf_req &q) { return SizeCode(q.alg_id, q.key_bits); }
uint32_t KeySize(const zor_encrypt_envelope_req &q) { return SizeCode(q.alg_id, q.key_bits); }
uint32_t KeySize(const zor_sym_crypt_with_enckey_req &q) {
  const uint8_t code = q.enc_key == nullptr ? 0 : static_cast<uint8_t>(q.enc_key->key_code);
  return code == 5 ? 1 : code == 6 ? 2 : 0;
}

// Extra: the bytes a request adds to an offset-mode command beyond its
// entry and data (the KDF data of 0x1116).
uint64_t Extra(const zor_sym_crypt_with_kdf_req &q) { return uint64_t{q.kdf_len} + kAlign; }
uint64_t Extra(const zor_sym_crypt_with_enckey_req &) { return 0; }
uint64_t Extra(const zor_encrypt_envelope_req &) { return 0; }

template <class R>
uint64_t Estimate(const zor_batch_param *, const void *reqs, uint32_t k, void *ctx) {
  auto &call = *static_cast<Call *>(ctx);
  const auto *r = static_cast<const R *>(reqs);
  const Layout &l = LayoutOf(r);
  if (cmd_is_offset_mode() == 0) return l.head;
  Ask(call, reqs);
  ChainRule rule;
  uint64_t total = l.base + uint64_t{l.per_req} * k;
  for (uint32_t i = 0; i < k; ++i) {
    rule.Add(r[i].crypt_mode);
    total += Extra(r[i]) + uint64_t{r[i].src_len} + 48;
  }
  const uint32_t d = Descs(call, rule);
  if (d != 0) total += 32ull * d + ChainAlign(d);
  return total;
}

// EncEstimate: with an RSA unwrapping key among the remaining requests a
// slice holds one request (a larger one never fits).
uint64_t EncEstimate(const zor_batch_param *p, const void *reqs, uint32_t k, void *ctx) {
  auto &call = *static_cast<Call *>(ctx);
  const auto *r = static_cast<const zor_sym_crypt_with_enckey_req *>(reqs);
  const uint32_t left = call.num - static_cast<uint32_t>(r - static_cast<const zor_sym_crypt_with_enckey_req *>(call.base));
  if (k > 1 && left > 1)
    for (uint32_t i = 0; i < left; ++i)
      if (RsaType(static_cast<uint8_t>(r[i].key_id >> 24))) return kNever;
  return Estimate<zor_sym_crypt_with_enckey_req>(p, reqs, k, ctx);
}

// Key checks of one request (after the data checks): 0 or the refusal.
int KeyCheck(const Layout &l, const zor_sym_crypt_with_kdf_req &q, uint32_t) {
  if ((q.crypt_mode & ~0xFFu) != q.alg_id) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "crypt_mode must match alg_id\n");
    return -48;
  }
  if (q.alg_id != 0x400u && q.alg_id != kAesId) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "key algorithm is unsupported\n");
    return -12;
  }
  return 0;
}
int KeyCheck(const Layout &l, const zor_sym_crypt_with_enckey_req &q, uint32_t i) {
  if (q.enc_key == nullptr) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] enc_key is null pointer\n", static_cast<int>(i));
    return -2;
  }
  const uint32_t code = q.enc_key->key_code & 0xFFu, alg = q.crypt_mode & ~0xFFu;
  if (code != 2 && (code < 4 || code > 6)) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "key algorithm is unsupported\n");
    return -12;
  }
  if (alg != (code == 2 ? 0x400u : kAesId)) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "crypt_mode must equal ktype of enc_key\n");
    return -48;
  }
  return 0;
}

int KeyCheck(const Layout &l, const zor_encrypt_envelope_req &q, uint32_t) {
  const uint32_t alg = q.crypt_mode & ~0xFFu;
  if (alg != q.alg_id) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "crypt_mode must match alg_id\n");
    return -48;
  }
  if (alg == 0x400u && q.key_bits != 128) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "key bits must be 128 in sm4\n");
    return -13;
  }
  if (alg == kAesId && q.key_bits != 128 && q.key_bits != 192 && q.key_bits != 256) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "key bits must be 128, 192 or 256 in aes\n");
    return -13;
  }
  if (alg != 0x400u && alg != kAesId) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "key algorithm is unsupported\n");
    return -12;
  }
  return 0;
}

// Fill: the command's own fields of entry |e| and second-area slot |s|
// (0x1116: the KDF parameter entry and the copy of the KDF data).
int Fill(ZorCmd &c, const Layout &l, const zor_sym_crypt_with_kdf_req &q, uint32_t i, uint8_t *e, uint8_t *s) {
  Put32(e + 4, q.flags);
  Put32(e + 8, q.reserved);
  Put32(e + 12, q.alg_id);
  Put32(e + 16, q.key_bits);
  Put32(s, q.kdf_alg);
  Put32(s + 4, q.kdf_key_id);
  memcpy(s + 8, &q.kdf_auth, sizeof q.kdf_auth);
  Put32(s + 52, q.kdf_len);
  if (q.kdf_data == nullptr) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] src data is null pointer\n", static_cast<int>(i));
    return -2;
  }
  if (q.kdf_len == 0) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] src len is zero\n", static_cast<int>(i));
    return -13;
  }
  uint8_t *d = c.Sub(q.kdf_len, kAlign, "src data malloc failed");
  if (d == nullptr) return -10;
  qlx_dma_memcpy(d, q.kdf_data, q.kdf_len);
  Put64(s + 44, c.Loc(d));
  return 0;
}
int Fill(ZorCmd &, const Layout &, const zor_sym_crypt_with_enckey_req &q, uint32_t, uint8_t *e, uint8_t *s) {
  Put32(e + 4, q.flags);
  Put32(e + 8, q.key_id);
  memcpy(e + 12, &q.auth, sizeof q.auth);
  Put32(e + 48, q.wrap_param);
  if (q.enc_key != nullptr) qlx_dma_memcpy(s, q.enc_key, kBlob);
  return 0;
}

int Fill(ZorCmd &, const Layout &l, const zor_encrypt_envelope_req &q, uint32_t i, uint8_t *e, uint8_t *s) {
  if (q.ecc_pub == nullptr) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] ecc_pub is null pointer\n", static_cast<int>(i));
    return -2;
  }
  if (q.enc_key == nullptr) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] enc_key is null pointer\n", static_cast<int>(i));
    return -2;
  }
  qlx_dma_memcpy(s, q.ecc_pub, sizeof(zor_ecc_pubkey));
  Put32(e + 4, q.alg_id);
  Put32(e + 8, q.key_bits);
  return 0;
}

// Request: checks and entries of request i; its data area into *area.
template <class R>
int Request(ZorCmd &c, const Layout &l, R &q, uint32_t i, uint8_t *e, uint8_t *s, uint8_t **area) {
  const uint32_t id = i;
  Put32(e, 0);
  Put32(e + l.at_padding, q.padding);
  Put32(e + l.at_padding + 4, q.crypt_mode);
  int rc = Fill(c, l, q, i, e, s);
  if (rc != 0) return rc;
  if (q.src_data == nullptr) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] src data is null pointer\n", static_cast<int>(id));
    return -2;
  }
  if (q.src_len == 0) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] src len is zero\n", static_cast<int>(id));
    return -13;
  }
  if (q.dest_data == nullptr) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] dest data is null pointer\n", static_cast<int>(id));
    return -2;
  }
  if ((rc = KeyCheck(l, q, i)) != 0) return rc;
  const bool enc = Encrypt(FlagsOf(q));
  uint32_t dest_len = q.dest_len;
  rc = zor_sym_crypt_length_check(&dest_len, q.src_len, q.padding, q.crypt_mode, 16, enc);
  q.dest_len = dest_len;
  if (rc != 0) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "zor_sym_crypt_length_check failed\n");
    return rc;
  }
  if (NeedsIv(q.crypt_mode)) {
    if (q.iv == nullptr) {
      ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%d] iv is null pointer\n", static_cast<int>(id));
      return -2;
    }
    qlx_dma_memcpy(e + l.at_iv, q.iv, 16);
    Put32(e + l.at_iv + 16, 16);
  }
  const uint64_t room = uint64_t{q.src_len} + 16;
  uint8_t *d = c.Sub(room, kAlign);
  if (d == nullptr) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "src_dst_ptr[%d] malloc failed\n", static_cast<int>(id));
    return -10;
  }
  uint32_t staged = room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room);
  if ((rc = zor_sym_crypt_pad_for_c2p_data(d, &staged, q.src_data, q.src_len, q.padding, q.crypt_mode, 16, enc)) !=
      0) {
    ZOR_LOG(l.exec, QLX_LOG_ERR, "zor_sym_crypt_pad_for_c2p_data failed\n");
    return rc;
  }
  Put32(e + l.at_iv + 28, staged);
  Put64(e + l.at_iv + 20, c.Loc(d));
  *area = d;
  return 0;
}

// Return: what a delivered request gets beyond its data and IV (an
// envelope: its key slot).
void Return(zor_encrypt_envelope_req &q, const uint8_t *slot) { qlx_dma_memcpy(q.enc_key, slot, kBlob); }
template <class R>
void Return(R &, const uint8_t *) {}

// Execute: one slice, typed.
template <class R>
int Execute(zor_batch_param *p, void *reqs, uint32_t k, void *ctx) {
  if (k > MAX_BATCH_NUMS) return -6;  // the splitter never hands over more
  auto *r = static_cast<R *>(reqs);
  auto &call = *static_cast<Call *>(ctx);
  const Layout &l = LayoutOf(r);
  Ask(call, r);
  ZorCmd c(l.exec);
  int rc = c.Alloc(p->buf_size, l.sub, l.head, p->cmd_id, kAlign);
  if (rc != 0) return rc;
  uint8_t *b = c.buf();
  Put32(b + 12, k);
  uint8_t *ents = c.Sub(uint64_t{l.entry} * k, kAlign, "x2p_re malloc failed");
  if (ents == nullptr) return -10;
  uint8_t *second = c.Sub(uint64_t{l.second.size} * k, kAlign, l.second.msg);
  if (second == nullptr) return -10;
  // Heap blocks come wiped, and every slot of this area is written whole
  // (a request that fails before its slot is filled stops the slice).
  PutLoc(b + l.second.at, c.Loc(second), l.second.size * k);
  uint8_t *areas[MAX_BATCH_NUMS] = {};
  uint32_t staged[MAX_BATCH_NUMS] = {};  // each data area's staged length, as sent
  ChainRule rule;
  for (uint32_t i = 0; i < k; ++i) {
    rule.Add(r[i].crypt_mode);
    uint8_t *e = ents + size_t{l.entry} * i;
    rc = Request(c, l, r[i], i, e, second + size_t{l.second.size} * i, &areas[i]);
    if (rc != 0) return rc;
    staged[i] = Get32(e + l.at_iv + 28);
  }
  PutLoc(b + 16, c.Loc(ents), l.entry * k);
  uint8_t *third = nullptr;
  if (l.third.size != 0) {
    if ((third = c.Sub(uint64_t{l.third.size} * k, kAlign, l.third.msg)) == nullptr) return -10;
    // The firmware's slots: wiped as the heap hands them out.
    PutLoc(b + l.third.at, c.Loc(third), l.third.size * k);
  }
  const uint32_t d = Descs(call, rule), align = d != 0 ? ChainAlign(d) : 0;
  if (d != 0) {
    auto *descs = reinterpret_cast<ccp_desc *>(c.Sub(uint64_t{d} * 32, align, "cmd_desc_ptr malloc failed"));
    if (descs == nullptr) return -10;
    uint32_t idx = 0;
    for (uint32_t i = 0; i < k; ++i) {
      uint8_t *e = ents + size_t{l.entry} * i;
      uint32_t at = 0;
      rc = zor_sym_crypt_pad_for_cmd_desc(&idx, &at, descs, d, r[i].crypt_mode, staged[i], KeySize(r[i]),
                                          Encrypt(FlagsOf(r[i])));
      if (rc != 0) {
        ZOR_LOG(l.exec, QLX_LOG_ERR, "zor_sym_crypt_pad_for_cmd_desc failed\n");
        return rc;
      }
      Put32(e + l.at_index, at);
    }
    reinterpret_cast<uint8_t *>(&descs[idx - 1])[0] |= 1;  // the chain ends here
    PutLoc(b + l.desc_at, c.Loc(descs), idx * 32);
  }
  // The head's pairs in the order of the map table: requests, the KDF
  // parameters (0x1116), the chain when there is one, then the other areas
  // by their head field.
  const bool kdf = l.sub == 0x1116;
  HeadPair pairs[4];
  uint32_t n = 0;
  pairs[n++] = {16, kAlign, "\t&req_location   : 0x%p, req_location   : 0x%lx, req_len       : 0x%x\n"};
  if (kdf) pairs[n++] = {l.second.at, kAlign, l.second.line};
  if (d != 0) pairs[n++] = {l.desc_at, align, l.desc_line};
  if (!kdf) pairs[n++] = {l.second.at, kAlign, l.second.line};
  if (third != nullptr) pairs[n++] = {l.third.at, kAlign, l.third.line};
  const uint64_t epa = Get64(b + 16), spa = Get64(b + l.second.at);
  rc = Send(c, pairs, n, false, kdf ? 2 * k : k, [&](ZorCmd &m) {
    int e = 0;
    for (uint32_t i = 0; i < k && e == 0; ++i) {
      e = m.MapFill(epa, l.entry * k, l.entry * i + l.at_iv + 20, staged[i], kAlign);
      if (e == 0 && kdf) e = m.MapFill(spa, kPara * k, kPara * i + 44, Get32(second + size_t{kPara} * i + 52), kAlign);
    }
    return e;
  });
  if (rc != 0) return rc;
  // Results: a request whose data cannot be returned gets that code; the
  // rest are still delivered and the first such code is the slice's. The
  // lengths used are the ones sent: a data or IV length the firmware
  // reports beyond them is status 60 for that request, nothing delivered.
  int first = 0;
  for (uint32_t i = 0; i < k; ++i) {
    const uint8_t *e = ents + size_t{l.entry} * i;
    r[i].status = static_cast<int32_t>(Get32(e));
    if (r[i].status != 0) continue;
    const bool iv = NeedsIv(r[i].crypt_mode);
    const uint32_t data_len = Get32(e + l.at_iv + 28), iv_len = iv ? Get32(e + l.at_iv + 16) : 0;
    if (data_len > staged[i] || iv_len > 16) {
      ZOR_LOG(l.exec, QLX_LOG_ERR, "reqs[%u] %s length %u is beyond what was sent\n", i,
              data_len > staged[i] ? "data" : "iv", data_len > staged[i] ? data_len : iv_len);
      r[i].status = ZOR_ERR_BEYOND_BOUNDARY;
      continue;
    }
    uint32_t out = r[i].dest_len;
    const int g = zor_sym_crypt_get_data_from_c2p_data(r[i].dest_data, &out, areas[i], staged[i], r[i].padding,
                                                       r[i].crypt_mode, Encrypt(FlagsOf(r[i])));
    r[i].dest_len = out;
    if (g != 0) {
      ZOR_LOG(l.exec, QLX_LOG_ERR, "zor_sym_crypt_get_data_from_c2p_data failed\n");
      r[i].status = g;
      if (first == 0) first = g;
      continue;
    }
    if (iv) qlx_dma_memcpy(r[i].iv, e + l.at_iv, 16);
    if (third != nullptr) Return(r[i], third + size_t{l.third.size} * i);
  }
  return first;
}

constexpr ZorBatchFamily kKdfFamily{"sym_crypt_with_kdf", 52, sizeof(zor_sym_crypt_with_kdf_req),
                                    Estimate<zor_sym_crypt_with_kdf_req>, Execute<zor_sym_crypt_with_kdf_req>};
constexpr ZorBatchFamily kEncFamily{"sym_crypt_with_enckey", 52, sizeof(zor_sym_crypt_with_enckey_req),
                                    EncEstimate, Execute<zor_sym_crypt_with_enckey_req>};
constexpr ZorBatchFamily kEnvFamily{"encrypt_envelope", 64, sizeof(zor_encrypt_envelope_req),
                                    Estimate<zor_encrypt_envelope_req>, Execute<zor_encrypt_envelope_req>};

}  // namespace

extern "C" int zor_sym_crypt_with_kdf_batch(zor_sym_crypt_with_kdf_req *reqs, uint32_t num) {
  Call call{reqs, num, {}, nullptr};
  return zor_batch_run(kKdfFamily, __func__, reqs, num, &call);
}

extern "C" int zor_sym_crypt_with_enckey_batch(zor_sym_crypt_with_enckey_req *reqs, uint32_t num) {
  Call call{reqs, num, {}, nullptr};
  return zor_batch_run(kEncFamily, __func__, reqs, num, &call);
}

extern "C" int zor_encrypt_envelope_batch(zor_encrypt_envelope_req *reqs, uint32_t num) {
  Call call{reqs, num, {}, nullptr};
  return zor_batch_run(kEnvFamily, __func__, reqs, num, &call);
}

extern "C" int zor_encrypt_envelope_with_pubkey_batch(zor_encrypt_envelope_req *reqs, uint32_t num) {
  return zor_encrypt_envelope_batch(reqs, num);
}
