// km_hmac_stream.cpp - the streamed HMAC: start (0x111E) hashes the inner
// key block and the first whole blocks, update (0x111F) more whole blocks,
// end (0x1120) the rest with the padding and then the outer hash. Between
// the commands the chaining value lives in the request's 96-byte context
// (count at 4, value at 32), sealed under the model key with the count and
// the algorithm as tweak, so no keyed state reaches caller memory in the
// clear; a context that was changed only yields a wrong MAC.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_hmac.h"
#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

using hmac::kBlock;
using hmac::MacLen;

constexpr size_t kHead = 52, kEnt = 64, kUpdEnt = 20, kCtx = 96;
constexpr uint16_t kAlgo = 12;
constexpr uint32_t kSlot17 = 17;
const ChainFamily kStreamFamily{"hmac_stream", "request", nullptr};

bool Engine(uint32_t alg) { return alg == hmac::kSm3 || alg == hmac::kSha256; }
Desc Hash(uint32_t alg, uint32_t flags, uint32_t len, uint64_t total) {
  return alg == hmac::kSm3 ? Sm3(flags, len, 2, total) : Sha(2, flags, len, 2, total);
}
Desc Out() { return Passthru(kInit | kEom, 32, kSlot17, 1, 0, 2); }
Desc In() { return Passthru(kInit | kEom, 32, 0, 2, kSlot17, 1); }

// Want: the chain of the command |sub| for its entries and contexts.
ChainWant Want(uint32_t sub, const std::vector<uint8_t> &e, const std::vector<uint8_t> &ctx, uint32_t num) {
  ChainWant w;
  size_t n = 0;
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *r = e.data() + (sub == 0x111F ? kUpdEnt : kEnt) * i;
    const uint32_t alg = psp::Get<uint32_t>(r, sub == 0x111F ? 4 : 12);
    const uint32_t len = psp::Get<uint32_t>(r, sub == 0x111F ? 16 : 60);
    if (!Engine(alg) || (sub == 0x1120 && len == 0)) return ChainWant();
    w.Request(i);
    if (sub == 0x111E) {
      w.Add(Hash(alg, kInit, kBlock, 0));
      if (len > 0) w.Add(Hash(alg, 0, len, 0));
      w.Add(Out());
    } else if (sub == 0x111F) {
      if (len == 0) continue;
      w.Add(In());
      w.Add(Hash(alg, 0, len, 0));
      w.Add(Out());
      n += 3;
    } else {
      w.Add(In());
      w.Add(Hash(alg, kEom, len, uint64_t{len} + psp::Get<uint32_t>(ctx.data(), kCtx * i + 4)));
      w.Add(Out());
      w.Add(Hash(alg, kInit, kBlock, 0));
      w.Add(Hash(alg, kEom, 32, 96));
      w.Add(Out());
    }
  }
  // An update's area has room for three per request; the rest is zero.
  for (; sub == 0x111F && n < 3 * size_t{num}; ++n) w.Add(Desc{});
  return w;
}

// Pad: the key block XOR |x| of |key|.
void Pad(uint32_t alg, const std::vector<uint8_t> &key, uint8_t x, uint8_t out[kBlock]) {
  hmac::KeyBlock(alg, key, out);
  for (size_t i = 0; i < kBlock; ++i) out[i] ^= x;
}

}  // namespace

uint16_t KmFirmware::HmacStream(Ctx &c, uint32_t sub) {
  if (uint16_t st = c.f.Need(kHead)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const size_t ent = sub == 0x111F ? kUpdEnt : kEnt;
  const uint64_t rloc = c.f.Get<uint64_t>(16), dloc = c.f.Get<uint64_t>(28), cloc = c.f.Get<uint64_t>(40);
  const uint32_t dlen = c.f.Get<uint32_t>(36);
  if (c.f.Get<uint32_t>(24) != num * ent || c.f.Get<uint32_t>(48) != num * kCtx) return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u chain=%u locs=%s", num, dlen / 32,
                (rloc & kOffsetBit) ? "offset" : "phys");
  std::vector<uint8_t> reqs, ctxs;
  if (uint16_t st = c.f.Read(rloc, num * ent, kHead, &reqs)) return st;
  if (uint16_t st = c.f.Read(cloc, num * kCtx, kHead, &ctxs)) return st;
  if (dloc != 0 || dlen != 0) {
    if (uint16_t st = Chain(c, kStreamFamily, dloc, dlen, kHead, Want(sub, reqs, ctxs, num))) return st;
  }
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *r = reqs.data() + ent * i, *x = ctxs.data() + kCtx * i;
    std::vector<uint8_t> data;
    uint8_t pad[kBlock], img[32];
    auto one = [&]() -> uint16_t {
      const bool upd = sub == 0x111F;
      const uint32_t alg = psp::Get<uint32_t>(r, upd ? 4 : 12), len = psp::Get<uint32_t>(r, upd ? 16 : 60);
      const uint64_t loc = psp::Get<uint64_t>(r, upd ? 8 : 52);
      const size_t n = MacLen(alg);
      if (n == 0) return kAlgo;
      if (sub != 0x1120 && len % kBlock != 0) return kErrSize;
      uint16_t st = kOk;
      const Key *k = nullptr;
      if (!upd && (k = Owned(c.vid, psp::Get<uint32_t>(r, 8), r + 16, &st)) == nullptr) return st;
      uint32_t count = kBlock;
      hmac::Md md(alg);
      if (sub == 0x111E) {
        Pad(alg, k->material, 0x36, pad);
        md.Blocks(pad, 1);
      } else {
        count = psp::Get<uint32_t>(x, 4);
        std::memcpy(img, x + 32, n);
        if (!hmac::Seal(img, n, count, alg, false)) return kAlgo;
        md.Load(img);
      }
      if (uint64_t{count} + len > UINT32_MAX) return kErrSize;
      if ((st = c.f.Read(loc, len, kHead, &data)) != kOk) return st;
      if (sub == 0x1120) {
        uint8_t inner[32];
        md.Finish(data.data(), len, uint64_t{count} + len, inner);
        Pad(alg, k->material, 0x5c, pad);
        hmac::Md outer(alg);
        outer.Blocks(pad, 1);
        outer.Finish(inner, n, kBlock + n, img);
        OPENSSL_cleanse(inner, sizeof inner);
      } else {
        md.Blocks(data.data(), len / kBlock);
        md.Store(img);
        if (!hmac::Seal(img, n, count + len, alg, true)) return kAlgo;
      }
      psp::Put<uint32_t>(x, 4, count + len);
      std::memcpy(x + 32, img, n);
      return kOk;
    };
    psp::Put<int32_t>(r, 0, one());
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(img, sizeof img);
    OPENSSL_cleanse(data.data(), data.size());
  }
  uint16_t st = c.f.Write(cloc, ctxs.data(), num * kCtx, kHead);
  if (st == kOk) st = c.f.Write(rloc, reqs.data(), num * ent, kHead);
  return st;
}

}  // namespace qlx::sim::psp::km
