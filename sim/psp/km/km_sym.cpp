// km_sym.cpp - the one-shot symmetric batch (0x1110) in its three layouts,
// told apart by the word at 24 whatever the build: 0 the general form
// (64-byte head, 64-byte entries, data by location, a chain optional),
// 0x02/0x82 the SM4 form (52-byte head, 65-byte entries inline, the data
// inline, a chain always), any other key type the no-SM4 form (the
// general head and entries, IV slots of the key's block size, no chain).
// The requests' data are en- or decrypted in place with the key's cipher
// (SM4 for types 0x02/0x82, AES for 0x84-0x86, Triple DES for 0x87: two
// keys (DES-EDE) for 16-byte material, three for 24, CTR built on ECB
// with a big-endian counter over the whole block) and each IV slot
// receives the next chaining value. A chain must be the one the family's
// rule gives (km_chain.h): per request the IV in (not for ECB), the
// cipher, the IV out (not for ECB), soc on the chain's last descriptor;
// memory type 2 is the key, 3 the request's data.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

constexpr size_t kHead = 64, kEnt = 64, kIv = 16, kSm4Head = 52, kSm4Ent = 65;
constexpr uint32_t kAesId = 0x10000400, kAlgoBit = 0x10000000;
constexpr uint16_t kAlgo = 12, kPartial = 13;
constexpr uint8_t kDesType = 0x87;
const ChainFamily kSymFamily{"sym", "key", "data"};

bool IsAes(uint32_t mode) { return (mode & kAesId) == kAesId; }
bool IsEcb(uint32_t mode) { return (mode & ~kAlgoBit) == 0x401; }
bool IsSm4Type(uint32_t t) { return t == 0x02 || t == 0x82; }
size_t IvOf(uint8_t type) { return type == kDesType ? 8 : 16; }

// EngineMode: the engine's mode number of |mode|; -1 for none (the AES
// stream modes and unknown ids).
int EngineMode(uint32_t mode) {
  switch (mode & ~kAlgoBit) {
    case 0x401: return 0;
    case 0x402: return 1;
    case 0x408: return IsAes(mode) ? -1 : 2;
    case 0x404: return IsAes(mode) ? -1 : 3;
    case 0x420: return IsAes(mode) ? -1 : 4;
    default: return -1;
  }
}

// Cipher: what one request runs; |ctr_ecb| set for Triple-DES CTR (the
// counter mode built here on |ecb|).
struct Cipher {
  const EVP_CIPHER *ci = nullptr;
  bool ctr_ecb = false;
};

Cipher CipherFor(uint8_t type, size_t key_len, uint32_t mode, uint16_t *st) {
  const bool sm4_key = IsSm4Type(type), aes_key = type >= 0x84 && type <= 0x86, des_key = type == kDesType;
  if (!sm4_key && !aes_key && !des_key) return *st = kErrType, Cipher();
  if ((mode & 0xEFFFFF00u) != 0x400) return *st = kCryptMode, Cipher();
  if (!des_key && sm4_key == IsAes(mode)) return *st = kErrType, Cipher();
  const size_t want_len = sm4_key ? 16 : aes_key ? 16 + 8 * static_cast<size_t>(type - 0x84) : key_len;
  if (key_len != want_len || (des_key && key_len != 16 && key_len != 24)) return *st = kAlgo, Cipher();
  const uint32_t m = mode & 0xFF;
  const int col = m == 0x01 ? 0 : m == 0x02 ? 1 : m == 0x04 ? 2 : m == 0x08 ? 3 : m == 0x20 ? 4 : -1;
  if (col < 0) return *st = kCryptMode, Cipher();
  if (sm4_key) {
    static const EVP_CIPHER *(*const sm4[5])() = {EVP_sm4_ecb, EVP_sm4_cbc, EVP_sm4_cfb128, EVP_sm4_ofb, EVP_sm4_ctr};
    return {sm4[col](), false};
  }
  if (des_key) {
    static const EVP_CIPHER *(*const des[2][4])() = {
        {EVP_des_ede_ecb, EVP_des_ede_cbc, EVP_des_ede_cfb64, EVP_des_ede_ofb},
        {EVP_des_ede3_ecb, EVP_des_ede3_cbc, EVP_des_ede3_cfb64, EVP_des_ede3_ofb}};
    const int row = key_len == 24 ? 1 : 0;
    return {des[row][col == 4 ? 0 : col](), col == 4};
  }
  static const EVP_CIPHER *(*const aes[3][5])() = {
      {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb, EVP_aes_128_ctr},
      {EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb, EVP_aes_192_ctr},
      {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb, EVP_aes_256_ctr}};
  return {aes[type - 0x84][col](), false};
}

// CtrOnEcb: counter mode over the block cipher |ci| (ECB): the keystream
// block is the encrypted counter, which then grows by one (big-endian,
// whole block); |iv| ends as the next counter.
bool CtrOnEcb(EVP_CIPHER_CTX *x, const EVP_CIPHER *ci, const uint8_t *key, uint8_t *iv, size_t bs,
              std::vector<uint8_t> *data) {
  if (EVP_EncryptInit_ex(x, ci, nullptr, key, nullptr) != 1 || EVP_CIPHER_CTX_set_padding(x, 0) != 1) return false;
  uint8_t ks[16];
  int n = 0;
  for (size_t at = 0; at < data->size(); at += bs) {
    if (EVP_EncryptUpdate(x, ks, &n, iv, static_cast<int>(bs)) != 1) return false;
    for (size_t i = 0; i < bs && at + i < data->size(); ++i) (*data)[at + i] ^= ks[i];
    for (size_t i = bs; i-- > 0 && ++iv[i] == 0;) {
    }
  }
  OPENSSL_cleanse(ks, sizeof ks);
  return true;
}

// Crypt: |data| in place; |iv| (the cipher's IV length) in and the next
// chaining value out.
bool Crypt(const Cipher &c, const uint8_t *key, bool enc, uint8_t *iv, std::vector<uint8_t> *data) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  bool ok = x != nullptr;
  if (ok && c.ctr_ecb) {
    ok = CtrOnEcb(x, c.ci, key, iv, static_cast<size_t>(EVP_CIPHER_get_block_size(c.ci)), data);
  } else if (ok) {
    const int ivl = EVP_CIPHER_get_iv_length(c.ci);
    int n = 0;
    ok = EVP_CipherInit_ex(x, c.ci, nullptr, key, ivl ? iv : nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_set_padding(x, 0) == 1;
    if (ok && !data->empty())
      ok = EVP_CipherUpdate(x, data->data(), &n, data->data(), static_cast<int>(data->size())) == 1;
    if (ok && ivl) ok = EVP_CIPHER_CTX_get_updated_iv(x, iv, static_cast<size_t>(ivl)) == 1;
  }
  EVP_CIPHER_CTX_free(x);
  return ok;
}

}  // namespace

// SymWant: the chain the rule gives for |reqs|; empty when a request's
// mode has no engine mode (such a command goes without a chain).
ChainWant SymWant(const std::vector<SymReq> &reqs, uint32_t cipher, uint32_t store) {
  ChainWant w;
  const SymMem m{3, 6, 3, 2};
  for (uint32_t i = 0; i < reqs.size(); ++i) {
    const SymReq &r = reqs[i];
    const uint32_t enc = (r.flags & 1) == 0 ? 1 : 0;
    const int em = EngineMode(r.mode);
    if (em < 0) return ChainWant();
    w.Request(i);
    if (!IsEcb(r.mode)) w.Add(Passthru(kInit | kEom, 16, 0, 3, 0, 1));
    if (IsAes(r.mode)) w.Add(Aes(cipher, enc, static_cast<uint32_t>(em), r.type == 0x85 ? 1 : r.type == 0x86 ? 2 : 0, 0, r.len, m));
    else if (r.mode == 0x420) w.Add(Sm4Ctr(cipher, 63, enc, 1, r.len, m));
    else w.Add(Sm4(cipher, enc, static_cast<uint32_t>(em), r.len, m));
    if (!IsEcb(r.mode)) w.Add(Passthru(store, 16, 0, 1, 0, 3));
  }
  w.MarkLast(kSoc);
  return w;
}

uint16_t SymRun(uint8_t type, const std::vector<uint8_t> &key, uint32_t mode, bool enc, uint8_t *iv,
                std::vector<uint8_t> *data) {
  uint16_t st = kOk;
  const Cipher ci = CipherFor(type, key.size(), mode, &st);
  if (ci.ci == nullptr) return st;
  if ((mode & 3) != 0 && data->size() % 16 != 0) return kPartial;
  uint8_t chain[kIv] = {};
  std::memcpy(chain, iv, kIv);
  const bool ok = Crypt(ci, key.data(), enc, chain, data);
  if (ok && !IsEcb(mode)) std::memcpy(iv, chain, kIv);
  OPENSSL_cleanse(chain, kIv);
  return ok ? uint16_t{kOk} : kAlgo;
}

namespace {

std::vector<SymReq> Rules(const uint8_t *e, uint32_t num) {
  std::vector<SymReq> v;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *r = e + kEnt * i;
    v.push_back({psp::Get<uint32_t>(r, 48), psp::Get<uint32_t>(r, 60), psp::Get<uint32_t>(r, 4),
                 static_cast<uint8_t>(psp::Get<uint32_t>(r, 8) >> 24)});
  }
  return v;
}

}  // namespace

uint16_t KmFirmware::SymOne(Ctx &c, uint8_t *r, uint8_t *iv, size_t fixed, uint8_t form_type) {
  const uint32_t id = psp::Get<uint32_t>(r, 8), mode = psp::Get<uint32_t>(r, 48);
  const uint8_t type = static_cast<uint8_t>(id >> 24);
  if (form_type != 0 && type != form_type) return kErrType;  // the head names the batch's type
  uint16_t st = kOk;
  const Key *k = Owned(c.vid, id, r + 12, &st);
  if (k == nullptr) return st;
  const Cipher ci = CipherFor(type, k->material.size(), mode, &st);
  if (ci.ci == nullptr) return st;
  const uint64_t dloc = psp::Get<uint64_t>(r, 52);
  const uint32_t dlen = psp::Get<uint32_t>(r, 60), block = type == kDesType ? 8 : 16;
  if ((mode & 3) != 0 && dlen % block != 0) return kPartial;
  std::vector<uint8_t> data;
  if ((st = c.f.Read(dloc, dlen, fixed, &data)) != kOk) return st;
  uint8_t chain[kIv] = {};
  const size_t ivl = IvOf(type);
  std::memcpy(chain, iv, ivl);
  const bool ok = Crypt(ci, k->material.data(), (psp::Get<uint32_t>(r, 4) & 1) == 0, chain, &data);
  if (ok && (st = c.f.Write(dloc, data.data(), dlen, fixed)) == kOk && !IsEcb(mode)) std::memcpy(iv, chain, ivl);
  OPENSSL_cleanse(chain, kIv);
  OPENSSL_cleanse(data.data(), data.size());
  return ok ? st : kAlgo;
}

uint16_t KmFirmware::SymBatch(Ctx &c) {
  if (uint16_t st = c.f.Need(kHead)) return st;
  const uint32_t word = c.f.Get<uint32_t>(24);
  if (IsSm4Type(word)) return SymSm4Batch(c);
  const uint32_t num = c.f.Get<uint32_t>(20);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  // The no-SM4 form names its key type at 24; its IV slots are the type's.
  const uint8_t type = static_cast<uint8_t>(word);
  if (word > 0xFF) return kErrType;
  const size_t ivl = word == 0 ? kIv : IvOf(type);
  const uint64_t ivloc = c.f.Get<uint64_t>(28), rloc = c.f.Get<uint64_t>(40);
  if (c.f.Get<uint32_t>(36) != num * ivl || c.f.Get<uint32_t>(48) != num * kEnt) return kErrSize;
  std::vector<uint8_t> reqs, ivs;
  if (uint16_t st = c.f.Read(rloc, num * kEnt, kHead, &reqs)) return st;
  if (uint16_t st = c.f.Read(ivloc, static_cast<uint32_t>(num * ivl), kHead, &ivs)) return st;
  uint32_t descs = 0;
  if (word == 0) {
    const uint64_t dloc = c.f.Get<uint64_t>(52);
    const uint32_t dlen = c.f.Get<uint32_t>(60);
    if (dloc != 0 || dlen != 0) {
      if (uint16_t st = Chain(c, kSymFamily, dloc, dlen, kHead, SymWant(Rules(reqs.data(), num)))) return st;
      descs = dlen / 32;
    }
  }
  std::snprintf(c.note, sizeof c.note, " count=%u form=%s locs=%s chain=%u", num, word == 0 ? "general" : "no-sm4",
                (rloc & kOffsetBit) ? "offset" : "phys", descs);
  for (uint32_t i = 0; i < num; ++i)
    psp::Put<int32_t>(reqs.data() + kEnt * i, 0,
                      SymOne(c, reqs.data() + kEnt * i, ivs.data() + ivl * i, kHead, type));
  if (uint16_t st = c.f.Write(ivloc, ivs.data(), static_cast<uint32_t>(num * ivl), kHead)) return st;
  return c.f.Write(rloc, reqs.data(), num * kEnt, kHead);
}

// The SM4 form: per request an IV-in entry (kind 4) unless ECB, the cipher
// entry (kind 0: status at 9, flags 13, key 17, code 21, the data's offset
// from the frame's start at 57 and length at 61), an IV-out entry (kind 5)
// unless ECB; entries name their request's index at 5. Entries that do not
// follow this order answer 13.
uint16_t KmFirmware::SymSm4Batch(Ctx &c) {
  if (uint16_t st = c.f.Need(kSm4Head)) return st;
  const uint32_t entries = c.f.Get<uint32_t>(20);
  if (entries == 0) return kErrSize;
  if (entries > 3 * kMaxBatch) return kBeyondBoundary;
  if (uint16_t st = c.f.Records(kSm4Head, 1, kSm4Ent * entries)) return st;
  const size_t fixed = kSm4Head + kSm4Ent * entries;
  std::vector<uint32_t> cipher;  // the cipher entry of each request
  std::vector<SymReq> rules;
  for (uint32_t j = 0; j < entries;) {
    const uint8_t *e = c.f.data() + kSm4Head + kSm4Ent * j;
    const uint32_t mode = psp::Get<uint32_t>(e, 0), idx = psp::Get<uint32_t>(e, 5);
    const bool iv = !IsEcb(mode);
    const uint32_t n = iv ? 3 : 1;
    if (j + n > entries || idx != cipher.size()) return kErrSize;
    const uint8_t *ce = e + (iv ? kSm4Ent : 0);
    if (ce[4] != 0 || psp::Get<uint32_t>(ce, 0) != mode || psp::Get<uint32_t>(ce, 5) != idx) return kErrSize;
    if (iv) {
      const uint8_t *oe = ce + kSm4Ent;
      if (e[4] != 4 || oe[4] != 5 || psp::Get<uint32_t>(oe, 0) != mode || psp::Get<uint32_t>(oe, 5) != idx) return kErrSize;
    }
    cipher.push_back(j + (iv ? 1 : 0));
    rules.push_back({mode, psp::Get<uint32_t>(ce, 61), psp::Get<uint32_t>(ce, 13),
                     static_cast<uint8_t>(psp::Get<uint32_t>(ce, 17) >> 24)});
    j += n;
  }
  const uint32_t num = static_cast<uint32_t>(cipher.size());
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t ivloc = c.f.Get<uint64_t>(28);
  if (c.f.Get<uint32_t>(36) != num * kIv) return kErrSize;
  if (uint16_t st = Chain(c, kSymFamily, c.f.Get<uint64_t>(40), c.f.Get<uint32_t>(48), fixed, SymWant(rules))) return st;
  std::vector<uint8_t> ivs;
  if (uint16_t st = c.f.Read(ivloc, num * kIv, fixed, &ivs)) return st;
  std::snprintf(c.note, sizeof c.note, " count=%u form=sm4 locs=%s chain=%u", num,
                (ivloc & kOffsetBit) ? "offset" : "phys", entries);
  const uint8_t type = static_cast<uint8_t>(c.f.Get<uint32_t>(24));
  for (uint32_t i = 0; i < num; ++i) {
    // The cipher entry as a general-form entry whose data location is its
    // offset into the frame.
    uint8_t *ce = c.f.data() + kSm4Head + kSm4Ent * cipher[i];
    uint8_t r[kEnt] = {};
    std::memcpy(r + 4, ce + 13, 8);
    std::memcpy(r + 12, ce + 21, 36);
    psp::Put<uint32_t>(r, 48, psp::Get<uint32_t>(ce, 0));
    psp::Put<uint64_t>(r, 52, psp::Get<uint32_t>(ce, 57) | kOffsetBit);
    psp::Put<uint32_t>(r, 60, psp::Get<uint32_t>(ce, 61));
    c.f.Put<int32_t>(kSm4Head + kSm4Ent * cipher[i] + 9, static_cast<int32_t>(SymOne(c, r, ivs.data() + kIv * i, fixed, type)));
    OPENSSL_cleanse(r, sizeof r);
  }
  return c.f.Write(ivloc, ivs.data(), num * kIv, fixed);
}

}  // namespace qlx::sim::psp::km
