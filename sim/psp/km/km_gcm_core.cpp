// km_gcm_core.cpp - GCM for the simulated firmware: CTR and GHASH over an
// OpenSSL block cipher, OpenSSL's AES-GCM for AES one-shot requests, and
// the AES-SIV seal of a streaming state (layout in km_gcm_core.h).
#include "sim/psp/km/km_gcm_core.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "sim/ccp/ccp_ghash.h"

namespace qlx::sim::psp::km::gcm {
namespace {

// Computes GCM for SM4 and AES keys and seals the running state between commands. A Stream holds
// the keyed ECB context and the hash subkey; Start, Crypt and Tag run in that order on a State the
// caller owns, so one message can pass through several Stream objects made from the same key.
// OneShot gives AES types to OpenSSL and drives a Stream for the rest. Seal and Open both use the
// key that SealKey holds for the life of the process.
const EVP_CIPHER *EcbOf(uint8_t type) {
  switch (type) {
    case 0x02: case 0x82: return EVP_sm4_ecb();
    case 0x84: return EVP_aes_128_ecb();
    case 0x85: return EVP_aes_192_ecb();
    case 0x86: return EVP_aes_256_ecb();
    default: return nullptr;
  }
}

// SM4 types give null here, which OneShot takes as the sign to use a Stream. An unknown type also
// gives null and then fails in the Stream, because EcbOf has no cipher for it.
const EVP_CIPHER *AesGcmOf(uint8_t type) {
  switch (type) {
    case 0x84: return EVP_aes_128_gcm();
    case 0x85: return EVP_aes_192_gcm();
    case 0x86: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// SealKey: the model's AES-SIV key (two AES-128 keys), drawn once.
const uint8_t *SealKey() {
  static uint8_t key[32];
  static std::once_flag once;
  // Concurrent first callers wait here until the key is filled. It must not change afterwards, or
  // seals already handed out would stop opening.
  std::call_once(once, [] {
    if (RAND_bytes(key, sizeof key) != 1) std::memset(key, 0x5A, sizeof key);
  });
  return key;
}

// Ad: key id, then direction (0 encrypt, 1 decrypt), both in host byte order. Seal and Open must
// build the same eight bytes, or the SIV tag does not match.
void Ad(uint32_t key_id, bool enc, uint8_t ad[8]) {
  std::memcpy(ad, &key_id, 4);
  const uint32_t dir = enc ? 0 : 1;
  std::memcpy(ad + 4, &dir, 4);
}

}  // namespace

bool KeyFits(uint8_t type, size_t key_len) {
  if (type == 0x02 || type == 0x82) return key_len == 16;
  // Each AES type adds 8 bytes: 0x84 needs 16, 0x85 needs 16 + 8 = 24, 0x86 needs 32.
  if (type >= 0x84 && type <= 0x86) return key_len == 16 + 8 * static_cast<size_t>(type - 0x84);
  return false;
}

Stream::Stream(uint8_t type, const std::vector<uint8_t> &key) {
  const EVP_CIPHER *c = EcbOf(type);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  ctx_ = x;
  const uint8_t zero[16] = {};
  // The order matters: OpenSSL reads as many key bytes as the cipher needs, whatever the vector
  // holds, so KeyFits comes before the init. Block then encrypts the zero block into h_, the GHASH
  // subkey, which needs the keyed context.
  ok_ = c != nullptr && x != nullptr && KeyFits(type, key.size()) &&
        EVP_EncryptInit_ex(x, c, nullptr, key.data(), nullptr) == 1 && EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
        Block(zero, h_);
}

Stream::~Stream() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx_));
  OPENSSL_cleanse(h_, sizeof h_);
}

// ECB carries nothing from one block to the next, so one context serves the subkey, the counter
// blocks and the tag mask in any order.
bool Stream::Block(const uint8_t in[16], uint8_t out[16]) {
  int n = 0;
  return EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX *>(ctx_), out, &n, in, 16) == 1 && n == 16;
}

bool Stream::Start(State *s, const uint8_t *iv, const uint8_t *aad, size_t aad_len) {
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->iv, iv, kIvLen);
  s->ctr = 2;  // J0 = IV || 1 masks the tag; data starts at inc32(J0)
  s->aad_len = aad_len;
  ccp::Ghash g(h_, nullptr);
  g.UpdatePadded(aad, aad_len);
  g.Get(s->y);
  return ok_;
}

bool Stream::Crypt(State *s, uint8_t *data, size_t len, bool enc) {
  // Hashing resumes from the value the previous call left in y, which lets a message be split over
  // calls.
  ccp::Ghash g(h_, s->y);
  uint8_t cb[16], ks[16];
  std::memcpy(cb, s->iv, kIvLen);
  bool ok = ok_;
  for (size_t at = 0; ok && at < len; at += 16) {
    const size_t n = len - at < 16 ? len - at : 16;
    // The counter is left at the next unused block: 40 bytes starting at 2 use 2, 3 and 4 and
    // leave 5. Only the last four bytes of cb change, as in GCM's inc32.
    PutBe32(cb + 12, s->ctr++);
    ok = Block(cb, ks);
    // GHASH covers the ciphertext, so decryption hashes before the XOR and encryption after it. A
    // short piece is padded to a full block, which is why only the last piece of a message may be
    // short.
    if (!enc) g.UpdatePadded(data + at, n);
    for (size_t i = 0; i < n; ++i) data[at + i] ^= ks[i];
    if (enc) g.UpdatePadded(data + at, n);
  }
  g.Get(s->y);
  s->data_len += len;
  OPENSSL_cleanse(ks, sizeof ks);
  return ok;
}

bool Stream::Tag(const State &s, uint8_t tag[16]) {
  ccp::Ghash g(h_, s.y);
  // The length block goes into a local hash, so the caller's state stays as it was.
  g.UpdateLengths(s.aad_len, s.data_len);
  uint8_t y[16], j0[16];
  g.Get(y);
  std::memcpy(j0, s.iv, kIvLen);
  PutBe32(j0 + 12, 1);
  const bool ok = ok_ && Block(j0, tag);
  for (size_t i = 0; i < 16; ++i) tag[i] ^= y[i];
  OPENSSL_cleanse(y, sizeof y);
  return ok;
}

bool OneShot(uint8_t type, const std::vector<uint8_t> &key, const uint8_t *iv, const uint8_t *aad, size_t aad_len,
             uint8_t *data, size_t len, bool enc, uint8_t tag[16]) {
  const EVP_CIPHER *c = AesGcmOf(type);
  if (c == nullptr) {
    Stream s(type, key);
    State st;
    // Start returns ok_, so an unusable type or key ends the chain before data is touched.
    const bool ok = s.Start(&st, iv, aad, aad_len) && s.Crypt(&st, data, len, enc) && s.Tag(st, tag);
    OPENSSL_cleanse(&st, sizeof st);
    return ok;
  }
  if (!KeyFits(type, key.size())) return false;
  // OpenSSL hands out a tag only when encrypting: a decryption's tag is the
  // one the plaintext encrypts to (the tag covers the ciphertext).
  auto run = [&](bool e, uint8_t *io, uint8_t *t) {
    EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
    int n = 0;
    // The IV length has to be set after the cipher is chosen and before the IV is loaded, hence
    // the two init calls.
    bool ok = x != nullptr && EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, e) == 1 &&
              EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvLen), nullptr) == 1 &&
              EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), iv, e) == 1;
    if (ok && aad_len > 0) ok = EVP_CipherUpdate(x, nullptr, &n, aad, static_cast<int>(aad_len)) == 1;
    if (ok && len > 0) ok = EVP_CipherUpdate(x, io, &n, io, static_cast<int>(len)) == 1;
    // Decryption skips the final step, which would fail because no expected tag was set.
    if (ok && e) ok = EVP_CipherFinal_ex(x, io + len, &n) == 1 && EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, t) == 1;
    EVP_CIPHER_CTX_free(x);
    return ok;
  };
  if (enc) return run(true, data, tag);
  std::vector<uint8_t> again(len + 16);  // never empty: an empty input has a buffer too
  // The plaintext stays in data while a copy is encrypted again for its tag. Nothing is compared
  // here: true means the tag was computed, and the caller has to check it.
  bool ok = run(false, data, nullptr);
  if (ok) {
    if (len > 0) std::memcpy(again.data(), data, len);
    ok = run(true, again.data(), tag);
  }
  OPENSSL_cleanse(again.data(), again.size());
  return ok;
}

bool Seal(const State &s, uint32_t key_id, bool enc, uint8_t out[kSealed]) {
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  uint8_t ad[8];
  Ad(key_id, enc, ad);
  int n = 0;
  // Associated data goes in first, through a null output, then the state in a single update. The
  // tag exists only after the final call and goes in front: 16 + 48 = 64 bytes.
  bool ok = c != nullptr && x != nullptr && EVP_EncryptInit_ex(x, c, nullptr, SealKey(), nullptr) == 1 &&
            EVP_EncryptUpdate(x, nullptr, &n, ad, sizeof ad) == 1 &&
            EVP_EncryptUpdate(x, out + 16, &n, reinterpret_cast<const uint8_t *>(&s), sizeof s) == 1 &&
            EVP_EncryptFinal_ex(x, out + 16 + sizeof s, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, 16, out) == 1;
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(c);
  return ok;
}

bool Open(const uint8_t in[kSealed], uint32_t key_id, bool enc, State *s) {
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  uint8_t ad[8], tag[16];
  Ad(key_id, enc, ad);
  std::memcpy(tag, in, 16);
  int n = 0;
  // The tag must be set before the ciphertext goes in, since SIV derives its counter start from
  // it.
  bool ok = c != nullptr && x != nullptr && EVP_DecryptInit_ex(x, c, nullptr, SealKey(), nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptUpdate(x, nullptr, &n, ad, sizeof ad) == 1 &&
            EVP_DecryptUpdate(x, reinterpret_cast<uint8_t *>(s), &n, in + 16, sizeof *s) == 1 &&
            EVP_DecryptFinal_ex(x, reinterpret_cast<uint8_t *>(s) + sizeof *s, &n) == 1;
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(c);
  // A failed open leaves zeros in the state, not unverified plaintext.
  if (!ok) OPENSSL_cleanse(s, sizeof *s);
  return ok;
}

}  // namespace qlx::sim::psp::km::gcm
