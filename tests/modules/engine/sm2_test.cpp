// labels: sim
// The engine's SM2 public-key method against OpenSSL's own SM2, both ways,
// in each selection mode: signatures of digests, DigestSign and
// DigestVerify with SM3 and identities, encryption and decryption in DER,
// key generation, refusals, and the method data a caller frees itself.
#include <openssl/err.h>

#include "tests/modules/engine/pkey_env.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

class EngineSm2 : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_TRUE(SelectMode(GetParam())); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_P(EngineSm2, DigestSignaturesBothWays) {
  ENGINE *e = EngineEnv::Engine();
  for (uint32_t seed : {1u, 2u, 3u}) {
    Pkey key = MakeKey(NID_sm2, seed);
    ASSERT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_SM2);
    const Bytes dgst = Pattern(32, seed + 100);
    const Bytes mine = PkeySign(key.get(), e, dgst);
    ASSERT_FALSE(mine.empty()) << seed;
    EXPECT_EQ(PkeyVerify(key.get(), nullptr, mine, dgst), 1) << seed;
    const Bytes theirs = PkeySign(key.get(), nullptr, dgst);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(PkeyVerify(key.get(), e, theirs, dgst), 1) << seed;
    // Another digest, another key, a damaged signature: refused.
    Bytes other = dgst;
    other[31] ^= 1;
    EXPECT_EQ(PkeyVerify(key.get(), e, theirs, other), 0);
    EXPECT_EQ(PkeyVerify(MakeKey(NID_sm2, seed + 50).get(), e, theirs, dgst), 0);
    Bytes bad = theirs;
    bad.back() ^= 0x40;
    EXPECT_EQ(PkeyVerify(key.get(), e, bad, dgst), 0);
  }
}

TEST_P(EngineSm2, DigestSignWithIdentitiesBothWays) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes kDefault = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  Pkey key = MakeKey(NID_sm2, 7);
  const Bytes msg = Pattern(1000, 8);
  // No identity on the engine side means the default one.
  Bytes sig = Sm2DigestSignVerify(key.get(), e, nullptr, msg, {});
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(Sm2DigestSignVerify(key.get(), nullptr, &kDefault, msg, sig), Bytes{1});
  sig = Sm2DigestSignVerify(key.get(), nullptr, &kDefault, msg, {});
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(Sm2DigestSignVerify(key.get(), e, nullptr, msg, sig), Bytes{1});
  for (size_t id_len : {0, 1, 16, 100, 8190}) {
    SCOPED_TRACE(id_len);
    const Bytes id = Pattern(id_len, static_cast<uint32_t>(id_len) + 3);
    const Bytes mine = Sm2DigestSignVerify(key.get(), e, &id, msg, {});
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(Sm2DigestSignVerify(key.get(), nullptr, &id, msg, mine), Bytes{1});
    const Bytes theirs = Sm2DigestSignVerify(key.get(), nullptr, &id, msg, {});
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(Sm2DigestSignVerify(key.get(), e, &id, msg, theirs), Bytes{1});
    // Z binds the identity: the default one does not verify it.
    if (id != kDefault) {
      EXPECT_EQ(Sm2DigestSignVerify(key.get(), e, nullptr, msg, theirs), Bytes{0});
    }
  }
  // ENTL has 16 bits: an identity of 8191 bytes is refused.
  const Bytes too_long(8191, 'a');
  EXPECT_TRUE(Sm2DigestSignVerify(key.get(), e, &too_long, msg, {}).empty());
}

TEST_P(EngineSm2, EncryptionBothWays) {
  ENGINE *e = EngineEnv::Engine();
  Pkey key = MakeKey(NID_sm2, 11);
  for (size_t len : {32, 64, 256, 1024, 4096, 16384, 32768}) {
    SCOPED_TRACE(len);
    const Bytes msg = Pattern(len, static_cast<uint32_t>(len));
    const Bytes mine = PkeyCrypt(key.get(), e, true, msg);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(PkeyCrypt(key.get(), nullptr, false, mine), msg);
    const Bytes theirs = PkeyCrypt(key.get(), nullptr, true, msg);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(PkeyCrypt(key.get(), e, false, theirs), msg);
  }
}

TEST_P(EngineSm2, GeneratedKeysSignAndVerify) {
  ENGINE *e = EngineEnv::Engine();
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(NID_sm2, e);
  ASSERT_NE(c, nullptr);
  ASSERT_GT(EVP_PKEY_keygen_init(c), 0);
  ASSERT_GT(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(c, NID_sm2), 0);
  EVP_PKEY *a = nullptr, *b = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(c, &a), 1);
  ASSERT_EQ(EVP_PKEY_keygen(c, &b), 1);
  EVP_PKEY_CTX_free(c);
  Pkey ka(a), kb(b);
  EXPECT_EQ(EVP_PKEY_get_id(a), EVP_PKEY_SM2);
  EXPECT_NE(EVP_PKEY_eq(a, b), 1);
  const Bytes dgst = Pattern(32, 5);
  const Bytes sig = PkeySign(a, e, dgst);
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(PkeyVerify(a, nullptr, sig, dgst), 1);
  EXPECT_EQ(PkeyVerify(a, e, sig, dgst), 1);
  EXPECT_EQ(PkeyVerify(b, e, sig, dgst), 0);
  const Bytes msg = Pattern(100, 6);
  EXPECT_EQ(PkeyCrypt(a, nullptr, false, PkeyCrypt(a, e, true, msg)), msg);
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineSm2, ::testing::ValuesIn(kModes));

TEST(EngineSm2Refusals, BadInputFailsCleanly) {
  ENGINE *e = EngineEnv::Engine();
  Pkey key = MakeKey(NID_sm2, 21);
  // Digests of other lengths are not signed.
  EXPECT_TRUE(PkeySign(key.get(), e, Pattern(20, 1)).empty());
  // Not DER, trailing bytes, a ciphertext with a short C3.
  const Bytes dgst = Pattern(32, 2);
  Bytes sig = PkeySign(key.get(), e, dgst);
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(PkeyVerify(key.get(), e, Pattern(70, 3), dgst), 0);
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_EQ(PkeyVerify(key.get(), e, longer, dgst), 0);
  EXPECT_TRUE(PkeyCrypt(key.get(), e, false, Pattern(120, 4)).empty());
  Bytes ct = PkeyCrypt(key.get(), nullptr, true, Pattern(40, 5));
  ASSERT_FALSE(ct.empty());
  ct[ct.size() - 45] ^= 1;  // inside C3
  EXPECT_TRUE(PkeyCrypt(key.get(), e, false, ct).empty());
  // A buffer below the size the query gave.
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key.get(), e);
  ASSERT_GT(EVP_PKEY_sign_init(c), 0);
  Bytes out(8);
  size_t len = out.size();
  EXPECT_LE(EVP_PKEY_sign(c, out.data(), &len, dgst.data(), dgst.size()), 0);
  EVP_PKEY_CTX_free(c);
  // An empty message is not encrypted.
  EXPECT_TRUE(PkeyCrypt(key.get(), e, true, Bytes{}).empty());
  // The key-generation curve control takes the SM2 curve only.
  c = EVP_PKEY_CTX_new_id(NID_sm2, e);
  ASSERT_GT(EVP_PKEY_keygen_init(c), 0);
  EXPECT_LE(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(c, NID_X9_62_prime256v1), 0);
  EVP_PKEY_CTX_free(c);
}

// The method data is one block the caller may free and detach; cleanup
// and later calls cope with the missing record.
TEST(EngineSm2Refusals, MethodDataFreedByTheCaller) {
  ENGINE *e = EngineEnv::Engine();
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(NID_sm2, e);
  ASSERT_NE(c, nullptr);
  const Bytes id = Pattern(300, 1);
  ASSERT_GT(EVP_PKEY_CTX_set1_id(c, id.data(), id.size()), 0);
  ASSERT_GT(EVP_PKEY_keygen_init(c), 0);
  OPENSSL_free(EVP_PKEY_CTX_get_data(c));
  EVP_PKEY_CTX_set_data(c, nullptr);
  EVP_PKEY *k = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen(c, &k), 1);
  EVP_PKEY_free(k);
  OPENSSL_free(EVP_PKEY_CTX_get_data(c));
  EVP_PKEY_CTX_set_data(c, nullptr);
  EVP_PKEY_CTX_free(c);
}

}  // namespace
}  // namespace qlx::test
