// km_batch.cpp - the key generation, import and export batches (0x1101 -
// 0x1104, 0x1107 - 0x1109). Direct-form records follow the 24-byte head
// (count at 20); 0x1103 uses three location pairs. Keys are stored as key
// generation stores them (symmetric bytes, SM2 32-byte scalar, RSA DER);
// wrapped values travel in a blob {key type, form, 0, 0}, u32 length,
// value (km_wrap.h).
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"
#include "sim/psp/km/km_wrap.h"

namespace qlx::sim::psp::km {
namespace {

// Handlers take a batch of records and put a record's outcome in its own first word, apart from
// the command's status. Owned finds a key and checks its auth record; a new key enters the store
// through Keep, which asks Slot for the id. Secret values leave through PutBlob, reached from
// WrapUnder or the two public-key exports, and come back through Unwrap and Valid. Storing a key
// sets the changed flag, and plain values in local buffers are wiped once stored or wrapped. An id
// holds the key type in its top byte and an index in the low 24 bits.
constexpr uint32_t kAllIdx = 0xFFFFFF, kBlob = 3112, kCipherMax = 3104;
constexpr uint16_t kAlgo = 12, kBadKey = 31;

bool Sm2Type(uint8_t t) { return t == 0x0A || t == 0x0B || t == 0x89; }
// Zero marks a size without a key type, which AsymOne turns into kErrType.
uint8_t RsaTypeOf(uint32_t bits) { return bits == 1024 ? 0x8F : bits == 2048 ? 0x90 : bits == 4096 ? 0x91 : 0; }
// Falls back to 2048 for types it does not list, so RsaType must have accepted |t| first, as in
// Valid.
uint32_t RsaBits(uint8_t t) { return t == 0x8F ? 1024 : t == 0x91 ? 4096 : 2048; }

// PutBlob: the wrapped value into a 3112-byte blob; 31 when too long.
uint16_t PutBlob(uint8_t *blob, uint8_t type, uint32_t form, const Bytes &cipher) {
  // Tested before the blob is touched, so a refused value leaves it as it was. The 8 head bytes
  // and 3104 value bytes add up to 3112.
  if (cipher.size() > kCipherMax) return kBadKey;
  // Clears the whole blob so that nothing longer stays behind the new value; in SymGen the same
  // blob may have carried the plain key in.
  std::memset(blob, 0, kBlob);
  blob[0] = type;
  blob[1] = static_cast<uint8_t>(form);
  psp::Put<uint32_t>(blob, 4, static_cast<uint32_t>(cipher.size()));
  std::memcpy(blob + 8, cipher.data(), cipher.size());
  return kOk;
}

// Lengthen: with |on|, a blob's length reported one byte beyond its value
// (the byte after it is zero).
void Lengthen(uint8_t *blob, bool on) {
  if (on) psp::Put<uint32_t>(blob, 4, psp::Get<uint32_t>(blob, 4) + 1);
}

// Valid: |value| is a key of |type|.
bool Valid(uint8_t type, const Bytes &value) {
  if (const size_t n = SymLen(type)) return value.size() == n;
  if (Sm2Type(type)) return value.size() == 32;
  if (RsaType(type)) {
    Bytes n, e;
    // RsaPublic yields the modulus size in bits, so a 1024-bit key under type 0x90 fails here, as
    // 0x90 calls for 2048.
    return RsaPublic(value, &n, &e) == RsaBits(type);
  }
  return false;
}

void Wipe(Bytes *b) { OPENSSL_cleanse(b->data(), b->size()); }

}  // namespace

// Returns a pointer into the store, not a copy, or null with the reason in |*st|. The lookup
// covers |vid|'s keys alone and comes before the auth check, so an unknown id gives kKeyNotExist
// whatever the auth record holds.
const Key *KmFirmware::Owned(uint16_t vid, uint32_t id, const uint8_t *auth, uint16_t *st) {
  VidState &v = store_.Vid(vid);
  auto it = v.keys.find(id);
  if (it == v.keys.end()) return *st = kKeyNotExist, nullptr;
  if ((*st = CheckAuth(vid, auth, it->second.auth, 1)) != kOk) return nullptr;
  return &it->second;
}

// Turns a requested id into the one to store under. Index 0 asks for the lowest free index of that
// type: with 0x89000001 and 0x89000002 taken, 0x89000000 becomes 0x89000003. Another index is
// taken literally and must be free, while 0xFFFFFF is refused. An id can come back together with
// kKeyExist, so callers must test |*st| before using it.
uint32_t KmFirmware::Slot(uint16_t vid, uint32_t id, uint16_t *st) {
  VidState &v = store_.Vid(vid);
  const uint32_t type = id & 0xFF000000u;
  if ((id & kAllIdx) == kAllIdx) return *st = kSlotNotAlloc, 0;
  if ((id & kAllIdx) != 0) return *st = v.keys.count(id) ? kKeyExist : kOk, id;
  for (uint32_t i = 1; i < kAllIdx; ++i)
    if (!v.keys.count(type | i)) return *st = kOk, type | i;
  return *st = kSlotNotAlloc, 0;
}

// Both checks run before |*value| is moved from, so on failure the caller still holds the key and
// has to wipe it. |*out_id| is written on success only.
uint16_t KmFirmware::Keep(uint16_t vid, uint32_t id, const uint8_t *auth, Bytes *value, uint32_t *out_id) {
  if (psp::Get<uint32_t>(auth, 0) != 1) return kAuthType;
  uint16_t st = kOk;
  const uint32_t at = Slot(vid, id, &st);
  if (st != kOk) return st;
  Key &k = store_.Vid(vid).keys[at];
  k.material = std::move(*value);
  std::memcpy(k.auth.data(), auth, k.auth.size());
  *out_id = at;
  return kOk;
}

// WrapUnder: |value| wrapped under the firmware key |wrap| (its own code
// at |auth|) into |blob| with the key type |type|.
uint16_t KmFirmware::WrapUnder(uint16_t vid, uint32_t wrap, const uint8_t *auth, uint32_t padding, uint8_t type,
                               const Bytes &value, uint8_t *blob) {
  // The type test precedes the lookup, so a wrapping key of an unsuitable type gives kErrType even
  // if no such key exists.
  if (!SymWrapType(static_cast<uint8_t>(wrap >> 24))) return kErrType;
  uint16_t st = kOk;
  const Key *w = Owned(vid, wrap, auth, &st);
  if (w == nullptr) return st;
  Bytes c;
  if ((st = SymWrap(static_cast<uint8_t>(wrap >> 24), w->material, padding, value, &c, true)) != kOk) return st;
  return PutBlob(blob, type, padding, c);
}

uint16_t KmFirmware::PubExport(Ctx &c) {
  VidState &v = store_.Vid(c.vid);
  return EachRecord(c, 20, 24, 140, [&] { return Note(c, 140); }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4);
    const std::vector<uint8_t> *m = nullptr;
    if (!Sm2Type(static_cast<uint8_t>(id >> 24))) return psp::Put<int32_t>(r, 0, kErrType);
    // Index 0 names a device key shared outside the per-vid store; other indexes are looked up
    // among this vid's keys.
    if ((id & kAllIdx) == 0) {
      auto d = store_.device_keys().find(id);
      if (d != store_.device_keys().end()) m = &d->second;
    } else if (auto k = v.keys.find(id); k != v.keys.end()) {
      m = &k->second.material;
    }
    if (m == nullptr) return psp::Put<int32_t>(r, 0, kKeyNotExist);
    const Bytes xy = Sm2Public(*m);
    // The coordinate fields are 64 bytes wide but hold 32 each, so x lands at 12 and y at 76, and
    // the clearing zeroes the rest.
    std::memset(r + 8, 0, 132);
    psp::Put<uint32_t>(r, 8, 256);
    std::memcpy(r + 12, xy.data(), 32);
    std::memcpy(r + 76, xy.data() + 32, 32);
    psp::Put<int32_t>(r, 0, kOk);
  });
}

// Two flag bits steer a record: bit 2 (value 4) takes the key from the blob instead of generating
// it, and bit 1 (value 2) stores it instead of returning it wrapped. All four combinations work,
// because the first choice fills |value| and the second consumes it.
uint16_t KmFirmware::SymGen(Ctx &c) {
  return EachRecord(c, 20, 24, 3204, [&] { return Note(c, 3204); }, [&](uint8_t *r) {
    const uint32_t flags = psp::Get<uint32_t>(r, 4), id = psp::Get<uint32_t>(r, 48);
    const uint8_t type = static_cast<uint8_t>(id >> 24);
    uint8_t *blob = r + 92;
    uint16_t st = kOk;
    Bytes value;
    if (SymLen(type) == 0) {
      st = kErrType;
    } else if (flags & 4) {
      const uint32_t n = psp::Get<uint32_t>(blob, 4);
      // A key of another length (type 0x9F) is 1 to 32 bytes long.
      const bool fits = type == 0x9F ? n >= 1 && n <= 32 : n == SymLen(type);
      // The length is settled before the copy. The copy itself is needed because WrapUnder later
      // overwrites this very blob with the wrapped form.
      if (!fits) st = kBadKey;
      else value.assign(blob + 8, blob + 8 + n);
    } else {
      value = NewMaterial(type);
    }
    if (st == kOk && (flags & 2)) {
      uint32_t at = 0;
      if ((st = Keep(c.vid, id, r + 52, &value, &at)) == kOk) {
        psp::Put<uint32_t>(r, 48, at);
        c.changed = true;
      }
    } else if (st == kOk) {
      st = WrapUnder(c.vid, psp::Get<uint32_t>(r, 8), r + 12, psp::Get<uint32_t>(r, 88), type, value, blob);
      if (st == kOk) Lengthen(blob, Overlong(0x1102));
    }
    Wipe(&value);
    psp::Put<int32_t>(r, 0, st);
  });
}

// Makes one key pair and either stores it or fills |priv| and |pub|. A stored key returns early
// and leaves both areas untouched, so its caller learns just the id at 108.
uint16_t KmFirmware::AsymOne(uint16_t vid, uint8_t *r, uint8_t *priv, uint8_t *pub, bool *changed) {
  const uint32_t flags = psp::Get<uint32_t>(r, 4), alg = psp::Get<uint32_t>(r, 12), bits = psp::Get<uint32_t>(r, 20);
  uint32_t e = psp::Get<uint32_t>(r, 24);
  uint8_t type = alg == 2 ? 0x89 : alg == 1 ? RsaTypeOf(bits) : 0;
  if (type == 0) return kErrType;
  Bytes value;
  if (alg == 2) {
    value = NewMaterial(type);
  } else {
    if (e == 0) e = 65537;
    // An RSA exponent has to be odd and at least 3, which also rules out 1; a zero was already
    // replaced by 65537.
    if ((e & 1) == 0 || e < 3) return kErrSize;
    value = RsaGenerate(bits, e);
  }
  if (value.empty()) return kErrType;
  uint16_t st = kOk;
  if (flags & 2) {
    uint32_t at = 0;
    // The index part is zero, so Slot picks the first free index; the record cannot ask for a
    // particular one.
    if ((st = Keep(vid, static_cast<uint32_t>(type) << 24, r + 112, &value, &at)) == kOk) {
      psp::Put<uint32_t>(r, 108, at);
      *changed = true;
    }
    Wipe(&value);
    return st;
  }
  uint32_t padding = psp::Get<uint32_t>(r, 104);
  if (padding == 0) padding = 4;
  std::memset(pub, 0, 1028);
  if (alg == 2) {
    const Bytes xy = Sm2Public(value);
    psp::Put<uint32_t>(pub, 0, 256);
    std::memcpy(pub + 4, xy.data(), 32);
    std::memcpy(pub + 68, xy.data() + 32, 32);
  } else {
    Bytes n, pe;
    const uint32_t nbits = RsaPublic(value, &n, &pe);
    psp::Put<uint32_t>(pub, 0, nbits);
    // The modulus starts at the front of its 512-byte field, which ends at 516 where the
    // exponent's begins. For 2048 bits and the 3-byte exponent 65537, the copy below starts at 516
    // + 256 - 3 = 769, and the cleared bytes before it serve as leading zeros.
    std::memcpy(pub + 4, n.data(), n.size());
    // The exponent is as long as the modulus, with leading zeros.
    std::memcpy(pub + 516 + nbits / 8 - pe.size(), pe.data(), pe.size());
  }
  st = WrapUnder(vid, psp::Get<uint32_t>(r, 8), r + 68, padding, type, value, priv);
  // overlong: the wrapped key reported as long as the blob allows.
  if (st == kOk && overlong_.count(0x1103)) psp::Put<uint32_t>(priv, 4, kCipherMax);
  Wipe(&value);
  return st;
}

// Works on copies of three parallel areas, where index i in each belongs to the same request.
// Header and area errors end the command; a key's own error goes into its request record and the
// loop goes on.
uint16_t KmFirmware::AsymGen(Ctx &c) {
  constexpr size_t kHdr = 52, kRec = 148, kPub = 1028;
  if (uint16_t st = c.f.Need(kHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16), ploc = c.f.Get<uint64_t>(28), uloc = c.f.Get<uint64_t>(40);
  // Lengths must match the count exactly, since the loop indexes all three areas by |num| alone.
  if (c.f.Get<uint32_t>(24) != num * kRec || c.f.Get<uint32_t>(36) != num * kBlob || c.f.Get<uint32_t>(48) != num * kPub)
    return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s", num, (rloc & kOffsetBit) ? "offset" : "phys");
  Bytes reqs, priv, pub;
  if (uint16_t st = c.f.Read(rloc, num * kRec, kHdr, &reqs)) return st;
  // The output areas are read first because they are written back whole: entries AsymOne leaves
  // alone, such as those of stored keys, must return with their old contents.
  if (uint16_t st = c.f.Read(ploc, num * kBlob, kHdr, &priv)) return st;
  if (uint16_t st = c.f.Read(uloc, num * kPub, kHdr, &pub)) return st;
  for (uint32_t i = 0; i < num; ++i)
    psp::Put<int32_t>(reqs.data() + kRec * i, 0,
                      AsymOne(c.vid, reqs.data() + kRec * i, priv.data() + kBlob * i, pub.data() + kPub * i, &c.changed));
  uint16_t st = c.f.Write(rloc, reqs.data(), num * kRec, kHdr);
  if (st == kOk) st = c.f.Write(ploc, priv.data(), num * kBlob, kHdr);
  if (st == kOk) st = c.f.Write(uloc, pub.data(), num * kPub, kHdr);
  Wipe(&priv);
  return st;
}

uint16_t KmFirmware::Unwrap(uint16_t vid, uint32_t wrap, const uint8_t *auth, uint32_t padding, const uint8_t *blob,
                            Bytes *value) {
  const uint8_t wtype = static_cast<uint8_t>(wrap >> 24);
  const uint32_t n = psp::Get<uint32_t>(blob, 4);
  // Bounds the length before the copy below, which would otherwise read past the blob's value
  // field.
  if (n > kCipherMax) return kBadKey;
  const Bytes in(blob + 8, blob + 8 + n);
  const std::vector<uint8_t> *wk = nullptr;
  uint16_t st = kOk;
  // Type 0x89 is left out, so with index 0 it takes the ordinary lookup and needs its code.
  if ((wrap & kAllIdx) == 0 && (wtype == 0x0A || wtype == 0x0B)) {
    // The device's own encryption key unwraps without a code of its own.
    auto d = store_.device_keys().find(wrap);
    if (d == store_.device_keys().end()) return kKeyNotExist;
    wk = &d->second;
  } else {
    const Key *k = Owned(vid, wrap, auth, &st);
    if (k == nullptr) return st;
    wk = &k->material;
  }
  if (SymWrapType(wtype)) st = SymWrap(wtype, *wk, padding, in, value, false);
  else if (Sm2Type(wtype)) st = Sm2Decrypt(*wk, in, value);
  else if (RsaType(wtype)) st = padding == 1 ? RsaDecrypt(*wk, in, value) : kAlgo;
  else st = kErrType;
  // Failures of the decryption itself are folded into kBadKey; wrong type and wrong algorithm keep
  // their own codes.
  return st == kOk || st == kErrType || st == kAlgo ? st : uint16_t{kBadKey};
}

// ImportOne: the blob at 88 unwrapped by the key at 4 and loaded into the
// slot the key word at 44 names; the blob stays as sent.
uint16_t KmFirmware::ImportOne(uint16_t vid, uint8_t *r, bool *changed) {
  const uint32_t id = psp::Get<uint32_t>(r, 44);
  const uint8_t *blob = r + 88;
  Bytes value;
  if (uint16_t st = Unwrap(vid, psp::Get<uint32_t>(r, 4), r + 8, psp::Get<uint32_t>(r, 84), blob, &value)) return st;
  uint16_t st = kOk;
  uint8_t type = static_cast<uint8_t>(id >> 24);
  // The type comes from the key word, then the blob's first byte, then the value's length, with 0
  // and 0xFF meaning unspecified at the first two steps. A key word of 0xFF000005 with blob type
  // 0x89 is stored as 0x89000005. A 32-byte value with no type given becomes 0x86, so an SM2
  // scalar has to be labelled.
  if (type == 0 || type == 0xFF) type = blob[0];
  if (type == 0 || type == 0xFF)
    type = value.size() == 16 ? class16_ : value.size() == 24 ? 0x85 : value.size() == 32 ? 0x86 : 0;
  if (!Valid(type, value)) {
    Wipe(&value);
    const bool known = SymLen(type) != 0 || Sm2Type(type) || RsaType(type);
    // An unknown type is kErrType; a known type with an unfitting value, or no type at all, is
    // kBadKey.
    return type != 0 && !known ? uint16_t{kErrType} : kBadKey;
  }
  uint32_t at = 0;
  st = Keep(vid, (static_cast<uint32_t>(type) << 24) | (id & kAllIdx), r + 48, &value, &at);
  Wipe(&value);
  if (st != kOk) return st;
  psp::Put<uint32_t>(r, 44, at);
  *changed = true;
  return kOk;
}

uint16_t KmFirmware::Import(Ctx &c) {
  return EachRecord(c, 20, 24, 3200, [&] { return Note(c, 3200); }, [&](uint8_t *r) {
    psp::Put<int32_t>(r, 0, ImportOne(c.vid, r, &c.changed));
  });
}

// Needs two codes, the exported key's at 48 and the wrapping key's at 8. If the first lookup
// fails, |st| already holds the reason and no wrapping is tried.
uint16_t KmFirmware::SymExport(Ctx &c) {
  return EachRecord(c, 20, 24, 3200, [&] { return Note(c, 3200); }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 44);
    uint16_t st = kOk;
    const Key *k = Owned(c.vid, id, r + 48, &st);
    if (k != nullptr)
      st = WrapUnder(c.vid, psp::Get<uint32_t>(r, 4), r + 8, psp::Get<uint32_t>(r, 84), static_cast<uint8_t>(id >> 24),
                     k->material, r + 88);
    psp::Put<int32_t>(r, 0, st);
  });
}

uint16_t KmFirmware::EccExport(Ctx &c) {
  return EachRecord(c, 20, 24, 3292, [&] { return Note(c, 3292); }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4);
    uint16_t st = kOk;
    const Key *k = Owned(c.vid, id, r + 8, &st);
    Bytes out;
    // Owned's error must survive when |k| is null, so each branch tests |k| again before setting
    // |st|.
    if (k != nullptr && psp::Get<uint32_t>(r, 48) != 256) st = kBadKey;
    else if (k != nullptr) st = Sm2Encrypt(r + 52, r + 116, k->material, &out);
    if (st == kOk) st = PutBlob(r + 180, static_cast<uint8_t>(id >> 24), psp::Get<uint32_t>(r, 44), out);
    if (st == kOk) Lengthen(r + 180, Overlong(0x1108));
    psp::Put<int32_t>(r, 0, st);
  });
}

uint16_t KmFirmware::RsaExport(Ctx &c) {
  return EachRecord(c, 20, 24, 4188, [&] { return Note(c, 4188); }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4), bits = psp::Get<uint32_t>(r, 48);
    uint16_t st = kOk;
    const Key *k = Owned(c.vid, id, r + 8, &st);
    Bytes out;
    if (k != nullptr && psp::Get<uint32_t>(r, 44) != 1) st = kAlgo;
    else if (k != nullptr && (bits < 512 || bits > 4096 || bits % 8 != 0)) st = kBadKey;
    else if (k != nullptr) {
      // The modulus fills its bits / 8 leading bytes; the exponent is the
      // field's leading bytes up to the last non-zero one.
      const Bytes n(r + 52, r + 52 + bits / 8);
      // Scans back from the field's end: 01 00 01 followed by zeros gives 3. Inner zeros stay, and
      // an odd exponent cannot lose its last byte.
      size_t elen = 512;
      while (elen > 0 && r[564 + elen - 1] == 0) --elen;
      st = RsaEncrypt(n, Bytes(r + 564, r + 564 + elen), k->material, &out);
    }
    if (st == kOk) st = PutBlob(r + 1076, static_cast<uint8_t>(id >> 24), 1, out);
    if (st == kOk) Lengthen(r + 1076, Overlong(0x1109));
    psp::Put<int32_t>(r, 0, st);
  });
}

// Reads the count at 20, so it suits the direct-form commands only; AsymGen has its count at 12
// and writes its own note.
uint16_t KmFirmware::Note(Ctx &c, size_t rec) {
  std::snprintf(c.note, sizeof c.note, " count=%u entry=%zu", c.f.Get<uint32_t>(20), rec);
  return kOk;
}

}  // namespace qlx::sim::psp::km
