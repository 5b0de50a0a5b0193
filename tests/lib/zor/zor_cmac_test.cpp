// labels: sim
// The CMAC batch (0x110F) against the simulated firmware in offset mode,
// legacy mode and a guest in legacy mode. Oracles: the RFC 4493 vectors,
// OpenSSL's CMAC over SM4-CBC and AES-CBC (EVP_MAC), the command traces
// and the heap's live-block count.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kAes = 0x84000001, kSm4 = 0x82000001, kKek = 0x02000001, kSub = 0x110F;
const Bytes kAesKey = Unhex("2b7e151628aed2a6abf7158809cf4f3c");  // RFC 4493
const Bytes kSm4Key = Unhex("0123456789abcdeffedcba9876543210");
const Bytes kZeroIv(16, 0);

// OsslCmac: OpenSSL's CMAC of |m| with |cipher| ("SM4-CBC", "AES-128-CBC").
Bytes OsslCmac(const char *cipher, const Bytes &key, const Bytes &m) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *x = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
                         OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t n = 0;
  EVP_MAC_init(x, key.data(), key.size(), params);
  EVP_MAC_update(x, m.data(), m.size());
  EVP_MAC_final(x, out.data(), &n, out.size());
  EVP_MAC_CTX_free(x);
  EVP_MAC_free(mac);
  out.resize(n);
  return out;
}

// ChainedCmac: the MAC chained from |iv| is the standard MAC of D(iv) || m
// (the first block then encrypts to iv).
Bytes ChainedCmac(const char *cipher, uint8_t type, const Bytes &key, const Bytes &iv, const Bytes &m) {
  Bytes x = Ecb(type, key, iv.data(), 16, false, false);
  x.insert(x.end(), m.begin(), m.end());
  return OsslCmac(cipher, key, x);
}

class ZorCmac : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, kAes, kAesKey);
    Seed(zm_, kSm4, kSm4Key);
    Seed(zm_, kKek, kSm4Key);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }

  static zor_cmac_req Req(uint32_t key, const Bytes &iv, const Bytes &m, Bytes *mac) {
    zor_cmac_req r{};
    r.status = -9;
    r.key = key;
    r.alg_id = 1024;
    r.auth = OwnAuth();
    r.iv = iv.data();
    r.src_data = m.data();
    r.src_len = static_cast<uint32_t>(m.size());
    r.mac = mac->data();
    r.mac_len = static_cast<uint32_t>(mac->size());
    return r;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// RFC 4493 (AES-128), OpenSSL's SM4 CMAC for a zero IV and the chaining
// rule for another IV, in one batch.
TEST_P(ZorCmac, VectorsAndOpenSsl) {
  const Bytes m64 = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2"
      "b417be66c3710");
  const Bytes m16(m64.begin(), m64.begin() + 16), m40(m64.begin(), m64.begin() + 40), m5 = Unhex("0102030405");
  const Bytes iv = Unhex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    const char *what;
    uint32_t key;
    const Bytes *iv, *m;
    Bytes want;
  } cases[] = {
      {"RFC 4493 16 bytes", kAes, &kZeroIv, &m16, Unhex("070a16b46b4d4144f79bdd9dd04a287c")},
      {"RFC 4493 40 bytes", kAes, &kZeroIv, &m40, Unhex("dfa66747de9ae63030ca32611497c827")},
      {"RFC 4493 64 bytes", kAes, &kZeroIv, &m64, Unhex("51f0bebf7e3b9d92fc49741779363cfe")},
      {"SM4 40 bytes", kSm4, &kZeroIv, &m40, OsslCmac("SM4-CBC", kSm4Key, m40)},
      {"SM4 KEK 5 bytes", kKek, &kZeroIv, &m5, OsslCmac("SM4-CBC", kSm4Key, m5)},
      {"SM4 chained 64 bytes", kSm4, &iv, &m64, ChainedCmac("SM4-CBC", 0x82, kSm4Key, iv, m64)},
      {"AES chained 5 bytes", kAes, &iv, &m5, ChainedCmac("AES-128-CBC", 0x84, kAesKey, iv, m5)},
  };
  constexpr size_t n = sizeof cases / sizeof cases[0];
  std::vector<Bytes> macs(n, Bytes(32, 0xEE));
  std::vector<zor_cmac_req> r;
  for (size_t i = 0; i < n; ++i) r.push_back(Req(cases[i].key, *cases[i].iv, *cases[i].m, &macs[i]));
  const size_t before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_cmac_batch(r.data(), n), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
  EXPECT_EQ(Field(zm_.LastLine(kSub), "map"), GetParam() == Mode::kGuest ? 1 + 2 * static_cast<long>(n) : 0);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(r[i].status, 0);
    ASSERT_EQ(r[i].mac_len, 16u);
    EXPECT_EQ(Bytes(macs[i].begin(), macs[i].begin() + 16), cases[i].want);
    EXPECT_EQ(Bytes(macs[i].begin() + 16, macs[i].end()), Bytes(16, 0xEE));
  }
}

// Per-request outcomes: a firmware refusal keeps the MAC buffer; a room of
// 8 gives that request -5 (the next is delivered, the call returns -5); a
// MAC reported above 16 bytes is status 60 with nothing copied; a failed
// dispatch hands back the statuses and no MAC.
TEST_P(ZorCmac, PerRequestOutcomes) {
  const Bytes m(33, 0x33);
  Bytes a(16, 0xEE), b(16, 0xEE), c8(8, 0xEE), d(16, 0xEE);
  std::vector<zor_cmac_req> r{Req(kSm4, kZeroIv, m, &a), Req(0x86000009, kZeroIv, m, &b), Req(kSm4, kZeroIv, m, &c8),
                              Req(kSm4, kZeroIv, m, &d)};
  r[0].auth = OwnAuth(2);
  const std::string err = StderrOf([&] { EXPECT_EQ(zor_cmac_batch(r.data(), 4), -5); });
  EXPECT_NE(err.find("reqs[2] mac len is too small"), std::string::npos) << err;
  EXPECT_EQ(r[0].status, 37);
  EXPECT_EQ(r[1].status, 15);
  EXPECT_EQ(r[2].status, -5);
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(a, Bytes(16, 0xEE));
  EXPECT_EQ(c8, Bytes(8, 0xEE));
  EXPECT_EQ(r[2].mac_len, 8u);
  EXPECT_EQ(d, OsslCmac("SM4-CBC", kSm4Key, m));

  Seed(zm_, 0x87000001, kSm4Key);  // a type without a CMAC cipher: 12
  zor_cmac_req t = Req(0x87000001, kZeroIv, m, &b);
  ASSERT_EQ(zor_cmac_batch(&t, 1), 0);
  EXPECT_EQ(t.status, 12);

  zm_.Ctl("psp km overlong 0x110F on");
  zor_cmac_req o = Req(kSm4, kZeroIv, m, &b);
  ASSERT_EQ(zor_cmac_batch(&o, 1), 0);
  zm_.Ctl("psp km overlong 0x110F off");
  EXPECT_EQ(o.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_EQ(b, Bytes(16, 0xEE));
  EXPECT_EQ(o.mac_len, 16u);

  zor_cmac_req f[2] = {Req(kSm4, kZeroIv, m, &b), Req(kSm4, kZeroIv, m, &b)};
  zm_.Ctl("psp km status 0x110F 1 17");
  EXPECT_EQ(zor_cmac_batch(f, 2), -17);
  EXPECT_EQ(f[0].status, 0);
  EXPECT_EQ(f[1].status, 0);
  EXPECT_EQ(b, Bytes(16, 0xEE));
}

// Refusals of a request: nothing of its slice is sent.
TEST_P(ZorCmac, RequestChecks) {
  const Bytes m(16, 1);
  Bytes mac(16);
  struct Case {
    const char *what, *msg;
    void (*bend)(zor_cmac_req &);
    int rc;
  } cases[] = {
      {"iv", "reqs[2] iv is null pointer", [](zor_cmac_req &q) { q.iv = nullptr; }, -2},
      {"data", "reqs[2] src data is null pointer", [](zor_cmac_req &q) { q.src_data = nullptr; }, -2},
      {"length", "reqs[2] src len is zero", [](zor_cmac_req &q) { q.src_len = 0; }, -13},
      {"mac", "reqs[2] mac is null pointer", [](zor_cmac_req &q) { q.mac = nullptr; }, -2},
      {"room", "reqs[2] mac len is zero", [](zor_cmac_req &q) { q.mac_len = 0; }, -13},
  };
  const size_t before = zm_.CountSub(kSub);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<zor_cmac_req> r(3, Req(kSm4, kZeroIv, m, &mac));
    c.bend(r[2]);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_cmac_batch(r.data(), 3), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    EXPECT_NE(err.find("_zor_cmac_execute_batch failed with ret: " + std::to_string(c.rc)), std::string::npos);
    for (const auto &q : r) EXPECT_EQ(q.status, -9);
  }
  EXPECT_EQ(zm_.CountSub(kSub), before);
}

// Slicing: 128 requests in one command in legacy mode; in offset mode two
// requests of 1.2 MB are two commands (a failing second leaves the first
// MAC delivered) and one near the largest block is refused with -10.
TEST_P(ZorCmac, Slicing) {
  std::vector<Bytes> macs(128, Bytes(16));
  const Bytes small(100, 7);
  std::vector<zor_cmac_req> r;
  for (auto &mac : macs) r.push_back(Req(kSm4, kZeroIv, small, &mac));
  size_t before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_cmac_batch(r.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
  EXPECT_EQ(r[127].status, 0);
  EXPECT_EQ(macs[127], OsslCmac("SM4-CBC", kSm4Key, small));

  const Bytes big(1200000, 9);
  Bytes m1(16, 0xEE), m2(16, 0xEE);
  std::vector<zor_cmac_req> two{Req(kSm4, kZeroIv, big, &m1), Req(kSm4, kZeroIv, big, &m2)};
  before = zm_.CountSub(kSub);
  zm_.Ctl(Offset() ? "psp km status 0x110F 2 17" : "psp km status 0x110F 1 17");
  EXPECT_EQ(zor_cmac_batch(two.data(), 2), -17);
  EXPECT_EQ(zm_.CountSub(kSub), before + (Offset() ? 2 : 1));
  if (Offset()) {
    EXPECT_EQ(two[0].status, 0);
    EXPECT_EQ(m1, OsslCmac("SM4-CBC", kSm4Key, big));
    EXPECT_EQ(m2, Bytes(16, 0xEE));

    const Bytes huge(get_max_mem_alloc_size() - 100, 1);
    zor_cmac_req h = Req(kSm4, kZeroIv, huge, &m2);
    before = zm_.CountSub(kSub);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_cmac_batch(&h, 1), -10); });
    EXPECT_NE(err.find("cmac request requires too much memory and is not supported"), std::string::npos) << err;
    EXPECT_EQ(zm_.CountSub(kSub), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorCmac, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
