// km_sym.cpp - the one-shot symmetric batch (0x1110), general form: the
// requests' data are en- or decrypted in place with the key's cipher (SM4
// for types 0x02/0x82, AES for 0x84-0x86) and each IV slot receives the
// next chaining value. A descriptor chain, when the command carries one, must
// be the one the family's rule gives (km_chain.h): per request the IV in
// (not for ECB), the cipher, the IV out (not for ECB), soc on the chain's
// last descriptor; memory type 2 is the key, 3 the request's data.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

constexpr size_t kHead = 64, kEnt = 64, kIv = 16;
constexpr uint32_t kAesId = 0x10000400, kAlgoBit = 0x10000000;
constexpr uint16_t kAlgo = 12, kPartial = 13;
const ChainFamily kSymFamily{"sym", "key", "data"};

bool IsAes(uint32_t mode) { return (mode & kAesId) == kAesId; }
bool IsEcb(uint32_t mode) { return (mode & ~kAlgoBit) == 0x401; }

// EngineMode: the engine's mode number of |mode|; -1 for none (the AES
// stream modes and unknown ids).
int EngineMode(uint32_t mode) {
  switch (mode & ~kAlgoBit) {
    case 0x401: return 0;
    case 0x402: return 1;
    case 0x408: return IsAes(mode) ? -1 : 2;
    case 0x404: return IsAes(mode) ? -1 : 3;
    case 0x420: return IsAes(mode) ? -1 : 4;
    default: return -1;
  }
}

const EVP_CIPHER *CipherFor(uint8_t type, size_t key_len, uint32_t mode, uint16_t *st) {
  const bool sm4_key = type == 0x02 || type == 0x82, aes_key = type >= 0x84 && type <= 0x86;
  if (!sm4_key && !aes_key) return *st = kErrType, nullptr;
  if ((mode & 0xEFFFFF00u) != 0x400) return *st = kCryptMode, nullptr;
  if (sm4_key == IsAes(mode)) return *st = kErrType, nullptr;
  const size_t want_len = sm4_key ? 16 : 16 + 8 * static_cast<size_t>(type - 0x84);
  if (key_len != want_len) return *st = kAlgo, nullptr;
  const uint32_t m = mode & 0xFF;
  if (sm4_key) {
    switch (m) {
      case 0x01: return EVP_sm4_ecb();
      case 0x02: return EVP_sm4_cbc();
      case 0x04: return EVP_sm4_cfb128();
      case 0x08: return EVP_sm4_ofb();
      case 0x20: return EVP_sm4_ctr();
    }
  } else {
    static const EVP_CIPHER *(*const aes[3][5])() = {
        {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb, EVP_aes_128_ctr},
        {EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb, EVP_aes_192_ctr},
        {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb, EVP_aes_256_ctr}};
    const int col = m == 0x01 ? 0 : m == 0x02 ? 1 : m == 0x04 ? 2 : m == 0x08 ? 3 : m == 0x20 ? 4 : -1;
    if (col >= 0) return aes[type - 0x84][col]();
  }
  *st = kCryptMode;
  return nullptr;
}

// Crypt: |data| in place; |iv| (16 bytes) in and the next chaining value out.
bool Crypt(const EVP_CIPHER *ci, const uint8_t *key, bool enc, uint8_t *iv, std::vector<uint8_t> *data) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = x && EVP_CipherInit_ex(x, ci, nullptr, key, EVP_CIPHER_get_iv_length(ci) ? iv : nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_set_padding(x, 0) == 1;
  if (ok && !data->empty())
    ok = EVP_CipherUpdate(x, data->data(), &n, data->data(), static_cast<int>(data->size())) == 1;
  if (ok && EVP_CIPHER_get_iv_length(ci)) ok = EVP_CIPHER_CTX_get_updated_iv(x, iv, kIv) == 1;
  EVP_CIPHER_CTX_free(x);
  return ok;
}

// SymWant: the chain the rule gives for the requests |e|; empty when a
// request's mode has no engine mode (such a command goes without a chain).
ChainWant SymWant(const uint8_t *e, uint32_t num) {
  ChainWant w;
  const SymMem m{3, 6, 3, 2};
  for (uint32_t i = 0; i < num; ++i) {
    const uint8_t *r = e + kEnt * i;
    const uint32_t mode = psp::Get<uint32_t>(r, 48), len = psp::Get<uint32_t>(r, 60);
    const uint32_t enc = (psp::Get<uint32_t>(r, 4) & 1) == 0 ? 1 : 0;
    const uint8_t type = static_cast<uint8_t>(psp::Get<uint32_t>(r, 8) >> 24);
    const int em = EngineMode(mode);
    if (em < 0) return ChainWant();
    w.Request(i);
    if (!IsEcb(mode)) w.Add(Passthru(kInit | kEom, 16, 0, 3, 0, 1));
    if (IsAes(mode)) w.Add(Aes(kInit | kEom, enc, static_cast<uint32_t>(em), type == 0x85 ? 1 : type == 0x86 ? 2 : 0, 0, len, m));
    else if (mode == 0x420) w.Add(Sm4Ctr(kInit | kEom, 63, enc, 1, len, m));
    else w.Add(Sm4(kInit | kEom, enc, static_cast<uint32_t>(em), len, m));
    if (!IsEcb(mode)) w.Add(Passthru(0, 16, 0, 1, 0, 3));
  }
  w.MarkLast(kSoc);
  return w;
}

}  // namespace

uint16_t KmFirmware::SymOne(Ctx &c, uint8_t *r, uint8_t *iv) {
  const uint32_t id = psp::Get<uint32_t>(r, 8), mode = psp::Get<uint32_t>(r, 48);
  uint16_t st = kOk;
  const Key *k = Owned(c.vid, id, r + 12, &st);
  if (k == nullptr) return st;
  const EVP_CIPHER *ci = CipherFor(static_cast<uint8_t>(id >> 24), k->material.size(), mode, &st);
  if (ci == nullptr) return st;
  const uint64_t dloc = psp::Get<uint64_t>(r, 52);
  const uint32_t dlen = psp::Get<uint32_t>(r, 60);
  if ((mode & 3) != 0 && dlen % 16 != 0) return kPartial;
  std::vector<uint8_t> data;
  if ((st = c.f.Read(dloc, dlen, kHead, &data)) != kOk) return st;
  uint8_t chain[kIv];
  std::memcpy(chain, iv, kIv);
  const bool ok = Crypt(ci, k->material.data(), (psp::Get<uint32_t>(r, 4) & 1) == 0, chain, &data);
  if (ok && (st = c.f.Write(dloc, data.data(), dlen, kHead)) == kOk && !IsEcb(mode)) std::memcpy(iv, chain, kIv);
  OPENSSL_cleanse(chain, kIv);
  OPENSSL_cleanse(data.data(), data.size());
  return ok ? st : kAlgo;
}

uint16_t KmFirmware::SymBatch(Ctx &c) {
  if (uint16_t st = c.f.Need(kHead)) return st;
  if (c.f.Get<uint32_t>(24) != 0) return kUnsupportedSub;  // the SM4 and no-SM4 forms are not modelled
  const uint32_t num = c.f.Get<uint32_t>(20);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t ivloc = c.f.Get<uint64_t>(28), rloc = c.f.Get<uint64_t>(40), dloc = c.f.Get<uint64_t>(52);
  if (c.f.Get<uint32_t>(36) != num * kIv || c.f.Get<uint32_t>(48) != num * kEnt) return kErrSize;
  std::snprintf(c.note, sizeof c.note, " count=%u form=general locs=%s", num, (rloc & kOffsetBit) ? "offset" : "phys");
  std::vector<uint8_t> reqs, ivs;
  if (uint16_t st = c.f.Read(rloc, num * kEnt, kHead, &reqs)) return st;
  if (uint16_t st = c.f.Read(ivloc, num * kIv, kHead, &ivs)) return st;
  const uint32_t dlen = c.f.Get<uint32_t>(60);
  if (dloc != 0 || dlen != 0) {
    if (uint16_t st = Chain(c, kSymFamily, dloc, dlen, kHead, SymWant(reqs.data(), num))) return st;
  }
  for (uint32_t i = 0; i < num; ++i)
    psp::Put<int32_t>(reqs.data() + kEnt * i, 0, SymOne(c, reqs.data() + kEnt * i, ivs.data() + kIv * i));
  if (uint16_t st = c.f.Write(ivloc, ivs.data(), num * kIv, kHead)) return st;
  return c.f.Write(rloc, reqs.data(), num * kEnt, kHead);
}

}  // namespace qlx::sim::psp::km
