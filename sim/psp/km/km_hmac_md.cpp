// km_hmac_md.cpp - block-wise SM3/SHA-256/SHA-1 with a storable chaining
// value, HMAC key blocks, and the sealing of stored chaining values.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>

#include "sim/ccp/ccp_hash.h"
#include "sim/psp/km/km_hmac.h"

namespace qlx::sim::psp::km::hmac {
namespace {

// Keeps a running hash as up to eight words in h_, whichever algorithm is in use, and builds the
// HMAC pieces on it. Init or Load sets the words, Blocks advances them, and Finish pads and stores
// the digest. Md does not count bytes, so callers track the message length and pass it to Finish.
// Mac does a whole HMAC at once; KeyBlock and Seal serve callers that split one into steps.
constexpr uint32_t kSm3Iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

const EVP_MD *MdOf(uint32_t alg) {
  return alg == kSm3 ? EVP_sm3() : alg == kSha256 ? EVP_sha256() : alg == kSha1 ? EVP_sha1() : nullptr;
}

uint32_t Be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

size_t MacLen(uint32_t alg) { return alg == kSm3 || alg == kSha256 ? 32 : alg == kSha1 ? 20 : 0; }

// The last branch takes any value other than SM3 and SHA-256 as SHA-1, so callers check
// MacLen(alg) before making an Md.
void Md::Init() {
  if (alg_ == kSm3) {
    std::memcpy(h_, kSm3Iv, sizeof kSm3Iv);
  } else if (alg_ == kSha256) {
    SHA256_CTX c;
    SHA256_Init(&c);
    std::memcpy(h_, c.h, sizeof h_);
  } else {
    SHA_CTX c;
    SHA1_Init(&c);
    const uint32_t v[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
    std::memcpy(h_, v, sizeof v);
  }
}

void Md::Blocks(const uint8_t *p, size_t n) {
  if (n == 0) return;
  if (alg_ == kSm3) {
    ccp::Sm3Compress(h_, p, n);
  } else if (alg_ == kSha256) {
    SHA256_CTX c;
    // Init sets up the rest of the context; the running words then replace its start values.
    SHA256_Init(&c);
    std::memcpy(c.h, h_, sizeof h_);
    for (size_t i = 0; i < n; ++i) SHA256_Transform(&c, p + kBlock * i);
    std::memcpy(h_, c.h, sizeof h_);
    OPENSSL_cleanse(&c, sizeof c);
  } else {
    SHA_CTX c;
    SHA1_Init(&c);
    c.h0 = h_[0], c.h1 = h_[1], c.h2 = h_[2], c.h3 = h_[3], c.h4 = h_[4];
    for (size_t i = 0; i < n; ++i) SHA1_Transform(&c, p + kBlock * i);
    h_[0] = c.h0, h_[1] = c.h1, h_[2] = c.h2, h_[3] = c.h3, h_[4] = c.h4;
    OPENSSL_cleanse(&c, sizeof c);
  }
}

// Here n counts only the bytes at p, while total also counts blocks hashed earlier. With 64 bytes
// done and 10 left, total is 74 and the length field holds 592 bits.
void Md::Finish(const uint8_t *p, size_t n, uint64_t total, uint8_t *out) {
  const size_t whole = n / kBlock;
  Blocks(p, whole);
  uint8_t last[2 * kBlock] = {};
  const size_t rest = n - whole * kBlock;
  if (rest != 0) std::memcpy(last, p + whole * kBlock, rest);  // |p| may be null when n is 0
  last[rest] = 0x80;
  // The padding needs 9 bytes, 0x80 and the 8-byte length: a rest of 55 fits one block (55 + 9 =
  // 64), a rest of 56 takes two.
  const size_t len = rest + 9 <= kBlock ? kBlock : 2 * kBlock;
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) last[len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  Blocks(last, len / kBlock);
  OPENSSL_cleanse(last, sizeof last);
  Store(out);
}

void Md::Store(uint8_t *img) const {
  for (size_t i = 0; i < MacLen(alg_) / 4; ++i) {
    img[4 * i] = static_cast<uint8_t>(h_[i] >> 24);
    img[4 * i + 1] = static_cast<uint8_t>(h_[i] >> 16);
    img[4 * i + 2] = static_cast<uint8_t>(h_[i] >> 8);
    img[4 * i + 3] = static_cast<uint8_t>(h_[i]);
  }
}

void Md::Load(const uint8_t *img) {
  for (size_t i = 0; i < MacLen(alg_) / 4; ++i) h_[i] = Be32(img + 4 * i);
}

void KeyBlock(uint32_t alg, const std::vector<uint8_t> &key, uint8_t out[kBlock]) {
  std::memset(out, 0, kBlock);
  if (key.size() <= kBlock) {
    if (!key.empty()) std::memcpy(out, key.data(), key.size());
    return;
  }
  // Only keys over 64 bytes get here. The digest fills the first 32 or 20 bytes, and the zeros set
  // above remain as the padding.
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), out, &n, MdOf(alg), nullptr);
}

bool Mac(uint32_t alg, const std::vector<uint8_t> &key, const std::vector<uint8_t> &data, uint8_t *out) {
  unsigned int n = 0;
  // An empty vector's data() may be null, so HMAC gets a valid address along with the zero length.
  static const uint8_t kNone = 0;
  return MdOf(alg) != nullptr &&
         HMAC(MdOf(alg), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
              data.empty() ? &kNone : data.data(), data.size(), out, &n) != nullptr &&
         n == MacLen(alg);
}

// XTS has no tag, so a wrong count or algorithm on decryption gives different bytes, not an error.
// It needs at least 16 bytes; a 20-byte SHA-1 value keeps its length through ciphertext stealing,
// which requires all of it in one update.
bool Seal(uint8_t *p, size_t n, uint32_t count, uint32_t alg, bool enc) {
  static uint8_t key[64];
  static std::once_flag once;
  std::call_once(once, [] {
    // Two distinct halves, as XTS requires.
    do RAND_bytes(key, sizeof key);
    while (std::memcmp(key, key + 32, 32) == 0);
  });
  uint8_t tweak[16] = {};
  std::memcpy(tweak, &count, 4);
  std::memcpy(tweak + 4, &alg, 4);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int len = 0;
  const bool ok = x != nullptr && EVP_CipherInit_ex(x, EVP_aes_256_xts(), nullptr, key, tweak, enc ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(x, p, &len, p, static_cast<int>(n)) == 1 && static_cast<size_t>(len) == n;
  EVP_CIPHER_CTX_free(x);
  return ok;
}

}  // namespace qlx::sim::psp::km::hmac
