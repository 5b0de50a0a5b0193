// labels: sim
// What a failed request is told: a GCM decryption whose tag does not match
// (one-shot and streamed) reads status -63 with a dest_len of 0 and no
// output; a library SM2 verification record whose public key is all zero
// reads the failure (-1), never "valid". Oracles: OpenSSL's AES-GCM, the
// records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlx_zor_sm2.h"
#include "tests/lib/zor/zor_gcm_oracle.h"

namespace {

using namespace qlx::test::zor;

const Bytes kIv = Unhex("cafebabefacedbaddecaf888");

class ZorDelivery : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam(), 2400, 6), "");
    SeedGcmKeys(zm_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  ZorMachine zm_;
  uint64_t live_ = 0;
};

// A wrong tag on a decryption of 40 bytes, one-shot and as init + final.
TEST_P(ZorDelivery, GcmTagMismatchDeliversNothing) {
  const Bytes plain(40, 0x42);
  Bytes cipher;
  uint8_t tag[16];
  ASSERT_TRUE(RefGcm(kGcmAes128, kIv, {}, true, plain, &cipher, tag));
  tag[0] ^= 1;
  Bytes out(64, 0xEE);
  zor_gcm_crypt_req r{};
  r.status = -9, r.flags = ZOR_GCM_DECRYPT, r.key = kGcmAes128, r.auth = OwnAuth();
  r.iv = kIv.data(), r.iv_len = 12, r.src_data = cipher.data(), r.src_len = 40;
  r.dest_data = out.data(), r.dest_len = 64, r.tag = tag, r.tag_len = 16;
  EXPECT_EQ(zor_gcm_crypt_batch(&r, 1), -ZOR_ERR_GCM_TAG);
  EXPECT_EQ(r.status, -ZOR_ERR_GCM_TAG);
  EXPECT_EQ(r.dest_len, 0u);
  EXPECT_EQ(out, Bytes(64, 0xEE));

  zor_gcm_crypt_init_req ir{};
  ir.status = -9, ir.flags = ZOR_GCM_DECRYPT, ir.key = kGcmAes128, ir.auth = OwnAuth();
  ir.iv_len = 12, ir.iv = kIv.data(), ir.src_len = 20, ir.src_data = cipher.data();
  ir.dest_len = 64, ir.dest_data = out.data();
  ASSERT_EQ(zor_gcm_crypt_init_batch(&ir, 1), 0);
  ASSERT_EQ(ir.status, 0);
  ASSERT_EQ(ir.dest_len, 16u);
  out.assign(64, 0xEE);
  zor_gcm_crypt_final_req fr{};
  fr.ctx = ir.ctx, fr.status = -9, fr.flags = ZOR_GCM_DECRYPT, fr.key = kGcmAes128, fr.auth = OwnAuth();
  fr.src_len = 20, fr.src_data = cipher.data() + 20, fr.dest_len = 64, fr.dest_data = out.data();
  fr.tag = tag, fr.tag_len = 16;
  EXPECT_EQ(zor_gcm_crypt_final_batch(&fr, 1), -ZOR_ERR_GCM_TAG);
  EXPECT_EQ(fr.status, -ZOR_ERR_GCM_TAG);
  EXPECT_EQ(fr.dest_len, 0u);
  EXPECT_EQ(out, Bytes(64, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorDelivery, ::testing::Values(Mode::kOffset, Mode::kLegacy),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

// A record whose key is all zero is not verified: its status says so; the
// call stops there (-1) and the record after it keeps its own status.
TEST(ZorDeliveryLibrary, ZeroKeyIsNotValid) {
  std::vector<ccp_sm2_verify_req> v(2);
  v[0].status = 5;
  v[1].status = 6;
  EXPECT_EQ(ccp_sm2_verify_batch(v.data(), 2), -1);
  EXPECT_EQ(v[0].status, -1);
  EXPECT_EQ(v[1].status, 6);
}

}  // namespace
