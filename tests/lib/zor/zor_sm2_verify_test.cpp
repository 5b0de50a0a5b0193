// labels: sim
// SM2 verification: the firmware way (0x1121) in offset mode, legacy mode
// and a guest in legacy mode (whose command names its three areas in a map
// table), the library way (the default), the path each firmware build and
// switch setting takes, and the audit lines of a one-request firmware
// verification. Signatures come from OpenSSL over the raw digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_sm2_oracle.h"

namespace {

using namespace qlx::test::zor;

// Set: |n| requests signed by |pk| (|bad|: request indexes whose digest
// no longer matches).
struct Set {
  std::vector<zor_ecc_verify_req> reqs;
  std::vector<zor_ecc_sig> sigs;
  std::vector<Bytes> digests;
  zor_ecc_pubkey pub{};
  Set(EVP_PKEY *pk, size_t n, std::vector<size_t> bad = {}) : reqs(n), sigs(n), digests(n) {
    pub = EccPub(pk);
    for (size_t i = 0; i < n; ++i) {
      digests[i] = Rand(32);
      const Bytes rs = SignRaw(pk, digests[i].data());
      memcpy(sigs[i].r, rs.data(), 32);
      memcpy(sigs[i].s, rs.data() + 32, 32);
      reqs[i].status = 99;
      reqs[i].ecckey_type = i % 2 ? 0x89 : 0x0A;
      reqs[i].ecc_pub = &pub;
      reqs[i].digest = digests[i].data();
      reqs[i].digest_len = 32;
      reqs[i].sig = &sigs[i];
    }
    for (size_t i : bad) digests[i][5] ^= 1;
  }
  uint32_t n() const { return static_cast<uint32_t>(reqs.size()); }
};

class ZorSm2Verify : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    pk_ = Sm2Key();
  }
  void TearDown() override { EVP_PKEY_free(pk_); }
  ZorMachine zm_;
  EVP_PKEY *pk_ = nullptr;
};

TEST_P(ZorSm2Verify, FirmwayWayStatuses) {
  const uint64_t live = ZorMachine::Live();
  Set s(pk_, 5, {1, 4});
  ASSERT_EQ(zor_ecc_verify_psp_batch(s.reqs.data(), s.n()), 0);
  const int want[5] = {0, -22, 0, 0, -22};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s.reqs[i].status, want[i]) << i;
  EXPECT_EQ(Field(zm_.LastLine(0x1121), "map"), GetParam() == Mode::kGuest ? 3 : 0);
  EXPECT_EQ(ZorMachine::Live(), live);
  // A full batch, and a public key off the curve.
  Set full(pk_, 128, {77});
  full.pub.y[3] ^= 1;
  ASSERT_EQ(zor_ecc_verify_psp_batch(full.reqs.data(), 128), 0);
  EXPECT_EQ(full.reqs[0].status, -22);
  EXPECT_EQ(full.reqs[127].status, -22);
  Set ok(pk_, 128);
  ASSERT_EQ(zor_ecc_verify_psp_batch(ok.reqs.data(), 128), 0);
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(ok.reqs[i].status, 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSm2Verify, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

// With the switch on (the default) the library verifies, whatever the
// firmware build: a bad signature is -7, a zero public key -1 (records
// before it keep their results).
TEST(ZorSm2VerifyLibrary, DefaultWayAndZeroKey) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset, 2400), "");
  SoftwareOnly(zm);
  EVP_PKEY *pk = Sm2Key();
  Set s(pk, 3, {2});
  ASSERT_EQ(zor_ecc_verify_batch(s.reqs.data(), 3), 0);
  EXPECT_EQ(s.reqs[0].status, 0);
  EXPECT_EQ(s.reqs[1].status, 0);
  EXPECT_EQ(s.reqs[2].status, -7);
  EXPECT_EQ(zm.CountSub(0x1121), 0u);
  std::vector<ccp_sm2_verify_req> v(2);
  const Bytes rs = SignRaw(pk, s.digests[0].data());
  memcpy(v[0].pub_key, s.pub.x, 32);
  memcpy(v[0].pub_key + 32, s.pub.y, 32);
  memcpy(v[0].digest, s.digests[0].data(), 32);
  memcpy(v[0].sig, rs.data(), 64);
  v[1].status = 5;
  EXPECT_EQ(ccp_sm2_verify_batch(v.data(), 2), -1);
  EXPECT_EQ(v[0].status, 0);
  EXPECT_EQ(ccp_sm2_verify_batch(v.data(), 129), -22);
  EXPECT_EQ(ccp_sm2_verify_batch(nullptr, 1), -22);
  s.reqs[1].ecckey_type = 0x0B;
  EXPECT_EQ(zor_ecc_verify_batch(s.reqs.data(), 3), -2);
  s.reqs[1].ecckey_type = 0x89;
  s.reqs[2].digest_len = 31;
  EXPECT_EQ(zor_ecc_verify_batch(s.reqs.data(), 3), -13);
  EVP_PKEY_free(pk);
}

// Switch off: builds up to 2263 verify in the library, later ones in the
// firmware; both ways give the same statuses' sense (firmware -22, library
// -7 for the bad signature). One request: the audit lines.
TEST(ZorSm2VerifyGates, BuildsAndAuditLines) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  EVP_PKEY *pk = Sm2Key();
  struct Case {
    uint32_t fw;
    bool firmware;
  };
  for (const Case c : {Case{2263, false}, Case{2264, true}}) {
    const size_t before = zm.CountSub(0x1121);
    EXPECT_EQ(OffChild(zm, c.fw, [&] {
                Set s(pk, 2, {1});
                if (zor_ecc_verify_batch(s.reqs.data(), 2) != 0) return 1;
                return s.reqs[0].status == 0 && s.reqs[1].status == (c.firmware ? -22 : -7) ? 0 : 2;
              }),
              0)
        << c.fw;
    EXPECT_EQ(zm.CountSub(0x1121) - before, c.firmware ? 1u : 0u) << c.fw;
  }
  EXPECT_EQ(zm.Read("/var/log/qlx/zor.log").find("SM2 Verify"), std::string::npos) << "a batch of two audits nothing";
  EXPECT_EQ(OffChild(zm, 2400, [&] {
              Set good(pk, 1), bad(pk, 1, {0});
              return zor_ecc_verify_batch(good.reqs.data(), 1) == 0 && zor_ecc_verify_batch(bad.reqs.data(), 1) == 0 &&
                             good.reqs[0].status == 0 && bad.reqs[0].status == -22
                         ? 0
                         : 1;
            }),
            0);
  const std::string log = zm.Read("/var/log/qlx/zor.log");
  const size_t a = log.find("Operation: SM2 Verify, Not Need Authorization");
  const size_t b = log.find("Operation: SM2 Verify Successfully");
  const size_t c = log.find("Operation: SM2 Verify, Not Need Authorization", b);
  const size_t d = log.find("Operation: SM2 Verify Failed with Error Code: 0xffffffea");
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << log;
  EXPECT_EQ(log.find("Successfully", b + 34), std::string::npos) << "a bad signature audited as a success";
  EVP_PKEY_free(pk);
}

}  // namespace
