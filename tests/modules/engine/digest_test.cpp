// labels: sim
// The engine's SM3, SHA-256 and SHA-512, plain and under HMAC, in each
// selection mode, against published answers and OpenSSL's own digests.
#include <openssl/hmac.h>

#include "tests/modules/engine/engine_env.h"

namespace qlx::test {
namespace {

// Runs each digest through the engine and compares the result with fixed vectors or with the same
// call given no engine, which OpenSSL serves itself. The selection mode belongs to the engine and
// not to a context, so every test selects it before it creates contexts. The last test checks
// where the work ran instead of its result, by reading the simulated device's descriptor counter
// around each digest.
[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

struct Md {
  const char *name;
  const EVP_MD *(*md)();
};
const Md kMds[] = {{"sm3", EVP_sm3}, {"sha256", EVP_sha256}, {"sha512", EVP_sha512}};


// One-shot HMAC, where a null engine means OpenSSL's own digest. The buffer starts at the largest
// digest size and is cut to the length that HMAC_Final reports. Any failing step ends the chain,
// and the context is freed before the empty result is returned.
Bytes Hmac(const EVP_MD *md, ENGINE *e, const Bytes &key, const Bytes &msg) {
  HMAC_CTX *c = HMAC_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  const bool ok = HMAC_Init_ex(c, key.data(), static_cast<int>(key.size()), md, e) == 1 &&
                  HMAC_Update(c, msg.data(), msg.size()) == 1 && HMAC_Final(c, out.data(), &len) == 1;
  HMAC_CTX_free(c);
  if (!ok) return {};
  out.resize(len);
  return out;
}

TEST(EngineDigest, PublishedAnswers) {
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    ENGINE *e = EngineEnv::Engine();
    // Spelled as separate bytes so that no terminating NUL becomes part of the message.
    const Bytes abc = {'a', 'b', 'c'};
    // GB/T 32905 example 1; FIPS 180-4 "abc".
    EXPECT_EQ(Digest(EVP_sm3(), e, abc, false), Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    EXPECT_EQ(Digest(EVP_sha256(), e, abc, false),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(Digest(EVP_sha512(), e, abc, false),
              Hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                  "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
    // RFC 4231 test case 1.
    const Bytes key(20, 0x0b);
    const Bytes hi = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    EXPECT_EQ(Hmac(EVP_sha256(), e, key, hi), Hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    EXPECT_EQ(Hmac(EVP_sha512(), e, key, hi),
              Hex("87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
                  "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"));  }
}

TEST(EngineDigest, EqualsOpenSslWholeAndSplit) {
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    ENGINE *e = EngineEnv::Engine();
    for (const Md &m : kMds) {
      // The short lengths sit around the 64-byte block of SM3 and SHA-256. Padding needs at least
      // 9 bytes, so 55 still fits one block (55 + 9 = 64), 64 forces a second block of padding
      // alone, and 65 spills one data byte into it.
      for (size_t len : {0, 1, 55, 64, 65, 1000, 8192}) {
        const Bytes in = Pattern(len, static_cast<uint32_t>(len) + 7);
        const Bytes want = Digest(m.md(), nullptr, in, false);
        // Splitting must not change the result. Length 65 is fed as 1, 7, 16, 33 and 8 bytes;
        // length 0 gets one empty update when whole and no update at all when split.
        for (bool split : {false, true}) {
          EXPECT_EQ(Digest(m.md(), e, in, split), want) << m.name << " " << len << (split ? " split" : " whole");
        }
      }
    }  }
}

TEST(EngineDigest, HmacEqualsOpenSsl) {
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    ENGINE *e = EngineEnv::Engine();
    const Bytes msg = Pattern(300, 3);
    for (const Md &m : kMds) {
      // Below a block, one block, above the 64-byte and the 128-byte blocks.
      for (size_t key_len : {16, 64, 100, 200}) {
        // HMAC hashes a key longer than the digest's block and pads a shorter one. The 100-byte
        // key is thus hashed for SM3 and SHA-256 but padded for SHA-512, while 200 bytes is hashed
        // for all three.
        const Bytes key = Pattern(key_len, static_cast<uint32_t>(key_len));
        const Bytes want = Hmac(m.md(), nullptr, key, msg);
        // Hmac returns empty on failure, so without this check two failures would compare as
        // equal.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(Hmac(m.md(), e, key, msg), want) << m.name << " key " << key_len;
      }
    }  }
}

TEST(EngineDigest, CopyContinuesIndependently) {
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    ENGINE *e = EngineEnv::Engine();
    const Bytes a = Pattern(700, 1), b = Pattern(333, 2);
    for (const Md &m : kMds) {
      // The copy should end up as if it had hashed a and b in one go, so its expected digest is
      // taken over the joined bytes.
      Bytes ab = a;
      ab.insert(ab.end(), b.begin(), b.end());
      EVP_MD_CTX *c = EVP_MD_CTX_new(), *d = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestInit_ex(c, m.md(), e), 1);
      ASSERT_EQ(EVP_DigestUpdate(c, a.data(), a.size()), 1);
      // Copied in mid-block: 700 bytes leave 60 over after 640, for 64-byte and 128-byte blocks
      // alike, so the copy has to carry buffered input as well as the chaining state.
      ASSERT_EQ(EVP_MD_CTX_copy_ex(d, c), 1) << m.name;
      Bytes out_c(EVP_MAX_MD_SIZE), out_d(EVP_MAX_MD_SIZE);
      unsigned int lc = 0, ld = 0;
      // The source finishes first; the copy still holds its own state.
      ASSERT_EQ(EVP_DigestFinal_ex(c, out_c.data(), &lc), 1);
      ASSERT_EQ(EVP_DigestUpdate(d, b.data(), b.size()), 1);
      ASSERT_EQ(EVP_DigestFinal_ex(d, out_d.data(), &ld), 1);
      out_c.resize(lc);
      out_d.resize(ld);
      EXPECT_EQ(out_c, Digest(m.md(), nullptr, a, false)) << m.name;
      EXPECT_EQ(out_d, Digest(m.md(), nullptr, ab, false)) << m.name;
      EVP_MD_CTX_free(c);
      EVP_MD_CTX_free(d);
    }  }
}

// Co-processor mode runs descriptors on the device; software mode none.
TEST(EngineDigestRoute, DescriptorsMoveOnlyInCoprocessorMode) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes in = Pattern(4096, 9);
  for (const Md &m : kMds) {
    ASSERT_TRUE(SelectMode("use_ccp_all"));
    // Read after the mode switch, so that only the digest itself can account for a change in the
    // counter.
    uint64_t before = EngineEnv::Descriptors();
    ASSERT_FALSE(Digest(m.md(), e, in, false).empty());
    // Only growth is required, since the number of descriptors per digest is not part of what is
    // tested.
    EXPECT_GT(EngineEnv::Descriptors(), before) << m.name;
    ASSERT_TRUE(SelectMode("use_qlx_sw_sel"));
    before = EngineEnv::Descriptors();
    // The digest must succeed here, otherwise an unmoved counter would merely show that nothing
    // was computed.
    ASSERT_FALSE(Digest(m.md(), e, in, false).empty());
    EXPECT_EQ(EngineEnv::Descriptors(), before) << m.name;
  }
}

}  // namespace
}  // namespace qlx::test
