// km_keys.cpp - the key commands: authorisations, generation, refresh,
// information, usage, destruction, encryption conversion and the external
// key buffer.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

// The commands here act on a map of keys held for each VID, where the top byte of a 32-bit id is
// the type and the low 24 bits are the index. The batch commands hand EachRecord a callback that
// puts a status into the record's own status word, so one record can fail while the frame itself
// answers kOk. Changes happen in memory and set c.changed, which makes Run save the store after
// the dispatch. Convert reads its two record arrays through the frame and writes them back itself,
// and ExtBuffer just remembers a checked range.
constexpr uint32_t kAllIdx = 0xFFFFFF;
// The order matters beyond KnownType: UsageBytes emits its entries in this order. Sixteen types
// take 4 + 16 * 4 = 68 of the 322 reply bytes, and that buffer has room for 79 types at most.
constexpr uint8_t kTypes[] = {0x02, 0x0A, 0x0B, 0x1A, 0x1B, 0x1E, 0x82, 0x84,
                              0x85, 0x86, 0x87, 0x89, 0x8F, 0x90, 0x91, 0x9F};

bool KnownType(uint8_t t) {
  for (uint8_t k : kTypes)
    if (k == t) return true;
  return false;
}
// For these two types index 0 names a key in store_.device_keys() instead of one in the VID's own
// map.
bool DeviceType(uint8_t t) { return t == 0x0A || t == 0x0B; }

// Sm4: one pass of SM4-ECB (|iv| null) or SM4-CBC without padding.
bool Sm4(const uint8_t *key, const uint8_t *iv, const std::vector<uint8_t> &in, std::vector<uint8_t> *out, bool enc) {
  // Padding is off, so the output is as long as the input, and an input that is not a multiple of
  // 16 bytes makes the final call fail. Convert checks the length beforehand to report that case
  // as kErrSize.
  out->assign(in.size(), 0);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = c && EVP_CipherInit_ex(c, iv ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key, iv, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_CipherUpdate(c, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(c, out->data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

uint16_t KmFirmware::ChangeSysauth(Ctx &c) {
  // Two 36-byte authorisations follow a 12-byte head: the old one at 12 and the new one at 48, so
  // 48 + 36 = 84 bytes are needed.
  if (uint16_t st = c.f.Need(84)) return st;
  VidState &v = store_.Vid(c.vid);
  const uint8_t *old = c.f.data() + 12, *nw = c.f.data() + 48;
  if (v.sysauth_set) {
    // The check goes through CheckAuth, so a wrong old code counts towards the VID's lockout.
    if (uint16_t st = CheckAuth(c.vid, old, v.sysauth, 0x101)) return st;
  } else if (psp::Get<uint32_t>(old, 0) != 0x101) {
    return kAuthType;  // the first code is set with any old code of the right type
  }
  if (psp::Get<uint32_t>(nw, 0) != 0x101) return kAuthType;
  std::memcpy(v.sysauth.data(), nw, v.sysauth.size());
  v.sysauth_set = true;
  // Without this flag Run would not save the store and the new code would live in memory alone.
  c.changed = true;
  return kOk;
}

uint16_t KmFirmware::ChangeKeyauth(Ctx &c) {
  VidState &v = store_.Vid(c.vid);
  // A record is 8 + 36 + 36 = 80 bytes: status at 0, id at 4, the present authorisation at 8 and
  // the new one at 44.
  return EachRecord(c, 20, 24, 80, [] { return uint16_t{kOk}; }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4);
    int32_t st = kOk;
    auto it = v.keys.find(id);
    // Index 0 is settled before the lookup result is used. The last branch assigns st inside its
    // condition: a failed CheckAuth leaves its own status there, and a passed one goes on to test
    // the type word of the new authorisation.
    if ((id & kAllIdx) == 0) st = DeviceType(static_cast<uint8_t>(id >> 24)) ? kIsk0Unchangeable : kUnsupportedIdx0;
    else if (it == v.keys.end()) st = kKeyNotExist;
    else if ((st = CheckAuth(c.vid, r + 8, it->second.auth, 1)) == kOk && psp::Get<uint32_t>(r + 44, 0) != 1)
      st = kAuthType;
    if (st == kOk) {
      // Reaching kOk implies that the key was found, so the iterator can be dereferenced here.
      std::memcpy(it->second.auth.data(), r + 44, 36);
      c.changed = true;
    }
    psp::Put<int32_t>(r, 0, st);
  });
}

uint16_t KmFirmware::CheckKeyauth(Ctx &c) {
  VidState &v = store_.Vid(c.vid);
  return EachRecord(c, 12, 16, 44, [] { return uint16_t{kOk}; }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4);
    // RSA key indexes stop at 256, Aigis ones at 16.
    const uint8_t type = static_cast<uint8_t>(id >> 24);
    const uint32_t idx = id & kAllIdx;
    // In decimal, 26, 27 and 30 are the types 0x1A, 0x1B and 0x1E of kTypes. Id 0x1A000100 has
    // index 256 and goes on to the lookup; 0x1A000101 has 257 and gets kBeyondMax with no code
    // checked and nothing counted.
    if (((type == 26 || type == 27) && idx > 256) || (type == 30 && idx > 16)) {
      psp::Put<int32_t>(r, 0, kBeyondMax);
      return;
    }
    if (idx == 0) {
      // Index 0: the device keys answer to the system code; no other type
      // has a key there.
      psp::Put<int32_t>(r, 0, DeviceType(type) ? DeviceKeyAuth(c.vid, id, r + 8, nullptr) : uint16_t{kKeyNotExist});
      return;
    }
    auto it = v.keys.find(id);
    psp::Put<int32_t>(r, 0, it == v.keys.end() ? uint16_t{kKeyNotExist} : CheckAuth(c.vid, r + 8, it->second.auth, 1));
  });
}

// A device key has no code of its own and is opened by the VID's system code, presented with type
// word 1 instead of 0x101. On success *material points into the store, so it must not be used
// after that device key is erased.
uint16_t KmFirmware::DeviceKeyAuth(uint16_t vid, uint32_t id, const uint8_t *auth,
                                   const std::vector<uint8_t> **material) {
  auto d = store_.device_keys().find(id);
  if (d == store_.device_keys().end()) return kKeyNotExist;
  const VidState &v = store_.Vid(vid);
  // With no system code set nothing can match. The type word still decides which error is given,
  // and the attempt is not counted towards the lockout.
  if (!v.sysauth_set) return psp::Get<uint32_t>(auth, 0) != 1 ? kAuthType : kAuthCode;
  const uint16_t st = CheckAuth(vid, auth, v.sysauth, 1);
  if (st == kOk && material != nullptr) *material = &d->second;
  return st;
}

// Generation needs a free id and takes the record's authorisation at 12 as the new key's. Refresh
// needs an existing key and its correct code, then swaps the material and keeps the stored
// authorisation.
uint16_t KmFirmware::GenOne(uint16_t vid, uint8_t *r, bool refresh) {
  const uint32_t id = psp::Get<uint32_t>(r, 8);
  const uint8_t type = static_cast<uint8_t>(id >> 24);
  const uint32_t idx = id & kAllIdx;
  if (!KnownType(type)) return kErrType;
  if (idx == 0) return DeviceType(type) ? kIsk0Unchangeable : kUnsupportedIdx0;
  // The all-ones index stands for a whole type in Destroy, so no key may be created under it.
  if (idx == kAllIdx) return kSlotNotAlloc;
  VidState &v = store_.Vid(vid);
  auto it = v.keys.find(id);
  if (refresh) {
    if (it == v.keys.end()) return kKeyNotExist;
    if (uint16_t st = CheckAuth(vid, r + 12, it->second.auth, 1)) return st;
  } else {
    if (it != v.keys.end()) return kKeyExist;
    if (psp::Get<uint32_t>(r + 12, 0) != 1) return kAuthType;
  }
  // The material is made before the map is touched; otherwise a failure would leave an empty key
  // behind under this id.
  std::vector<uint8_t> m = NewMaterial(type);
  if (m.empty()) return kErrType;
  // For a refresh this finds the existing entry, whose old material is wiped before the move
  // releases it. For a generation it creates the entry.
  Key &k = v.keys[id];
  OPENSSL_cleanse(k.material.data(), k.material.size());
  k.material = std::move(m);
  if (!refresh) std::memcpy(k.auth.data(), r + 12, 36);
  return kOk;
}

uint16_t KmFirmware::KeyGen(Ctx &c, uint32_t sub) {
  // Sub-command 0x10FF carries a 36-byte system authorisation at 24, which moves the offset given
  // to EachRecord from 24 to 24 + 36 = 60. The gate checks that authorisation; the other two
  // sub-commands pass it freely.
  const bool sys = sub == 0x10FF;
  auto gate = [&] { return sys ? CheckSys(c.vid, c.f.data() + 24) : uint16_t{kOk}; };
  return EachRecord(c, 20, sys ? 60 : 24, 48, gate, [&](uint8_t *r) {
    const uint16_t st = GenOne(c.vid, r, sub == 0x1004);
    psp::Put<int32_t>(r, 0, st);
    // The flag is OR-ed so that a failing record cannot cancel the save owed to an earlier
    // successful one.
    c.changed |= st == kOk;
  });
}

uint16_t KmFirmware::KeyInfo(Ctx &c) {
  VidState &v = store_.Vid(c.vid);
  // The status speaks for the type alone. A known type without a key answers kOk with length 0 and
  // state 0, so a caller must read the state word to learn whether the key exists.
  return EachRecord(c, 12, 16, 16, [] { return uint16_t{kOk}; }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 8);
    const uint8_t type = static_cast<uint8_t>(id >> 24);
    const std::vector<uint8_t> *m = nullptr;
    if (DeviceType(type) && (id & kAllIdx) == 0) {
      auto d = store_.device_keys().find(id);
      if (d != store_.device_keys().end()) m = &d->second;
    } else {
      auto k = v.keys.find(id);
      if (k != v.keys.end()) m = &k->second.material;
    }
    psp::Put<int32_t>(r, 0, KnownType(type) ? kOk : kErrType);
    psp::Put<uint32_t>(r, 4, m ? static_cast<uint32_t>(m->size()) : 0);  // info: the material's length
    psp::Put<uint32_t>(r, 12, m ? 1 : 0);                                  // state bit 0: a key is present
  });
}

// KeyUsage: 322 bytes at |at|: u32 keys held, then per known type
// {u8 type, u8 0, u16 count}.
uint16_t KmFirmware::KeyUsage(Ctx &c, size_t at, uint16_t vid) {
  uint8_t u[322];
  UsageBytes(vid, u);
  c.f.PutBytes(at, u, sizeof u);
  return kOk;
}

void KmFirmware::UsageBytes(uint16_t vid, uint8_t *u) {
  std::memset(u, 0, 322);
  std::map<uint8_t, uint16_t> n;
  uint32_t total = 0;
  // An unknown VID skips the count and reports zero for the total and for each type.
  if (store_.HasVid(vid))
    for (const auto &[id, k] : store_.Vid(vid).keys) ++n[static_cast<uint8_t>(id >> 24)], ++total;
  // The total covers all keys of the VID, including any whose type is not in kTypes, so it can
  // exceed the sum of the counts below.
  psp::Put<uint32_t>(u, 0, total);
  size_t p = 4;
  for (uint8_t t : kTypes) {
    u[p] = t;
    // Indexing the map yields 0 for a type with no keys, so each known type gets an entry.
    psp::Put<uint16_t>(u, p + 2, n[t]);
    p += 4;
  }
}

uint16_t KmFirmware::Destroy(Ctx &c) {
  VidState &v = store_.Vid(c.vid);
  return EachRecord(c, 20, 24, 44, [&] { return Note(c, 44); }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4);
    const uint8_t type = static_cast<uint8_t>(id >> 24);
    const uint32_t idx = id & kAllIdx;
    // The type word picks the authority: 0x101 means the system code, which also opens single
    // keys, and other values are checked against the key's own code.
    const bool sys = psp::Get<uint32_t>(r + 8, 0) == 0x101;
    int32_t st = kOk;
    if (!KnownType(type)) {
      st = kErrType;
    } else if (idx == kAllIdx || idx == 0) {
      // A whole type, or a device key: under the system authorisation only.
      if (!sys) st = kAuthType;
      else if ((st = CheckSys(c.vid, r + 8)) == kOk) {
        // Erasing an absent device key, or emptying a type that holds no keys, still ends as kOk.
        // Device keys are not kept per VID, so this removal shows for the other VIDs too.
        if (idx == 0) {
          if (!DeviceType(type)) st = kUnsupportedIdx0;
          else store_.device_keys().erase(id);
        } else {
          // Erasing from a map invalidates the erased iterator, so the loop continues from the one
          // that erase returns.
          for (auto it = v.keys.begin(); it != v.keys.end();)
            it = (it->first >> 24) == type ? v.keys.erase(it) : std::next(it);
        }
      }
    } else {
      auto it = v.keys.find(id);
      if (it == v.keys.end()) st = kKeyNotExist;
      else if ((st = sys ? CheckSys(c.vid, r + 8) : CheckAuth(c.vid, r + 8, it->second.auth, 1)) == kOk)
        v.keys.erase(it);
    }
    c.changed |= st == kOk;
    psp::Put<int32_t>(r, 0, st);
  });
}

// Convert: x2p form, 40-byte header, two arrays of 88-byte records.
uint16_t KmFirmware::Convert(Ctx &c) {
  constexpr size_t kHdr = 40, kRec = 88;
  if (uint16_t st = c.f.Need(kHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t floc = c.f.Get<uint64_t>(16), tloc = c.f.Get<uint64_t>(28);
  const uint32_t flen = c.f.Get<uint32_t>(24), tlen = c.f.Get<uint32_t>(36);
  // Both arrays must match the count exactly: two records need 176 bytes each. The count is
  // bounded first, which also bounds this product.
  if (flen != num * kRec || tlen != num * kRec) return kErrSize;
  std::vector<uint8_t> from, to;
  if (uint16_t st = c.f.Read(floc, flen, kHdr, &from)) return st;
  if (uint16_t st = c.f.Read(tloc, tlen, kHdr, &to)) return st;
  VidState &v = store_.Vid(c.vid);
  // The side flags (word 4) are recorded, not interpreted: every value
  // converts as 0 does. The trace shows the flags of all requests, OR-ed.
  uint32_t from_flags = 0, to_flags = 0;
  for (uint32_t i = 0; i < num; ++i) {
    from_flags |= psp::Get<uint32_t>(from.data() + kRec * i, 4);
    to_flags |= psp::Get<uint32_t>(to.data() + kRec * i, 4);
  }
  std::snprintf(c.note, sizeof c.note, " count=%u from_flags=0x%x to_flags=0x%x", num, from_flags, to_flags);
  // Side: the key and IV of one record, or its status.
  auto side = [&](uint8_t *r, const Key **key, const uint8_t **iv) -> uint16_t {
    const uint32_t id = psp::Get<uint32_t>(r, 8);
    const uint8_t type = static_cast<uint8_t>(id >> 24);
    if (type != 0x02 && type != 0x82) return kErrType;
    auto it = v.keys.find(id);
    if (it == v.keys.end()) return kKeyNotExist;
    if (uint16_t st = CheckAuth(c.vid, r + 12, it->second.auth, 1)) return st;
    // SM4 takes a 16-byte key, and Sm4 is handed a bare pointer, so the length has to be settled
    // here.
    if (it->second.material.size() != 16) return kErrType;
    *key = &it->second;
    *iv = nullptr;
    // Bit 0 of the word at 52 set means ECB and leaves the IV null. Clear means CBC, with the IV
    // at 56 and its length, which must be 16, at 72. The IV pointer aims into the record array, so
    // from and to must not be resized during the loop.
    if ((psp::Get<uint32_t>(r, 52) & 1) == 0) {
      if (psp::Get<uint32_t>(r, 72) != 16) return kCryptMode;
      *iv = r + 56;
    }
    return kOk;
  };
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *fr = from.data() + kRec * i, *tr = to.data() + kRec * i;
    const Key *fk = nullptr, *tk = nullptr;
    const uint8_t *fiv = nullptr, *tiv = nullptr;
    std::vector<uint8_t> in, plain, out;
    uint16_t fst = side(fr, &fk, &fiv), tst = kOk;
    const uint32_t ilen = psp::Get<uint32_t>(fr, 84), cap = psp::Get<uint32_t>(tr, 84);
    if (fst == kOk && (ilen == 0 || ilen % 16 != 0)) fst = kErrSize;
    if (fst == kOk) fst = c.f.Read(psp::Get<uint64_t>(fr, 76), ilen, kHdr, &in);
    if (fst == kOk && !Sm4(fk->material.data(), fiv, in, &plain, false)) fst = kCryptMode;
    psp::Put<int32_t>(fr, 0, fst);
    // A source failure ends this record early: the status goes to the source side, the destination
    // side reads 0, and its key is not looked at.
    if (fst != kOk) {
      psp::Put<int32_t>(tr, 0, 0);
      continue;
    }
    tst = side(tr, &tk, &tiv);
    // The needed size goes back in the room field so that the caller can retry. For example, 48
    // bytes of data with room for 32 give kSizeSmall and 48.
    if (tst == kOk && cap < plain.size()) {
      tst = kSizeSmall;
      psp::Put<uint32_t>(tr, 84, static_cast<uint32_t>(plain.size()));
    }
    if (tst == kOk && !Sm4(tk->material.data(), tiv, plain, &out, true)) tst = kCryptMode;
    if (tst == kOk) tst = c.f.Write(psp::Get<uint64_t>(tr, 76), out.data(), static_cast<uint32_t>(out.size()), kHdr);
    // The room field becomes the length written. With the overlong knob on for 0x1128 it reports
    // more than the room offered, so room 64 yields 80 while the data stays as it is.
    if (tst == kOk)
      psp::Put<uint32_t>(tr, 84, Overlong(0x1128) ? cap + 16 : static_cast<uint32_t>(out.size()));
    OPENSSL_cleanse(plain.data(), plain.size());
    psp::Put<int32_t>(tr, 0, tst);
  }
  // Statuses travel in the arrays, so both are written back even when records failed.
  if (uint16_t st = c.f.Write(floc, from.data(), flen, kHdr)) return st;
  return c.f.Write(tloc, to.data(), tlen, kHdr);
}

uint16_t KmFirmware::ExtBuffer(Ctx &c) {
  if (uint16_t st = c.f.Need(24)) return st;
  const uint64_t at = c.f.Get<uint64_t>(12);
  const uint32_t size = c.f.Get<uint32_t>(20);
  if (size == 0) return kErrSize;
  // The range is checked before the members change, so a refused request leaves the earlier buffer
  // in force.
  if (uint16_t st = c.f.Check(at, size, 24)) return st;
  ext_pa_ = at;
  ext_size_ = size;
  return kOk;
}

}  // namespace qlx::sim::psp::km
