// km_mac.cpp - the CMAC batch (0x110F): SP 800-38B CMAC with the key's
// cipher (SM4 for types 0x02/0x82, AES for 0x84-0x86), the request's IV as
// the initial chaining value (a zero IV gives the standard MAC).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "sim/psp/km/km_service.h"

namespace qlx::sim::psp::km {
namespace {

// Computes a batch of CMACs with stored keys. CmacBatch copies the request array out, lets CmacOne
// handle each record, stores the returned status in that record and writes the array back. CmacOne
// checks the key, picks the cipher and moves data and MAC through the frame. Cmac does the
// chaining by hand over single-block ECB calls, which lets the request's IV be the starting value.
constexpr size_t kHdr = 28, kRec = 88, kBlk = 16;
constexpr uint16_t kAlgo = 12;

// Type and key length must agree. A null result becomes kAlgo in CmacOne.
const EVP_CIPHER *EcbFor(uint8_t type, size_t key_len) {
  if ((type == 0x02 || type == 0x82) && key_len == 16) return EVP_sm4_ecb();
  if (type == 0x84 && key_len == 16) return EVP_aes_128_ecb();
  if (type == 0x85 && key_len == 24) return EVP_aes_192_ecb();
  if (type == 0x86 && key_len == 32) return EVP_aes_256_ecb();
  return nullptr;
}

// Dbl: multiplication by x in GF(2^128) (the subkey step).
void Dbl(uint8_t *b) {
  // The top bit is saved before the shift loses it, and folded back as 0x87 in the last byte: 0x80
  // followed by zeros doubles to zeros ending in 0x87. The loop works in place because byte i + 1
  // is read before it changes.
  const uint8_t carry = b[0] >> 7;
  for (size_t i = 0; i < kBlk - 1; ++i) b[i] = static_cast<uint8_t>(b[i] << 1 | b[i + 1] >> 7);
  b[kBlk - 1] = static_cast<uint8_t>(b[kBlk - 1] << 1) ^ static_cast<uint8_t>(carry * 0x87);
}

// Cmac: the MAC of |m| (at least one byte) chained from |iv|.
bool Cmac(const EVP_CIPHER *c, const uint8_t *key, const uint8_t *iv, const std::vector<uint8_t> &m, uint8_t *mac) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int n = 0;
  // One keyed context serves all blocks. With ECB and no padding each 16-byte update returns its
  // block at once, so no final call is needed.
  auto enc = [&](const uint8_t *in, uint8_t *out) { return EVP_EncryptUpdate(x, out, &n, in, kBlk) == 1 && n == 16; };
  uint8_t k1[kBlk] = {}, chain[kBlk], blk[kBlk];
  bool ok = x && EVP_EncryptInit_ex(x, c, nullptr, key, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
            enc(k1, k1);
  Dbl(k1);
  uint8_t k2[kBlk];
  std::memcpy(k2, k1, kBlk);
  Dbl(k2);
  std::memcpy(chain, iv, kBlk);
  // Subtracting one holds back a last block even when the length is a multiple of 16: 32 bytes
  // give one full block and a rest of 16, 33 give two and a rest of 1. An empty message would wrap
  // around, which is why CmacOne refuses length 0.
  const size_t full = (m.size() - 1) / kBlk;  // blocks before the last
  for (size_t b = 0; ok && b < full; ++b) {
    for (size_t i = 0; i < kBlk; ++i) blk[i] = chain[i] ^ m[b * kBlk + i];
    ok = enc(blk, chain);
  }
  const size_t rest = m.size() - full * kBlk;
  std::memset(blk, 0, kBlk);
  std::memcpy(blk, m.data() + full * kBlk, rest);
  const uint8_t *sub = k1;
  // A short last block gets a 0x80 byte, then zeros, and the second subkey; a complete one uses
  // the first.
  if (rest < kBlk) {
    blk[rest] = 0x80;
    sub = k2;
  }
  for (size_t i = 0; i < kBlk; ++i) blk[i] ^= chain[i] ^ sub[i];
  ok = ok && enc(blk, mac);
  OPENSSL_cleanse(k1, kBlk);
  OPENSSL_cleanse(k2, kBlk);
  OPENSSL_cleanse(chain, kBlk);
  OPENSSL_cleanse(blk, kBlk);
  EVP_CIPHER_CTX_free(x);
  return ok;
}

}  // namespace

uint16_t KmFirmware::CmacOne(Ctx &c, uint8_t *r) {
  const uint32_t id = psp::Get<uint32_t>(r, 4);
  uint16_t st = kOk;
  // Owned reports the reason through st when it returns null.
  const Key *k = Owned(c.vid, id, r + 12, &st);
  if (k == nullptr) return st;
  const EVP_CIPHER *ci = EcbFor(static_cast<uint8_t>(id >> 24), k->material.size());
  if (ci == nullptr) return kAlgo;
  const uint64_t dloc = psp::Get<uint64_t>(r, 48), mloc = psp::Get<uint64_t>(r, 60);
  const uint32_t dlen = psp::Get<uint32_t>(r, 56), mlen = psp::Get<uint32_t>(r, 68);
  if (dlen == 0 || mlen < kBlk) return kErrSize;
  std::vector<uint8_t> data;
  if ((st = c.f.Read(dloc, dlen, kHdr, &data)) != kOk) return st;
  uint8_t mac[kBlk];
  if (!Cmac(ci, k->material.data(), r + 72, data, mac)) return kAlgo;
  if ((st = c.f.Write(mloc, mac, kBlk, kHdr)) != kOk) return st;
  // The knob alters the reported length alone, 32 instead of 16; the MAC written is 16 bytes
  // either way.
  psp::Put<uint32_t>(r, 68, Overlong(0x110F) ? 2 * kBlk : kBlk);
  return kOk;
}

uint16_t KmFirmware::CmacBatch(Ctx &c) {
  if (uint16_t st = c.f.Need(kHdr)) return st;
  const uint32_t num = c.f.Get<uint32_t>(12);
  if (num == 0) return kErrSize;
  if (num > kMaxBatch) return kBeyondBoundary;
  const uint64_t rloc = c.f.Get<uint64_t>(16);
  if (c.f.Get<uint32_t>(24) != num * kRec) return kErrSize;
  // Run reads the number after " count=" to work out the request's delay, so this wording matters.
  std::snprintf(c.note, sizeof c.note, " count=%u locs=%s", num, (rloc & kOffsetBit) ? "offset" : "phys");
  std::vector<uint8_t> reqs;
  if (uint16_t st = c.f.Read(rloc, num * kRec, kHdr, &reqs)) return st;
  for (uint32_t i = 0; i < num; ++i) psp::Put<int32_t>(reqs.data() + kRec * i, 0, CmacOne(c, reqs.data() + kRec * i));
  return c.f.Write(rloc, reqs.data(), num * kRec, kHdr);
}

}  // namespace qlx::sim::psp::km
