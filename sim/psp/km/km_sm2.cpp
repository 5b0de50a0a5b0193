// km_sm2.cpp - SM2 with firmware keys (stored 32-byte scalars, codes
// checked) and caller-given public keys, on OpenSSL's EC arithmetic and SM3:
//   0x110A sign: 32-byte head (count 20, desc_offset 24, resp_offset 28),
//          112-byte entries from 32 (key 4, auth 8, digest length 44,
//          digest 48); per request a 128-byte result at resp_offset
//          (engine status 0, r 32, s 64); k drawn, or the next of the k
//          list ("sm2-k"). Key types 0x0A and 0x89.
//   0x1121 verify: 52-byte head (count 12; chain, input, result pairs at
//          16, 28, 40); input e, r, s, x, y (160 bytes); result firmware
//          status 0 and engine status 4 (132 bytes). A bad signature is
//          firmware status 0 with engine status 1.
//   0x1118 encrypt: 28-byte head (count 12, entry pair 16); 164-byte
//          entries (type 4, public key 8, plaintext pair 140, ciphertext
//          pair 152); 0x04 || x || y || C3 || C2 and its length. A point
//          off the curve or at infinity: 26.
//   0x1119 lP: 40-byte head (count 12, entry pair 16, chain pair 28);
//          236-byte entries (key 4, auth 8, P 44); engine status at 108
//          (2 for a point off the curve or at infinity), d*P at 140. Key
//          types 0x0A, 0x0B and 0x89.
//   0x110C decrypt: the direct form, 60-byte entries (key 4, auth 8,
//          ciphertext offset 44 and length 48, plaintext offset 52 and
//          room 56); C1 off the curve or a bad C3: 28; plaintext beyond
//          the room: 5.
// The chains of sign, verify and lP go through the chain checker. The
// "engine SUB I ST" knob makes request I of the next SUB command report
// engine status ST (sign, verify, lP).
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_ec.h"
#include "sim/psp/km/km_service.h"
#include "sim/psp/km/km_wrap.h"

namespace qlx::sim::psp::km {
namespace {

constexpr uint16_t kBadKey = 31, kBadPoint = 26, kBadC3 = 28;
constexpr uint32_t kEngBad = 1, kEngPoint = 2;
constexpr size_t kSignHdr = 32, kSignEnt = 112, kSignRes = 128;
constexpr size_t kVerHdr = 52, kVerIn = 160, kVerRes = 132;
constexpr size_t kEncHdr = 28, kEncEnt = 164;
constexpr size_t kLpHdr = 40, kLpEnt = 236;
constexpr size_t kDecHdr = 24, kDecEnt = 60;

const ChainFamily kSignFamily{"sm2_sign", "entry", "result"};
const ChainFamily kVerifyFamily{"sm2_verify", "input", "result"};
const ChainFamily kLpFamily{"sm2_lp", "entry", "entry"};

struct Bn {
  BIGNUM *b = BN_new();
  Bn() = default;
  Bn(const Bn &) = delete;
  Bn &operator=(const Bn &) = delete;
  ~Bn() { BN_clear_free(b); }
};
struct Pt {
  EC_POINT *p;
  explicit Pt(const Ec &e) : p(EC_POINT_new(e.g)) {}
  Pt(const Pt &) = delete;
  Pt &operator=(const Pt &) = delete;
  ~Pt() { EC_POINT_clear_free(p); }
};

ChainWant Sm2Want(uint32_t num, uint32_t rand, uint32_t mode) {
  ChainWant w;
  for (uint32_t i = 0; i < num; ++i) {
    w.Request(i);
    w.Add(Sm2(0, rand, mode, 2, 3));
  }
  w.MarkLast(kSoc);
  return w;
}

bool SignType(uint8_t t) { return t == 0x0A || t == 0x89; }
bool Sm2KeyType(uint8_t t) { return t == 0x0A || t == 0x0B || t == 0x89; }

// Sign: (r, s) of GM/T 0003.2 over e with d and k (|k| 32 bytes, or null:
// drawn); false when k gives r = 0, r + k = n or s = 0.
bool Sign(const uint8_t *e, const uint8_t *d, const uint8_t *k, uint8_t *rs) {
  Ec ec;
  Bn n, kn, dn, en, r, s, t;
  Pt p(ec);
  uint8_t xy[64];
  if (EC_GROUP_get_order(ec.g, n.b, ec.bn) != 1) return false;
  if (k != nullptr) BN_bin2bn(k, 32, kn.b);
  else if (BN_priv_rand_range(kn.b, n.b) != 1) return false;
  BN_bin2bn(d, 32, dn.b);
  BN_bin2bn(e, 32, en.b);
  bool ok = !BN_is_zero(kn.b) && EC_POINT_mul(ec.g, p.p, kn.b, nullptr, nullptr, ec.bn) == 1 && ec.Xy(p.p, xy);
  Bn x1;
  ok = ok && BN_bin2bn(xy, 32, x1.b) && BN_mod_add(r.b, en.b, x1.b, n.b, ec.bn) == 1 && !BN_is_zero(r.b) &&
       BN_add(t.b, r.b, kn.b) == 1 && BN_cmp(t.b, n.b) != 0;
  // s = (1 + d)^-1 (k - r d) mod n
  Bn one_d, rd, kr;
  ok = ok && BN_add(one_d.b, dn.b, BN_value_one()) == 1 && BN_mod_inverse(one_d.b, one_d.b, n.b, ec.bn) &&
       BN_mod_mul(rd.b, r.b, dn.b, n.b, ec.bn) == 1 && BN_mod_sub(kr.b, kn.b, rd.b, n.b, ec.bn) == 1 &&
       BN_mod_mul(s.b, one_d.b, kr.b, n.b, ec.bn) == 1 && !BN_is_zero(s.b);
  ok = ok && BN_bn2binpad(r.b, rs, 32) == 32 && BN_bn2binpad(s.b, rs + 32, 32) == 32;
  OPENSSL_cleanse(xy, sizeof xy);
  return ok;
}

// Verify: engine status of the input record |in| (e, r, s, x, y): 0 valid,
// kEngBad a bad signature, kEngPoint a public key off the curve.
uint32_t Verify(const uint8_t *in) {
  Ec ec;
  Pt q(ec), p(ec);
  if (!ec.Point(in + 96, in + 128, q.p)) return kEngPoint;
  Bn n, e, r, s, t, x1, rr;
  uint8_t xy[64];
  if (EC_GROUP_get_order(ec.g, n.b, ec.bn) != 1) return kEngBad;
  BN_bin2bn(in, 32, e.b);
  BN_bin2bn(in + 32, 32, r.b);
  BN_bin2bn(in + 64, 32, s.b);
  if (BN_is_zero(r.b) || BN_cmp(r.b, n.b) >= 0 || BN_is_zero(s.b) || BN_cmp(s.b, n.b) >= 0) return kEngBad;
  const bool ok = BN_mod_add(t.b, r.b, s.b, n.b, ec.bn) == 1 && !BN_is_zero(t.b) &&
                  EC_POINT_mul(ec.g, p.p, s.b, q.p, t.b, ec.bn) == 1 && ec.Xy(p.p, xy) &&
                  BN_bin2bn(xy, 32, x1.b) && BN_mod_add(rr.b, e.b, x1.b, n.b, ec.bn) == 1 && BN_cmp(rr.b, r.b) == 0;
  return ok ? 0 : kEngBad;
}

// Mul: d * (x, y) into |out|; engine status 0 or kEngPoint.
uint32_t Mul(const uint8_t *d, const uint8_t *x, const uint8_t *y, uint8_t *out) {
  Ec ec;
  Pt p(ec), q(ec);
  Bn dn;
  if (!ec.Point(x, y, p.p)) return kEngPoint;
  BN_bin2bn(d, 32, dn.b);
  return EC_POINT_mul(ec.g, q.p, nullptr, p.p, dn.b, ec.bn) == 1 && EC_POINT_is_at_infinity(ec.g, q.p) == 0 &&
                 ec.Xy(q.p, out)
             ? 0
             : kEngPoint;
}

// Decrypt: the plaintext of 0x04 || C1 || C3 || C2 (|n| bytes) with d;
// 0, kBadC3 (C1 off the curve, or C3 differs) or kBadKey.
uint16_t Decrypt(const uint8_t *d, const uint8_t *ct, size_t n, Bytes *out) {
  if (n <= 97 || ct[0] != 4) return kBadKey;
  uint8_t xy2[64];
  if (Mul(d, ct + 1, ct + 33, xy2) != 0) return kBadC3;
  const size_t len = n - 97;
  Bytes t = Kdf(xy2, 64, len);
  out->resize(len);
  for (size_t i = 0; i < len; ++i) (*out)[i] = ct[97 + i] ^ t[i];
  const Bytes c3 = Sm3({{xy2, 32}, {out->data(), len}, {xy2 + 32, 32}});
  OPENSSL_cleanse(xy2, sizeof xy2);
  OPENSSL_cleanse(t.data(), t.size());
  if (CRYPTO_memcmp(c3.data(), ct + 65, 32) == 0) return kOk;
  OPENSSL_cleanse(out->data(), out->size());
  out->clear();
  return kBadC3;
}

}  // namespace

std::map<uint32_t, uint32_t> KmFirmware::TakeEngine(uint32_t sub) {
  std::map<uint32_t, uint32_t> m;
  auto it = engine_st_.find(sub);
  if (it != engine_st_.end()) {
    m = std::move(it->second);
    engine_st_.erase(it);
  }
  return m;
}

// Sm2Key: the stored scalar of a signing (or, |any|, any SM2) key; the
// device keys at index 0 open with the system code.
const Bytes *KmFirmware::Sm2Key(uint16_t vid, const uint8_t *rec, bool any, uint16_t *st) {
  const uint32_t id = psp::Get<uint32_t>(rec, 4);
  const uint8_t type = static_cast<uint8_t>(id >> 24);
  if (any ? !Sm2KeyType(type) : !SignType(type)) return *st = kErrType, nullptr;
  const Bytes *m = nullptr;
  if ((id & 0xFFFFFF) == 0 && (type == 0x0A || type == 0x0B)) {
    if ((*st = DeviceKeyAuth(vid, id, rec + 8, &m)) != kOk) return nullptr;
  } else {
    const Key *k = Owned(vid, id, rec + 8, st);
    if (k == nullptr) return nullptr;
    m = &k->material;
  }
  if (m->size() != 32) return *st = kBadKey, nullptr;
  return m;
}

uint16_t KmFirmware::Sm2Sign(Ctx &c) {
  if (uint16_t st = c.f.Need(kSignHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(20), desc = c.f.Get<uint32_t>(24), resp = c.f.Get<uint32_t>(28);
  if (uint16_t st = c.f.Records(kSignHdr, num, kSignEnt)) return st;
  const size_t fixed = kSignHdr + kSignEnt * num;
  if (resp < fixed || !c.f.Fits(resp, kSignRes * num)) return kBeyondBoundary;
  std::snprintf(c.note, sizeof c.note, " count=%u desc=%u resp=%u", num, desc, resp);
  if (uint16_t st = Chain(c, kSignFamily, kOffsetBit | desc, 32 * num, fixed, Sm2Want(num, 1, 3))) return st;
  const std::map<uint32_t, uint32_t> eng = TakeEngine(0x110A);
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = c.f.data() + kSignHdr + kSignEnt * i, *res = c.f.data() + resp + kSignRes * i;
    uint16_t st = kOk;
    const Bytes *k = Sm2Key(c.vid, e, false, &st);
    if (k != nullptr && psp::Get<uint32_t>(e, 44) != 32) st = uint16_t{kErrSize};
    psp::Put<int32_t>(e, 0, st);
    if (st != kOk) continue;
    auto knob = eng.find(i);
    uint32_t est = knob != eng.end() ? knob->second : 0;
    if (est == 0) {
      Bytes kv;
      if (!sm2_k_.empty()) kv = std::move(sm2_k_.front()), sm2_k_.pop_front();
      uint8_t rs[64];
      est = Sign(e + 48, k->data(), kv.empty() ? nullptr : kv.data(), rs) ? 0 : kEngBad;
      if (est == 0) std::memcpy(res + 32, rs, 32), std::memcpy(res + 64, rs + 32, 32);
      OPENSSL_cleanse(kv.data(), kv.size());
    }
    psp::Put<uint32_t>(res, 0, est);
  }
  c.f.Touch();
  return kOk;
}

uint16_t KmFirmware::Sm2Verify(Ctx &c) {
  if (uint16_t st = c.f.Need(kVerHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t dloc = c.f.Get<uint64_t>(16), sloc = c.f.Get<uint64_t>(28), rloc = c.f.Get<uint64_t>(40);
  if (c.f.Get<uint32_t>(24) != 32 * num || c.f.Get<uint32_t>(36) != kVerIn * num ||
      c.f.Get<uint32_t>(48) != kVerRes * num)
    return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s", num, (sloc & kOffsetBit) ? "offset" : "phys");
  if (uint16_t st = Chain(c, kVerifyFamily, dloc, 32 * num, kVerHdr, Sm2Want(num, 0, 0))) return st;
  std::vector<uint8_t> in, out;
  if (uint16_t st = c.f.Read(sloc, kVerIn * num, kVerHdr, &in)) return st;
  if (uint16_t st = c.f.Read(rloc, kVerRes * num, kVerHdr, &out)) return st;
  const std::map<uint32_t, uint32_t> eng = TakeEngine(0x1121);
  for (uint32_t i = 0; i < num; ++i) {
    auto knob = eng.find(i);
    psp::Put<int32_t>(out.data() + kVerRes * i, 0, kOk);
    psp::Put<uint32_t>(out.data() + kVerRes * i, 4, knob != eng.end() ? knob->second : Verify(in.data() + kVerIn * i));
  }
  return c.f.Write(rloc, out.data(), kVerRes * num, kVerHdr);
}

uint16_t KmFirmware::EccEncrypt(Ctx &c) {
  if (uint16_t st = c.f.Need(kEncHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16);
  if (c.f.Get<uint32_t>(24) != kEncEnt * num) return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s", num, (rloc & kOffsetBit) ? "offset" : "phys");
  std::vector<uint8_t> ents;
  if (uint16_t st = c.f.Read(rloc, kEncEnt * num, kEncHdr, &ents)) return st;
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = ents.data() + kEncEnt * i;
    const uint32_t slen = psp::Get<uint32_t>(e, 148), room = psp::Get<uint32_t>(e, 160);
    Ec ec;
    Pt p(ec);
    Bytes in, out;
    uint16_t st = !ec.Point(e + 12, e + 76, p.p) ? kBadPoint
                  : slen == 0                     ? uint16_t{kErrSize}
                  : room < uint64_t{slen} + 97    ? uint16_t{kSizeSmall}
                                                  : c.f.Read(psp::Get<uint64_t>(e, 140), slen, kEncHdr, &in);
    if (st == kOk) st = Sm2Encrypt(e + 12, e + 76, in, &out);
    if (st == kOk) st = c.f.Write(psp::Get<uint64_t>(e, 152), out.data(), static_cast<uint32_t>(out.size()), kEncHdr);
    if (st == kOk) psp::Put<uint32_t>(e, 160, static_cast<uint32_t>(out.size()) + (Overlong(0x1118) ? 1 : 0));
    OPENSSL_cleanse(in.data(), in.size());
    psp::Put<int32_t>(e, 0, st);
  }
  return c.f.Write(rloc, ents.data(), kEncEnt * num, kEncHdr);
}

uint16_t KmFirmware::Sm2Lp(Ctx &c) {
  if (uint16_t st = c.f.Need(kLpHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t eloc = c.f.Get<uint64_t>(16), dloc = c.f.Get<uint64_t>(28);
  if (c.f.Get<uint32_t>(24) != kLpEnt * num || c.f.Get<uint32_t>(36) != 32 * num) return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s", num, (eloc & kOffsetBit) ? "offset" : "phys");
  if (uint16_t st = Chain(c, kLpFamily, dloc, 32 * num, kLpHdr, Sm2Want(num, 0, 1))) return st;
  std::vector<uint8_t> ents;
  if (uint16_t st = c.f.Read(eloc, kLpEnt * num, kLpHdr, &ents)) return st;
  const std::map<uint32_t, uint32_t> eng = TakeEngine(0x1119);
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = ents.data() + kLpEnt * i;
    uint16_t st = kOk;
    const Bytes *k = Sm2Key(c.vid, e, true, &st);
    psp::Put<int32_t>(e, 0, st);
    if (k == nullptr) continue;
    auto knob = eng.find(i);
    const uint32_t est = knob != eng.end() ? knob->second : Mul(k->data(), e + 44, e + 76, e + 140);
    psp::Put<uint32_t>(e, 108, est);
  }
  const uint16_t st = c.f.Write(eloc, ents.data(), kLpEnt * num, kLpHdr);
  OPENSSL_cleanse(ents.data(), ents.size());
  return st;
}

uint16_t KmFirmware::EccDecrypt(Ctx &c) {
  if (uint16_t st = c.f.Need(kDecHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(20);
  if (uint16_t st = c.f.Records(kDecHdr, num, kDecEnt)) return st;
  const size_t fixed = kDecHdr + kDecEnt * num;
  const uint8_t *e0 = c.f.data() + kDecHdr;  // the first request's places
  std::snprintf(c.note, sizeof c.note, " count=%u enc=%u enc_len=%u dest=%u", num, psp::Get<uint32_t>(e0, 44),
                psp::Get<uint32_t>(e0, 48), psp::Get<uint32_t>(e0, 52));
  for (uint32_t i = 0; i < num; ++i) {
    uint8_t *e = c.f.data() + kDecHdr + kDecEnt * i;
    const uint32_t eo = psp::Get<uint32_t>(e, 44), el = psp::Get<uint32_t>(e, 48);
    const uint32_t po = psp::Get<uint32_t>(e, 52), room = psp::Get<uint32_t>(e, 56);
    uint16_t st = kOk;
    const Bytes *k = Sm2Key(c.vid, e, true, &st);
    if (k != nullptr && (eo < fixed || po < fixed || !c.f.Fits(eo, el) || !c.f.Fits(po, room)))
      st = uint16_t{kBeyondBoundary};
    Bytes m;
    if (st == kOk) st = Decrypt(k->data(), c.f.data() + eo, el, &m);
    if (st == kOk && m.size() > room) st = uint16_t{kSizeSmall};
    if (st == kOk) {
      std::memcpy(c.f.data() + po, m.data(), m.size());
      psp::Put<uint32_t>(e, 56, static_cast<uint32_t>(m.size()) + (Overlong(0x110C) ? room + 1 : 0));
    }
    OPENSSL_cleanse(m.data(), m.size());
    psp::Put<int32_t>(e, 0, st);
  }
  c.f.Touch();
  return kOk;
}

}  // namespace qlx::sim::psp::km
