// km_kdf.cpp - the KDF batch (0x1105): mode 1 (from build 2374) the X9.63
// KDF with SM3 over the KDF key's material || the data; mode 0 with the
// KDF word 0x20211 the SP 800-108 counter-mode KDF with HMAC-SM3 keyed by
// the KDF key, the data as context (OpenSSL's KBKDF defaults: no label, a
// separator byte and the output length); other words 12. The derived key
// (0x82 for SM4, 0x84-0x86 for AES by key_bits) is kept under new_key_id
// or wrapped under kek_id as key export wraps.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_kdf.h"
#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

constexpr size_t kHdr = 52, kRec = 104, kPara = 56, kBlob = 3112;
constexpr uint16_t kAlgo = 12;

}  // namespace

bool Derive(bool x963, const std::vector<uint8_t> &key, const std::vector<uint8_t> &data, uint8_t *out, size_t n) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, x963 ? "X963KDF" : "KBKDF", nullptr);
  EVP_KDF_CTX *x = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  std::vector<uint8_t> secret = key;
  if (x963) secret.insert(secret.end(), data.begin(), data.end());
  char sm3[] = "SM3", hmac[] = "HMAC", counter[] = "counter";
  OSSL_PARAM p[6];
  size_t i = 0;
  p[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sm3, 0);
  p[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size());
  if (!x963) {
    p[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, hmac, 0);
    p[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, counter, 0);
    p[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(data.data()), data.size());
  }
  p[i] = OSSL_PARAM_construct_end();
  const bool ok = x && EVP_KDF_derive(x, out, n, p) == 1;
  OPENSSL_cleanse(secret.data(), secret.size());
  EVP_KDF_CTX_free(x);
  EVP_KDF_free(kdf);
  return ok;
}

uint8_t DerivedType(uint32_t alg, uint32_t bits, uint16_t *st) {
  uint8_t type = 0;
  if (alg == 0x400) type = bits == 128 ? 0x82 : 0;
  else if (alg == 0x10000400) type = bits == 128 ? 0x84 : bits == 192 ? 0x85 : bits == 256 ? 0x86 : 0;
  else return *st = kAlgo, 0;
  if (type == 0) *st = kErrSize;
  return type;
}

uint16_t KmFirmware::DeriveFrom(Ctx &c, bool x963, const uint8_t *kp, size_t fixed, std::vector<uint8_t> *value) {
  uint16_t st = kOk;
  const Key *k = Owned(c.vid, psp::Get<uint32_t>(kp, 0), kp + 4, &st);
  if (k == nullptr) return st;
  const uint32_t len = psp::Get<uint32_t>(kp, 48);
  if (len == 0) return kErrSize;
  std::vector<uint8_t> data;
  if ((st = c.f.Read(psp::Get<uint64_t>(kp, 40), len, fixed, &data)) != kOk) return st;
  return Derive(x963, k->material, data, value->data(), value->size()) ? uint16_t{kOk} : kAlgo;
}

uint16_t KmFirmware::KdfOne(Ctx &c, uint8_t *r, const uint8_t *para, uint8_t *blob) {
  const uint32_t flags = psp::Get<uint32_t>(r, 4), mode = psp::Get<uint32_t>(r, 8), bits = psp::Get<uint32_t>(r, 60);
  uint16_t st = kOk;
  const uint8_t type = DerivedType(psp::Get<uint32_t>(r, 56), bits, &st);
  if (type == 0) return st;
  bool x963 = false;
  size_t at = 0;
  if (mode == 1) {
    if (cfg_.fw_build < 2374) return kAlgo;
    x963 = true;
  } else if (mode != 0 || psp::Get<uint32_t>(para, 0) != 0x20211) {
    return kAlgo;
  } else {
    at = 4;  // the KDF word comes first
  }
  std::vector<uint8_t> value(bits / 8);
  if ((st = DeriveFrom(c, x963, para + at, kHdr, &value)) != kOk) {
    OPENSSL_cleanse(value.data(), value.size());
    return st;
  }
  if (flags & 2) {
    uint32_t id = 0;
    const uint32_t want = static_cast<uint32_t>(type) << 24 | (psp::Get<uint32_t>(r, 64) & 0xFFFFFF);
    if ((st = Keep(c.vid, want, r + 68, &value, &id)) == kOk) {
      psp::Put<uint32_t>(r, 64, id);
      c.changed = true;
    }
  } else {
    st = WrapUnder(c.vid, psp::Get<uint32_t>(r, 12), r + 16, psp::Get<uint32_t>(r, 52), type, value, blob);
    // overlong: the wrapped key reported as long as the blob allows.
    if (st == kOk && overlong_.count(0x1105)) psp::Put<uint32_t>(blob, 4, 3104);
  }
  OPENSSL_cleanse(value.data(), value.size());
  return st;
}

uint16_t KmFirmware::KdfBatch(Ctx &c) {
  if (uint16_t st = c.f.Need(kHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16), ploc = c.f.Get<uint64_t>(28), kloc = c.f.Get<uint64_t>(40);
  if (c.f.Get<uint32_t>(24) != num * kRec || c.f.Get<uint32_t>(36) != num * kPara || c.f.Get<uint32_t>(48) != num * kBlob)
    return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s", num, (rloc & kOffsetBit) ? "offset" : "phys");
  std::vector<uint8_t> reqs, paras, keys;
  if (uint16_t st = c.f.Read(rloc, num * kRec, kHdr, &reqs)) return st;
  if (uint16_t st = c.f.Read(ploc, num * kPara, kHdr, &paras)) return st;
  if (uint16_t st = c.f.Read(kloc, num * kBlob, kHdr, &keys)) return st;
  for (uint32_t i = 0; i < num; ++i)
    psp::Put<int32_t>(reqs.data() + kRec * i, 0,
                      KdfOne(c, reqs.data() + kRec * i, paras.data() + kPara * i, keys.data() + kBlob * i));
  uint16_t st = c.f.Write(rloc, reqs.data(), num * kRec, kHdr);
  if (st == kOk) st = c.f.Write(kloc, keys.data(), num * kBlob, kHdr);
  OPENSSL_cleanse(keys.data(), keys.size());
  return st;
}

}  // namespace qlx::sim::psp::km
