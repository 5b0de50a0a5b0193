// labels: sim
// The engine on a machine without a co-processor: one log line, then
// everything in software, equal to OpenSSL's own; random bytes from
// OpenSSL's DRBG; no co-processor algorithm reported.
#include <openssl/rand.h>

#include <algorithm>

#include "tests/modules/engine/pkey_env.h"
#include "support/text_count.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnv(NoCcpJson(), QLX_ENGINES_DIR));

// First in the file: the process's first operation starts the library.
TEST(EngineNoDevice, OneLineThenSoftwareInEveryMode) {
  ENGINE *e = EngineEnv::Engine();
  testing::internal::CaptureStderr();
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    const Bytes in = Pattern(1000, 1), key = Pattern(32, 2), iv = Pattern(16, 3);
    for (auto md : {EVP_sm3, EVP_sha256, EVP_sha512})
      EXPECT_EQ(Digest(md(), e, in, true), Digest(md(), nullptr, in, false));
    for (auto c : {EVP_sm4_ecb, EVP_sm4_cbc, EVP_sm4_ofb, EVP_sm4_cfb128, EVP_sm4_ctr, EVP_aes_128_ecb, EVP_aes_256_cbc}) {
      const Bytes ct = Crypt(c(), nullptr, true, key, iv, in, false, true);
      EXPECT_EQ(Crypt(c(), e, true, key, iv, in, true, true), ct);
      EXPECT_EQ(Crypt(c(), e, false, key, iv, ct, true, true), in);
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "the engine runs in software"), 1u) << err;
}

TEST(EngineNoDevice, NoCoprocessorAlgorithm) {
  ENGINE *e = EngineEnv::Engine();
  testing::internal::CaptureStderr();
  for (long id = 0; id < CCP_ALG_LAST; ++id) EXPECT_EQ(ENGINE_ctrl_cmd(e, "find_algo_in_qlx", id, nullptr, nullptr, 0), 0) << id;
  (void)testing::internal::GetCapturedStderr();
}

// SM2 runs in the library's software engine, P-256 in OpenSSL's own, in
// every mode; both agree with OpenSSL's own.
TEST(EngineNoDevice, PublicKeyInSoftware) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes dgst = Pattern(32, 4), msg = Pattern(200, 5);
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    for (int nid : {NID_sm2, NID_X9_62_prime256v1}) {
      Pkey key = MakeKey(nid, 6);
      const Bytes sig = PkeySign(key.get(), e, dgst);
      ASSERT_FALSE(sig.empty()) << nid;
      EXPECT_EQ(PkeyVerify(key.get(), nullptr, sig, dgst), 1) << nid;
      EXPECT_EQ(PkeyVerify(key.get(), e, PkeySign(key.get(), nullptr, dgst), dgst), 1) << nid;
    }
    Pkey key = MakeKey(NID_sm2, 7);
    EXPECT_EQ(PkeyCrypt(key.get(), nullptr, false, PkeyCrypt(key.get(), e, true, msg)), msg);
    EXPECT_EQ(PkeyCrypt(key.get(), e, false, PkeyCrypt(key.get(), nullptr, true, msg)), msg);
  }
}

TEST(EngineNoDevice, RandFromOpenSslDrbg) {
  ENGINE *e = EngineEnv::Engine();
  ASSERT_EQ(ENGINE_set_default_RAND(e), 1);
  for (const char *mode : {"use_rand_normal_mode", "use_rand_perf_mode"}) {
    ASSERT_TRUE(SelectMode(mode));
    Bytes buf(262144 + 16, 0);
    ASSERT_EQ(RAND_bytes(buf.data(), 262144), 1) << mode;
    EXPECT_FALSE(std::all_of(buf.end() - 32, buf.end() - 16, [](uint8_t b) { return b == 0; })) << mode;
    EXPECT_TRUE(std::all_of(buf.end() - 16, buf.end(), [](uint8_t b) { return b == 0; })) << mode;
  }
  ENGINE_unregister_RAND(e);
  ASSERT_EQ(RAND_set_rand_method(nullptr), 1);
}

}  // namespace
}  // namespace qlx::test
