// km_stream.cpp - the streaming symmetric batches (0x1122 init, 0x1123
// update, 0x1124 final): a 52-byte head (count at 12, IV slots loc 16
// length 24, 68-byte entries loc 28 length 36, a chain loc 40 length 48),
// per entry the key at 8 (code at 12), the mode at 48, the data loc 52
// length 60 (whole blocks, else 13; 0: status 0, IV unchanged), flags bit 0
// at 4 decrypts. The data are en- or decrypted in place with the one-shot
// batch's cipher and each IV slot receives the next chaining value. The
// chain, when present, is the one-shot rule's over the requests with data
// in request order, the cipher flagged init on 0x1122 only and never eom,
// the IV store eom; the head's length may leave planned room unused.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

constexpr size_t kHead = 52, kEnt = 68, kIv = 16;
const ChainFamily kStreamFamily{"sym_stream", "key", "data"};

}  // namespace

uint16_t KmFirmware::StreamBatch(Ctx &c, uint32_t sub) {
  if (uint16_t st = c.f.Need(kHead)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t ivloc = c.f.Get<uint64_t>(16), rloc = c.f.Get<uint64_t>(28), dloc = c.f.Get<uint64_t>(40);
  if (c.f.Get<uint32_t>(24) != num * kIv || c.f.Get<uint32_t>(36) != num * kEnt) return kErrSize;
  std::vector<uint8_t> ents, ivs;
  if (uint16_t st = c.f.Read(rloc, num * kEnt, kHead, &ents)) return st;
  if (uint16_t st = c.f.Read(ivloc, num * kIv, kHead, &ivs)) return st;
  std::vector<SymReq> rules;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *e = ents.data() + kEnt * i;
    if (psp::Get<uint32_t>(e, 60) != 0)
      rules.push_back({psp::Get<uint32_t>(e, 48), psp::Get<uint32_t>(e, 60), psp::Get<uint32_t>(e, 4),
                       static_cast<uint8_t>(psp::Get<uint32_t>(e, 8) >> 24)});
  }
  const uint32_t dlen = c.f.Get<uint32_t>(48);
  uint32_t descs = 0;
  if (dloc != 0 || dlen != 0) {
    const ChainWant want = SymWant(rules, sub == 0x1122 ? kInit : 0, kEom);
    descs = static_cast<uint32_t>(want.size());
    if (dlen < descs * 32) return kErrSize;
    if (want.size() != 0)
      if (uint16_t st = Chain(c, kStreamFamily, dloc, descs * 32, kHead, want)) return st;
  }
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s chain=%u", num, (rloc & kOffsetBit) ? "offset" : "phys",
                descs);
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = ents.data() + kEnt * i;
    if (c.rec_inject && i == c.rec_index) {
      psp::Put<int32_t>(e, 0, c.rec_status);
      continue;
    }
    const uint32_t len = psp::Get<uint32_t>(e, 60), id = psp::Get<uint32_t>(e, 8);
    uint16_t st = kOk;
    const Key *k = len == 0 ? nullptr : Owned(c.vid, id, e + 12, &st);
    if (k != nullptr && len % 16 != 0) st = kErrSize;
    if (k != nullptr && st == kOk && len != 0) {
      std::vector<uint8_t> data;
      const uint64_t loc = psp::Get<uint64_t>(e, 52);
      if ((st = c.f.Read(loc, len, kHead, &data)) == kOk)
        st = SymRun(static_cast<uint8_t>(id >> 24), k->material, psp::Get<uint32_t>(e, 48),
                    (psp::Get<uint32_t>(e, 4) & 1) == 0, ivs.data() + kIv * i, &data);
      if (st == kOk) st = c.f.Write(loc, data.data(), len, kHead);
      OPENSSL_cleanse(data.data(), data.size());
    }
    psp::Put<int32_t>(e, 0, st);
  }
  if (uint16_t st = c.f.Write(ivloc, ivs.data(), num * kIv, kHead)) return st;
  return c.f.Write(rloc, ents.data(), num * kEnt, kHead);
}

}  // namespace qlx::sim::psp::km
