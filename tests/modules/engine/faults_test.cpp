// labels: sim
// The engine's test copy: each deliberate fault that QLX_ENGINE_FAULT picks
// shows through OpenSSL, and the copy behaves without one.
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "qlx_version.h"
#include "tests/modules/engine/pkey_env.h"

namespace qlx::test {
namespace {

// Switches faults on and off in an engine that stays loaded, by changing an environment variable
// between calls, and checks what a caller of OpenSSL then sees. Most tests also make the same call
// with no fault picked, so that a difference can be put down to the fault. The variable is
// process-wide and lasts until it is changed, so it has to be cleared before any call that should
// behave normally.
[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_FAULTS_DIR));

class EngineFaults : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early, so a picked fault does not carry over into the
  // next test.
  void TearDown() override { unsetenv("QLX_ENGINE_FAULT"); }
  // Overwrites the previous value, so picking a fault replaces the one before it.
  static void Pick(const char *fault) { setenv("QLX_ENGINE_FAULT", fault, 1); }
  static int Find(long id) { return ENGINE_ctrl_cmd(EngineEnv::Engine(), "find_algo_in_qlx", id, nullptr, nullptr, 0); }
};

TEST_F(EngineFaults, CipherFaults) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes key = Pattern(16, 1), iv = Pattern(16, 2), pt = Pattern(64, 3);
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    for (auto c : {EVP_sm4_cbc, EVP_sm4_ctr, EVP_aes_128_cbc}) {
      // OpenSSL makes the reference ciphertext. Padding is off, which works for CBC because 64
      // bytes is a whole number of 16-byte blocks.
      const Bytes ct = Crypt(c(), nullptr, true, key, iv, pt, false, false);
      // The previous round of the loop ended with fail_update picked; it must be gone before the
      // normal decryption.
      unsetenv("QLX_ENGINE_FAULT");
      EXPECT_EQ(Crypt(c(), e, false, key, iv, ct, false, false), pt);
      Pick("wrong_decrypt");
      EXPECT_EQ(Crypt(c(), e, true, key, iv, pt, false, false), ct);  // encryption stays right
      EXPECT_NE(Crypt(c(), e, false, key, iv, ct, false, false), pt);
      Pick("fail_update");
      // Starts as true, so the check below passes only if Crypt itself reports the failure.
      bool ok = true;
      (void)Crypt(c(), e, true, key, iv, pt, false, false, &ok);
      EXPECT_FALSE(ok);
    }
  }
}

TEST_F(EngineFaults, ModeCommandRefused) {
  Pick("refuse_mode");
  for (const char *mode : kModes) EXPECT_FALSE(SelectMode(mode)) << mode;
  unsetenv("QLX_ENGINE_FAULT");
  // The refusals must not stick: the same commands work once the variable is cleared, and the
  // engine is left in the last mode of kModes.
  for (const char *mode : kModes) EXPECT_TRUE(SelectMode(mode)) << mode;
}

TEST_F(EngineFaults, RandSuccessWithoutWriting) {
  ENGINE *e = EngineEnv::Engine();
  ASSERT_EQ(ENGINE_set_default_RAND(e), 1);
  // Zero-filled so that an untouched buffer can be recognised after a call that claims success.
  Bytes buf(1024, 0);
  Pick("rand_no_write");
  EXPECT_EQ(RAND_bytes(buf.data(), 1024), 1);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  unsetenv("QLX_ENGINE_FAULT");
  EXPECT_EQ(RAND_bytes(buf.data(), 1024), 1);
  // 1024 random bytes are all zero with a chance of 2^-8192, so this does not fail by accident.
  EXPECT_FALSE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  // Unregister first, then drop the method RAND has cached: the next use looks up a default again,
  // and would find the engine if it were still registered.
  ENGINE_unregister_RAND(e);
  ASSERT_EQ(RAND_set_rand_method(nullptr), 1);
}

TEST_F(EngineFaults, VersionEntryOneUnfilled) {
  qlx_version_info info[2];
  // Zeroed beforehand, because the command still returns 1 under this fault and only the zeros
  // left in entry 1 show that it was not filled.
  memset(info, 0, sizeof info);
  Pick("version_unfilled");
  ASSERT_EQ(ENGINE_ctrl_cmd(EngineEnv::Engine(), "get_qlx_version_info", 0, info, nullptr, 0), 1);
  EXPECT_NE(info[0].is_update, 0);
  EXPECT_EQ(info[1].is_update, 0);
  EXPECT_EQ(info[1].version[0], '\0');
}

TEST_F(EngineFaults, FindAlgoAnswers) {
  // Shows that the id is found without a fault, so that the 0 answers below come from the fault.
  EXPECT_EQ(Find(CCP_AES_ECB), 1);
  Pick("find_zero");
  for (long id : {long{CCP_SM3}, long{CCP_AES_ECB}, long{CCP_SHA2_256}, long{CCP_ECC}}) EXPECT_EQ(Find(id), 0) << id;
  // The ids after the colon are the ones that still answer 1; AES-ECB, found at the start, is now
  // denied because it is not listed.
  Pick("find_listed:19,22");
  EXPECT_EQ(Find(CCP_AES_GCM), 1);
  EXPECT_EQ(Find(CCP_SHA2_512), 1);
  EXPECT_EQ(Find(CCP_AES_ECB), 0);
  EXPECT_EQ(Find(CCP_SHA2_256), 0);
}

// SM2 in every mode, P-256 on the co-processor: r || s in place of DER,
// which OpenSSL's own verification refuses; then signing refused.
TEST_F(EngineFaults, SignatureFaults) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes dgst = Pattern(32, 4);
  struct Case {
    const char *mode;
    int nid;
  };
  for (const Case &c : {Case{"use_ccp_all", NID_sm2}, Case{"use_qlx_sw_sel", NID_sm2}, Case{"use_qlx_auto_sel", NID_sm2},
                        Case{"use_ccp_all", NID_X9_62_prime256v1}}) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.nid);
    ASSERT_TRUE(SelectMode(c.mode));
    Pkey key = MakeKey(c.nid, 5);
    // A good signature first, to show that key, mode and engine work before any fault is picked.
    const Bytes good = PkeySign(key.get(), e, dgst);
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(PkeyVerify(key.get(), nullptr, good, dgst), 1);
    Pick("raw_signature");
    const Bytes raw = PkeySign(key.get(), e, dgst);
    // Two 32-byte values for a 256-bit curve, 64 bytes in all, with none of the DER tags and
    // lengths.
    ASSERT_EQ(raw.size(), 64u);
    // Compared with 1 and not with 0, because verification may answer a malformed signature with a
    // negative value as well as 0.
    EXPECT_NE(PkeyVerify(key.get(), nullptr, raw, dgst), 1);
    Pick("refuse_sign");
    EXPECT_TRUE(PkeySign(key.get(), e, dgst).empty());
    // Cleared inside the loop, since TearDown runs only after the last case and the next one
    // begins with a normal signature.
    unsetenv("QLX_ENGINE_FAULT");
  }
}

}  // namespace
}  // namespace qlx::test
