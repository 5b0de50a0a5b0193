// labels: sim
// The Aigis batches: public-key export (0x1125) and signing (0x1126)
// against the simulated firmware, which answers from seeded material (the
// key and a signature made here with the Aigis front-end), in offset mode,
// legacy mode and a guest in legacy mode; verification in the library.
// Oracles: the front-end's key pair and signature, the command traces and
// the heap's live-block count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlx_aigis.h"
#include "qlx_single.h"
#include "qlx_zor_aigis.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kKey = 0x1E000001, kOther = 0x1E000002, kSign = 0x1126;

struct Material {
  Bytes pk = Bytes(QLX_AIGIS2_PK_BYTES), sk = Bytes(QLX_AIGIS2_SK_BYTES), msg = Bytes(32, 0x61), sig;
  Material() {
    uint64_t skl = sk.size(), pkl = pk.size();
    if (qlx_aigis_akcipher_gen_keypair(0, 2, sk.data(), &skl, pk.data(), &pkl) != 0) return;
    AIGIS_PKEY_CTX ctx{};
    Bytes s(4096);
    uint64_t n = s.size();
    if (qlx_aigis_akcipher_init(&ctx, 0, 2) == 0 && qlx_aigis_akcipher_set_key(&ctx, sk.data(), skl, nullptr, 0) == 0 &&
        qlx_aigis_akcipher_sign(&ctx, msg.data(), msg.size(), s.data(), &n) == 0)
      sig.assign(s.begin(), s.begin() + static_cast<long>(n));
    qlx_aigis_akcipher_cleanup(&ctx);
  }
};
const Material &M() {
  static const Material m;
  return m;
}

class ZorAigis : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(M().sig.size(), size_t{QLX_AIGIS2_SIG_BYTES});
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, kKey, M().pk);
    Seed(zm_, kOther, M().pk);
    zm_.Ctl("psp km aigis-sig 0 " + std::to_string(kKey) + " " + Hex(M().msg) + " " + Hex(M().sig));
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  static zor_aigis_sign_req Sign(uint32_t key, const Bytes &m, zor_aigis_sig *out) {
    zor_aigis_sign_req r{};
    r.status = -9;
    r.key = key;
    r.auth = OwnAuth();
    r.msg = m.data();
    r.msg_len = static_cast<uint32_t>(m.size());
    r.sign_data = out;
    return r;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Export: the seeded key with bits 10,496; an absent key keeps its buffer.
TEST_P(ZorAigis, Export) {
  zor_aigis_pubkey pub[2];
  memset(pub, 0xEE, sizeof pub);
  zor_aigis_pubkey_export_req r[2] = {{-9, kKey, &pub[0]}, {-9, 0x1E000077, &pub[1]}};
  ASSERT_EQ(zor_aigis_pubkey_export_batch(r, 2), 0);
  ASSERT_EQ(r[0].status, 0);
  EXPECT_EQ(pub[0].bits, 10496u);
  EXPECT_EQ(Bytes(pub[0].key, pub[0].key + QLX_AIGIS2_PK_BYTES), M().pk);
  EXPECT_EQ(r[1].status, 15);
  EXPECT_EQ(pub[1].bits, 0xEEEEEEEEu);
  zor_aigis_pubkey_export_req bad = {-9, kKey, nullptr};
  EXPECT_EQ(zor_aigis_pubkey_export_batch(&bad, 1), -2);
}

// Sign: the seeded signature byte for byte with bits 19,560, in one
// command for the batch; the exported key and the library's verification
// accept it; an unseeded message is the firmware's 12.
TEST_P(ZorAigis, SignAndVerify) {
  static zor_aigis_sig sig[3];
  memset(sig, 0, sizeof sig);
  const Bytes other(10, 0x33);
  zor_aigis_sign_req r[3] = {Sign(kKey, M().msg, &sig[0]), Sign(kKey, other, &sig[1]), Sign(kKey, M().msg, &sig[2])};
  const size_t before = zm_.CountSub(kSign);
  ASSERT_EQ(zor_aigis_sign_batch(r, 3), 0);
  EXPECT_EQ(zm_.CountSub(kSign) - before, 1u);
  ASSERT_EQ(r[0].status, 0);
  EXPECT_EQ(sig[0].bits, 19560u);
  EXPECT_EQ(Bytes(sig[0].sig, sig[0].sig + QLX_AIGIS2_SIG_BYTES), M().sig);
  EXPECT_EQ(r[1].status, 12);
  EXPECT_EQ(sig[1].bits, 0u);
  EXPECT_EQ(r[2].status, 0);

  zor_aigis_pubkey pub{};
  zor_aigis_pubkey_export_req e = {-9, kKey, &pub};
  ASSERT_EQ(zor_aigis_pubkey_export_batch(&e, 1), 0);
  static zor_aigis_sig flipped;
  flipped = sig[0];
  flipped.sig[100] ^= 1;
  zor_aigis_verify_req v[2] = {{-9, &pub, M().msg.data(), 32, &sig[0]}, {-9, &pub, M().msg.data(), 32, &flipped}};
  EXPECT_EQ(zor_aigis_verify_batch(v, 2), 0);
  EXPECT_EQ(v[0].status, 0);
  EXPECT_EQ(v[1].status, -71);
}

// Length refusals in verification are that request's -71 and the batch
// goes on; argument errors stop it.
TEST_P(ZorAigis, VerifyLengths) {
  zor_aigis_pubkey pub{}, short_pub{};
  pub.bits = 10496;
  memcpy(pub.key, M().pk.data(), QLX_AIGIS2_PK_BYTES);
  short_pub = pub;
  short_pub.bits = 8448;
  static zor_aigis_sig good, seven, huge, negative;
  good.bits = 19560;
  memcpy(good.sig, M().sig.data(), QLX_AIGIS2_SIG_BYTES);
  seven = good, huge = good, negative = good;
  seven.bits = 7;
  huge.bits = 3047 * 8;
  negative.bits = 1u << 31;
  const uint8_t *m = M().msg.data();
  zor_aigis_verify_req v[5] = {{-9, &short_pub, m, 32, &good},
                               {-9, &pub, m, 32, &seven},
                               {-9, &pub, m, 32, &huge},
                               {-9, &pub, m, 32, &negative},
                               {-9, &pub, m, 32, &good}};
  std::string err = StderrOf([&] { EXPECT_EQ(zor_aigis_verify_batch(v, 5), 0); });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i].status, -71) << i;
  EXPECT_EQ(v[4].status, 0);
  EXPECT_NE(err.find("ulPubkeyLen 1056 unsupport for level2"), std::string::npos);
  EXPECT_NE(err.find("signedData is zero"), std::string::npos);

  zor_aigis_verify_req w[3] = {{-9, &pub, m, 32, &good}, {-9, &pub, nullptr, 32, &good}, {-9, &pub, m, 32, &good}};
  EXPECT_EQ(zor_aigis_verify_batch(w, 3), -2);
  EXPECT_EQ(w[0].status, 0);
  EXPECT_EQ(w[2].status, -9);
  w[1].msg = m;
  w[1].msg_len = 65;
  EXPECT_EQ(zor_aigis_verify_batch(w, 2), -6);
}

// A third request with a 65-byte message: -6, nothing sent; a signature
// reported beyond its area: status 60, nothing copied.
TEST_P(ZorAigis, SignRefusalsAndOverlong) {
  static zor_aigis_sig sig[3];
  memset(sig, 0, sizeof sig);
  const Bytes long_msg(65, 1);
  zor_aigis_sign_req r[3] = {Sign(kKey, M().msg, &sig[0]), Sign(kKey, M().msg, &sig[1]), Sign(kKey, long_msg, &sig[2])};
  const size_t before = zm_.CountSub(kSign);
  const std::string err = StderrOf([&] { EXPECT_EQ(zor_aigis_sign_batch(r, 3), -6); });
  EXPECT_NE(err.find("reqs[2] msg len is beyond of the max size"), std::string::npos);
  EXPECT_EQ(zm_.CountSub(kSign), before);
  EXPECT_EQ(r[0].status, -9);

  zm_.Ctl("psp km overlong 0x1126 on");
  zor_aigis_sign_req o = Sign(kKey, M().msg, &sig[0]);
  EXPECT_EQ(zor_aigis_sign_batch(&o, 1), 0);
  EXPECT_EQ(o.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_EQ(sig[0].bits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorAigis, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
