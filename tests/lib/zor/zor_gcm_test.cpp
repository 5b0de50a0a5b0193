// labels: sim
// The one-shot GCM batch (0x111A) against the simulated firmware in offset
// mode, legacy mode and a guest in legacy mode, on a processor whose engine
// takes GCM chains (model 6). Oracles: SP 800-38D's AES-GCM vectors, RFC
// 8998's SM4-GCM vector, OpenSSL's AES-GCM, libgcrypt's SM4-GCM, the km
// trace (chains, commands) and the heap's live-block count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "tests/lib/zor/zor_gcm_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kSub = 0x111A;

class ZorGcm : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam(), 2400, 6), "");
    SeedGcmKeys(zm_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  // Msg: one message and its buffers (the record points into them).
  struct Msg {
    Bytes iv, aad, in, out, tag;
    zor_gcm_crypt_req r{};
  };
  static void Bind(Msg &m, uint32_t key, bool enc, uint32_t tag_len) {
    m.out.assign(m.in.size() + 8, 0xEE);
    if (m.tag.empty()) m.tag.assign(16, 0xEE);
    m.r.status = -9;
    m.r.flags = enc ? 0 : ZOR_GCM_DECRYPT;
    m.r.key = key;
    m.r.auth = OwnAuth();
    m.r.iv = m.iv.data();
    m.r.iv_len = static_cast<uint32_t>(m.iv.size());
    m.r.aad = m.aad.empty() ? nullptr : m.aad.data();
    m.r.aad_len = static_cast<uint32_t>(m.aad.size());
    m.r.src_data = m.in.empty() ? nullptr : m.in.data();
    m.r.src_len = static_cast<uint32_t>(m.in.size());
    m.r.dest_data = m.out.data();
    m.r.dest_len = static_cast<uint32_t>(m.out.size());
    m.r.tag = m.tag.data();
    m.r.tag_len = tag_len;
  }
  static Bytes Out(const Msg &m) { return Bytes(m.out.begin(), m.out.begin() + m.r.dest_len); }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Known answers: SP 800-38D's test cases 3, 4, 10 and 16 (AES-128, -192,
// -256), RFC 8998's SM4-GCM vector (an SM4 session key and a KEK), all in
// one batch; then the ciphertexts decrypt back in one batch.
TEST_P(ZorGcm, KnownAnswers) {
  const Bytes p4 = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const Bytes p3 = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b391aafd255");
  const Bytes a4 = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), iv4 = Unhex("cafebabefacedbaddecaf888");
  const Bytes psm4 = Unhex(
      "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbccccccccccccccccddddddddddddddddeeeeeeeeeeeeeeeeffffffffffffffffeeeeeeeeeeeeeeee"
      "aaaaaaaaaaaaaaaa");
  const Bytes ivsm4 = Unhex("00001234567800000000abcd");
  const Bytes csm4 = Unhex(
      "17f399f08c67d5ee19d0dc9969c4bb7d5fd46fd3756489069157b282bb200735d82710ca5c22f0ccfa7cbf93d496ac15a56834cbcf98c397b4"
      "024a2691233b8d");
  struct Case {
    const char *what;
    uint32_t key;
    Bytes iv, aad, p, c, t;
  } cases[] = {
      {"AES-128 case 3", kGcmAes128, iv4, {}, p3,
       Unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
             "ac973d58e091473f5985"),
       Unhex("4d5c2af327cd64a62cf35abd2ba6fab4")},
      {"AES-128 case 4", kGcmAes128, iv4, a4, p4,
       Unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
             "ac973d58e091"),
       Unhex("5bc94fbc3221a5db94fae95ae7121a47")},
      {"AES-192 case 10", kGcmAes192, iv4, a4, p4,
       Unhex("3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe3"
             "24d9ccda2710"),
       Unhex("2519498e80f1478f37ba55bd6d27618c")},
      {"AES-256 case 16", kGcmAes256, iv4, a4, p4,
       Unhex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
             "7a0abcc9f662"),
       Unhex("76fc6ece0f4e1768cddf8853bb2d551b")},
      {"SM4 RFC 8998", kGcmSm4, ivsm4, a4, psm4, csm4, Unhex("83de3541e4c2b58177e065a9bf7b62ec")},
      {"SM4 KEK", kGcmKek, ivsm4, a4, psm4, csm4, Unhex("83de3541e4c2b58177e065a9bf7b62ec")},
  };
  constexpr size_t n = sizeof cases / sizeof cases[0];
  for (bool enc : {true, false}) {
    SCOPED_TRACE(enc ? "encrypt" : "decrypt");
    std::vector<Msg> m(n);
    std::vector<zor_gcm_crypt_req> r;
    for (size_t i = 0; i < n; ++i) {
      m[i].iv = cases[i].iv;
      m[i].aad = cases[i].aad;
      m[i].in = enc ? cases[i].p : cases[i].c;
      if (!enc) m[i].tag = cases[i].t;
      Bind(m[i], cases[i].key, enc, 16);
      r.push_back(m[i].r);
    }
    const size_t before = zm_.CountSub(kSub);
    ASSERT_EQ(zor_gcm_crypt_batch(r.data(), n), 0);
    EXPECT_EQ(zm_.CountSub(kSub), before + 1);
    EXPECT_EQ(Chained(zm_, kSub), 2 * static_cast<long>(n));
    EXPECT_EQ(Field(zm_.LastLine(kSub), "map"), GetParam() == Mode::kGuest ? 2 + 2 * static_cast<long>(n) : 0);
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(r[i].status, 0);
      ASSERT_EQ(r[i].dest_len, cases[i].p.size());
      m[i].r = r[i];
      EXPECT_EQ(Out(m[i]), enc ? cases[i].c : cases[i].p);
      EXPECT_EQ(m[i].tag, cases[i].t);
    }
  }
}

// Random messages under every key type against OpenSSL and libgcrypt, with
// every accepted tag length (a short tag is the full tag's first bytes)
// and an empty input (the tag of the AAD alone), encrypted then decrypted.
TEST_P(ZorGcm, RandomAgainstOracles) {
  std::mt19937 rng(62);
  const uint32_t keys[] = {kGcmSm4, kGcmKek, kGcmAes128, kGcmAes192, kGcmAes256};
  const uint32_t tags[] = {4, 8, 12, 13, 14, 15, 16};
  std::vector<Msg> m(21);
  std::vector<zor_gcm_crypt_req> r;
  std::vector<Bytes> want(m.size()), full(m.size(), Bytes(16));
  for (size_t i = 0; i < m.size(); ++i) {
    m[i].iv.resize(12);
    for (auto &b : m[i].iv) b = static_cast<uint8_t>(rng());
    m[i].aad.resize(rng() % 150);
    m[i].in.resize(i % 7 == 3 ? 0 : rng() % 300);
    for (auto &b : m[i].aad) b = static_cast<uint8_t>(rng());
    for (auto &b : m[i].in) b = static_cast<uint8_t>(rng());
    const uint32_t key = keys[i % 5];
    ASSERT_TRUE(RefGcm(key, m[i].iv, m[i].aad, true, m[i].in, &want[i], full[i].data()));
    Bind(m[i], key, true, tags[i % 7]);
    r.push_back(m[i].r);
  }
  ASSERT_EQ(zor_gcm_crypt_batch(r.data(), static_cast<uint32_t>(r.size())), 0);
  std::vector<zor_gcm_crypt_req> back;
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    m[i].r = r[i];
    EXPECT_EQ(r[i].status, 0);
    EXPECT_EQ(Out(m[i]), want[i]);
    const uint32_t tl = tags[i % 7];
    EXPECT_EQ(Bytes(m[i].tag.begin(), m[i].tag.begin() + tl), Bytes(full[i].begin(), full[i].begin() + tl));
    EXPECT_EQ(Bytes(m[i].tag.begin() + tl, m[i].tag.end()), Bytes(16 - tl, 0xEE));
    m[i].in = want[i];
    Bind(m[i], r[i].key, false, tl);
    back.push_back(m[i].r);
  }
  ASSERT_EQ(zor_gcm_crypt_batch(back.data(), static_cast<uint32_t>(back.size())), 0);
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    m[i].r = back[i];
    EXPECT_EQ(back[i].status, 0);
    Bytes plain;
    uint8_t t[16];
    ASSERT_TRUE(RefGcm(back[i].key, m[i].iv, m[i].aad, false, want[i], &plain, t));
    EXPECT_EQ(Out(m[i]), plain);
  }
}

// Refusals before anything is sent: tag lengths 0, 1, 11, 17, a 16-byte
// IV, short room, null pointers; the message names the request.
TEST_P(ZorGcm, RequestChecks) {
  struct Case {
    const char *what, *msg;
    void (*bend)(zor_gcm_crypt_req &);
    int rc;
  } cases[] = {
      {"tag 0", "reqs[1] tag len is invalid", [](zor_gcm_crypt_req &q) { q.tag_len = 0; }, -13},
      {"tag 1", "reqs[1] tag len is invalid", [](zor_gcm_crypt_req &q) { q.tag_len = 1; }, -13},
      {"tag 11", "reqs[1] tag len is invalid", [](zor_gcm_crypt_req &q) { q.tag_len = 11; }, -13},
      {"tag 17", "reqs[1] tag len is invalid", [](zor_gcm_crypt_req &q) { q.tag_len = 17; }, -13},
      {"iv 16", "reqs[1] iv len only support 12 byte now", [](zor_gcm_crypt_req &q) { q.iv_len = 16; }, -13},
      {"room", "reqs[1] dest len is too small", [](zor_gcm_crypt_req &q) { q.dest_len = q.src_len - 1; }, -5},
      {"src", "reqs[1] src data is null pointer", [](zor_gcm_crypt_req &q) { q.src_data = nullptr; }, -2},
      {"tag", "reqs[1] tag is null pointer", [](zor_gcm_crypt_req &q) { q.tag = nullptr; }, -2},
      {"iv", "reqs[1] iv is null pointer", [](zor_gcm_crypt_req &q) { q.iv = nullptr; }, -2},
      {"dest", "reqs[1] dest data is null pointer", [](zor_gcm_crypt_req &q) { q.dest_data = nullptr; }, -2},
      {"aad", "reqs[1] aad is null pointer", [](zor_gcm_crypt_req &q) { q.aad = nullptr; }, -2},
  };
  Msg m;
  m.iv.assign(16, 1);
  m.aad.assign(5, 2);
  m.in.assign(40, 3);
  m.iv.resize(12);
  Bind(m, kGcmSm4, true, 16);
  const size_t before = zm_.CountSub(kSub);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<zor_gcm_crypt_req> r(3, m.r);
    c.bend(r[1]);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_gcm_crypt_batch(r.data(), 3), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    for (const auto &q : r) EXPECT_EQ(q.status, -9);
  }
  EXPECT_EQ(zm_.CountSub(kSub), before);
  EXPECT_EQ(m.out, Bytes(48, 0xEE));
}

// Chains as the km trace shows them: an AAD of 127 bytes keeps the chain,
// 128 drops it; an empty input drops it; SM4 and AES ride one chain.
TEST_P(ZorGcm, Chains) {
  struct Case {
    const char *what;
    size_t aad, len;
    uint32_t second_key;
    long chain;
  } cases[] = {
      {"aad 127", 127, 32, kGcmSm4, 4},
      {"aad 128", 128, 32, kGcmSm4, 0},
      {"empty input", 0, 0, kGcmSm4, 0},
      {"SM4 beside AES", 20, 17, kGcmAes256, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Msg m[2];
    std::vector<zor_gcm_crypt_req> r;
    Bytes want[2];
    uint8_t t[2][16];
    for (int i = 0; i < 2; ++i) {
      m[i].iv.assign(12, static_cast<uint8_t>(i));
      m[i].aad.assign(c.aad, 0x41);
      m[i].in.assign(i == 0 ? c.len : 33, 0x52);
      const uint32_t key = i == 0 ? kGcmSm4 : c.second_key;
      ASSERT_TRUE(RefGcm(key, m[i].iv, m[i].aad, true, m[i].in, &want[i], t[i]));
      Bind(m[i], key, true, 16);
      r.push_back(m[i].r);
    }
    ASSERT_EQ(zor_gcm_crypt_batch(r.data(), 2), 0);
    EXPECT_EQ(Chained(zm_, kSub), c.chain);
    for (int i = 0; i < 2; ++i) {
      m[i].r = r[i];
      EXPECT_EQ(r[i].status, 0);
      EXPECT_EQ(Out(m[i]), want[i]);
      EXPECT_EQ(m[i].tag, Bytes(t[i], t[i] + 16));
    }
  }
}

// A wrong tag in the second of three decryptions: -63, that request's
// status -63 and its output untouched; the first and third delivered.
TEST_P(ZorGcm, TagMismatch) {
  Msg m[3];
  std::vector<zor_gcm_crypt_req> r;
  Bytes plain[3];
  for (int i = 0; i < 3; ++i) {
    m[i].iv.assign(12, static_cast<uint8_t>(7 + i));
    m[i].aad.assign(9, 0x33);
    plain[i].assign(50 + i, static_cast<uint8_t>(0x60 + i));
    Bytes ct;
    uint8_t t[16];
    ASSERT_TRUE(RefGcm(kGcmAes128, m[i].iv, m[i].aad, true, plain[i], &ct, t));
    m[i].in = ct;
    m[i].tag.assign(t, t + 16);
    if (i == 1) m[i].tag[3] ^= 1;
    Bind(m[i], kGcmAes128, false, 16);
    r.push_back(m[i].r);
  }
  const std::string err = StderrOf([&] { EXPECT_EQ(zor_gcm_crypt_batch(r.data(), 3), -63); });
  EXPECT_NE(err.find("reqs[1] tag check failed"), std::string::npos) << err;
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, -63);
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(m[1].out, Bytes(m[1].out.size(), 0xEE));
  for (int i : {0, 2}) {
    m[i].r = r[i];
    EXPECT_EQ(Out(m[i]), plain[i]);
  }
}

// A key type without GCM (0x89) anywhere fails the call with -10 after the
// message, nothing of its slice sent; legacy mode sends 128 requests in one
// command, offset mode slices large requests into several.
TEST_P(ZorGcm, KeyTypeAndSlicing) {
  Msg m;
  m.iv.assign(12, 1);
  m.in.assign(100, 2);
  Bind(m, kGcmSm4, true, 16);
  std::vector<zor_gcm_crypt_req> r(128, m.r);
  r[77].key = 0x89000001;
  size_t before = zm_.CountSub(kSub);
  std::string err = StderrOf([&] { EXPECT_EQ(zor_gcm_crypt_batch(r.data(), 128), -10); });
  EXPECT_NE(err.find("gcm algorithm is unsupported"), std::string::npos) << err;
  EXPECT_NE(err.find("gcm_crypt request requires too much memory and is not supported"), std::string::npos) << err;
  EXPECT_EQ(zm_.CountSub(kSub), before);

  std::vector<Bytes> outs(128, Bytes(100));
  for (size_t i = 0; i < 128; ++i) {
    r[i] = m.r;
    r[i].dest_data = outs[i].data();
  }
  ASSERT_EQ(zor_gcm_crypt_batch(r.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
  EXPECT_EQ(r[127].status, 0);

  const Bytes big(1100000, 5);
  Bytes o1(big.size()), o2(big.size());
  m.in = big;
  Bind(m, kGcmAes128, true, 16);
  zor_gcm_crypt_req two[2] = {m.r, m.r};
  two[0].dest_data = o1.data();
  two[1].dest_data = o2.data();
  before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_gcm_crypt_batch(two, 2), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + (GetParam() == Mode::kOffset ? 2 : 1));
  EXPECT_EQ(o1, o2);
}

// A command the firmware refuses as a whole: its result, the entries as
// staged (-1) in the statuses, nothing delivered.
TEST_P(ZorGcm, DispatchFailure) {
  Msg m;
  m.iv.assign(12, 1);
  m.in.assign(24, 2);
  Bind(m, kGcmAes128, true, 16);
  zm_.Ctl("psp km status 0x111A 1 17");
  EXPECT_EQ(zor_gcm_crypt_batch(&m.r, 1), -17);
  EXPECT_EQ(m.r.status, -1);
  EXPECT_EQ(m.out, Bytes(32, 0xEE));
  EXPECT_EQ(m.tag, Bytes(16, 0xEE));
}

// Lengths whose sum passes 4 GiB are summed in 64 bits: the request is
// refused for its size (-10) before anything is copied or sent.
TEST_P(ZorGcm, LengthsBeyond4GiB) {
  Msg m;
  m.iv.assign(12, 1);
  m.aad.assign(64, 4);
  m.in.assign(32, 2);
  Bind(m, kGcmSm4, true, 16);
  m.r.aad_len = 0xFFFFFFF0u;
  const size_t before = zm_.CountSub(kSub);
  EXPECT_EQ(zor_gcm_crypt_batch(&m.r, 1), -10);
  EXPECT_EQ(zm_.CountSub(kSub), before);
  EXPECT_EQ(m.r.status, -9);
}

// The N-th DMA allocation failing ends the call with -10 and leaves no
// block behind, whichever allocation it is.
TEST_P(ZorGcm, AllocationFailures) {
  Msg m;
  m.iv.assign(12, 1);
  m.aad.assign(3, 4);
  m.in.assign(20, 2);
  Bind(m, kGcmSm4, true, 16);
  int failures = 0;
  for (uint32_t n = 1; n < 20; ++n) {
    zor_gcm_crypt_req r[2] = {m.r, m.r};
    psp_heap_fail_nth_alloc_for_test(n);
    const int rc = zor_gcm_crypt_batch(r, 2);
    psp_heap_fail_nth_alloc_for_test(0);
    EXPECT_EQ(ZorMachine::Live(), live_) << n;
    if (rc == 0) break;
    EXPECT_EQ(rc, -10) << n;
    // Untouched before the dispatch; a dispatch that failed (a guest's own
    // block) hands back the entries as staged (-1: not reached).
    EXPECT_TRUE(r[0].status == -9 || r[0].status == -1) << n;
    ++failures;
  }
  EXPECT_GE(failures, GetParam() == Mode::kOffset ? 1 : 7);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorGcm, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

// A processor model of 5: no chain, the same results.
TEST(ZorGcmModel, Model5GoesWithoutChain) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset, 2400, 5), "");
  SeedGcmKeys(zm);
  const Bytes iv(12, 3), aad(10, 4), in(64, 5);
  Bytes out(64), tag(16), want;
  uint8_t t[16];
  ASSERT_TRUE(RefGcm(kGcmAes192, iv, aad, true, in, &want, t));
  zor_gcm_crypt_req r{};
  r.key = kGcmAes192;
  r.auth = OwnAuth();
  r.iv = iv.data();
  r.iv_len = 12;
  r.aad = aad.data();
  r.aad_len = 10;
  r.src_data = in.data();
  r.src_len = 64;
  r.dest_data = out.data();
  r.dest_len = 64;
  r.tag = tag.data();
  r.tag_len = 16;
  ASSERT_EQ(zor_gcm_crypt_batch(&r, 1), 0);
  EXPECT_EQ(Chained(zm, 0x111A), 0);
  EXPECT_EQ(out, want);
  EXPECT_EQ(tag, Bytes(t, t + 16));
}

}  // namespace
