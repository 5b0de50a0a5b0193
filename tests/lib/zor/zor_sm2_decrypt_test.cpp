// labels: sim
// SM2 decryption with firmware keys: the fast way (0x1119 point
// multiplication, the rest in the library) and the legacy way (0x110C) in
// offset mode, legacy mode and a guest in legacy mode, on ciphertexts made
// by OpenSSL; tampered C3, failed multiplications, the lP key table, the
// legacy layout, slicing and lengths, and the builds and switch settings
// that choose the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_sm2_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kEnc = 0x0B000001;

// Job: ciphertexts of random messages of |lens| under |pk| for key |key|;
// plaintext areas of room L + |slack|, filled with 0xEE.
struct Job {
  std::vector<zor_ecc_decrypt_req> reqs;
  std::vector<Bytes> msgs, recs, outs;
  Job(EVP_PKEY *pk, const std::vector<uint32_t> &lens, uint32_t key = kEnc, uint32_t slack = 0)
      : reqs(lens.size()), msgs(lens.size()), recs(lens.size()), outs(lens.size()) {
    for (size_t i = 0; i < lens.size(); ++i) {
      msgs[i] = Rand(lens[i]);
      recs[i] = CipherRecord(Encrypt(pk, msgs[i]));
      outs[i].assign(lens[i] + slack, 0xEE);
      reqs[i].status = 99;
      reqs[i].key = key;
      reqs[i].auth = OwnAuth();
      reqs[i].enc_data = reinterpret_cast<const zor_ecc_cipher *>(recs[i].data());
      reqs[i].dest_data = outs[i].data();
      reqs[i].dest_len = lens[i] + slack;
    }
  }
  uint32_t n() const { return static_cast<uint32_t>(reqs.size()); }
  bool Plain(size_t i) const {
    return reqs[i].status == 0 && reqs[i].dest_len == msgs[i].size() &&
           Bytes(outs[i].begin(), outs[i].begin() + static_cast<long>(msgs[i].size())) == msgs[i];
  }
  bool Untouched(size_t i) const { return outs[i].empty() || (outs[i][0] == 0xEE && outs[i].back() == 0xEE); }
  bool Wiped(size_t i) const {
    for (size_t k = 0; k < msgs[i].size(); ++k)
      if (outs[i][k] != 0) return false;
    return true;
  }
};

class ZorSm2Decrypt : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    ASSERT_EQ(key_.Make(zm_, kEnc), "");
  }
  ZorMachine zm_;
  Sm2Fixture key_;
};

TEST_P(ZorSm2Decrypt, FastAndLegacyAgree) {
  const uint64_t live = ZorMachine::Live();
  Job fast(key_.pk, {1, 32, 100, 333}, kEnc, 3);
  ASSERT_EQ(zor_ecc_decrypt_batch(fast.reqs.data(), fast.n()), 0);  // build 2400, switch on: fast
  EXPECT_EQ(zm_.CountSub(0x1119), 1u);
  EXPECT_EQ(zm_.CountSub(0x110C), 0u);
  EXPECT_EQ(Field(zm_.LastLine(0x1119), "map"), GetParam() == Mode::kGuest ? 2 : 0);
  Job legacy = fast;
  for (size_t i = 0; i < legacy.reqs.size(); ++i) {
    legacy.reqs[i].enc_data = reinterpret_cast<const zor_ecc_cipher *>(legacy.recs[i].data());
    legacy.outs[i].assign(legacy.outs[i].size(), 0xEE);
    legacy.reqs[i].dest_data = legacy.outs[i].data();
    legacy.reqs[i].dest_len = static_cast<uint32_t>(legacy.outs[i].size());
  }
  ASSERT_EQ(zor_ecc_decrypt_legacy_batch(legacy.reqs.data(), legacy.n()), 0);
  EXPECT_EQ(Field(zm_.LastLine(0x110C), "map"), GetParam() == Mode::kGuest ? 1 : 0);
  for (size_t i = 0; i < fast.reqs.size(); ++i) {
    EXPECT_TRUE(fast.Plain(i)) << i;
    EXPECT_TRUE(legacy.Plain(i)) << i;
    EXPECT_EQ(fast.outs[i], legacy.outs[i]) << i;
  }
  EXPECT_EQ(ZorMachine::Live(), live);
}

// A tampered C3: the fast way answers -22 with the plaintext area wiped and
// dest_len 0, the legacy way the firmware's 28 with nothing written.
TEST_P(ZorSm2Decrypt, TamperedC3) {
  Job fast(key_.pk, {40, 40});
  fast.recs[1][128 + 5] ^= 1;
  ASSERT_EQ(zor_ecc_decrypt_batch(fast.reqs.data(), 2), 0);
  EXPECT_TRUE(fast.Plain(0));
  EXPECT_EQ(fast.reqs[1].status, -22);
  EXPECT_EQ(fast.reqs[1].dest_len, 0u);
  EXPECT_TRUE(fast.Wiped(1));
  Job legacy(key_.pk, {40});
  legacy.recs[0][128] ^= 0x80;
  ASSERT_EQ(zor_ecc_decrypt_legacy_batch(legacy.reqs.data(), 1), 0);
  EXPECT_EQ(legacy.reqs[0].status, 28);
  EXPECT_TRUE(legacy.Untouched(0));
}

// One failed multiplication (a wrong code): that request keeps the
// firmware's code, the others read -42, no plaintext is written.
TEST_P(ZorSm2Decrypt, FailedPointMultiplicationStopsTheCall) {
  Job j(key_.pk, {16, 16, 16});
  j.reqs[1].auth = OwnAuth(7);
  ASSERT_EQ(zor_ecc_decrypt_batch(j.reqs.data(), 3), 0);
  EXPECT_EQ(j.reqs[0].status, -42);
  EXPECT_EQ(j.reqs[1].status, 37);
  EXPECT_EQ(j.reqs[2].status, -42);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(j.Untouched(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSm2Decrypt, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

// d * P for each SM2 key type (OpenSSL's product); another type is -10
// before anything is sent; an engine failure is -22.
TEST(ZorSm2Lp, KeyTypes) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  const uint32_t ids[3] = {0x0A000003, 0x0B000003, 0x89000003};
  Sm2Fixture k[3];
  std::vector<zor_ccp_sm2_lp_req> r(3);
  EVP_PKEY *peer = Sm2Key();
  const zor_ecc_pubkey p = EccPub(peer);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(k[i].Make(zm, ids[i]), "");
    r[i].key = ids[i];
    r[i].auth = OwnAuth();
    memcpy(r[i].point, p.x, 32);
    memcpy(r[i].point + 32, p.y, 32);
  }
  ASSERT_EQ(zm.Ctl("psp km engine 0x1119 2 9"), "");
  ASSERT_EQ(zor_ccp_sm2_lp_batch(r.data(), 3), 0);
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  for (int i = 0; i < 2; ++i) {
    EC_POINT *pt = EC_POINT_new(g), *q = EC_POINT_new(g);
    const Bytes o = Cat({{4}, Bytes(p.x, p.x + 32), Bytes(p.y, p.y + 32)});
    EC_POINT_oct2point(g, pt, o.data(), o.size(), nullptr);
    BIGNUM *d = BN_bin2bn(k[i].d.data(), 32, nullptr);
    EC_POINT_mul(g, q, nullptr, pt, d, nullptr);
    uint8_t want[65];
    EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, want, 65, nullptr);
    EXPECT_EQ(r[i].status, 0);
    EXPECT_EQ(Bytes(r[i].result, r[i].result + 64), Bytes(want + 1, want + 65)) << i;
    BN_free(d), EC_POINT_free(pt), EC_POINT_free(q);
  }
  EC_GROUP_free(g);
  EXPECT_EQ(r[2].status, -22);
  const size_t sent = zm.CountSub(0x1119);
  r[1].key = 0x1A000001;
  EXPECT_EQ(zor_ccp_sm2_lp_batch(r.data(), 3), -10);
  EXPECT_EQ(zm.CountSub(0x1119), sent);
  EVP_PKEY_free(peer);
}

// Legacy layout of one request (L 100, room 100): ciphertext at 84 (197
// bytes), plaintext space at 281; a batch beyond one DMA block is sliced;
// a single request beyond it is -10; a plaintext the firmware reports
// beyond the room is status 60, nothing copied. Fast way refusals.
TEST(ZorSm2DecryptLegacy, LayoutSlicingAndLengths) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  Sm2Fixture key;
  ASSERT_EQ(key.Make(zm, kEnc), "");
  Job one(key.pk, {100});
  ASSERT_EQ(zor_ecc_decrypt_legacy_batch(one.reqs.data(), 1), 0);
  EXPECT_TRUE(one.Plain(0));
  EXPECT_EQ(zm.KmField(0x110C, "enc"), 84);
  EXPECT_EQ(zm.KmField(0x110C, "enc_len"), 197);
  EXPECT_EQ(zm.KmField(0x110C, "dest"), 281);
  Job big(key.pk, {500000, 500000, 500000});  // two fit one block
  const size_t before = zm.CountSub(0x110C);
  ASSERT_EQ(zor_ecc_decrypt_legacy_batch(big.reqs.data(), 3), 0);
  EXPECT_EQ(zm.CountSub(0x110C) - before, 2u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(big.Plain(i)) << i;
  Job huge(key.pk, {16});
  huge.reqs[0].dest_len = 0x1FFFB8;  // with the ciphertext beyond one block
  EXPECT_EQ(zor_ecc_decrypt_legacy_batch(huge.reqs.data(), 1), -10);
  ASSERT_EQ(zm.Ctl("psp km overlong 0x110C on"), "");
  Job over(key.pk, {20}, kEnc, 4);
  ASSERT_EQ(zor_ecc_decrypt_legacy_batch(over.reqs.data(), 1), 0);
  EXPECT_EQ(over.reqs[0].status, 60);
  EXPECT_TRUE(over.Untouched(0));
  EXPECT_EQ(over.reqs[0].dest_len, 24u);
  // Fast way: L 0 and a room one byte short are refused before sending.
  const size_t lp = zm.CountSub(0x1119);
  Job z(key.pk, {8, 8});
  reinterpret_cast<zor_ecc_cipher *>(z.recs[1].data())->L = 0;
  EXPECT_EQ(zor_ecc_decrypt_batch(z.reqs.data(), 2), -5);
  Job s(key.pk, {8});
  s.reqs[0].dest_len = 7;
  EXPECT_EQ(zor_ecc_decrypt_batch(s.reqs.data(), 1), -5);
  EXPECT_EQ(zm.CountSub(0x1119), lp);
  EXPECT_EQ(zor_ecc_decrypt_batch(nullptr, 1), -2);
  EXPECT_EQ(zor_ecc_decrypt_batch(s.reqs.data(), 0), -13);
}

// Builds 2152/2153 with the switch on, and off (legacy whatever the build).
TEST(ZorSm2DecryptGates, BuildsAndSwitchChooseTheWay) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  Sm2Fixture key;
  ASSERT_EQ(key.Make(zm, kEnc), "");
  for (uint32_t fw : {2152u, 2153u}) {
    zm.SetFw(fw);
    const size_t lp = zm.CountSub(0x1119), legacy = zm.CountSub(0x110C);
    Job j(key.pk, {48});
    ASSERT_EQ(zor_ecc_decrypt_batch(j.reqs.data(), 1), 0);
    EXPECT_TRUE(j.Plain(0)) << fw;
    EXPECT_EQ(zm.CountSub(0x1119) - lp, fw > 2152 ? 1u : 0u) << fw;
    EXPECT_EQ(zm.CountSub(0x110C) - legacy, fw > 2152 ? 0u : 1u) << fw;
  }
  const size_t lp = zm.CountSub(0x1119), legacy = zm.CountSub(0x110C);
  EXPECT_EQ(OffChild(zm, 2400, [&] {
              Job j(key.pk, {48, 7});
              return zor_ecc_decrypt_batch(j.reqs.data(), 2) == 0 && j.Plain(0) && j.Plain(1) ? 0 : 1;
            }),
            0);
  EXPECT_EQ(zm.CountSub(0x1119), lp);
  EXPECT_EQ(zm.CountSub(0x110C) - legacy, 1u);
}

}  // namespace
