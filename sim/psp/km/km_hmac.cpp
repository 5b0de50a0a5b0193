// km_hmac.cpp - the one-shot HMAC batches: 0x110E (RFC 2104 HMAC under the
// stored key) and 0x1117 (a key first derived as the KDF command's mode 0
// derives it, then the HMAC). The MAC goes into the request's 32-byte
// digest slot (20 bytes for SHA-1). A descriptor chain, when the command
// carries one, must be the six-descriptor chain of each request (soc on
// the command's last request only).
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_hmac.h"
#include "sim/psp/km/km_kdf.h"
#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

using hmac::MacLen;

constexpr size_t kHead = 52, kKdfHead = 64, kEnt = 64, kKdfEnt = 36, kPara = 56, kSlot = 32;
constexpr uint16_t kAlgo = 12, kKdfMode = 49;
const ChainFamily kHmacFamily{"hmac", "request", nullptr};

// Want: six descriptors per request over its message length; empty (no
// chain allowed) when a request's algorithm has no engine.
ChainWant Want(const std::vector<uint8_t> &e, uint32_t num, size_t ent, size_t alg_at, size_t len_at) {
  ChainWant w;
  for (uint32_t i = 0; i < num; ++i) {
    const uint32_t alg = psp::Get<uint32_t>(e.data(), ent * i + alg_at);
    if (alg != hmac::kSm3 && alg != hmac::kSha256) return ChainWant();
    std::vector<Desc> d;
    HmacChain(alg == hmac::kSha256, psp::Get<uint32_t>(e.data(), ent * i + len_at), i + 1 == num, &d);
    w.Request(i);
    for (const Desc &x : d) w.Add(x);
  }
  return w;
}

}  // namespace

uint16_t KmFirmware::HmacBatch(Ctx &c, bool kdf) {
  const size_t head = kdf ? kKdfHead : kHead, ent = kdf ? kKdfEnt : kEnt;
  if (uint16_t st = c.f.Need(head)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const size_t dat = kdf ? 40 : 28, gat = kdf ? 52 : 40;  // descriptor and digest pairs
  const uint64_t rloc = c.f.Get<uint64_t>(16), dloc = c.f.Get<uint64_t>(dat), gloc = c.f.Get<uint64_t>(gat);
  const uint32_t dlen = c.f.Get<uint32_t>(dat + 8);
  if (c.f.Get<uint32_t>(24) != num * ent || c.f.Get<uint32_t>(gat + 8) != num * kSlot) return kErrSize;
  if (kdf && c.f.Get<uint32_t>(36) != num * kPara) return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u chain=%u locs=%s", num, dlen / 32,
                (rloc & kOffsetBit) ? "offset" : "phys");
  std::vector<uint8_t> reqs, paras, digests(num * kSlot, 0);
  if (uint16_t st = c.f.Read(rloc, num * ent, head, &reqs)) return st;
  if (kdf) {
    if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(28), num * kPara, head, &paras)) return st;
  }
  if (dloc != 0 || dlen != 0) {
    const ChainWant w = kdf ? Want(reqs, num, ent, 20, 32) : Want(reqs, num, ent, 12, 60);
    if (uint16_t st = Chain(c, kHmacFamily, dloc, dlen, head, w)) return st;
  }
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *r = reqs.data() + ent * i;
    std::vector<uint8_t> key, data;
    auto one = [&]() -> uint16_t {
      uint16_t st = kOk;
      if (kdf) {
        const uint8_t *p = paras.data() + kPara * i;
        const uint32_t bits = psp::Get<uint32_t>(r, 16), klen = psp::Get<uint32_t>(p, 52);
        if (psp::Get<uint32_t>(r, 8) != 0) return kKdfMode;
        if (psp::Get<uint32_t>(p, 0) != 0x20211) return kAlgo;
        if (bits == 0 || bits % 8 != 0 || bits > 512 || klen == 0) return kErrSize;
        const Key *k = Owned(c.vid, psp::Get<uint32_t>(p, 4), p + 8, &st);
        if (k == nullptr) return st;
        std::vector<uint8_t> info;
        if ((st = c.f.Read(psp::Get<uint64_t>(p, 44), klen, head, &info)) != kOk) return st;
        key.resize(bits / 8);
        if (!Derive(false, k->material, info, key.data(), key.size())) return kAlgo;
      } else {
        const Key *k = Owned(c.vid, psp::Get<uint32_t>(r, 8), r + 16, &st);
        if (k == nullptr) return st;
        key = k->material;
      }
      const uint32_t alg = psp::Get<uint32_t>(r, kdf ? 20 : 12), len = psp::Get<uint32_t>(r, kdf ? 32 : 60);
      if (MacLen(alg) == 0) return kAlgo;
      if (len == 0) return kErrSize;
      if ((st = c.f.Read(psp::Get<uint64_t>(r, kdf ? 24 : 52), len, head, &data)) != kOk) return st;
      return hmac::Mac(alg, key, data, digests.data() + kSlot * i) ? uint16_t{kOk} : kAlgo;
    };
    psp::Put<int32_t>(r, 0, one());
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(data.data(), data.size());
  }
  uint16_t st = c.f.Write(gloc, digests.data(), num * kSlot, head);
  if (st == kOk) st = c.f.Write(rloc, reqs.data(), num * ent, head);
  return st;
}

}  // namespace qlx::sim::psp::km
