// labels: sim
// SM2 encryption: the firmware way (0x1118) in offset mode, legacy mode and
// a guest in legacy mode, the library way (the default), the builds and
// switch settings that choose them; every ciphertext decrypts with OpenSSL.
// Also the lengths: a room too small (-5), a firmware length beyond its
// space (status 60), the library records' bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_sm2_oracle.h"

namespace {

using namespace qlx::test::zor;

// Wire: 0x04 || C1 || C3 || C2 from the record form (|c1c3c2|, |n| bytes).
Bytes Wire(const uint8_t *c1c3c2, size_t n) {
  Bytes v(n + 1, 4);
  memcpy(v.data() + 1, c1c3c2, n);
  return v;
}

// Job: requests with plaintexts of |lens| to |pk|, each record with room
// for its own C2 (L = room).
struct Job {
  std::vector<zor_ecc_encrypt_req> reqs;
  std::vector<Bytes> msgs, recs;
  zor_ecc_pubkey pub{};
  Job(EVP_PKEY *pk, const std::vector<uint32_t> &lens) : reqs(lens.size()), msgs(lens.size()), recs(lens.size()) {
    pub = EccPub(pk);
    for (size_t i = 0; i < lens.size(); ++i) {
      msgs[i] = Rand(lens[i]);
      recs[i].assign(164 + lens[i] + 8, 0xEE);
      Rec(i)->L = lens[i];
      reqs[i].status = 99;
      reqs[i].ecckey_type = 0x0B;
      reqs[i].ecc_pub = &pub;
      reqs[i].src = msgs[i].data();
      reqs[i].src_len = lens[i];
      reqs[i].enc_data = Rec(i);
    }
  }
  zor_ecc_cipher *Rec(size_t i) { return reinterpret_cast<zor_ecc_cipher *>(recs[i].data()); }
  uint32_t n() const { return static_cast<uint32_t>(reqs.size()); }
  // Opens: request i's record decrypts to its plaintext with OpenSSL.
  bool Opens(EVP_PKEY *pk, size_t i) {
    const zor_ecc_cipher *c = Rec(i);
    if (c->L != msgs[i].size()) return false;
    Bytes body(96 + c->L);
    memcpy(body.data(), c->x, 32);
    memcpy(body.data() + 32, c->y, 32);
    memcpy(body.data() + 64, c->M, 32);
    memcpy(body.data() + 96, c->C, c->L);
    return Sm2Decrypt(pk, Wire(body.data(), body.size())) == msgs[i] && recs[i][164 + c->L] == 0xEE;
  }
  bool Untouched(size_t i) { return recs[i][0] == 0xEE && recs[i][164] == 0xEE; }
};

class ZorSm2Encrypt : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    pk_ = Sm2Key();
  }
  void TearDown() override { EVP_PKEY_free(pk_); }
  ZorMachine zm_;
  EVP_PKEY *pk_ = nullptr;
};

TEST_P(ZorSm2Encrypt, FirmwareWayOpensWithOpenssl) {
  const uint64_t live = ZorMachine::Live();
  Job j(pk_, {1, 16, 300});
  ASSERT_EQ(zor_ecc_encrypt_psp_batch(j.reqs.data(), j.n()), 0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(j.reqs[i].status, 0) << i;
    EXPECT_TRUE(j.Opens(pk_, i)) << i;
  }
  EXPECT_EQ(Field(zm_.LastLine(0x1118), "map"), GetParam() == Mode::kGuest ? 7 : 0);
  EXPECT_EQ(ZorMachine::Live(), live);
}

// A point off the curve is the firmware's 26; a room of 10 for 16 bytes
// fails that request and the call with -5, nothing written to it, and the
// requests after it are still delivered; a length the firmware
// reports beyond the space it was given is status 60, nothing copied.
TEST_P(ZorSm2Encrypt, FirmwareWayLengthsAndPoints) {
  Job bad(pk_, {16, 16});
  bad.pub.x[7] ^= 1;
  ASSERT_EQ(zor_ecc_encrypt_psp_batch(bad.reqs.data(), 2), 0);
  EXPECT_EQ(bad.reqs[0].status, 26);
  EXPECT_TRUE(bad.Untouched(0));
  Job small(pk_, {16, 16, 16});
  small.Rec(1)->L = 10;
  EXPECT_EQ(zor_ecc_encrypt_psp_batch(small.reqs.data(), 3), -5);
  EXPECT_EQ(small.reqs[1].status, -5);
  EXPECT_EQ(small.reqs[2].status, 0);
  EXPECT_TRUE(small.Opens(pk_, 0));
  EXPECT_EQ(small.Rec(1)->L, 10u);
  EXPECT_TRUE(small.Untouched(1));
  EXPECT_TRUE(small.Opens(pk_, 2));
  ASSERT_EQ(zm_.Ctl("psp km overlong 0x1118 on"), "");
  Job over(pk_, {16});
  over.Rec(0)->L = 1000;
  ASSERT_EQ(zor_ecc_encrypt_psp_batch(over.reqs.data(), 1), 0);
  EXPECT_EQ(over.reqs[0].status, 60);
  EXPECT_TRUE(over.Untouched(0));
  EXPECT_EQ(over.Rec(0)->L, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSm2Encrypt, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

TEST(ZorSm2EncryptLibrary, DefaultWayAndRecordBounds) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset, 2400), "");
  SoftwareOnly(zm);
  EVP_PKEY *pk = Sm2Key();
  Job j(pk, {16, 5, 64});
  j.Rec(1)->L = 4;  // below its 5 bytes
  EXPECT_EQ(zor_ecc_encrypt_batch(j.reqs.data(), 3), -5);
  EXPECT_EQ(zm.CountSub(0x1118), 0u);
  EXPECT_TRUE(j.Opens(pk, 0));
  EXPECT_EQ(j.reqs[1].status, -5);
  EXPECT_EQ(j.Rec(1)->L, 4u);
  EXPECT_TRUE(j.Opens(pk, 2));
  Job zero(pk, {16, 0});
  zero.reqs[1].src = zero.msgs[0].data();  // data, but a length of 0
  EXPECT_EQ(zor_ecc_encrypt_batch(zero.reqs.data(), 2), -13);
  EXPECT_TRUE(zero.Untouched(0));
  // Records: room src_len + 95 refused, + 96 taken and kept; a zero key in
  // the second record after the first was encrypted.
  const Bytes m = Rand(16);
  Bytes out1(112), out2(112);
  ccp_sm2_encrypt_req v[2] = {};
  memcpy(v[0].pub_key, j.pub.x, 32);
  memcpy(v[0].pub_key + 32, j.pub.y, 32);
  v[0].src = m.data();
  v[0].src_len = 16;
  v[0].dest = out1.data();
  v[0].dest_len = 111;
  EXPECT_EQ(ccp_sm2_encrypt_batch(v, 1), -1);
  v[0].dest_len = 112;
  v[1] = v[0];
  v[1].dest = out2.data();
  memset(v[1].pub_key, 0, 64);
  EXPECT_EQ(ccp_sm2_encrypt_batch(v, 2), -1);
  EXPECT_EQ(v[0].dest_len, 112);
  EXPECT_EQ(Sm2Decrypt(pk, Wire(out1.data(), out1.size())), m);
  EXPECT_EQ(ccp_sm2_encrypt_batch(v, 0), -22);
  EVP_PKEY_free(pk);
}

// Switch off: builds up to 2118 encrypt in the library, later ones in the
// firmware; a direct firmware call on 2118 is refused with -1.
TEST(ZorSm2EncryptGates, BuildsChooseTheWay) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  EVP_PKEY *pk = Sm2Key();
  for (uint32_t fw : {2118u, 2119u}) {
    const size_t before = zm.CountSub(0x1118);
    EXPECT_EQ(OffChild(zm, fw, [&] {
                Job j(pk, {16, 33});
                if (zor_ecc_encrypt_batch(j.reqs.data(), 2) != 0) return 1;
                return j.reqs[0].status == 0 && j.Opens(pk, 0) && j.Opens(pk, 1) ? 0 : 2;
              }),
              0)
        << fw;
    EXPECT_EQ(zm.CountSub(0x1118) - before, fw > 2118 ? 1u : 0u) << fw;
  }
  zm.SetFw(2118);
  Job j(pk, {16});
  EXPECT_EQ(zor_ecc_encrypt_psp_batch(j.reqs.data(), 1), -1);
  EVP_PKEY_free(pk);
}

}  // namespace
