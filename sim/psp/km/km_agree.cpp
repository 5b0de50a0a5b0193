// km_agree.cpp - the SM2 key exchange of GM/T 0003.3 (0x1112 keeps the
// agreed key, 0x1113 hands it back) from the own long-term key at 12 and
// temporary key at 52 (both stored SM2 scalars, codes checked) against the
// peer's public key at 92 and temporary public key at 224 (132-byte
// records; a point off the curve or at infinity: 44). Identities at 356
// and 392 (32-byte fields, lengths behind them, at most 32). Role at 8: 0
// sponsor (A), 1 responder (B). With flags bit 3 the first digest is the
// value the peer's must equal (S1 sponsor, S2 responder), the second the
// one this side sends (SA, SB). OpenSSL's EC arithmetic and SM3 only.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/psp/km/km_service.h"
#include "sim/psp/km/km_wrap.h"

namespace qlx::sim::psp::km {
namespace {

constexpr uint16_t kBadPoint = 44, kBadKey = 31;
constexpr size_t kGenRec = 604, kExpRec = 576, kExpHdr = 36;

struct Group {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *bn = BN_CTX_new();
  ~Group() {
    BN_CTX_free(bn);
    EC_GROUP_free(g);
  }
};
struct Pt {
  EC_POINT *p;
  explicit Pt(const Group &G) : p(EC_POINT_new(G.g)) {}
  ~Pt() { EC_POINT_free(p); }
};
struct Bn {
  BIGNUM *b = BN_new();
  ~Bn() { BN_clear_free(b); }
};

bool Xy(const Group &G, const EC_POINT *p, uint8_t *xy) {
  uint8_t o[65];
  if (EC_POINT_point2oct(G.g, p, POINT_CONVERSION_UNCOMPRESSED, o, sizeof o, G.bn) != 65) return false;
  std::memcpy(xy, o + 1, 64);
  return true;
}

// Peer: the point of a 132-byte record (x at 4, y at 68); false when off
// the curve or at infinity.
bool Peer(const Group &G, const uint8_t *rec, EC_POINT *p) {
  uint8_t o[65] = {4};
  std::memcpy(o + 1, rec + 4, 32);
  std::memcpy(o + 33, rec + 68, 32);
  return EC_POINT_oct2point(G.g, p, o, sizeof o, G.bn) == 1 && EC_POINT_is_on_curve(G.g, p, G.bn) == 1 &&
         EC_POINT_is_at_infinity(G.g, p) == 0;
}

// Z: SM3(ENTL || ID || a || b || xG || yG || xy).
Bytes Z(const Group &G, const uint8_t *id, uint32_t id_len, const uint8_t *xy) {
  uint8_t abg[128];
  Bn p, a, b;
  EC_GROUP_get_curve(G.g, p.b, a.b, b.b, G.bn);
  BN_bn2binpad(a.b, abg, 32);
  BN_bn2binpad(b.b, abg + 32, 32);
  Xy(G, EC_GROUP_get0_generator(G.g), abg + 64);
  const uint8_t entl[2] = {static_cast<uint8_t>(id_len * 8 >> 8), static_cast<uint8_t>(id_len * 8)};
  return Sm3({{entl, 2}, {id, id_len}, {abg, 128}, {xy, 64}});
}

// XBar: 2^127 + (x mod 2^127) of a point's x coordinate.
void XBar(const uint8_t *xy, BIGNUM *out) {
  BN_bin2bn(xy, 32, out);
  BN_mask_bits(out, 127);
  BN_set_bit(out, 127);
}

}  // namespace

struct Agreed {
  Bytes key, first, second;
};

// Agree: the exchange of one entry (common part at |r|) into |out|.
uint16_t KmFirmware::Agree(Ctx &c, const uint8_t *r, size_t klen, Agreed *out) {
  const uint32_t role = psp::Get<uint32_t>(r, 8);
  if (role > 1) return kErrType;
  uint16_t st = kOk;
  const Key *d = Owned(c.vid, psp::Get<uint32_t>(r, 12), r + 16, &st);
  if (d == nullptr) return st;
  const Key *t = Owned(c.vid, psp::Get<uint32_t>(r, 52), r + 56, &st);
  if (t == nullptr) return st;
  if (d->material.size() != 32 || t->material.size() != 32) return kBadKey;
  const uint32_t ls = psp::Get<uint32_t>(r, 388), lo = psp::Get<uint32_t>(r, 424);
  if (ls > 32 || lo > 32) return kErrSize;
  Group G;
  Pt peer(G), peer_t(G), own(G), own_t(G), v(G);
  if (!Peer(G, r + 92, peer.p) || !Peer(G, r + 224, peer_t.p)) return kBadPoint;
  Bn dn, tn, xo, xp, tt, n;
  BN_bin2bn(d->material.data(), 32, dn.b);
  BN_bin2bn(t->material.data(), 32, tn.b);
  uint8_t own_xy[64], own_txy[64], peer_xy[64], peer_txy[64], vxy[64];
  const bool ok = EC_GROUP_get_order(G.g, n.b, G.bn) == 1 &&
                  EC_POINT_mul(G.g, own.p, dn.b, nullptr, nullptr, G.bn) == 1 &&
                  EC_POINT_mul(G.g, own_t.p, tn.b, nullptr, nullptr, G.bn) == 1 && Xy(G, own.p, own_xy) &&
                  Xy(G, own_t.p, own_txy) && Xy(G, peer.p, peer_xy) && Xy(G, peer_t.p, peer_txy);
  if (!ok) return kBadKey;
  XBar(own_txy, xo.b);
  XBar(peer_txy, xp.b);
  // t = d + x̄_own * r mod n;  V = t * (P_peer + x̄_peer * R_peer)
  Pt sum(G);
  const bool vok = BN_mod_mul(tt.b, xo.b, tn.b, n.b, G.bn) == 1 && BN_mod_add(tt.b, tt.b, dn.b, n.b, G.bn) == 1 &&
                   EC_POINT_mul(G.g, sum.p, nullptr, peer_t.p, xp.b, G.bn) == 1 &&
                   EC_POINT_add(G.g, sum.p, sum.p, peer.p, G.bn) == 1 &&
                   EC_POINT_mul(G.g, v.p, nullptr, sum.p, tt.b, G.bn) == 1 && EC_POINT_is_at_infinity(G.g, v.p) == 0 &&
                   Xy(G, v.p, vxy);
  if (!vok) return kBadKey;
  const Bytes zs = Z(G, r + 356, ls, own_xy), zo = Z(G, r + 392, lo, peer_xy);
  const bool sponsor = role == 0;
  const Bytes &za = sponsor ? zs : zo, &zb = sponsor ? zo : zs;
  const uint8_t *ra = sponsor ? own_txy : peer_txy, *rb = sponsor ? peer_txy : own_txy;
  Bytes kin(vxy, vxy + 64);
  kin.insert(kin.end(), za.begin(), za.end());
  kin.insert(kin.end(), zb.begin(), zb.end());
  out->key = Kdf(kin.data(), kin.size(), klen);
  const Bytes inner = Sm3({{vxy, 32}, {za.data(), 32}, {zb.data(), 32}, {ra, 64}, {rb, 64}});
  const uint8_t two = 2, three = 3;
  const Bytes d2 = Sm3({{&two, 1}, {vxy + 32, 32}, {inner.data(), 32}});
  const Bytes d3 = Sm3({{&three, 1}, {vxy + 32, 32}, {inner.data(), 32}});
  out->first = sponsor ? d2 : d3;
  out->second = sponsor ? d3 : d2;
  OPENSSL_cleanse(vxy, sizeof vxy);
  OPENSSL_cleanse(kin.data(), kin.size());
  return kOk;
}

// PutDigests: with flags bit 3 the two digests into their 64-byte areas at
// |at| and |at| + 68, lengths behind them (`overlong`: 80 reported).
static void PutDigests(uint8_t *r, size_t at, const Bytes &first, const Bytes &second, bool overlong) {
  if ((psp::Get<uint32_t>(r, 4) & 8) == 0) return;
  std::memcpy(r + at, first.data(), 32);
  std::memcpy(r + at + 68, second.data(), 32);
  psp::Put<uint32_t>(r, at + 64, overlong ? 80 : 32);
  psp::Put<uint32_t>(r, at + 132, overlong ? 80 : 32);
}

uint16_t KmFirmware::AgreeGen(Ctx &c) {
  return EachRecord(c, 20, 24, kGenRec, [&] { return Note(c, kGenRec); }, [&](uint8_t *r) {
    const uint32_t want = psp::Get<uint32_t>(r, 428);
    const size_t klen = SymLen(static_cast<uint8_t>(want >> 24));
    Agreed a;
    uint16_t st = klen == 0 ? uint16_t{kErrType} : Agree(c, r, klen, &a);
    uint32_t id = 0;
    if (st == kOk) st = Keep(c.vid, want & 0xFF000000u, r + 432, &a.key, &id);
    if (st == kOk) {
      c.changed = true;
      psp::Put<uint32_t>(r, 428, id);
      PutDigests(r, 468, a.first, a.second, Overlong(0x1112));
    }
    psp::Put<int32_t>(r, 0, st);
  });
}

uint16_t KmFirmware::AgreeExport(Ctx &c) {
  if (uint16_t st = c.f.Need(kExpHdr)) return st;
  const uint64_t kloc = c.f.Get<uint64_t>(24);
  const uint32_t total = c.f.Get<uint32_t>(32);
  return EachRecord(c, 20, kExpHdr, kExpRec, [&] { return Note(c, kExpRec); }, [&](uint8_t *r) {
    const uint64_t at = psp::Get<uint64_t>(r, 564);
    const uint32_t len = psp::Get<uint32_t>(r, 572);
    Agreed a;
    uint16_t st = len == 0 || at > total || len > total - at ? uint16_t{kErrSize} : Agree(c, r, len, &a);
    if (st == kOk) {
      std::vector<uint8_t> area;
      st = c.f.Read(kloc, total, kExpHdr + kExpRec * c.f.Get<uint32_t>(20), &area);
      if (st == kOk) {
        std::memcpy(area.data() + at, a.key.data(), len);
        st = c.f.Write(kloc, area.data(), total, kExpHdr + kExpRec * c.f.Get<uint32_t>(20));
      }
      OPENSSL_cleanse(area.data(), area.size());
    }
    if (st == kOk) PutDigests(r, 428, a.first, a.second, Overlong(0x1113));
    OPENSSL_cleanse(a.key.data(), a.key.size());
    psp::Put<int32_t>(r, 0, st);
  });
}

}  // namespace qlx::sim::psp::km
