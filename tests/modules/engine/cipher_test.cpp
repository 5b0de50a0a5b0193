// labels: sim
// The engine's SM4 (ECB, CBC, OFB, CFB-128, CTR) and AES (ECB, CBC) in each
// selection mode, against published answers and OpenSSL's own ciphers.
#include "tests/modules/engine/engine_env.h"

namespace qlx::test {
namespace {

// Checks the engine's ciphers by running the same keys and data through it and through OpenSSL's
// own code, or against fixed answers. The environment registered here supplies the engine handle,
// the simulated machine and its descriptor count. Each test selects its mode before any cipher
// call, since the selection is engine-wide and outlasts a test. A table of ciphers drives the
// comparison, copy and routing tests, with inputs derived from fixed seeds so that a failure
// repeats.
[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

struct Cipher {
  const char *name;
  // Holds the getter rather than its result, so building the static table calls nothing in
  // OpenSSL.
  const EVP_CIPHER *(*cipher)();
  bool stream;  // any length, no padding
};
const Cipher kCiphers[] = {
    {"sm4-ecb", EVP_sm4_ecb, false},         {"sm4-cbc", EVP_sm4_cbc, false},
    {"sm4-ofb", EVP_sm4_ofb, true},          {"sm4-cfb128", EVP_sm4_cfb128, true},
    {"sm4-ctr", EVP_sm4_ctr, true},          {"aes-128-ecb", EVP_aes_128_ecb, false},
    {"aes-192-ecb", EVP_aes_192_ecb, false}, {"aes-256-ecb", EVP_aes_256_ecb, false},
    {"aes-128-cbc", EVP_aes_128_cbc, false}, {"aes-192-cbc", EVP_aes_192_cbc, false},
    {"aes-256-cbc", EVP_aes_256_cbc, false},
};

Bytes KeyOf(const EVP_CIPHER *c, uint32_t seed) { return Pattern(static_cast<size_t>(EVP_CIPHER_key_length(c)), seed); }
// ECB has an IV length of 0, so this gives an empty IV for those ciphers.
Bytes IvOf(const EVP_CIPHER *c, uint32_t seed) { return Pattern(static_cast<size_t>(EVP_CIPHER_iv_length(c)), seed); }

TEST(EngineCipher, PublishedAnswers) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes sm4 = Hex("0123456789abcdeffedcba9876543210");
  const Bytes fips_in = Hex("00112233445566778899aabbccddeeff");
  const struct {
    const EVP_CIPHER *(*cipher)();
    const char *key, *out;
  } kAes[] = {
      {EVP_aes_128_ecb, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {EVP_aes_192_ecb, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {EVP_aes_256_ecb, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    // GB/T 32907 example 1, both ways.
    const Bytes ct = Hex("681edf34d206965e86b3e94f536e4246");
    // The standard's example uses one value as both key and plaintext, hence sm4 twice.
    EXPECT_EQ(Crypt(EVP_sm4_ecb(), e, true, sm4, {}, sm4, false, false), ct);
    EXPECT_EQ(Crypt(EVP_sm4_ecb(), e, false, sm4, {}, ct, false, false), sm4);
    // FIPS-197 C.1 to C.3, both ways.
    for (const auto &a : kAes) {
      const Bytes key = Hex(a.key), want = Hex(a.out);
      EXPECT_EQ(Crypt(a.cipher(), e, true, key, {}, fips_in, false, false), want) << a.key;
      EXPECT_EQ(Crypt(a.cipher(), e, false, key, {}, want, false, false), fips_in) << a.key;
    }
  }
}

// GB/T 32907 example 2: 1,000,000 encryptions of the block under its own
// context (software mode: a million device runs are not a unit test).
TEST(EngineCipher, Sm4MillionEncryptions) {
  ASSERT_TRUE(SelectMode("use_qlx_sw_sel"));
  const Bytes key = Hex("0123456789abcdeffedcba9876543210");
  Bytes block = key;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_sm4_ecb(), EngineEnv::Engine(), key.data(), nullptr), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_set_padding(c, 0), 1);
  int n = 0;
  // Encrypts in place: a whole 16-byte block leaves nothing buffered in the context, so each call
  // overwrites its input with the ciphertext that the next call encrypts. No final call is needed.
  for (int i = 0; i < 1000000; ++i) ASSERT_EQ(EVP_EncryptUpdate(c, block.data(), &n, block.data(), 16), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(block, Hex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST(EngineCipher, BothDirectionsEqualOpenSsl) {
  ENGINE *e = EngineEnv::Engine();
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    for (const Cipher &k : kCiphers) {
      const EVP_CIPHER *c = k.cipher();
      std::vector<size_t> lens = {16, 64, 1024, 8192};
      // Lengths either side of a block edge: 17 is one block and a byte, 1023 is 64 blocks less a
      // byte. The block modes keep to multiples of 16 and are padded, so 16 bytes become 32.
      if (k.stream) lens.insert(lens.end(), {1, 15, 17, 1023});
      for (size_t len : lens) {
        const uint32_t seed = static_cast<uint32_t>(len * 31);
        const Bytes key = KeyOf(c, seed), iv = IvOf(c, seed + 1), pt = Pattern(len, seed + 2);
        const bool pad = !k.stream;
        const Bytes ct = Crypt(c, nullptr, true, key, iv, pt, false, pad);
        // Without this, an engine run that also gave nothing would compare equal to an empty
        // reference.
        ASSERT_FALSE(ct.empty());
        for (bool split : {false, true}) {
          SCOPED_TRACE(std::string(k.name) + " " + std::to_string(len) + (split ? " split" : " whole"));
          EXPECT_EQ(Crypt(c, e, true, key, iv, pt, split, pad), ct);
          // Decrypts OpenSSL's ciphertext, not the engine's own, so matching errors in the two
          // directions cannot cancel out.
          EXPECT_EQ(Crypt(c, e, false, key, iv, ct, split, pad), pt);
        }
      }
    }
  }
}

// A context copied mid-stream goes on by itself, as does its source.
TEST(EngineCipher, CopyContinuesIndependently) {
  ENGINE *e = EngineEnv::Engine();
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    for (const Cipher &k : kCiphers) {
      SCOPED_TRACE(k.name);
      const EVP_CIPHER *c = k.cipher();
      const Bytes key = KeyOf(c, 5), iv = IvOf(c, 6), pt = Pattern(k.stream ? 77 : 96, 7);
      const Bytes ct = Crypt(c, nullptr, true, key, iv, pt, false, false);
      // 29 bytes stop 13 bytes into the second block, so a stream copy must carry its place in the
      // keystream. 32 bytes are two whole blocks, where a CBC copy must carry the chaining value.
      const size_t cut = k.stream ? 29 : 32;
      EVP_CIPHER_CTX *a = EVP_CIPHER_CTX_new(), *b = EVP_CIPHER_CTX_new();
      Bytes out_a(pt.size()), out_b(pt.size());
      int n = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(a, c, e, key.data(), iv.empty() ? nullptr : iv.data()), 1);
      ASSERT_EQ(EVP_CIPHER_CTX_set_padding(a, 0), 1);
      ASSERT_EQ(EVP_EncryptUpdate(a, out_a.data(), &n, pt.data(), static_cast<int>(cut)), 1);
      ASSERT_EQ(EVP_CIPHER_CTX_copy(b, a), 1);
      // The copy never encrypts the first part itself, so its output takes those bytes from the
      // source.
      std::copy(out_a.begin(), out_a.begin() + static_cast<long>(cut), out_b.begin());
      const int rest = static_cast<int>(pt.size() - cut);
      // The source goes first: if the two shared chaining state, this call would advance it and
      // spoil the copy's result.
      ASSERT_EQ(EVP_EncryptUpdate(a, out_a.data() + cut, &n, pt.data() + cut, rest), 1);
      EVP_CIPHER_CTX_free(a);  // the copy must not depend on its source
      ASSERT_EQ(EVP_EncryptUpdate(b, out_b.data() + cut, &n, pt.data() + cut, rest), 1);
      EVP_CIPHER_CTX_free(b);
      EXPECT_EQ(out_a, ct);
      EXPECT_EQ(out_b, ct);
    }
  }
}

// Proves the route, which equal results alone cannot show: the descriptor count must rise in
// co-processor mode and stand still in software mode. Both runs must also return data, so a failed
// call cannot pass for one that left the device alone.
TEST(EngineCipherRoute, DescriptorsMoveOnlyInCoprocessorMode) {
  ENGINE *e = EngineEnv::Engine();
  for (const Cipher &k : kCiphers) {
    SCOPED_TRACE(k.name);
    const EVP_CIPHER *c = k.cipher();
    const Bytes key = KeyOf(c, 1), iv = IvOf(c, 2), pt = Pattern(4096, 3);
    ASSERT_TRUE(SelectMode("use_ccp_all"));
    uint64_t before = EngineEnv::Descriptors();
    ASSERT_FALSE(Crypt(c, e, true, key, iv, pt, false, false).empty());
    EXPECT_GT(EngineEnv::Descriptors(), before);
    ASSERT_TRUE(SelectMode("use_qlx_sw_sel"));
    // Read afresh, because the co-processor run above has already raised the count.
    before = EngineEnv::Descriptors();
    ASSERT_FALSE(Crypt(c, e, true, key, iv, pt, false, false).empty());
    EXPECT_EQ(EngineEnv::Descriptors(), before);
  }
}

}  // namespace
}  // namespace qlx::test
