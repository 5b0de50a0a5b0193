// labels: sim
// SM2 signatures with firmware keys (0x110A) in offset mode, legacy mode
// and a guest in legacy mode: signatures of ISK_SM2_SIGN and APP_SM2 keys
// verify with OpenSSL over the raw digest (public key from 0x1101); with
// the firmware's k list r and s equal GM/T 0003.2's formulas; the layout
// offsets for 1 and 128 requests; an engine failure or a firmware status
// leaves the signature untouched; the refusals made before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_sm2_oracle.h"

namespace {

using namespace qlx::test::zor;

// Batches of signing requests are built with a known fill in the signature areas, sent through the
// library, and judged by status, by OpenSSL and by the fill that remains. The parameterised tests
// get a fresh machine per mode and seed a key before they sign with it. The last two tests start
// their own machine in offset mode, one for refused calls and one for the log.
constexpr uint32_t kIsk = 0x0A000001, kApp = 0x89000002;

// The requests point into sigs and digests, which are sized in the constructor and must not be
// resized afterwards. A copied Batch would still point at the original's storage.
struct Batch {
  std::vector<zor_ecc_sign_req> reqs;
  std::vector<zor_ecc_sig> sigs;
  std::vector<Bytes> digests;
  Batch(uint32_t key, size_t n) : reqs(n), sigs(n), digests(n) {
    for (size_t i = 0; i < n; ++i) {
      digests[i] = Rand(32);
      memset(&sigs[i], 0xEE, sizeof sigs[i]);
      reqs[i].key = key;
      reqs[i].auth = OwnAuth();
      reqs[i].digest = digests[i].data();
      reqs[i].digest_len = 32;
      reqs[i].sig = &sigs[i];
    }
  }
  int Sign() { return zor_ecc_sign_batch(reqs.data(), static_cast<uint32_t>(reqs.size())); }
  // r[40] lies past the 32-byte value, so a write that only padded the field would show as well.
  bool Untouched(size_t i) const { return sigs[i].r[0] == 0xEE && sigs[i].r[40] == 0xEE && sigs[i].s[0] == 0xEE; }
};

class ZorSm2Sign : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { ASSERT_EQ(zm_.Start(GetParam()), ""); }
  ZorMachine zm_;
};

TEST_P(ZorSm2Sign, SignaturesVerifyWithOpenssl) {
  // Taken before the keys are made, so the export and the signing must both bring the count back
  // to this value.
  const uint64_t live = ZorMachine::Live();
  for (uint32_t key : {kIsk, kApp}) {
    Sm2Fixture f;
    ASSERT_EQ(f.Make(zm_, key), "");
    Batch b(key, 3);
    ASSERT_EQ(b.Sign(), 0);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(b.reqs[i].status, 0);
      EXPECT_TRUE(VerifyRaw(f.pk, b.digests[i].data(), b.sigs[i].r, b.sigs[i].s)) << std::hex << key << " " << i;
      EXPECT_EQ(b.sigs[i].r[32], 0xEE) << "bytes past r written";
      EXPECT_EQ(b.sigs[i].s[32], 0xEE) << "bytes past s written";
    }
  }
  EXPECT_EQ(ZorMachine::Live(), live);
}

TEST_P(ZorSm2Sign, LayoutOffsetsAndAFullBatch) {
  Sm2Fixture f;
  ASSERT_EQ(f.Make(zm_, kApp), "");
  Batch one(kApp, 1);
  ASSERT_EQ(one.Sign(), 0);
  // The same query answers for the latest command, so these offsets are read before the full batch
  // is signed.
  EXPECT_EQ(zm_.KmField(0x110A, "desc"), 256);
  EXPECT_EQ(zm_.KmField(0x110A, "resp"), 320);
  Batch full(kApp, 128);
  ASSERT_EQ(full.Sign(), 0);
  EXPECT_EQ(zm_.KmField(0x110A, "desc"), 16384);
  EXPECT_EQ(zm_.KmField(0x110A, "resp"), 34848);
  // Each Sign call sent one command, so 128 requests fit in a single one.
  EXPECT_EQ(zm_.CountSub(0x110A), 2u);
  // Samples requests 0, 17, 34 and so on up to 119; the last one, 127, is off this stride and is
  // checked separately.
  for (size_t i = 0; i < 128; i += 17)
    EXPECT_TRUE(VerifyRaw(f.pk, full.digests[i].data(), full.sigs[i].r, full.sigs[i].s)) << i;
  EXPECT_TRUE(VerifyRaw(f.pk, full.digests[127].data(), full.sigs[127].r, full.sigs[127].s));
}

TEST_P(ZorSm2Sign, KListGivesTheStandardsFormulas) {
  Sm2Fixture f;
  ASSERT_EQ(f.Make(zm_, kIsk), "");
  const Bytes k1 = Scalar(), k2 = Scalar();
  ASSERT_EQ(zm_.Ctl("psp km sm2-k " + Hex(k1)), "");
  ASSERT_EQ(zm_.Ctl("psp km sm2-k " + Hex(k2)), "");
  Batch b(kIsk, 2);
  ASSERT_EQ(b.Sign(), 0);
  // The k values are used in the order they were queued: k1 for request 0, k2 for request 1.
  const Bytes want[2] = {SignWithK(b.digests[0], f.d, k1), SignWithK(b.digests[1], f.d, k2)};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Bytes(b.sigs[i].r, b.sigs[i].r + 32), Bytes(want[i].begin(), want[i].begin() + 32)) << i;
    EXPECT_EQ(Bytes(b.sigs[i].s, b.sigs[i].s + 32), Bytes(want[i].begin() + 32, want[i].end())) << i;
  }
}

// An engine failure reads -22 and a firmware status (a wrong code) is
// passed on; neither request's signature area is written.
TEST_P(ZorSm2Sign, FailedRequestsLeaveTheSignature) {
  Sm2Fixture f;
  ASSERT_EQ(f.Make(zm_, kApp), "");
  // The failure is aimed at request 1, counted from 0; requests 0 and 2 still get their own
  // results.
  ASSERT_EQ(zm_.Ctl("psp km engine 0x110A 1 5"), "");
  Batch b(kApp, 3);
  b.reqs[2].auth = OwnAuth(2);
  // The call itself returns 0 although two requests fail, so a caller has to look at each status.
  ASSERT_EQ(b.Sign(), 0);
  EXPECT_EQ(b.reqs[0].status, 0);
  EXPECT_TRUE(VerifyRaw(f.pk, b.digests[0].data(), b.sigs[0].r, b.sigs[0].s));
  EXPECT_EQ(b.reqs[1].status, -22);
  EXPECT_TRUE(b.Untouched(1));
  EXPECT_EQ(b.reqs[2].status, 37);
  EXPECT_TRUE(b.Untouched(2));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSm2Sign, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

TEST(ZorSm2SignChecks, RefusedBeforeAnythingIsSent) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  const uint64_t live = ZorMachine::Live();
  struct Case {
    const char *what;
    void (*spoil)(Batch &);
    int rc;
  };
  // Each entry spoils one thing in a valid batch. The encryption key goes into both requests, so
  // that the key type is what is refused and not a mix of types.
  const Case cases[] = {
      {"mixed key types", [](Batch &b) { b.reqs[1].key = kIsk; }, -14},
      {"encryption key", [](Batch &b) { for (auto &r : b.reqs) r.key = 0x0B000001; }, -14},
      {"digest length 31", [](Batch &b) { b.reqs[1].digest_len = 31; }, -13},
      {"null digest", [](Batch &b) { b.reqs[1].digest = nullptr; }, -2},
      {"null signature", [](Batch &b) { b.reqs[0].sig = nullptr; }, -2},
  };
  for (const Case &c : cases) {
    Batch b(kApp, 2);
    // A start value other than 0 makes it visible below that the refused call reset the status.
    b.reqs[0].status = b.reqs[1].status = 9;
    c.spoil(b);
    EXPECT_EQ(b.Sign(), c.rc) << c.what;
    EXPECT_TRUE(b.Untouched(0) && b.Untouched(1)) << c.what;
    // A status of 0 does not mean signed here: the call was refused, and only its return code says
    // so. Null pointer refusals are left out of this check.
    if (c.rc != -2) {
      EXPECT_EQ(b.reqs[1].status, 0) << c.what;
    }
  }
  // One request more than the full batch of 128 that is accepted above.
  Batch b(kApp, 129);
  EXPECT_EQ(zor_ecc_sign_batch(b.reqs.data(), 129), -6);
  EXPECT_EQ(zor_ecc_sign_batch(b.reqs.data(), 0), -13);
  EXPECT_EQ(zor_ecc_sign_batch(nullptr, 1), -2);
  // No key was seeded on this machine, and the count covers the table's cases as well as the three
  // calls above.
  EXPECT_EQ(zm.CountSub(0x110A), 0u);
  EXPECT_EQ(ZorMachine::Live(), live);
}

// With the switch off a one-request signature writes its audit line
// before the command; a batch of two writes none.
TEST(ZorSm2SignAudit, OneRequestAudits) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  Sm2Fixture isk, app;
  ASSERT_EQ(isk.Make(zm, kIsk), "");
  ASSERT_EQ(app.Make(zm, kApp), "");
  EXPECT_EQ(OffChild(zm, 2400, [&] {
              // The pair is signed first and with the same key as the first single request, so an
              // audit line from it would come before the line for APP_SM2 and upset the search at
              // the end.
              Batch two(kIsk, 2);
              if (two.Sign() != 0) return 1;
              Batch a(kIsk, 1), b(kApp, 1);
              return a.Sign() == 0 && b.Sign() == 0 && VerifyRaw(app.pk, b.digests[0].data(), b.sigs[0].r, b.sigs[0].s)
                         ? 0
                         : 2;
            }),
            0);
  const std::string log = zm.Read("/var/log/qlx/zor.log");
  // The logged index matches the low part of the key id: 0x0A000001 gives 1 and 0x89000002 gives
  // 2.
  const size_t a = log.find("Operation: SM2 Sign by ISK_SM2_SIGN For Index: 1, Using Its Own Authorization");
  const size_t b = log.find("Operation: SM2 Sign by APP_SM2 For Index: 2, Using Its Own Authorization");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << log;
  // "Operation: " is 11 characters, so a line's "SM2 Sign" starts 11 past its beginning. Searching
  // from a + 20 skips the first line's own match, and the next one must belong to line b.
  EXPECT_EQ(log.find("SM2 Sign", a + 20), b + 11) << "a batch of two audited";
}

}  // namespace
