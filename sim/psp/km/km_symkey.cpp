// km_symkey.cpp - symmetric crypt with a key the caller never holds in the
// clear, and the digital envelope (0x1114: a fresh key, or the "envkey"
// knob's, encrypts the data and goes back SM2-encrypted to the request's
// public key, an off-curve point 26, in the zeroed slot {code, 97 + key
// length, 0x04 || x || y || C3 || C2}): 0x1116 derives an alg_id/key_bits key by the mode-0 derivation of
// the KDF batch (KDF word 0x20211) from the parameter entry, 0x1115
// unwraps the request's zor_key_cipher slot with key_id (a KEK: the
// symmetric wrap of key export under wrap_param; an SM2 key: 0x04 || x ||
// y || C3 || C2; an RSA key: PKCS#1 v1.5), whose key code (2 SM4, 4/5/6
// AES-128/192/256) must fit the unwrapped length (else 33). Then the
// request's data area is en- or decrypted in place with the one-shot
// batch's cipher and the chaining value goes into the entry's IV. A chain,
// when the head names one, must be the one-shot rule's for the requests in
// order, and each entry's descriptor index must name its cipher.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"
#include "sim/psp/km/km_wrap.h"

namespace qlx::sim::psp::km {
namespace {

constexpr size_t kHead = 52, kKdfEnt = 64, kPara = 56, kEncEnt = 96, kBlob = 3112, kEnvHead = 64, kEnvEnt = 56,
                 kPub = 132;
constexpr uint16_t kAlgo = 12, kPoint = 26, kKeyLen = 33;
const ChainFamily kFamily{"symkey", "key", "data"};

// Entry: where one command keeps the common fields of its entries.
struct Entry {
  size_t size, index, padding, iv;  // mode at padding + 4; location at iv + 20, length at iv + 28
};
constexpr Entry kKdf{kKdfEnt, 20, 24, 32}, kEnc{kEncEnt, 52, 56, 64}, kEnv{kEnvEnt, 12, 16, 24};

uint32_t CodeOfType(uint8_t type) { return type == 0x82 ? 2 : type - 0x80u; }

uint8_t TypeOfCode(uint32_t code) {
  switch (code & 0xFF) {
    case 2: return 0x82;
    case 4: return 0x84;
    case 5: return 0x85;
    case 6: return 0x86;
    default: return 0;
  }
}

}  // namespace

std::vector<uint8_t> FreshBytes(size_t n) {
  std::vector<uint8_t> v(n);
  if (RAND_bytes(v.data(), static_cast<int>(n)) != 1) v.clear();
  return v;
}

// CryptEntry: the cipher over the entry's data area under |key| of |type|.
static uint16_t CryptEntry(Frame &f, const Entry &l, uint8_t *e, uint8_t type, const std::vector<uint8_t> &key,
                           size_t fixed, bool enc) {
  const uint32_t mode = psp::Get<uint32_t>(e, l.padding + 4), len = psp::Get<uint32_t>(e, l.iv + 28);
  const uint64_t loc = psp::Get<uint64_t>(e, l.iv + 20);
  std::vector<uint8_t> data;
  if (uint16_t st = f.Read(loc, len, fixed, &data)) return st;
  uint16_t st = SymRun(type, key, mode, enc, e + l.iv, &data);
  if (st == kOk) st = f.Write(loc, data.data(), len, fixed);
  OPENSSL_cleanse(data.data(), data.size());
  return st;
}

// ChainOf: the one-shot rule's view of the entries in order, and the
// index each entry's cipher descriptor must have.
static void ChainOf(const Entry &l, const std::vector<uint8_t> &ents, uint32_t num,
                        const std::vector<uint8_t> &types, std::vector<SymReq> *rules, std::vector<uint32_t> *index) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = ents.data() + l.size * i;
    const uint32_t mode = psp::Get<uint32_t>(e, l.padding + 4);
    rules->push_back({mode, psp::Get<uint32_t>(e, l.iv + 28), psp::Get<uint32_t>(e, 4), types[i]});
    const bool ecb = (mode & 1) != 0;
    index->push_back(at + (ecb ? 0 : 1));
    at += ecb ? 1 : 3;
  }
}

uint16_t KmFirmware::SymKdfBatch(Ctx &c) {
  if (uint16_t st = c.f.Need(kHead)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16), ploc = c.f.Get<uint64_t>(28);
  if (c.f.Get<uint32_t>(24) != num * kKdfEnt || c.f.Get<uint32_t>(36) != num * kPara) return kErrSize;
  std::vector<uint8_t> ents, paras;
  if (uint16_t st = c.f.Read(rloc, num * kKdfEnt, kHead, &ents)) return st;
  if (uint16_t st = c.f.Read(ploc, num * kPara, kHead, &paras)) return st;
  std::vector<uint8_t> types(num);
  std::vector<uint16_t> pre(num, kOk);
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = ents.data() + kKdfEnt * i;
    types[i] = DerivedType(psp::Get<uint32_t>(e, 12), psp::Get<uint32_t>(e, 16), &pre[i]);
  }
  const uint32_t descs = c.f.Get<uint32_t>(48) / 32;
  if (uint16_t st = SymChainCheck(c, 40, ents, num, kKdf.size, kKdf.index, kKdf.padding, kKdf.iv, types, kHead)) return st;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s chain=%u", num, (rloc & kOffsetBit) ? "offset" : "phys",
                descs);
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = ents.data() + kKdfEnt * i;
    const uint8_t *p = paras.data() + kPara * i;
    uint16_t st = pre[i];
    if (c.rec_inject && i == c.rec_index) {
      psp::Put<int32_t>(e, 0, c.rec_status);
      continue;
    }
    if (st == kOk && (psp::Get<uint32_t>(e, 28) & ~0xFFu) != psp::Get<uint32_t>(e, 12)) st = kCryptMode;
    if (st == kOk && psp::Get<uint32_t>(p, 0) != 0x20211) st = kAlgo;
    std::vector<uint8_t> key(psp::Get<uint32_t>(e, 16) / 8);
    if (st == kOk) st = DeriveFrom(c, false, p + 4, kHead, &key);
    if (st == kOk) st = CryptEntry(c.f, kKdf, e, types[i], key, kHead, (psp::Get<uint32_t>(e, 4) & 1) == 0);
    OPENSSL_cleanse(key.data(), key.size());
    psp::Put<int32_t>(e, 0, st);
  }
  return c.f.Write(rloc, ents.data(), num * kKdfEnt, kHead);
}

uint16_t KmFirmware::SymEncBatch(Ctx &c) {
  if (uint16_t st = c.f.Need(kHead)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16), kloc = c.f.Get<uint64_t>(40);
  if (c.f.Get<uint32_t>(24) != num * kEncEnt || c.f.Get<uint32_t>(48) != num * kBlob) return kErrSize;
  std::vector<uint8_t> ents, blobs;
  if (uint16_t st = c.f.Read(rloc, num * kEncEnt, kHead, &ents)) return st;
  if (uint16_t st = c.f.Read(kloc, num * kBlob, kHead, &blobs)) return st;
  std::vector<uint8_t> types(num);
  for (uint32_t i = 0; i < num; ++i) types[i] = TypeOfCode(psp::Get<uint32_t>(blobs.data() + kBlob * i, 0));
  const uint32_t descs = c.f.Get<uint32_t>(36) / 32;
  if (uint16_t st = SymChainCheck(c, 28, ents, num, kEnc.size, kEnc.index, kEnc.padding, kEnc.iv, types, kHead)) {
    OPENSSL_cleanse(blobs.data(), blobs.size());
    return st;
  }
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s chain=%u", num, (rloc & kOffsetBit) ? "offset" : "phys",
                descs);
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = ents.data() + kEncEnt * i;
    if (c.rec_inject && i == c.rec_index) {
      psp::Put<int32_t>(e, 0, c.rec_status);
      continue;
    }
    const uint32_t wrap = psp::Get<uint32_t>(e, 8);
    const uint8_t *blob = blobs.data() + kBlob * i;
    uint16_t st = types[i] == 0 ? kAlgo : uint16_t{kOk};
    std::vector<uint8_t> key;
    if (st == kOk)
      st = Unwrap(c.vid, wrap, e + 12, RsaType(static_cast<uint8_t>(wrap >> 24)) ? 1 : psp::Get<uint32_t>(e, 48),
                  blob, &key);
    if (st == kOk && key.size() != SymLen(types[i])) st = kKeyLen;
    if (st == kOk) st = CryptEntry(c.f, kEnc, e, types[i], key, kHead, (psp::Get<uint32_t>(e, 4) & 1) == 0);
    OPENSSL_cleanse(key.data(), key.size());
    psp::Put<int32_t>(e, 0, st);
  }
  OPENSSL_cleanse(blobs.data(), blobs.size());
  return c.f.Write(rloc, ents.data(), num * kEncEnt, kHead);
}

uint16_t KmFirmware::EnvelopeBatch(Ctx &c) {
  if (uint16_t st = c.f.Need(kEnvHead)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16), ploc = c.f.Get<uint64_t>(40), kloc = c.f.Get<uint64_t>(52);
  if (c.f.Get<uint32_t>(24) != num * kEnvEnt || c.f.Get<uint32_t>(48) != num * kPub ||
      c.f.Get<uint32_t>(60) != num * kBlob)
    return kErrSize;
  std::vector<uint8_t> ents, pubs, slots;
  if (uint16_t st = c.f.Read(rloc, num * kEnvEnt, kEnvHead, &ents)) return st;
  if (uint16_t st = c.f.Read(ploc, num * kPub, kEnvHead, &pubs)) return st;
  if (uint16_t st = c.f.Read(kloc, num * kBlob, kEnvHead, &slots)) return st;
  std::vector<uint8_t> types(num);
  std::vector<uint16_t> pre(num, kOk);
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = ents.data() + kEnvEnt * i;
    types[i] = DerivedType(psp::Get<uint32_t>(e, 4), psp::Get<uint32_t>(e, 8), &pre[i]);
  }
  const uint32_t descs = c.f.Get<uint32_t>(36) / 32;
  if (uint16_t st = SymChainCheck(c, 28, ents, num, kEnv.size, kEnv.index, kEnv.padding, kEnv.iv, types, kEnvHead))
    return st;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s chain=%u", num, (rloc & kOffsetBit) ? "offset" : "phys",
                descs);
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = ents.data() + kEnvEnt * i, *slot = slots.data() + kBlob * i;
    const uint8_t *pub = pubs.data() + kPub * i;
    if (c.rec_inject && i == c.rec_index) {
      psp::Put<int32_t>(e, 0, c.rec_status);
      continue;
    }
    uint16_t st = pre[i];
    if (st == kOk && (psp::Get<uint32_t>(e, 20) & ~0xFFu) != psp::Get<uint32_t>(e, 4)) st = kCryptMode;
    std::vector<uint8_t> key, wrapped;
    if (st == kOk) {
      // A fresh key, or the knob's fixed one cut to the key's length.
      const size_t n = SymLen(types[i]);
      key = env_key_.size() >= n ? std::vector<uint8_t>(env_key_.begin(), env_key_.begin() + n) : FreshBytes(n);
      if (key.size() != n) st = kAlgo;
    }
    if (st == kOk) {
      st = Sm2Encrypt(pub + 4, pub + 68, key, &wrapped);
      if (st != kOk) st = kPoint;
    }
    if (st == kOk) st = CryptEntry(c.f, kEnv, e, types[i], key, kEnvHead, true);
    if (st == kOk) {
      std::memset(slot, 0, kBlob);
      psp::Put<uint32_t>(slot, 0, CodeOfType(types[i]));
      psp::Put<uint32_t>(slot, 4, static_cast<uint32_t>(wrapped.size()));
      std::memcpy(slot + 8, wrapped.data(), std::min(wrapped.size(), kBlob - 8));
    }
    OPENSSL_cleanse(key.data(), key.size());
    psp::Put<int32_t>(e, 0, st);
  }
  uint16_t st = c.f.Write(rloc, ents.data(), num * kEnvEnt, kEnvHead);
  if (st == kOk) st = c.f.Write(kloc, slots.data(), num * kBlob, kEnvHead);
  return st;
}

uint16_t KmFirmware::SymChainCheck(Ctx &c, size_t at, const std::vector<uint8_t> &ents, uint32_t num, size_t ent,
                                   size_t index_at, size_t padding_at, size_t iv_at,
                                   const std::vector<uint8_t> &types, size_t fixed) {
  const uint64_t loc = c.f.Get<uint64_t>(at);
  const uint32_t len = c.f.Get<uint32_t>(at + 8);
  if (loc == 0 && len == 0) return kOk;
  const Entry l{ent, index_at, padding_at, iv_at};
  std::vector<SymReq> rules;
  std::vector<uint32_t> index;
  ChainOf(l, ents, num, types, &rules, &index);
  for (uint32_t i = 0; i < num; ++i)
    if (psp::Get<uint32_t>(ents.data() + ent * i, index_at) != index[i]) return kChainMismatch;
  return Chain(c, kFamily, loc, len, fixed, SymWant(rules));
}

}  // namespace qlx::sim::psp::km
