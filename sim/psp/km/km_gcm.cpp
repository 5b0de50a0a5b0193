// km_gcm.cpp - the GCM batches: one-shot (0x111A) and streaming init,
// update and final (0x111B, 0x111C, 0x111D); the computation in
// km_gcm_core.*. SM4 for key types 0x02/0x82, AES for 0x84-0x86 (other
// types 14, a material of another length 12). A descriptor chain, when the
// command carries one, must be the one the family's rule gives (km_chain.h):
// memory type 2 is the key, 3 the request's IV, data or context entry.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_gcm_core.h"
#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

// The batch handlers copy the request entries (and contexts, when streaming) out of client memory,
// compare any descriptor chain with the one derived from those entries, then compute each request
// in software. GcmAreas does the shared bounding, copying and chain check; GcmOne and GcmStreamOne
// do one request each and return its status. That status goes into the entry's first word, so a
// failed request does not stop the batch. The copies are written back at the end, after the
// requests' data. A stream carries its state between commands in the client's context entry,
// sealed by gcm::Seal and reopened by gcm::Open.
constexpr size_t kHead1 = 40, kHeadS = 52, kEnt1 = 84, kEntS = 60, kCtx = 96;
// kAlgo answers a key material of the wrong length and a computation that returns false;
// kBadContext answers a context that gcm::Open refuses.
constexpr uint16_t kAlgo = 12, kBadContext = 59;
const ChainFamily kGcmFamily{"gcm", "key", "request"};
// Source and destination are the request's memory (3), the key is type 2, and the context sits in
// LSB slot 6, which the streaming chains also read back.
constexpr SymMem kMem{3, 6, 3, 2};

// Bit 0 of the flags word clear means encrypt, so 0 encrypts and 1 decrypts; the other bits are
// ignored.
bool Enc(const uint8_t *e) { return (psp::Get<uint32_t>(e, 4) & 1) == 0; }
// The type is the top byte of the key id: 0x85000001 gives 0x85.
uint8_t TypeOf(const uint8_t *e) { return static_cast<uint8_t>(psp::Get<uint32_t>(e, 8) >> 24); }
bool Known(uint8_t t) { return t == 0x02 || t == 0x82 || (t >= 0x84 && t <= 0x86); }

// GcmStep: the rule's GCM descriptor for a request of key type |t|.
Desc GcmStep(uint8_t t, uint32_t flags, uint32_t enc, uint32_t aad_len, uint32_t len) {
  if (t == 0x02 || t == 0x82) return Sm4Gcm(flags, enc, aad_len, len, kMem);
  // Types 0x84, 0x85 and 0x86 become AES types 0, 1 and 2; as in the SM4 case, the AAD length
  // travels in the size field.
  return Aes(flags, enc, 8, t == 0x85 ? 1 : t == 0x86 ? 2 : 0, aad_len, len, kMem);
}

// Want: the chain of |num| entries of |ent| bytes: each request gives its
// descriptors through |one| (false: the rule gives the command no chain).
template <typename F>
ChainWant Want(const uint8_t *e, uint32_t num, size_t ent, F one) {
  ChainWant w;
  for (uint32_t i = 0; i < num; ++i) {
    w.Request(i);
    // One entry without a rule empties the whole expectation, and an empty expectation means that
    // the command may carry no chain at all.
    if (!Known(TypeOf(e + ent * i)) || !one(e + ent * i, &w)) return ChainWant();
  }
  return w;
}

}  // namespace

// GcmKey: the request's key under its own code, of a GCM type.
const Key *KmFirmware::GcmKey(Ctx &c, const uint8_t *e, uint16_t *st) {
  // Ownership is settled first, so a type or length error is only reported for a key that Owned
  // has returned.
  const Key *k = Owned(c.vid, psp::Get<uint32_t>(e, 8), e + 12, st);
  if (k == nullptr) return nullptr;
  if (!Known(TypeOf(e))) return *st = kErrType, nullptr;
  if (!gcm::KeyFits(TypeOf(e), k->material.size())) return *st = kAlgo, nullptr;
  return k;
}

// GcmAreas: the head's areas bounded (|ent|-byte entries, contexts when
// |ctx_at|) and read; the chain checked against |want|.
uint16_t KmFirmware::GcmAreas(Ctx &c, size_t head, size_t ent, bool ctxs, std::vector<uint8_t> *reqs,
                              std::vector<uint8_t> *ctx, ChainWant (*want)(const uint8_t *, uint32_t)) {
  if (uint16_t st = c.f.Need(head)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16), dloc = c.f.Get<uint64_t>(28);
  const uint32_t dlen = c.f.Get<uint32_t>(36);
  // The length must match exactly, for example 3 * 84 = 252 for three one-shot entries. As num is
  // at most 128 by now, the product stays small and the casts below lose nothing.
  if (c.f.Get<uint32_t>(24) != num * ent) return kErrSize;
  if (ctxs && c.f.Get<uint32_t>(48) != num * kCtx) return kErrSize;
  if (uint16_t st = c.f.Read(rloc, static_cast<uint32_t>(num * ent), head, reqs)) return st;
  if (ctxs) {
    if (uint16_t st = c.f.Read(c.f.Get<uint64_t>(40), static_cast<uint32_t>(num * kCtx), head, ctx)) return st;
  }
  std::snprintf(c.note, sizeof c.note, " count=%u chain=%u locs=%s", num, dlen / 32,
                (rloc & kOffsetBit) ? "offset" : "phys");
  // The chain is optional: with location and length both 0 it is not checked, even where the rule
  // would give one.
  if (dloc != 0 || dlen != 0) {
    if (uint16_t st = Chain(c, kGcmFamily, dloc, dlen, head, want(reqs->data(), num))) return st;
  }
  return kOk;
}

uint16_t KmFirmware::GcmOne(Ctx &c, uint8_t *e) {
  uint16_t st = kOk;
  const Key *k = GcmKey(c, e, &st);
  if (k == nullptr) return st;
  if (psp::Get<uint32_t>(e, 56) != gcm::kIvLen) return kErrSize;
  const uint32_t aad = psp::Get<uint32_t>(e, 68), len = psp::Get<uint32_t>(e, 80);
  // Data is one run of AAD, text and tag. The sum is taken in 64 bits so that large lengths cannot
  // wrap, and the limit makes the later casts to 32 bits exact. With aad 20 and len 100, the text
  // starts at byte 20 and the tag at 120.
  const uint64_t total = uint64_t{aad} + len + gcm::kTagLen;
  if (total > kPiece) return kErrSize;
  std::vector<uint8_t> iv, d;
  if ((st = c.f.Read(psp::Get<uint64_t>(e, 48), gcm::kIvLen, kHead1, &iv)) != kOk) return st;
  const uint64_t dloc = psp::Get<uint64_t>(e, 60);
  if ((st = c.f.Read(dloc, static_cast<uint32_t>(total), kHead1, &d)) != kOk) return st;
  const bool ok = gcm::OneShot(TypeOf(e), k->material, iv.data(), d.data(), aad, d.data() + aad, len, Enc(e),
                               d.data() + aad + len);
  // The result is written over the input only on success, so a failed computation leaves the
  // client's data as it was.
  if (ok) st = c.f.Write(dloc, d.data(), static_cast<uint32_t>(total), kHead1);
  OPENSSL_cleanse(d.data(), d.size());
  return ok ? st : kAlgo;
}

uint16_t KmFirmware::GcmBatch(Ctx &c) {
  std::vector<uint8_t> reqs, none;
  auto want = [](const uint8_t *e, uint32_t num) {
    return Want(e, num, kEnt1, [](const uint8_t *r, ChainWant *w) {
      const uint32_t aad = psp::Get<uint32_t>(r, 68), len = psp::Get<uint32_t>(r, 80);
      // Such a request is still computed, but a batch holding one may not bring a chain. Otherwise
      // each request takes two descriptors, so three requests need 6 * 32 = 192 bytes.
      if (len == 0 || aad > 127) return false;
      w->Add(Passthru(kInit | kEom, psp::Get<uint32_t>(r, 56), 0, 3, 0, 1));
      w->Add(GcmStep(TypeOf(r), kInit | kEom, Enc(r) ? 1 : 0, aad, aad + len));
      return true;
    });
  };
  if (uint16_t st = GcmAreas(c, kHead1, kEnt1, false, &reqs, &none, want)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  // GcmOne works from the copied entries, so data written into the frame by one request cannot
  // change the fields of a later one.
  for (uint32_t i = 0; i < num; ++i) psp::Put<int32_t>(reqs.data() + kEnt1 * i, 0, GcmOne(c, reqs.data() + kEnt1 * i));
  return c.f.Write(c.f.Get<uint64_t>(16), reqs.data(), num * kEnt1, kHead1);
}

// GcmStreamOne: one request of a streaming command |sub| (entry |e|,
// context entry |x|).
uint16_t KmFirmware::GcmStreamOne(Ctx &c, uint32_t sub, uint8_t *e, uint8_t *x) {
  uint16_t st = kOk;
  const Key *k = GcmKey(c, e, &st);
  if (k == nullptr) return st;
  const uint32_t id = psp::Get<uint32_t>(e, 8);
  const bool init = sub == 0x111B, fin = sub == 0x111D, enc = Enc(e);
  // Init entries use the 84-byte one-shot layout; update and final entries have no IV or AAD, so
  // their data location and length move up to 48 and 56.
  const uint32_t aad = init ? psp::Get<uint32_t>(e, 68) : 0, len = psp::Get<uint32_t>(e, init ? 80 : 56);
  // Only the final step may end inside a 16-byte block: 48 bytes pass anywhere, 50 only in final.
  if (!fin && len % 16 != 0) return kErrSize;
  if (init && psp::Get<uint32_t>(e, 56) != gcm::kIvLen) return kErrSize;
  const uint64_t total = uint64_t{aad} + len + (fin ? gcm::kTagLen : 0);
  if (total > kPiece) return kErrSize;
  gcm::Stream s(TypeOf(e), k->material);
  gcm::State state;
  std::vector<uint8_t> iv, d;
  const uint64_t dloc = psp::Get<uint64_t>(e, init ? 60 : 48);
  if (init && (st = c.f.Read(psp::Get<uint64_t>(e, 48), gcm::kIvLen, kHeadS, &iv)) != kOk) return st;
  if ((st = c.f.Read(dloc, static_cast<uint32_t>(total), kHeadS, &d)) != kOk) return st;
  bool ok = s.ok();
  // Init starts a fresh state from the IV and AAD; the other steps recover it from the context,
  // opened with the key id and direction it was sealed with.
  if (init) ok = ok && s.Start(&state, iv.data(), d.data(), aad);
  else if (!gcm::Open(x + 32, id, enc, &state)) st = kBadContext;
  if (st == kOk && ok) ok = s.Crypt(&state, d.data() + aad, len, enc) && (!fin || s.Tag(state, d.data() + len));
  // Init and update seal the advanced state for the next command; final has no successor and seals
  // nothing.
  if (st == kOk && ok) ok = fin || gcm::Seal(state, id, enc, x + 32);
  if (st == kOk && ok) {
    std::memset(x, 0, 32);  // state word 0: the chain may run
    st = c.f.Write(dloc, d.data(), static_cast<uint32_t>(total), kHeadS);
  }
  // The state and the data copy are wiped before the status is looked at, so failures after the
  // reads are covered too.
  OPENSSL_cleanse(&state, sizeof state);
  OPENSSL_cleanse(d.data(), d.size());
  if (st != kOk) return st;
  return ok ? st : kAlgo;
}

uint16_t KmFirmware::GcmStream(Ctx &c, uint32_t sub) {
  const size_t ent = sub == 0x111B ? kEnt1 : kEntS;
  ChainWant (*want)(const uint8_t *, uint32_t);
  if (sub == 0x111B) {
    want = [](const uint8_t *e, uint32_t num) {
      return Want(e, num, kEnt1, [](const uint8_t *r, ChainWant *w) {
        const uint32_t aad = psp::Get<uint32_t>(r, 68), len = psp::Get<uint32_t>(r, 80);
        // The multiple-of-16 rule is not applied here: a length of 20 still yields a chain, and
        // the request itself fails later in GcmStreamOne.
        if (len < 16 || aad > 127) return false;
        w->Add(Passthru(kInit | kEom, psp::Get<uint32_t>(r, 56), 0, 3, 0, 1));
        w->Add(GcmStep(TypeOf(r), kInit, Enc(r) ? 1 : 0, aad, aad + len));
        w->Add(Passthru(kInit | kEom, 32, 6, 1, 0, 3));
        w->Add(Passthru(kInit | kEom, 32, 7, 1, 0, 3));
        return true;
      });
    };
  } else if (sub == 0x111C) {
    want = [](const uint8_t *e, uint32_t num) {
      return Want(e, num, kEntS, [](const uint8_t *r, ChainWant *w) {
        const uint32_t len = psp::Get<uint32_t>(r, 56);
        if (len < 16) return false;
        w->Add(Passthru(kInit | kEom, 32, 0, 3, 0, 1));
        w->Add(Passthru(kInit | kEom, 32, 0, 3, 0, 1));
        // The middle step carries neither init nor eom; two 32-byte passes bring the context in
        // before it and two take it out, five descriptors per request.
        w->Add(GcmStep(TypeOf(r), 0, Enc(r) ? 1 : 0, 0, len));
        w->Add(Passthru(kInit | kEom, 32, 6, 1, 0, 3));
        w->Add(Passthru(kInit | kEom, 32, 7, 1, 0, 3));
        return true;
      });
    };
  } else {
    want = [](const uint8_t *e, uint32_t num) {
      return Want(e, num, kEntS, [](const uint8_t *r, ChainWant *w) {
        const uint32_t len = psp::Get<uint32_t>(r, 56);
        if (len < 1) return false;
        w->Add(Passthru(kInit | kEom, 32, 0, 3, 0, 1));
        w->Add(Passthru(kInit | kEom, 32, 0, 3, 0, 1));
        // The last step has eom and is not followed by passes that save the context, so a request
        // takes three descriptors.
        w->Add(GcmStep(TypeOf(r), kEom, Enc(r) ? 1 : 0, 0, len));
        return true;
      });
    };
  }
  std::vector<uint8_t> reqs, ctx;
  if (uint16_t st = GcmAreas(c, kHeadS, ent, true, &reqs, &ctx, want)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  for (uint32_t i = 0; i < num; ++i)
    psp::Put<int32_t>(reqs.data() + ent * i, 0, GcmStreamOne(c, sub, reqs.data() + ent * i, ctx.data() + kCtx * i));
  // Contexts go back before the entries; if this write fails, the command returns its error and
  // the per-request statuses are not delivered.
  if (uint16_t st = c.f.Write(c.f.Get<uint64_t>(40), ctx.data(), num * kCtx, kHeadS)) return st;
  return c.f.Write(c.f.Get<uint64_t>(16), reqs.data(), static_cast<uint32_t>(num * ent), kHeadS);
}

}  // namespace qlx::sim::psp::km
