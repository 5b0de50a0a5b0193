// km_aigis.cpp - Aigis (level 2) with keys of type 0x1E. OpenSSL has no
// Aigis and the model never runs the library's kit, so it answers from
// seeded material: a key's material is its 1,312-byte public key, and a
// signature is the one seeded for that key and message ("aigis-sig").
//   0x1125: 16-byte head, count at 12, records of 1584 from 16.
//   0x1126: 28-byte head, count at 12, request area loc 16 length 24
//           (count x 68); per record message loc 44 length 52 (1..64),
//           signature loc 56 room 64.
#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

constexpr size_t kExpHdr = 16, kExpRec = 1584, kSignHdr = 28, kSignRec = 68;
constexpr uint32_t kPkBytes = 1312, kKeyField = 1568, kMsgMax = 64;
constexpr uint8_t kAigisType = 0x1E;
constexpr uint16_t kAlgo = 12, kBadKey = 31;

}  // namespace

uint16_t KmFirmware::AigisExport(Ctx &c) {
  VidState &v = store_.Vid(c.vid);
  return EachRecord(c, 12, kExpHdr, kExpRec, [&] {
    std::snprintf(c.note, sizeof c.note, " count=%u entry=%zu", c.f.Get<uint32_t>(12), kExpRec);
    return kOk;
  }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4);
    if (static_cast<uint8_t>(id >> 24) != kAigisType) return psp::Put<int32_t>(r, 0, kErrType);
    auto k = v.keys.find(id);
    if (k == v.keys.end()) return psp::Put<int32_t>(r, 0, kKeyNotExist);
    if (k->second.material.size() != kPkBytes) return psp::Put<int32_t>(r, 0, kBadKey);
    std::memset(r + 8, 0, 8 + kKeyField);
    psp::Put<uint32_t>(r, 12, kPkBytes * 8);
    std::memcpy(r + 16, k->second.material.data(), kPkBytes);
    psp::Put<int32_t>(r, 0, kOk);
  });
}

uint16_t KmFirmware::AigisSignOne(Ctx &c, uint8_t *r) {
  const uint32_t id = psp::Get<uint32_t>(r, 4);
  if (static_cast<uint8_t>(id >> 24) != kAigisType) return kErrType;
  uint16_t st = kOk;
  if (Owned(c.vid, id, r + 8, &st) == nullptr) return st;
  const uint32_t mlen = psp::Get<uint32_t>(r, 52), room = psp::Get<uint32_t>(r, 64);
  if (mlen == 0 || mlen > kMsgMax) return kErrSize;
  std::vector<uint8_t> msg;
  if ((st = c.f.Read(psp::Get<uint64_t>(r, 44), mlen, kSignHdr, &msg)) != kOk) return st;
  auto s = aigis_sigs_.find({c.vid, id, msg});
  if (s == aigis_sigs_.end()) return kAlgo;
  const std::vector<uint8_t> &sig = s->second;
  if (sig.size() > room) return kSizeSmall;
  const uint32_t n = static_cast<uint32_t>(sig.size());
  if ((st = c.f.Write(psp::Get<uint64_t>(r, 56), sig.data(), n, kSignHdr)) != kOk) return st;
  psp::Put<uint32_t>(r, 64, Overlong(0x1126) ? room + 1 : n);
  return kOk;
}

uint16_t KmFirmware::AigisSign(Ctx &c) {
  if (uint16_t st = c.f.Need(kSignHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16);
  if (c.f.Get<uint32_t>(24) != num * kSignRec) return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s", num, (rloc & kOffsetBit) ? "offset" : "phys");
  std::vector<uint8_t> reqs;
  if (uint16_t st = c.f.Read(rloc, num * kSignRec, kSignHdr, &reqs)) return st;
  for (uint32_t i = 0; i < num; ++i)
    psp::Put<int32_t>(reqs.data() + kSignRec * i, 0, AigisSignOne(c, reqs.data() + kSignRec * i));
  return c.f.Write(rloc, reqs.data(), num * kSignRec, kSignHdr);
}

}  // namespace qlx::sim::psp::km
