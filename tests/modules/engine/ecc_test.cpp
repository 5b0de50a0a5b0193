// labels: sim
// The engine's EC method: P-256 digests signed and verified on the
// co-processor against OpenSSL's own ECDSA, both ways; software mode and
// other curves stay OpenSSL's own. Also where SM2 and P-256 requests run.
#include <openssl/err.h>

#include "tests/modules/engine/pkey_env.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

class EngineEcc : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_TRUE(SelectMode(GetParam())); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_P(EngineEcc, SignaturesBothWays) {
  ENGINE *e = EngineEnv::Engine();
  struct Curve {
    int nid;
    size_t dgst;
  };
  // P-256 with 32-byte digests (the co-processor's), and what stays with
  // OpenSSL: a 48-byte digest, P-384, secp256k1.
  for (const Curve &c : {Curve{NID_X9_62_prime256v1, 32}, Curve{NID_X9_62_prime256v1, 48}, Curve{NID_secp384r1, 48},
                         Curve{NID_secp256k1, 32}}) {
    SCOPED_TRACE(OBJ_nid2sn(c.nid));
    SCOPED_TRACE(c.dgst);
    for (uint32_t seed : {1u, 2u}) {
      Pkey key = MakeKey(c.nid, seed);
      const Bytes dgst = Pattern(c.dgst, seed + 10);
      const Bytes mine = PkeySign(key.get(), e, dgst);
      ASSERT_FALSE(mine.empty());
      EXPECT_EQ(PkeyVerify(key.get(), nullptr, mine, dgst), 1);
      const Bytes theirs = PkeySign(key.get(), nullptr, dgst);
      ASSERT_FALSE(theirs.empty());
      EXPECT_EQ(PkeyVerify(key.get(), e, theirs, dgst), 1);
      Bytes other = dgst;
      other[0] ^= 0x80;
      EXPECT_EQ(PkeyVerify(key.get(), e, theirs, other), 0);
      // Not DER: OpenSSL's own answers -1, the co-processor path 0.
      EXPECT_LE(PkeyVerify(key.get(), e, Pattern(theirs.size(), seed), dgst), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineEcc, ::testing::ValuesIn(kModes));

// Co-processor mode runs SM2 and P-256 requests on the device; software
// mode, and P-384 in any mode, run none there.
TEST(EnginePkeyRoute, DescriptorsMoveOnlyForDeviceRequests) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes dgst = Pattern(32, 1);
  struct Case {
    const char *mode;
    int nid;
    bool device;
  };
  for (const Case &c : {Case{"use_ccp_all", NID_sm2, true}, Case{"use_ccp_all", NID_X9_62_prime256v1, true},
                        Case{"use_qlx_sw_sel", NID_sm2, false}, Case{"use_qlx_sw_sel", NID_X9_62_prime256v1, false},
                        Case{"use_ccp_all", NID_secp384r1, false}}) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(OBJ_nid2sn(c.nid));
    ASSERT_TRUE(SelectMode(c.mode));
    Pkey key = MakeKey(c.nid, 3);
    const Bytes d = c.nid == NID_secp384r1 ? Pattern(48, 2) : dgst;
    const uint64_t before = EngineEnv::Descriptors();
    const Bytes sig = PkeySign(key.get(), e, d);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(PkeyVerify(key.get(), e, sig, d), 1);
    if (c.device) {
      EXPECT_GT(EngineEnv::Descriptors(), before);
    } else {
      EXPECT_EQ(EngineEnv::Descriptors(), before);
    }
  }
}

}  // namespace
}  // namespace qlx::test
