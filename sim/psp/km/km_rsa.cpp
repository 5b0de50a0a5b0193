// km_rsa.cpp - RSA with stored keys: signatures (0x110B), the private-key
// operation (0x110D), one request each behind a 28-byte head (count 1 at
// 12, request location 16, length 24), and public-key export (0x1111,
// direct form). Stored RSA keys are PKCS#1 DER (km_batch.cpp); the
// arithmetic is OpenSSL's.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "sim/psp/km/km_service.h"
#include "sim/psp/km/km_wrap.h"

namespace qlx::sim::psp::km {
namespace {

constexpr size_t kHdr = 28;
constexpr uint16_t kAlgo = 12, kBadKey = 31;
constexpr uint32_t kOutMax = 512;

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};

// X931Md: the digest of an X9.31 hash identifier, null for others.
const EVP_MD *X931Md(uint8_t id) {
  switch (id) {
    case 0x33: return EVP_sha1();
    case 0x34: return EVP_sha256();
    case 0x35: return EVP_sha512();
    case 0x36: return EVP_sha384();
    default: return nullptr;
  }
}

// Private: the private-key operation of |der| on |in| with OpenSSL's
// |padding| (RSA_NO_PADDING: a block of the modulus length below n;
// RSA_PKCS1_PADDING: decryption; RSA_X931_PADDING: a signature of the
// digest |in| under |md|).
uint16_t Private(const Bytes &der, int padding, const EVP_MD *md, const Bytes &in, Bytes *out) {
  const uint8_t *p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!pk) return kBadKey;
  const size_t mod = static_cast<size_t>(EVP_PKEY_get_size(pk.get()));
  if (padding == RSA_NO_PADDING) {
    if (in.size() != mod) return kErrSize;
    BIGNUM *n = nullptr;
    Bytes nb(mod);
    const bool below = EVP_PKEY_get_bn_param(pk.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                       BN_bn2binpad(n, nb.data(), static_cast<int>(mod)) == static_cast<int>(mod) &&
                       std::memcmp(in.data(), nb.data(), mod) < 0;
    BN_free(n);
    if (!below) return kErrSize;
  }
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> x(EVP_PKEY_CTX_new(pk.get(), nullptr));
  const bool sign = padding == RSA_X931_PADDING;
  size_t len = mod;
  out->assign(mod, 0);
  // The digest goes first: X9.31 padding is refused on a context without one.
  bool ok = x && (sign ? EVP_PKEY_sign_init(x.get()) : EVP_PKEY_decrypt_init(x.get())) == 1 &&
            (!sign || EVP_PKEY_CTX_set_signature_md(x.get(), md) == 1) &&
            EVP_PKEY_CTX_set_rsa_padding(x.get(), padding) == 1;
  ok = ok && (sign ? EVP_PKEY_sign(x.get(), out->data(), &len, in.data(), in.size())
                   : EVP_PKEY_decrypt(x.get(), out->data(), &len, in.data(), in.size())) == 1;
  if (!ok) {
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
    return padding == RSA_PKCS1_PADDING ? kBadKey : kAlgo;
  }
  out->resize(len);
  return kOk;
}

// OneRequest: the single entry of a 0x110B/0x110D head, read into |e|.
uint16_t OneRequest(Frame &f, uint32_t rec, Bytes *e, uint64_t *loc) {
  if (uint16_t st = f.Need(kHdr)) return st;
  if (f.Get<uint32_t>(12) != 1 || f.Get<uint32_t>(24) != rec) return kErrSize;
  *loc = f.Get<uint64_t>(16);
  return f.Read(*loc, rec, kHdr, e);
}

}  // namespace

// 0x110B: padding 3 the raw operation on a modulus-sized encoded block,
// padding 5 X9.31 of the digest followed by its hash identifier.
uint16_t KmFirmware::RsaSign(Ctx &c) {
  Bytes e;
  uint64_t loc = 0;
  if (uint16_t st = OneRequest(c.f, 76, &e, &loc)) return st;
  std::snprintf(c.note, sizeof c.note, " count=1 locs=%s", (loc & kOffsetBit) ? "offset" : "phys");
  uint8_t *r = e.data();
  const uint32_t id = psp::Get<uint32_t>(r, 4), padding = psp::Get<uint32_t>(r, 12);
  uint16_t st = kOk;
  const Key *k = RsaType(static_cast<uint8_t>(id >> 24)) ? Owned(c.vid, id, r + 16, &st) : nullptr;
  if (k == nullptr && st == kOk) st = kErrType;
  Bytes in, out;
  const uint32_t in_len = psp::Get<uint32_t>(r, 60), room = psp::Get<uint32_t>(r, 72);
  if (st == kOk) st = c.f.Read(psp::Get<uint64_t>(r, 52), in_len, kHdr, &in);
  if (st == kOk && padding == 3) {
    st = Private(k->material, RSA_NO_PADDING, nullptr, in, &out);
  } else if (st == kOk && padding == 5) {
    const EVP_MD *md = in.empty() ? nullptr : X931Md(in.back());
    if (md == nullptr || in.size() != static_cast<size_t>(EVP_MD_get_size(md)) + 1) st = kAlgo;
    else st = Private(k->material, RSA_X931_PADDING, md, Bytes(in.begin(), in.end() - 1), &out);
  } else if (st == kOk) {
    st = kAlgo;
  }
  if (st == kOk && out.size() > room) st = kSizeSmall;
  if (st == kOk) st = c.f.Write(psp::Get<uint64_t>(r, 64), out.data(), static_cast<uint32_t>(out.size()), kHdr);
  if (st == kOk) psp::Put<uint32_t>(r, 72, static_cast<uint32_t>(out.size()) * (Overlong(0x110B) ? 2 : 1));
  psp::Put<int32_t>(r, 0, st);
  OPENSSL_cleanse(out.data(), out.size());
  return c.f.Write(loc, r, 76, kHdr);
}

// 0x110D: padding 3 raw, padding 1 PKCS#1 v1.5 decryption; the result at
// most 512 bytes and within the entry's room.
uint16_t KmFirmware::RsaPrivate(Ctx &c) {
  Bytes e;
  uint64_t loc = 0;
  if (uint16_t st = OneRequest(c.f, 72, &e, &loc)) return st;
  std::snprintf(c.note, sizeof c.note, " count=1 locs=%s", (loc & kOffsetBit) ? "offset" : "phys");
  uint8_t *r = e.data();
  const uint32_t id = psp::Get<uint32_t>(r, 4), padding = psp::Get<uint32_t>(r, 8);
  uint16_t st = kOk;
  const Key *k = RsaType(static_cast<uint8_t>(id >> 24)) ? Owned(c.vid, id, r + 12, &st) : nullptr;
  if (k == nullptr && st == kOk) st = kErrType;
  Bytes in, out;
  const uint32_t in_len = psp::Get<uint32_t>(r, 56), room = psp::Get<uint32_t>(r, 68);
  if (st == kOk && in_len == 0) st = kErrSize;
  if (st == kOk) st = c.f.Read(psp::Get<uint64_t>(r, 48), in_len, kHdr, &in);
  if (st == kOk && (padding == 3 || padding == 1))
    st = Private(k->material, padding == 3 ? RSA_NO_PADDING : RSA_PKCS1_PADDING, nullptr, in, &out);
  else if (st == kOk) st = kAlgo;
  if (st == kOk && (out.size() > room || out.size() > kOutMax)) st = kSizeSmall;
  if (st == kOk) st = c.f.Write(psp::Get<uint64_t>(r, 60), out.data(), static_cast<uint32_t>(out.size()), kHdr);
  if (st == kOk) psp::Put<uint32_t>(r, 68, static_cast<uint32_t>(out.size()) + (Overlong(0x110D) ? kOutMax : 0));
  psp::Put<int32_t>(r, 0, st);
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(in.data(), in.size());
  return c.f.Write(loc, r, 72, kHdr);
}

// 0x1111: bits at 8, n and e big-endian in bits / 8 bytes at 12 and 524.
uint16_t KmFirmware::RsaPubExport(Ctx &c) {
  VidState &v = store_.Vid(c.vid);
  return EachRecord(c, 20, 24, 1036, [&] { return Note(c, 1036); }, [&](uint8_t *r) {
    const uint32_t id = psp::Get<uint32_t>(r, 4);
    if (!RsaType(static_cast<uint8_t>(id >> 24))) return psp::Put<int32_t>(r, 0, kErrType);
    const Bytes *m = nullptr;
    if (auto d = store_.device_keys().find(id); d != store_.device_keys().end()) m = &d->second;
    else if (auto k = v.keys.find(id); k != v.keys.end()) m = &k->second.material;
    if (m == nullptr) return psp::Put<int32_t>(r, 0, kKeyNotExist);
    Bytes n, pe;
    const uint32_t bits = RsaPublic(*m, &n, &pe);
    if (bits == 0 || bits > 4096 || bits % 8 != 0 || pe.size() > bits / 8) return psp::Put<int32_t>(r, 0, kBadKey);
    std::memset(r + 8, 0, 1028);
    psp::Put<uint32_t>(r, 8, bits);
    std::memcpy(r + 12 + bits / 8 - n.size(), n.data(), n.size());
    std::memcpy(r + 524 + bits / 8 - pe.size(), pe.data(), pe.size());
    psp::Put<int32_t>(r, 0, kOk);
  });
}

}  // namespace qlx::sim::psp::km
