// labels: sim;mp
// The SM2 key exchange's edges against the simulated firmware: key bits
// (128 a twin, 256 one key, 100 a 0x9F key or a 12-byte secret), the
// firmware-build gate of the handed-back secret, the response-ID length 0,
// the life of an agreement handle (a failed step 2 leaves it usable, a
// successful one frees it and its temporary key, session close cleans an
// abandoned one, freed, foreign and made-up handles are refused), the
// statistics of argument failures, calls without the grant, peer keys off
// the curve (nothing sent), identities beyond 32 bytes and a failure
// injected at each command (no slot left). Oracles: OpenSSL 3 (the test's
// party) and the store dump.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "qlx_stats.h"
#include "sdf/sdf_key_handle.h"
#include "tests/sim/sdf_agreement_support.h"

namespace {

using namespace qlx::test::sdf;

// The lengths 7 and 9 of these two identities also appear as literals in several calls below, so a
// change of either name must change those literals too.
const Bytes kSponsorId = {'s', 'p', 'o', 'n', 's', 'o', 'r'};
const Bytes kResponderId = {'r', 'e', 's', 'p', 'o', 'n', 'd', 'e', 'r'};
// The 16 bytes 1234567812345678 are SM2's customary default identity; the oracle uses them where a
// call passes response-ID length 0.
const Bytes kDefaultId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// Finds the dump line of key |id| and returns the text after "material=". Gives "?" when the line
// has no such field and an empty string when no line names the key.
std::string Material(const std::string &dump, uint32_t id) {
  char key[32];
  // The spaces on both sides make the match exact: " key=0x12 " does not hit a line with
  // key=0x123. The dump has to print ids in lower-case hex without padding.
  std::snprintf(key, sizeof key, " key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    // 9 is the length of "material=", so the result runs from there to the end of the line.
    return p == std::string::npos ? "?" : l.substr(p + 9);
  }
  return "";
}

// A sponsor's first step on index 5 and the test's responder.
struct Round {
  // The agreement handle from step 1. Round has no destructor, so a successful step 2 or the close
  // of the session has to release it, and copying a Round copies just the pointer.
  void *a = nullptr;
  ECCrefPublicKey pub{}, tmp{};
  // Must stay declared before tp and tr: members are initialised in declaration order, and both
  // records are built from t's points.
  Party t = Party::Fresh();
  ECCrefPublicKey tp = PubRecord(t.P), tr = PubRecord(t.R);
  // The return code of step 1. The constructor does not assert on it, so a test can build a Round
  // whose step 1 is meant to fail and look at rc afterwards.
  int rc = -1;
  Round(void *s, uint32_t bits, const Bytes &id = kSponsorId) {
    rc = SDF_GenerateAgreementDataWithECC(s, 5, bits, U8(id), static_cast<uint32_t>(id.size()), &pub, &tmp, &a);
  }
  // What the test's responder agrees, |len| bytes.
  Bytes Oracle(const Bytes &rid, size_t len, const Bytes &sid = kSponsorId) const {
    // Computes from the responder's side: the party's own secrets with the sponsor's two public
    // keys the library returned. The sponsor's Z goes before the responder's; swapping them would
    // give another key.
    return AgreedKey(t, XyOf(pub), XyOf(tmp), ZOf(sid, XyOf(pub)), ZOf(rid, t.P), len);
  }
  // Step 2 with a key handle as result. The session is a parameter rather than a member, so a test
  // can offer the agreement handle to a session that did not create it.
  int Key(void *s, void **k, const Bytes &rid = kResponderId) {
    return SDF_GenerateKeyWithECC(s, U8(rid), static_cast<uint32_t>(rid.size()), &tp, &tr, a, k);
  }
  // Step 2 with the secret itself as result. |out| has to hold bits / 8 bytes, for instance 32 for
  // a 256-bit round.
  int Secret(void *s, uint8_t *out, const Bytes &rid = kResponderId) {
    return VQSDF_GenerateKeyWithECC(s, U8(rid), static_cast<uint32_t>(rid.size()), &tp, &tr, a, out);
  }
};

// The responder's call on index 5 against the test's sponsor.
int Respond(void *s, uint32_t bits, const ECCrefPublicKey &sp, const ECCrefPublicKey &st, void **k,
            ECCrefPublicKey *rp = nullptr, ECCrefPublicKey *rt = nullptr) {
  // Stand in for the responder's two public outputs when the caller passes no place for them, so
  // the library still gets valid pointers. The const_casts below serve the SDF prototype, which
  // takes the peer's records as non-const.
  ECCrefPublicKey p{}, t{};
  return SDF_GenerateAgreementDataAndKeyWithECC(s, 5, bits, U8(kResponderId), static_cast<uint32_t>(kResponderId.size()),
                                                U8(kSponsorId), static_cast<uint32_t>(kSponsorId.size()),
                                                const_cast<ECCrefPublicKey *>(&sp), const_cast<ECCrefPublicKey *>(&st),
                                                rp != nullptr ? rp : &p, rt != nullptr ? rt : &t, k);
}

// One call's result and the code it should give. |got| is filled while the array is being
// initialised, so the calls run there, in the order listed, and not in CheckCases.
struct RcCase {
  const char *name;
  int got, want;
};
// Returns one line for each mismatch with the code received, or an empty string when all agree,
// which is what the test bodies return for success.
std::string CheckCases(const std::vector<RcCase> &cases) {
  std::string e;
  for (const RcCase &c : cases)
    if (c.got != c.want) e += std::string(c.name) + ": " + std::to_string(c.got) + "\n";
  return e;
}

// The sequence number of the newest traced firmware command, or 0 when the trace shows none. Tests
// read it before and after a group of calls; an equal value means that the calls were refused
// before a command went out.
uint64_t LastSeq(const AgreeMachine &m) {
  const std::string t = m.Ctl("psp km trace 1");
  const size_t p = t.find("seq=");
  return p == std::string::npos ? 0 : std::stoull(t.substr(p + 4));
}

TEST(SdfAgreementEdges, KeyBits) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              std::string e;
              // |type| is the expected top byte of key_id, so 128 bits should give an id of the
              // form 0x84xxxxxx. |twin| says whether sm4_key_id must be non-zero as well.
              struct Case {
                uint32_t bits, type;
                bool twin;
              } cases[] = {{128, 0x84, true}, {256, 0x86, false}, {100, 0x9F, false}};
              for (const Case &c : cases) {
                const std::string at = std::to_string(c.bits) + ": ";
                Round r(s, c.bits);
                void *h = nullptr;
                if (r.rc != SDR_OK || r.Key(s, &h) != SDR_OK) {
                  e += at + "sponsor refused\n";
                  continue;
                }
                const auto *k = static_cast<const sdf_key_handle *>(h);
                const std::string dump = m.Dump();
                if ((k->key_id >> 24) != c.type || k->bits != c.bits) e += at + "sponsor's key\n";
                // A twin has to exist exactly where the table says so, and then both ids must
                // carry the same material in the store. The && keeps the dump from being searched
                // for a twin id of 0.
                if (c.twin != (k->sm4_key_id != 0) ||
                    (c.twin && Material(dump, k->sm4_key_id) != Material(dump, k->key_id)))
                  e += at + "sponsor's twin\n";
                // bits / 8 is the key's length in bytes: 16 for 128 and 32 for 256. The 100-bit
                // value is left out here and compared through the secret forms further down.
                if (c.bits != 100 && KeyValue(s, h) != r.Oracle(kResponderId, c.bits / 8)) e += at + "value\n";
                (void)SDF_DestroyKey(s, h);
                // The responder: 100 bits are refused before anything is made.
                h = nullptr;
                // The test party's records now play the sponsor's part; the responder needs just
                // two points on the curve. h was cleared before, so a non-null value afterwards
                // comes from this call.
                const int rc = Respond(s, c.bits, r.tp, r.tr, &h);
                if (c.bits == 100) {
                  if (rc != SDR_INARGERR || h != nullptr) e += at + "responder took 100 bits\n";
                  continue;
                }
                k = static_cast<const sdf_key_handle *>(h);
                if (rc != SDR_OK || (k->key_id >> 24) != c.type || c.twin != (k->sm4_key_id != 0))
                  e += at + "responder's key\n";
                (void)SDF_DestroyKey(s, h);
              }
              // The secret forms: 100 bits give 12 bytes (nothing beyond).
              for (int alias = 0; alias < 2; ++alias) {
                // A new round for each form, because a successful step 2 uses up the agreement
                // handle.
                Round r(s, 100);
                uint8_t out[32];
                // The fill pattern shows where writing stops: 100 / 8 rounds down to 12, so bytes
                // 0 to 11 hold the secret and out[12] must still be 0xEE.
                std::memset(out, 0xEE, sizeof out);
                const int rc = alias ? SDF_GenerateKeyWithECC_Ex_XQ(s, U8(kResponderId), 9, &r.tp, &r.tr, r.a, out)
                                     : r.Secret(s, out);
                if (rc != SDR_OK || Bytes(out, out + 12) != r.Oracle(kResponderId, 12) || out[12] != 0xEE)
                  e += std::string(alias ? "alias" : "secret") + " of 100 bits\n";
              }
              return e;
            }),
            "");
  // Each round above completed its step 2 and each key handle was destroyed, so neither kind of
  // key may remain in the store.
  EXPECT_EQ(m.TmpKeys(), 0u);
  EXPECT_EQ(m.SessionKeys(), 0u);
}

TEST(SdfAgreementEdges, SecretNeedsBuild1881) {
  for (uint32_t fw : {1880u, 1881u}) {
    AgreeMachine m(Config("cis", "on"), fw);
    EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
                std::string e;
                const int none = VQSDF_GenerateKeyWithECC(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
                // The build gate has to come before the argument checks: on 1880 even a call with
                // nothing but nulls answers SDR_NOTSUPPORT, while on 1881 the same call gets as
                // far as SDR_INARGERR.
                if (none != (fw == 1880 ? SDR_NOTSUPPORT : SDR_INARGERR)) e += "no arguments " + std::to_string(none);
                Round r(s, 128);
                uint8_t out[16];
                const int rc = r.Secret(s, out);
                if (rc != (fw == 1880 ? SDR_NOTSUPPORT : SDR_OK)) e += "secret " + std::to_string(rc);
                // |out| is not initialised, so it is compared just for the build where the call is
                // expected to fill it.
                if (fw == 1881 && Bytes(out, out + 16) != r.Oracle(kResponderId, 16)) e += "secret's value";
                return e;
              }),
              "")
        << fw;
  }
}

TEST(SdfAgreementEdges, ResponseIdLengthZero) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              std::string e;
              Round r(s, 128);
              // Starts as a non-null value so that a null afterwards proves the refused call
              // cleared its output. Other tests here use the same trick.
              void *h = reinterpret_cast<void *>(1);
              if (SDF_GenerateKeyWithECC(s, U8(kResponderId), 0, &r.tp, &r.tr, r.a, &h) != SDR_INARGERR || h != nullptr)
                e += "key with length 0\n";
              // The handle is still good; the secret form takes the default identity.
              uint8_t out[16];
              // The identity pointer still names kResponderId; with length 0 its bytes must not
              // count, so the expected value is built with kDefaultId.
              if (VQSDF_GenerateKeyWithECC(s, U8(kResponderId), 0, &r.tp, &r.tr, r.a, out) != SDR_OK ||
                  Bytes(out, out + 16) != r.Oracle(kDefaultId, 16))
                e += "secret with the default identity\n";
              return e;
            }),
            "");
}

TEST(SdfAgreementEdges, HandleLife) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *dev, void *s, void *t) -> std::string {
              std::string e;
              // A failed step 2 (each form) leaves the handle for another.
              Round r(s, 128), q(s, 256);
              // Each step 1 leaves one temporary key in the store, hence 2 for the two rounds.
              if (r.rc != SDR_OK || q.rc != SDR_OK || m.TmpKeys() != 2) return "step 1";
              // Makes the next 0x1112 command fail, the one behind the key form of step 2; 0x1113
              // below is its counterpart for the secret form. Each injection is spent by one
              // failure, as the retries pass without a reset.
              m.Ctl("psp km status 0x1112 1 5");
              void *h = nullptr;
              if (r.Key(s, &h) == SDR_OK || h != nullptr) e += "injected step 2 passed\n";
              m.Ctl("psp km status 0x1113 1 5");
              uint8_t out[32];
              if (q.Secret(s, out) == SDR_OK) e += "injected secret passed\n";
              if (m.TmpKeys() != 2 || m.SessionKeys() != 0) e += "after the failures\n";
              // The retry uses the same handle and the same temporary key, so the value must still
              // match the public halves that step 1 returned.
              if (r.Key(s, &h) != SDR_OK || KeyValue(s, h) != r.Oracle(kResponderId, 16)) e += "second step 2\n";
              if (q.Secret(s, out) != SDR_OK || Bytes(out, out + 32) != q.Oracle(kResponderId, 32))
                e += "second secret\n";
              // Success freed both handles and their temporary keys.
              if (m.TmpKeys() != 0) e += "temporary keys left\n";
              void *h2 = nullptr;
              // Nothing resets r.a and q.a, so both calls pass the old pointer values of handles
              // that step 2 has already freed.
              if (r.Key(s, &h2) != SDR_INARGERR || q.Secret(s, out) != SDR_INARGERR) e += "freed handle taken\n";
              // Another session's handle, and a pointer that is no handle.
              Round other(s, 128);
              // Session t also lacks the grant for index 5, yet SDR_INARGERR is expected and not
              // SDR_PARDENY: the handle's owner is judged before the access right.
              if (other.Key(t, &h2) != SDR_INARGERR || h2 != nullptr) e += "foreign handle taken\n";
              // Works on a copy so that other.a stays intact for its owner's step 2 below. The
              // fake pointer is a readable address that was never given out as a handle.
              Round fake = other;
              fake.a = &fake;
              if (fake.Key(s, &h2) != SDR_INARGERR) e += "made-up handle taken\n";
              if (other.Key(s, &h2) != SDR_OK) e += "the owner's step 2\n";
              // Abandoned handles go with their session.
              void *u = nullptr;
              // A separate session is closed here because s is still needed for the clean-up
              // below. It needs its own grant, without which step 1 would be refused.
              if (SDF_OpenSession(dev, &u) != SDR_OK || !AgreeMachine::Grant(u, 5)) return e + "third session";
              Round a1(u, 128), a2(u, 256);
              if (a1.rc != SDR_OK || a2.rc != SDR_OK || m.TmpKeys() != 2) e += "abandoned handles\n";
              // a1 and a2 never reach step 2, so the count can fall from 2 to 0 just through the
              // close.
              if (SDF_CloseSession(u) != SDR_OK || m.TmpKeys() != 0) e += "session close left temporary keys\n";
              (void)SDF_DestroyKey(s, h);
              (void)SDF_DestroyKey(s, h2);
              return e;
            }),
            "");
}

// The failure records' newest entry: function and code.
std::string LastFailure(void *s) {
  unsigned n = 0;
  // The usual two calls: a null array answers SDR_EXT_SIZE and sets the number of records, then
  // the second call fills a buffer of that size. The newest record is the last one.
  if (VQSDF_GetDeviceFailureInfo(s, nullptr, &n) != SDR_EXT_SIZE || n == 0) return "none";
  std::vector<qlm_failure_record> recs(n);
  if (VQSDF_GetDeviceFailureInfo(s, recs.data(), &n) != SDR_OK) return "unread";
  return std::string(recs[n - 1].function) + " " + std::to_string(recs[n - 1].error);
}

// Reads the agreement counter, slot 6 of the SM2 counters. A failed query gives ~0, which cannot
// pass for a plausible count.
uint64_t Agreements(void *s) {
  uint64_t c[8] = {};
  return VQSDF_GetECCProcessedTransactions(s, SGD_SM2, c) == SDR_OK ? c[6] : ~0ull;
}

TEST(SdfAgreementEdges, StatisticsOfEveryCall) {
  AgreeMachine m(Config("cis", "on", true));
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              std::string e;
              const uint64_t c0 = Agreements(s);
              Round r(s, 128);
              void *h = nullptr;
              // The sponsor's two steps are one agreement in the statistics, and step 2 does the
              // counting. From c0 the two refused calls and the final success therefore lead to c0
              // + 3.
              if (r.rc != SDR_OK || Agreements(s) != c0) e += "step 1 counted\n";
              if (SDF_GenerateKeyWithECC(s, nullptr, 9, &r.tp, &r.tr, r.a, &h) != SDR_INARGERR) e += "no id\n";
              if (Agreements(s) != c0 + 1 || LastFailure(s) != "SDF_GenerateKeyWithECC " + std::to_string(SDR_INARGERR))
                e += "argument failure: " + LastFailure(s) + "\n";
              if (Respond(s, 64, r.tp, r.tr, &h) != SDR_INARGERR) e += "64 bits\n";
              if (Agreements(s) != c0 + 2 ||
                  LastFailure(s) != "SDF_GenerateAgreementDataAndKeyWithECC " + std::to_string(SDR_INARGERR))
                e += "responder's failure: " + LastFailure(s) + "\n";
              // Kept to show that the success below raises the counter without adding a newer
              // failure record.
              const std::string before = LastFailure(s);
              if (r.Key(s, &h) != SDR_OK || Agreements(s) != c0 + 3 || LastFailure(s) != before)
                e += "success counted once, no record\n";
              return e;
            }),
            "");
}

TEST(SdfAgreementEdges, WithoutGrantNothingIsMade) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *t) -> std::string {
              std::string e;
              const Party p = Party::Fresh();
              const ECCrefPublicKey pp = PubRecord(p.P), pr = PubRecord(p.R);
              // Taken before the calls on t, the session without a grant, so an equal number later
              // shows that the right is checked before any command is sent.
              const uint64_t seq = LastSeq(m);
              Round none(t, 128);
              void *h = reinterpret_cast<void *>(1);
              if (none.rc != SDR_PARDENY || none.a != nullptr) e += "step 1\n";
              if (Respond(t, 128, pp, pr, &h) != SDR_PARDENY || h != nullptr) e += "responder\n";
              if (LastSeq(m) != seq) e += "a command was sent\n";
              // A grant released between the steps.
              Round r(s, 128);
              // Withdraws the right after step 1 has succeeded; step 2 must check it again rather
              // than rely on the agreement handle.
              if (SDF_ReleasePrivateKeyAccessRight(s, 5) != SDR_OK) return e + "release";
              uint8_t out[16];
              if (r.Key(s, &h) != SDR_PARDENY || h != nullptr || r.Secret(s, out) != SDR_PARDENY) e += "step 2\n";
              // The one temporary key belongs to r, whose handle survives the refusals until its
              // session closes.
              if (m.SessionKeys() != 0 || m.TmpKeys() != 1) e += "keys made\n";
              return e;
            }),
            "");
}

TEST(SdfAgreementEdges, PeerKeysOffTheCurve) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              std::string e;
              Round r(s, 128);
              ECCrefPublicKey off = r.tp, wide = r.tp;
              // y[63] is the lowest byte of the coordinate. Flipping one bit of y while x stays
              // moves the point off the curve. |wide| keeps a valid point and has just a wrong bit
              // length.
              off.y[63] ^= 1;
              wide.bits = 512;
              // Read after step 1, which sends commands of its own.
              const uint64_t seq = LastSeq(m);
              void *h = nullptr;
              uint8_t out[16];
              const auto rid = U8(kResponderId);
              // All five step 2 calls share r.a, so each refusal also has to leave the handle
              // alive for the next one and for the successful step 2 at the end.
              const RcCase cases[] = {
                  {"key, off", SDF_GenerateKeyWithECC(s, rid, 9, &off, &r.tr, r.a, &h), SDR_INARGERR},
                  {"key, tmp off", SDF_GenerateKeyWithECC(s, rid, 9, &r.tp, &off, r.a, &h), SDR_INARGERR},
                  {"key, 512 bits", SDF_GenerateKeyWithECC(s, rid, 9, &wide, &r.tr, r.a, &h), SDR_INARGERR},
                  {"secret, off", VQSDF_GenerateKeyWithECC(s, rid, 9, &off, &r.tr, r.a, out), SDR_INARGERR},
                  {"secret, tmp off", VQSDF_GenerateKeyWithECC(s, rid, 9, &r.tp, &off, r.a, out), SDR_INARGERR},
                  {"responder, off", Respond(s, 128, off, r.tr, &h), SDR_INARGERR},
                  {"responder, tmp off", Respond(s, 128, r.tp, off, &h), SDR_INARGERR},
                  {"responder, 512 bits", Respond(s, 128, r.tp, wide, &h), SDR_INARGERR},
              };
              e += CheckCases(std::vector<RcCase>(std::begin(cases), std::end(cases)));
              if (LastSeq(m) != seq) e += "a command was sent\n";
              if (r.Key(s, &h) != SDR_OK) e += "the handle after the refusals\n";
              return e;
            }),
            "");
}

TEST(SdfAgreementEdges, SponsorIdRefusedAtStepOne) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              const uint64_t seq = LastSeq(m);
              ECCrefPublicKey p{}, t{};
              void *a = reinterpret_cast<void *>(1);
              // One byte over the limit of 32. The last three cases pass the same buffer with
              // length 4, which is acceptable, so each of them fails for its null pointer alone.
              const Bytes id33(33, 'i');
              // Faulty inputs answer SDR_INARGERR, missing output pointers SDR_OUTARGERR.
              const RcCase cases[] = {
                  {"33 bytes", SDF_GenerateAgreementDataWithECC(s, 5, 128, U8(id33), 33, &p, &t, &a), SDR_INARGERR},
                  {"length 0", SDF_GenerateAgreementDataWithECC(s, 5, 128, U8(id33), 0, &p, &t, &a), SDR_INARGERR},
                  {"no id", SDF_GenerateAgreementDataWithECC(s, 5, 128, nullptr, 4, &p, &t, &a), SDR_INARGERR},
                  {"no public key", SDF_GenerateAgreementDataWithECC(s, 5, 128, U8(id33), 4, nullptr, &t, &a),
                   SDR_OUTARGERR},
                  {"no handle", SDF_GenerateAgreementDataWithECC(s, 5, 128, U8(id33), 4, &p, &t, nullptr),
                   SDR_OUTARGERR},
              };
              std::string e = CheckCases(std::vector<RcCase>(std::begin(cases), std::end(cases)));
              if (a != nullptr) e += "handle output not cleared\n";
              if (LastSeq(m) != seq) e += "a command was sent\n";
              return e;
            }),
            "");
}

TEST(SdfAgreementEdges, LongIdentitiesElsewhereRefusedByTheRequest) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              std::string e;
              const Bytes id33(33, 'i');
              Round r(s, 128);
              void *h = reinterpret_cast<void *>(1);
              uint8_t out[16];
              // From step 2 on, a 33-byte identity gives SDR_EXT_BEYONDMAX, unlike the sponsor's
              // own identity at step 1, which gives SDR_INARGERR.
              if (r.Key(s, &h, id33) != SDR_EXT_BEYONDMAX || h != nullptr) e += "step 2\n";
              if (r.Secret(s, out, id33) != SDR_EXT_BEYONDMAX) e += "secret\n";
              // Borrows r.pub and r.tmp as outputs. That does no harm here: the later step 2 does
              // not read them and no oracle value is computed in this test.
              if (SDF_GenerateAgreementDataAndKeyWithECC(s, 5, 128, U8(id33), 33, U8(kSponsorId), 7, &r.tp, &r.tr,
                                                         &r.pub, &r.tmp, &h) != SDR_EXT_BEYONDMAX ||
                  h != nullptr)
                e += "responder\n";
              // The remaining temporary key is r's own; the refused responder call must not add a
              // second.
              if (m.TmpKeys() != 1 || m.SessionKeys() != 0) e += "keys left\n";
              if (r.Key(s, &h) != SDR_OK) e += "the handle afterwards\n";
              return e;
            }),
            "");
}

TEST(SdfAgreementEdges, InjectedFailureLeavesNoSlot) {
  AgreeMachine m;
  EXPECT_EQ(m.WithSessions([&](void *, void *s, void *) -> std::string {
              std::string e;
              ECCrefPublicKey dev{};
              // With the device's public key already read, an injected 0x1101 failure strikes the
              // export of the temporary key and not that of the device key.
              if (SDF_ExportEncPublicKey_ECC(s, 5, &dev) != SDR_OK) return "device key";  // cached from here
              // Step 1: the temporary key and its public half.
              for (const char *sub : {"0x1103", "0x1101"}) {
                m.Ctl(std::string("psp km status ") + sub + " 1 5");
                Round r(s, 128);
                // When 0x1101 fails, the temporary key already exists, so a count of 0 shows that
                // step 1 removed it again.
                if (r.rc == SDR_OK || r.a != nullptr || m.TmpKeys() != 0) e += std::string("step 1 ") + sub + "\n";
              }
              // Step 2: the agreed key, the twin's export and load, the
              // temporary key's destruction (the new key undone).
              Round r(s, 128);
              // 128 bits are needed for this list: a 256-bit key has no twin, so the twin's export
              // and load would not be sent and their injected failures would not strike.
              for (const char *sub : {"0x1112", "0x1108", "0x1104", "0x1106"}) {
                m.Ctl(std::string("psp km status ") + sub + " 1 5");
                void *h = reinterpret_cast<void *>(1);
                // After each failure the store must look as it did after step 1: one temporary
                // key, no agreed key or twin, and no key handle attached to the session.
                if (r.Key(s, &h) == SDR_OK || h != nullptr || m.SessionKeys() != 0 || m.TmpKeys() != 1 ||
                    sdf_key_handles_first(static_cast<sdf_session_handle *>(s)) != nullptr)
                  e += std::string("step 2 ") + sub + "\n";
              }
              void *h = nullptr;
              // The same agreement handle has now survived four failed attempts and must still
              // complete.
              if (r.Key(s, &h) != SDR_OK || m.TmpKeys() != 0) e += "step 2 after the failures\n";
              (void)SDF_DestroyKey(s, h);
              // The responder: every command up to the destruction leaves
              // nothing; a refused destruction keeps only that key.
              const Party p = Party::Fresh();
              const ECCrefPublicKey pp = PubRecord(p.P), pr = PubRecord(p.R);
              // The responder does both steps in one call, so its list joins the two above. 0x1106
              // has to stay last: it leaves one temporary key behind, which would upset the count
              // of 0 expected in any later pass.
              for (const char *sub : {"0x1103", "0x1101", "0x1112", "0x1108", "0x1104", "0x1106"}) {
                m.Ctl(std::string("psp km status ") + sub + " 1 5");
                h = reinterpret_cast<void *>(1);
                const bool destroy = std::string(sub) == "0x1106";
                if (Respond(s, 128, pp, pr, &h) == SDR_OK || h != nullptr || m.SessionKeys() != 0 ||
                    m.TmpKeys() != (destroy ? 1u : 0u) ||
                    sdf_key_handles_first(static_cast<sdf_session_handle *>(s)) != nullptr)
                  e += std::string("responder ") + sub + "\n";
              }
              return e;
            }),
            "");
}

}  // namespace
