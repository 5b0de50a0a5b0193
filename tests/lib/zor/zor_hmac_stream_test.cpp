// labels: sim
// The streaming HMAC batches (start 0x111E, update 0x111F, end 0x1120)
// against the simulated firmware in offset mode, legacy mode and a guest
// in legacy mode. Oracles: OpenSSL's HMAC of the whole message, the
// firmware's chain checker (the chain of every command must be the rule's,
// else status 11), the km trace's descriptor count and the heap's
// live-block count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/lib/zor/zor_hmac_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kInitSub = 0x111E, kUpdSub = 0x111F, kFinSub = 0x1120;

zor_hmac_init_req Start(uint32_t alg, const HmacKey &k, const uint8_t *p, size_t n) {
  zor_hmac_init_req r;
  memset(&r, 0x5A, sizeof r);  // a start resets whatever the context held
  r.status = -9;
  r.flags = 0;
  r.key_id = k.id;
  r.alg = alg;
  r.auth = OwnAuth();
  r.src_len = static_cast<uint32_t>(n);
  r.src_data = p;
  return r;
}

zor_hmac_update_req Update(const zor_hmac_ctx &x, const uint8_t *p, size_t n) {
  zor_hmac_update_req r{};
  r.ctx = x;
  r.status = -9;
  r.src_len = static_cast<uint32_t>(n);
  r.src_data = p;
  return r;
}

zor_hmac_final_req Final(const zor_hmac_ctx &x, const HmacKey &k, const uint8_t *p, size_t n, uint8_t *mac) {
  zor_hmac_final_req r{};
  r.ctx = x;
  r.status = -9;
  r.key_id = k.id;
  r.auth = OwnAuth();
  r.src_data = p;
  r.src_len = static_cast<uint32_t>(n);
  memset(mac, 0xEE, 40);
  r.dest_data = mac;
  r.dest_len = 32;
  return r;
}

bool Same(const zor_hmac_ctx &a, const zor_hmac_ctx &b) { return memcmp(&a, &b, sizeof a) == 0; }

class ZorHmacStream : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    SeedHmacKeys(zm_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  long Chain(uint32_t sub) { return zm_.KmField(sub, "chain"); }
  // Started: a context of |alg| after a start over |n| bytes of |m|.
  zor_hmac_ctx Started(uint32_t alg, const Bytes &m, size_t n) {
    zor_hmac_init_req r = Start(alg, kHmacKeys[0], m.data(), n);
    EXPECT_EQ(zor_hmac_init_batch(&r, 1), 0);
    EXPECT_EQ(r.status, 0);
    return r.ctx;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Random messages cut at random places, six contexts (every algorithm,
// every key) in each batch: start, three updates and the end equal
// OpenSSL's HMAC of the whole message.
TEST_P(ZorHmacStream, EqualsOneShot) {
  std::mt19937 rng(1234 + static_cast<unsigned>(GetParam()));
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  constexpr int kN = 6;
  std::vector<Bytes> msg(kN);
  std::vector<std::vector<size_t>> cut(kN);
  for (int i = 0; i < kN; ++i) {
    cut[i] = {pick(0, 150), pick(1, 200), pick(1, 70), pick(1, 300), pick(0, 100)};
    size_t total = 0;
    for (size_t c : cut[i]) total += c;
    msg[i] = Pattern(total, static_cast<uint32_t>(pick(0, 1000)));
  }
  auto alg = [](int i) { return kHmacAlgs[i % 3]; };
  auto key = [](int i) -> const HmacKey & { return kHmacKeys[(i / 3 + i) % 3]; };
  std::vector<size_t> at(kN, 0);
  zor_hmac_init_req s[kN];
  for (int i = 0; i < kN; ++i) {
    s[i] = Start(alg(i), key(i), msg[i].data(), cut[i][0]);
    at[i] = cut[i][0];
  }
  ASSERT_EQ(zor_hmac_init_batch(s, kN), 0);
  zor_hmac_ctx x[kN];
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(s[i].status, 0) << i;
    x[i] = s[i].ctx;
  }
  for (int step = 1; step <= 3; ++step) {
    zor_hmac_update_req u[kN];
    for (int i = 0; i < kN; ++i) {
      u[i] = Update(x[i], msg[i].data() + at[i], cut[i][step]);
      at[i] += cut[i][step];
    }
    ASSERT_EQ(zor_hmac_update_batch(u, kN), 0);
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(u[i].status, 0) << i;
      x[i] = u[i].ctx;
      EXPECT_EQ(x[i].partial_len, at[i] % 64);
      EXPECT_EQ(x[i].processed_len, 64 + at[i] - at[i] % 64);
    }
  }
  uint8_t mac[kN][40];
  zor_hmac_final_req f[kN];
  for (int i = 0; i < kN; ++i) f[i] = Final(x[i], key(i), msg[i].data() + at[i], cut[i][4], mac[i]);
  ASSERT_EQ(zor_hmac_final_batch(f, kN), 0);
  for (int i = 0; i < kN; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(f[i].status, 0);
    const uint32_t n = alg(i) == ZOR_HMAC_SHA1 ? 20 : 32;
    EXPECT_EQ(f[i].dest_len, n);
    EXPECT_EQ(Bytes(mac[i], mac[i] + n), OsslHmac(alg(i), key(i).value, msg[i]));
  }
}

// The kept bytes and the descriptors: a start over 0 bytes (two
// descriptors) and over 100 (64 sent, 36 kept); an update of 10 on 20 kept
// (nothing sent, area still sized for three) and of 50 on 20 (64 sent, 6
// kept); an end with nothing left goes without a chain, one with data
// carries six descriptors with the total count.
TEST_P(ZorHmacStream, PartialsAndChains) {
  const Bytes m = Pattern(300, 5);
  zor_hmac_ctx x = Started(ZOR_HMAC_SM3, m, 0);
  EXPECT_EQ(Chain(kInitSub), 2);
  EXPECT_EQ(x.partial_len, 0u);
  EXPECT_EQ(x.processed_len, 64u);
  EXPECT_EQ(x.alg, ZOR_HMAC_SM3);
  EXPECT_EQ(x.reserved0, 0u);
  EXPECT_EQ(x.reserved1[0], 0u);

  x = Started(ZOR_HMAC_SM3, m, 100);
  EXPECT_EQ(Chain(kInitSub), 3);
  EXPECT_EQ(x.partial_len, 36u);
  EXPECT_EQ(Bytes(x.partial, x.partial + 36), Bytes(m.begin() + 64, m.begin() + 100));

  x = Started(ZOR_HMAC_SM3, m, 20);
  zor_hmac_update_req u = Update(x, m.data() + 20, 10);
  ASSERT_EQ(zor_hmac_update_batch(&u, 1), 0);
  ASSERT_EQ(u.status, 0);
  EXPECT_EQ(Chain(kUpdSub), 3);
  EXPECT_EQ(u.ctx.partial_len, 30u);
  EXPECT_EQ(u.ctx.processed_len, 64u);
  EXPECT_EQ(Bytes(u.ctx.partial, u.ctx.partial + 30), Bytes(m.begin(), m.begin() + 30));

  x = Started(ZOR_HMAC_SM3, m, 20);
  u = Update(x, m.data() + 20, 50);
  ASSERT_EQ(zor_hmac_update_batch(&u, 1), 0);
  EXPECT_EQ(u.ctx.partial_len, 6u);
  EXPECT_EQ(u.ctx.processed_len, 128u);
  EXPECT_EQ(Bytes(u.ctx.partial, u.ctx.partial + 6), Bytes(m.begin() + 64, m.begin() + 70));

  uint8_t mac[2][40];
  const zor_hmac_ctx whole = Started(ZOR_HMAC_SM3, m, 128);  // nothing kept
  zor_hmac_final_req f = Final(whole, kHmacKeys[0], nullptr, 0, mac[0]);
  ASSERT_EQ(zor_hmac_final_batch(&f, 1), 0);
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(Chain(kFinSub), 0);
  EXPECT_EQ(Bytes(mac[0], mac[0] + 32), OsslHmac(ZOR_HMAC_SM3, kHmacKeys[0].value, Bytes(m.begin(), m.begin() + 128)));

  zor_hmac_final_req g[2] = {Final(u.ctx, kHmacKeys[0], m.data() + 70, 30, mac[0]),
                             Final(whole, kHmacKeys[0], m.data() + 128, 1, mac[1])};
  ASSERT_EQ(zor_hmac_final_batch(g, 2), 0);
  EXPECT_EQ(Chain(kFinSub), 12);
  EXPECT_EQ(Bytes(mac[0], mac[0] + 32), OsslHmac(ZOR_HMAC_SM3, kHmacKeys[0].value, Bytes(m.begin(), m.begin() + 100)));
  EXPECT_EQ(Bytes(mac[1], mac[1] + 32), OsslHmac(ZOR_HMAC_SM3, kHmacKeys[0].value, Bytes(m.begin(), m.begin() + 129)));
  EXPECT_EQ(g[0].ctx.processed_len, 64u + 100u);
}

// Refusals before sending (records untouched), a failed dispatch (statuses
// -1, contexts as they were; a start's holds only its alg) and a changed
// state (a wrong MAC, nothing worse).
TEST_P(ZorHmacStream, RefusalsAndFailures) {
  const Bytes m = Pattern(200, 6);
  const zor_hmac_ctx x = Started(ZOR_HMAC_SM3, m, 20);
  uint8_t mac[40];
  struct Case {
    const char *what;
    void (*bend)(zor_hmac_ctx &, uint32_t &len, uint32_t &dest_len);
    int upd_rc, fin_rc;
    const char *msg;
  } cases[] = {
      {"alg 0", [](zor_hmac_ctx &c, uint32_t &, uint32_t &) { c.alg = 0; }, -10, -10, "hmac algorithm is unsupported"},
      {"partial 64", [](zor_hmac_ctx &c, uint32_t &, uint32_t &) { c.partial_len = 64; }, -13, -13, "partial len 64"},
      {"near 4G", [](zor_hmac_ctx &c, uint32_t &, uint32_t &) { c.processed_len = 0xFFFFFFC0u; }, -6, -6,
       "processed len is beyond 4GB"},
      {"dest 31", [](zor_hmac_ctx &, uint32_t &, uint32_t &d) { d = 31; }, 0, -5, "reqs[0] dest len is too small"},
      {"len 0", [](zor_hmac_ctx &, uint32_t &l, uint32_t &) { l = 0; }, -13, 0, "reqs[0] src len is zero"},
  };
  const size_t upd_before = zm_.CountSub(kUpdSub), fin_before = zm_.CountSub(kFinSub);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zor_hmac_ctx y = x;
    uint32_t len = 60, dest = 32;
    c.bend(y, len, dest);
    if (c.upd_rc != 0) {
      zor_hmac_update_req u = Update(y, m.data(), len);
      const std::string err = StderrOf([&] { EXPECT_EQ(zor_hmac_update_batch(&u, 1), c.upd_rc); });
      EXPECT_NE(err.find(c.msg), std::string::npos) << err;
      EXPECT_EQ(u.status, -9);
      EXPECT_TRUE(Same(u.ctx, y));
    }
    if (c.fin_rc != 0) {
      zor_hmac_final_req f = Final(y, kHmacKeys[0], m.data(), len, mac);
      f.dest_len = dest;
      const std::string err = StderrOf([&] { EXPECT_EQ(zor_hmac_final_batch(&f, 1), c.fin_rc); });
      EXPECT_NE(err.find(c.msg), std::string::npos) << err;
      EXPECT_EQ(f.status, -9);
      EXPECT_EQ(mac[0], 0xEE);
    }
  }
  EXPECT_EQ(zm_.CountSub(kUpdSub), upd_before);
  EXPECT_EQ(zm_.CountSub(kFinSub), fin_before);
  zor_hmac_init_req bad = Start(ZOR_HMAC_SM3, kHmacKeys[0], nullptr, 5);
  EXPECT_EQ(zor_hmac_init_batch(&bad, 1), -2);

  // SHA-1: 20 bytes of room are enough.
  const zor_hmac_ctx s1 = Started(ZOR_HMAC_SHA1, m, 70);
  zor_hmac_final_req f1 = Final(s1, kHmacKeys[0], m.data() + 70, 5, mac);
  f1.dest_len = 20;
  ASSERT_EQ(zor_hmac_final_batch(&f1, 1), 0);
  EXPECT_EQ(f1.dest_len, 20u);
  EXPECT_EQ(Bytes(mac, mac + 20), OsslHmac(ZOR_HMAC_SHA1, kHmacKeys[0].value, Bytes(m.begin(), m.begin() + 75)));

  // Failed dispatches.
  zor_hmac_update_req u2[2] = {Update(x, m.data() + 20, 100), Update(x, m.data() + 20, 5)};
  zm_.Ctl("psp km status 0x111f 1 17");
  EXPECT_EQ(zor_hmac_update_batch(u2, 2), -17);
  for (const auto &q : u2) {
    EXPECT_EQ(q.status, -1);
    EXPECT_TRUE(Same(q.ctx, x));
  }
  zor_hmac_final_req f2 = Final(x, kHmacKeys[0], m.data() + 20, 5, mac);
  zm_.Ctl("psp km status 0x1120 1 17");
  EXPECT_EQ(zor_hmac_final_batch(&f2, 1), -17);
  EXPECT_EQ(f2.status, -1);
  EXPECT_TRUE(Same(f2.ctx, x));
  EXPECT_EQ(mac[0], 0xEE);
  zor_hmac_init_req s2 = Start(ZOR_HMAC_SHA256, kHmacKeys[1], m.data(), 100);
  zm_.Ctl("psp km status 0x111e 1 17");
  EXPECT_EQ(zor_hmac_init_batch(&s2, 1), -17);
  EXPECT_EQ(s2.status, -1);
  zor_hmac_ctx only_alg{};
  only_alg.alg = ZOR_HMAC_SHA256;
  EXPECT_TRUE(Same(s2.ctx, only_alg));

  // A changed state gives a wrong MAC.
  zor_hmac_ctx t = Started(ZOR_HMAC_SHA256, m, 130);
  t.inner_state[3] ^= 0x40;
  zor_hmac_final_req f3 = Final(t, kHmacKeys[0], nullptr, 0, mac);
  ASSERT_EQ(zor_hmac_final_batch(&f3, 1), 0);
  EXPECT_EQ(f3.status, 0);
  EXPECT_NE(Bytes(mac, mac + 32), OsslHmac(ZOR_HMAC_SHA256, kHmacKeys[0].value, Bytes(m.begin(), m.begin() + 130)));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorHmacStream, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
