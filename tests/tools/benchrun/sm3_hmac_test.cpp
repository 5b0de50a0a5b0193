// The benchmark's HMAC against OpenSSL's HMAC: SM3 with keys shorter than,
// equal to and longer than the block, a NULL-key restart, the refusals;
// another digest through the md field.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <vector>

#include "tools/benchrun/sm3_hmac.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 3));
  return b;
}

Bytes Oracle(const EVP_MD *md, const Bytes &key, const Bytes &msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &n);
  out.resize(n);
  return out;
}

// One HMAC of |msg| on |h|: keyed with |key| (NULL: restart).
Bytes Ours(CUSTOM_HMAC_CTX *h, const Bytes *key, const Bytes &msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(sm3_hmac_init(h, key ? key->data() : nullptr, key ? static_cast<int>(key->size()) : 0), 0);
  // In two pieces: the update feeds the inner hash as it goes.
  EXPECT_EQ(sm3_hmac_update(h, msg.data(), msg.size() / 2), 0);
  EXPECT_EQ(sm3_hmac_update(h, msg.data() + msg.size() / 2, msg.size() - msg.size() / 2), 0);
  EXPECT_EQ(sm3_hmac_final(h, out.data(), &n), 0);
  out.resize(n);
  return out;
}

TEST(Sm3Hmac, MatchesOpenSslForKeysAroundTheBlock) {
  for (size_t klen : {16, 64, 65, 100}) {
    const Bytes key = Pattern(klen, static_cast<unsigned>(klen));
    CUSTOM_HMAC_CTX *h = CUSTOM_HMAC_CTX_new();
    ASSERT_NE(h, nullptr);
    for (size_t mlen : {0, 3, 64, 1000}) {
      const Bytes msg = Pattern(mlen, 7);
      const Bytes want = Oracle(EVP_sm3(), key, msg);
      EXPECT_EQ(want.size(), 32u);
      EXPECT_EQ(Ours(h, &key, msg), want) << klen << " " << mlen;
      // A NULL key restarts with the pads of the last key.
      EXPECT_EQ(Ours(h, nullptr, msg), want) << klen << " " << mlen;
    }
    EXPECT_EQ(h->md, EVP_sm3());
    CUSTOM_HMAC_CTX_free(h);
  }
}

TEST(Sm3Hmac, OtherDigestThroughTheMdField) {
  const Bytes key = Pattern(130, 3), msg = Pattern(77, 4);
  CUSTOM_HMAC_CTX *h = CUSTOM_HMAC_CTX_new();
  h->md = EVP_sha512();  // a 128-byte block
  EXPECT_EQ(Ours(h, &key, msg), Oracle(EVP_sha512(), key, msg));
  CUSTOM_HMAC_CTX_free(h);
}

TEST(Sm3Hmac, Refusals) {
  const Bytes key = Pattern(16, 1);
  unsigned char out[64];
  unsigned int n = 0;
  CUSTOM_HMAC_CTX *h = CUSTOM_HMAC_CTX_new();
  // Never keyed: a NULL key has no pads to restart with.
  EXPECT_EQ(sm3_hmac_init(h, nullptr, 0), -1);
  EXPECT_EQ(sm3_hmac_init(h, key.data(), 0), -1);  // a key of no bytes
  EXPECT_EQ(sm3_hmac_init(nullptr, key.data(), 16), -1);
  EXPECT_EQ(sm3_hmac_final(nullptr, out, &n), -1);
  CUSTOM_HMAC_CTX *fresh = CUSTOM_HMAC_CTX_new();
  EXPECT_EQ(sm3_hmac_final(fresh, out, &n), -1);  // no digest set yet
  CUSTOM_HMAC_CTX_free(fresh);
  // Keyed once, the restart works.
  EXPECT_EQ(sm3_hmac_init(h, key.data(), 16), 0);
  EXPECT_EQ(sm3_hmac_init(h, nullptr, 0), 0);
  CUSTOM_HMAC_CTX_free(h);
  CUSTOM_HMAC_CTX_free(nullptr);
}

}  // namespace
