// labels: sim
// The one-shot HMAC batches (0x110E, 0x1117) against the simulated
// firmware in offset mode, legacy mode and a guest in legacy mode.
// Oracles: OpenSSL's HMAC under the seeded keys and under the key OpenSSL's
// KBKDF (counter mode, HMAC-SM3) derives, the firmware's chain checker
// (a chain that differs from the rule answers 11), the command traces and
// the heap's live-block count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "tests/lib/zor/zor_hmac_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kSub = 0x110E, kKdfSub = 0x1117, kKdfKey = 0x82000009;
const Bytes kKdfMaterial = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

struct Out {
  uint8_t mac[40];
};

zor_hmac_req Req(uint32_t alg, const HmacKey &k, const Bytes &msg, Out *out) {
  zor_hmac_req r{};
  r.status = -9;
  r.key_id = k.id;
  r.alg = alg;
  r.auth = OwnAuth();
  r.src_data = msg.data();
  r.src_len = static_cast<uint32_t>(msg.size());
  memset(out->mac, 0xEE, sizeof out->mac);
  r.dest_data = out->mac;
  r.dest_len = 32;
  return r;
}

zor_hmac_kdf_req KdfReq(uint32_t alg, uint32_t bits, const Bytes &info, const Bytes &msg, Out *out) {
  zor_hmac_kdf_req r{};
  r.status = -9;
  r.alg_id = alg;
  r.key_bits = bits;
  r.kdf_alg = ZOR_KDF_SM3_HMAC;
  r.kdf_key_id = kKdfKey;
  r.kdf_auth = OwnAuth();
  r.kdf_data = info.data();
  r.kdf_len = static_cast<uint32_t>(info.size());
  r.alg = alg;
  r.src_data = msg.data();
  r.src_len = static_cast<uint32_t>(msg.size());
  memset(out->mac, 0xEE, sizeof out->mac);
  r.dest_data = out->mac;
  r.dest_len = 32;
  return r;
}

Bytes Mac(const Out &o, uint32_t n) { return Bytes(o.mac, o.mac + n); }

class ZorHmac : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    SeedHmacKeys(zm_);
    Seed(zm_, kKdfKey, kKdfMaterial);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }
  long Chain(uint32_t sub) { return zm_.KmField(sub, "chain"); }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Every algorithm under every key over lengths around the block size equals
// OpenSSL's HMAC; SHA-1 answers 20 bytes. The mixed batch goes without a
// chain; SM3 alone carries six descriptors per request (map table in a
// guest: three areas and a message each).
TEST_P(ZorHmac, MacsEqualOpenSsl) {
  const size_t lens[] = {1, 63, 64, 65, 200, 1000, 9};
  std::vector<Bytes> msgs;
  std::vector<Out> outs(9);
  std::vector<zor_hmac_req> r;
  for (size_t i = 0; i < 9; ++i) msgs.push_back(Pattern(lens[i % 7], static_cast<uint32_t>(i)));
  for (size_t i = 0; i < 9; ++i) r.push_back(Req(kHmacAlgs[i % 3], kHmacKeys[i / 3], msgs[i], &outs[i]));
  ASSERT_EQ(zor_hmac_batch(r.data(), 9), 0);
  EXPECT_EQ(Chain(kSub), 0);
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r[i].status, 0);
    const uint32_t n = r[i].alg == ZOR_HMAC_SHA1 ? 20 : 32;
    EXPECT_EQ(r[i].dest_len, n);
    EXPECT_EQ(Mac(outs[i], n), OsslHmac(r[i].alg, kHmacKeys[i / 3].value, msgs[i]));
    EXPECT_EQ(outs[i].mac[n], 0xEE);
  }
  zor_hmac_req s[3] = {Req(ZOR_HMAC_SM3, kHmacKeys[0], msgs[5], &outs[0]),
                       Req(ZOR_HMAC_SM3, kHmacKeys[1], msgs[0], &outs[1]),
                       Req(ZOR_HMAC_SM3, kHmacKeys[2], msgs[2], &outs[2])};
  s[1].dest_len = 100;
  ASSERT_EQ(zor_hmac_batch(s, 3), 0);
  EXPECT_EQ(Chain(kSub), 18);
  EXPECT_EQ(Field(zm_.LastLine(kSub), "map"), GetParam() == Mode::kGuest ? 3 + 3 : 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i].status, 0);
  EXPECT_EQ(s[1].dest_len, 32u);
  EXPECT_EQ(Mac(outs[1], 32), OsslHmac(ZOR_HMAC_SM3, kHmacKeys[1].value, msgs[0]));
}

// Refusals before anything is sent (records untouched), firmware refusals
// as statuses, and a failed dispatch that hands back statuses only.
TEST_P(ZorHmac, RefusalsAndStatuses) {
  const Bytes m(40, 5);
  Out o[2];
  struct Case {
    const char *what;
    void (*bend)(zor_hmac_req &);
    int rc;
    const char *msg;
  } cases[] = {
      {"dest 31", [](zor_hmac_req &q) { q.dest_len = 31; }, -5, "reqs[1] dest len is too small"},
      {"no length", [](zor_hmac_req &q) { q.src_len = 0; }, -13, "reqs[1] src len is zero"},
      {"no data", [](zor_hmac_req &q) { q.src_data = nullptr; }, -2, "reqs[1] src data is null pointer"},
      {"no dest", [](zor_hmac_req &q) { q.dest_data = nullptr; }, -2, "reqs[1] dest data is null pointer"},
      {"alg", [](zor_hmac_req &q) { q.alg = 0x10013; }, -10, "hmac request requires too much memory and is not supported"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zor_hmac_req q[2] = {Req(ZOR_HMAC_SM3, kHmacKeys[0], m, &o[0]), Req(ZOR_HMAC_SM3, kHmacKeys[1], m, &o[1])};
    c.bend(q[1]);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_hmac_batch(q, 2), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    if (c.rc == -10) {
      EXPECT_NE(err.find("hmac algorithm is unsupported"), std::string::npos) << err;
    }
    EXPECT_EQ(q[0].status, -9);
    EXPECT_EQ(o[0].mac[0], 0xEE);
  }
  EXPECT_EQ(zm_.CountSub(kSub), 0u);
  EXPECT_EQ(zor_hmac_batch(nullptr, 1), -2);

  zor_hmac_req s[2] = {Req(ZOR_HMAC_SHA1, kHmacKeys[0], m, &o[0]), Req(ZOR_HMAC_SM3, kHmacKeys[1], m, &o[1])};
  s[0].dest_len = 20;
  s[1].auth = OwnAuth(9);  // wrong code
  ASSERT_EQ(zor_hmac_batch(s, 2), 0);
  EXPECT_EQ(s[0].status, 0);
  EXPECT_EQ(s[0].dest_len, 20u);
  EXPECT_EQ(Mac(o[0], 20), OsslHmac(ZOR_HMAC_SHA1, kHmacKeys[0].value, m));
  EXPECT_EQ(s[1].status, 37);
  EXPECT_EQ(s[1].dest_len, 32u);
  EXPECT_EQ(o[1].mac[0], 0xEE);

  zor_hmac_req f[2] = {Req(ZOR_HMAC_SM3, kHmacKeys[0], m, &o[0]), Req(ZOR_HMAC_SM3, kHmacKeys[1], m, &o[1])};
  f[1].dest_len = 77;
  o[0].mac[0] = 0xEE;
  zm_.Ctl("psp km status 0x110e 1 17");
  EXPECT_EQ(zor_hmac_batch(f, 2), -17);
  EXPECT_EQ(f[0].status, 0);
  EXPECT_EQ(f[1].status, 0);
  EXPECT_EQ(f[1].dest_len, 77u);
  EXPECT_EQ(o[0].mac[0], 0xEE);
}

// Legacy mode sends 128 requests in one command; offset mode cuts large
// messages into several commands (each command's last request alone
// carries soc, which the checker holds to) and refuses one that fits no
// block.
TEST_P(ZorHmac, Slicing) {
  const Bytes small = Pattern(1024, 3);
  std::vector<Out> outs(128);
  std::vector<zor_hmac_req> r;
  for (size_t i = 0; i < 128; ++i) r.push_back(Req(ZOR_HMAC_SM3, kHmacKeys[i % 3], small, &outs[i]));
  size_t before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_hmac_batch(r.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
  EXPECT_EQ(r[127].status, 0);
  EXPECT_EQ(Mac(outs[127], 32), OsslHmac(ZOR_HMAC_SM3, kHmacKeys[127 % 3].value, small));

  const Bytes big = Pattern(900000, 4);
  zor_hmac_req three[3] = {Req(ZOR_HMAC_SM3, kHmacKeys[0], big, &outs[0]), Req(ZOR_HMAC_SM3, kHmacKeys[1], big, &outs[1]),
                           Req(ZOR_HMAC_SM3, kHmacKeys[2], big, &outs[2])};
  before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_hmac_batch(three, 3), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + (Offset() ? 2 : 1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i].status, 0) << i;
    EXPECT_EQ(Mac(outs[i], 32), OsslHmac(ZOR_HMAC_SM3, kHmacKeys[i].value, big)) << i;
  }
  if (Offset()) {
    const Bytes huge(2097000, 1);
    zor_hmac_req h = Req(ZOR_HMAC_SM3, kHmacKeys[0], huge, &outs[0]);
    before = zm_.CountSub(kSub);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_hmac_batch(&h, 1), -10); });
    EXPECT_NE(err.find("hmac request requires too much memory and is not supported"), std::string::npos) << err;
    EXPECT_EQ(zm_.CountSub(kSub), before);
  }
}

// The N-th allocation failing (command buffer, areas, blocks, map table)
// is -10 with nothing sent and no block left behind.
TEST_P(ZorHmac, AllocationFailuresLeaveNoBlock) {
  const Bytes m(70, 2);
  Out o[2];
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20u);
    zor_hmac_req q[2] = {Req(ZOR_HMAC_SM3, kHmacKeys[0], m, &o[0]), Req(ZOR_HMAC_SM3, kHmacKeys[1], m, &o[1])};
    const size_t before = zm_.CountSub(kSub);
    psp_heap_fail_nth_alloc_for_test(n);
    int rc = 0;
    (void)StderrOf([&] { rc = zor_hmac_batch(q, 2); });
    psp_heap_fail_nth_alloc_for_test(0);
    EXPECT_EQ(ZorMachine::Live(), live_);
    if (rc == 0) {
      EXPECT_EQ(q[1].status, 0);
      break;
    }
    EXPECT_EQ(rc, -10);
    EXPECT_EQ(zm_.CountSub(kSub), before);
    EXPECT_EQ(o[0].mac[0], 0xEE);
  }
}

// With a derived key: OpenSSL's HMAC under OpenSSL's KBKDF output; an empty
// KDF input and a KDF mode other than 0 are refused before sending.
TEST_P(ZorHmac, WithKdfEqualsOpenSsl) {
  const Bytes info = Unhex("00112233445566778899"), m1 = Pattern(100, 1), m2 = Pattern(64, 2);
  Out o[3];
  zor_hmac_kdf_req r[3] = {KdfReq(ZOR_HMAC_SM3, 128, info, m1, &o[0]), KdfReq(ZOR_HMAC_SHA256, 256, info, m2, &o[1]),
                           KdfReq(ZOR_HMAC_SHA1, 192, m1, m2, &o[2])};
  ASSERT_EQ(zor_hmac_with_kdf_batch(r, 3), 0);
  EXPECT_EQ(Chain(kKdfSub), 0);
  EXPECT_EQ(Field(zm_.LastLine(kKdfSub), "map"), GetParam() == Mode::kGuest ? 3 + 6 : 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r[i].status, 0) << i;
  EXPECT_EQ(Mac(o[0], 32), OsslHmac(ZOR_HMAC_SM3, OsslKdf(false, kKdfMaterial, info, 16), m1));
  EXPECT_EQ(Mac(o[1], 32), OsslHmac(ZOR_HMAC_SHA256, OsslKdf(false, kKdfMaterial, info, 32), m2));
  EXPECT_EQ(r[2].dest_len, 20u);
  EXPECT_EQ(Mac(o[2], 20), OsslHmac(ZOR_HMAC_SHA1, OsslKdf(false, kKdfMaterial, m1, 24), m2));

  zor_hmac_kdf_req s[2] = {KdfReq(ZOR_HMAC_SM3, 128, info, m1, &o[0]), KdfReq(ZOR_HMAC_SM3, 256, m2, m1, &o[1])};
  ASSERT_EQ(zor_hmac_with_kdf_batch(s, 2), 0);
  EXPECT_EQ(Chain(kKdfSub), 12);
  EXPECT_EQ(Mac(o[1], 32), OsslHmac(ZOR_HMAC_SM3, OsslKdf(false, kKdfMaterial, m2, 32), m1));

  struct Case {
    const char *what;
    void (*bend)(zor_hmac_kdf_req &);
    int rc;
    const char *msg;
  } cases[] = {
      {"kdf len 0", [](zor_hmac_kdf_req &q) { q.kdf_len = 0; }, -13, "reqs[0] src len is zero"},
      {"kdf mode 1", [](zor_hmac_kdf_req &q) { q.kdf_mode = 1; }, -49, "kdf_mode: 1 is invalid"},
      {"no kdf data", [](zor_hmac_kdf_req &q) { q.kdf_data = nullptr; }, -2, "reqs[0] src data is null pointer"},
      {"dest 31", [](zor_hmac_kdf_req &q) { q.dest_len = 31; }, -5, "reqs[0] dest len is too small"},
  };
  const size_t before = zm_.CountSub(kKdfSub);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zor_hmac_kdf_req q = KdfReq(ZOR_HMAC_SM3, 128, info, m1, &o[0]);
    c.bend(q);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_hmac_with_kdf_batch(&q, 1), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    EXPECT_EQ(q.status, -9);
  }
  EXPECT_EQ(zm_.CountSub(kKdfSub), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorHmac, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

// The chain rule follows the processor model: SHA-256 requests go with a
// chain only where the PSP engine has SHA-256 (model 6); SM3 always; one
// SHA-1 request sends its slice without a chain.
TEST(ZorHmacModel, ChainRuleFollowsModel) {
  for (int model : {5, 6}) {
    SCOPED_TRACE(model);
    ZorMachine zm;
    ASSERT_EQ(zm.Start(Mode::kOffset, 2400, model), "");
    SeedHmacKeys(zm);
    const Bytes m = Pattern(130, 9);
    Out o[3];
    struct Case {
      uint32_t algs[3];
      long chain;
    } cases[] = {
        {{ZOR_HMAC_SHA256, ZOR_HMAC_SHA256, ZOR_HMAC_SHA256}, model == 6 ? 18 : 0},
        {{ZOR_HMAC_SM3, ZOR_HMAC_SM3, ZOR_HMAC_SM3}, 18},
        {{ZOR_HMAC_SM3, ZOR_HMAC_SHA1, ZOR_HMAC_SM3}, 0},
        {{ZOR_HMAC_SM3, ZOR_HMAC_SHA256, ZOR_HMAC_SM3}, model == 6 ? 18 : 0},
    };
    for (const Case &c : cases) {
      zor_hmac_req r[3];
      for (int i = 0; i < 3; ++i) r[i] = Req(c.algs[i], kHmacKeys[i], m, &o[i]);
      ASSERT_EQ(zor_hmac_batch(r, 3), 0);
      EXPECT_EQ(zm.KmField(kSub, "chain"), c.chain);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(r[i].status, 0) << i;
        EXPECT_EQ(Mac(o[i], r[i].dest_len), OsslHmac(c.algs[i], kHmacKeys[i].value, m)) << i;
      }
    }
  }
}

}  // namespace
