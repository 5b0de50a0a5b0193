// labels: sim;mp
// VQSDF_GenerateIdentity and VQSDF_DecodeIdentity against the simulated
// key-management service. Oracles: OpenSSL's SM4-ECB under the seeded KEK
// and under level keys computed with OpenSSL's X9.63 KDF (SM3) over the
// key above and the level's id (the firmware's SM3 derivation); the
// firmware's command trace and its key store (no derived key is left).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "qlx_zor_keys.h"
#include "tests/sim/sdf_identity_support.h"

namespace {

using namespace qlx::test::sdf;

constexpr uint32_t kDerive = 0x1105, kDestroy = 0x1106, kConvert = 0x1128;
const Bytes kCode = Unhex("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0");

std::vector<sdf_id_path> Path(std::initializer_list<const char *> ids) {
  std::vector<sdf_id_path> p;
  for (const char *id : ids) {
    sdf_id_path e;
    std::memset(&e, 0, sizeof e);
    e.path_len = 8;
    std::memcpy(e.id, id, 8);
    p.push_back(e);
  }
  return p;
}

Bytes Id(const sdf_id_path &e) { return Bytes(e.id, e.id + 8); }

// The identity of a level: its id and the code sealed under |key|.
Bytes Identity(const sdf_id_path &e, const Bytes &key) {
  Bytes b = Id(e);
  const Bytes sealed = Ecb(0x02, key, kCode.data(), kCode.size(), true, false);
  b.insert(b.end(), sealed.begin(), sealed.end());
  return b;
}

// The level keys of |path| below the KEK: K_i = X963-SM3(K_(i-1) || id_i).
std::vector<Bytes> LevelKeys(const std::vector<sdf_id_path> &path) {
  std::vector<Bytes> k{Unhex(kKekMaterial)};
  for (size_t i = 1; i < path.size(); ++i) k.push_back(OsslKdf(true, k.back(), Id(path[i]), 16));
  return k;
}

Bytes Record(const sdf_identity &r) { return Bytes(r.data, r.data + r.length); }

class SdfIdentity : public testing::Test {
 protected:
  explicit SdfIdentity(uint32_t fw = 2400) : m_(fw) { m_.Seed("0x02000005", kKekMaterial, CodeOf(kKekPassword)); }
  size_t Sent() const { return m_.Sent(kDerive) + m_.Sent(kConvert) + m_.Sent(kDestroy); }
  // Counts: derivations, conversions, destroys since |base|.
  std::string Counts() const {
    return std::to_string(m_.Sent(kDerive)) + "/" + std::to_string(m_.Sent(kConvert)) + "/" +
           std::to_string(m_.Sent(kDestroy));
  }
  SdfVendorMachine m_;
};

// Generation along the centre, A, B: each record is the code under its
// level key; the trace shows two derivations, two conversions (the KEK
// side flagged 0x10) and one destroy of two keys; no derived key stays.
// Decoding the last record gives the first ones back the same way.
TEST_F(SdfIdentity, GenerateAndDecodeAlongTheCentre) {
  std::vector<sdf_id_path> path = Path({"00000000", "A0000001", "B0000002"});
  const std::vector<Bytes> keys = LevelKeys(path);
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r = Check(GrantKek(s), "grant");
              Bytes src = Identity(path[0], keys[0]);
              sdf_identity out[3];
              std::memset(out, 0xEE, sizeof out);
              r += Check(VQSDF_GenerateIdentity(s, kKekIndex, src.data(), 40, path.data(), 3, out) == SDR_OK, "generate");
              for (int i = 0; i < 3; ++i) {
                r += Check(out[i].length == 40, "length " + std::to_string(i));
                r += Check(Record(out[i]) == Identity(path[i], keys[i]), "record " + std::to_string(i));
                r += Check(out[i].data[40] == 0xEE && out[i].data[63] == 0xEE, "tail written " + std::to_string(i));
              }
              r += Check(Counts() == "2/2/1", "counts " + Counts());
              const std::vector<std::string> conv = m_.Lines(kConvert);
              r += Check(Has(conv[0], "from_flags=0x10 to_flags=0x0") && Has(conv[1], "from_flags=0x10 to_flags=0x0"),
                         "flags " + conv[0] + conv[1]);
              r += Check(Has(m_.Lines(kDestroy).back(), "count=2"), "destroy " + m_.Lines(kDestroy).back());
              r += Check(m_.Keys(0x82).empty(), "keys left: " + m_.Dump());

              Bytes last(out[2].data, out[2].data + 40);
              sdf_identity back[3];
              std::memset(back, 0xEE, sizeof back);
              r += Check(VQSDF_DecodeIdentity(s, kKekIndex, last.data(), 40, path.data(), 3, back) == SDR_OK, "decode");
              for (int i = 0; i < 3; ++i)
                r += Check(back[i].length == 40 && Record(back[i]) == Identity(path[i], keys[i]),
                           "decoded " + std::to_string(i));
              r += Check(Counts() == "4/4/2", "counts after decoding " + Counts());
              const std::vector<std::string> dconv = m_.Lines(kConvert);
              r += Check(Has(dconv[2], "from_flags=0x0 to_flags=0x10") && Has(dconv[3], "from_flags=0x0 to_flags=0x0"),
                         "decode flags " + dconv[2] + dconv[3]);
              r += Check(m_.Keys(0x82).empty(), "keys left after decoding: " + m_.Dump());
              return r;
            }),
            "");
}

// A path that starts at an agency (lower-case letters count too): the
// KEK side carries flags 0; one-entry paths return the input with nothing
// sent, even without a grant for the KEK.
TEST_F(SdfIdentity, AgencyPathAndSingleEntry) {
  std::vector<sdf_id_path> path = Path({"C0000001", "d0000002"});
  const std::vector<Bytes> keys = LevelKeys(path);
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r;
              Bytes src = Identity(path[0], keys[0]);
              sdf_identity out[2];
              std::memset(out, 0, sizeof out);
              r += Check(VQSDF_GenerateIdentity(s, kKekIndex, src.data(), 40, path.data(), 1, out) == SDR_OK, "one");
              r += Check(out[0].length == 40 && Record(out[0]) == src && Sent() == 0, "one entry");
              Bytes last = Identity(path[1], keys[1]);
              r += Check(VQSDF_DecodeIdentity(s, kKekIndex, last.data(), 40, path.data() + 1, 1, out) == SDR_OK, "one d");
              r += Check(Record(out[0]) == last && Sent() == 0, "one entry decoded");

              r += Check(GrantKek(s), "grant");
              r += Check(VQSDF_GenerateIdentity(s, kKekIndex, src.data(), 40, path.data(), 2, out) == SDR_OK, "generate");
              r += Check(Record(out[1]) == Identity(path[1], keys[1]), "record 1");
              r += Check(Has(m_.Lines(kConvert).back(), "from_flags=0x0 to_flags=0x0"), m_.Lines(kConvert).back());
              r += Check(m_.Keys(0x82).empty(), "keys left");
              return r;
            }),
            "");
}

struct Refusal {
  const char *what;
  std::function<int()> call;
  int want;
  const char *msg;
};

// Refusals before any firmware request, in the calls' order of checks.
TEST_F(SdfIdentity, RefusalsSendNothing) {
  std::vector<sdf_id_path> path = Path({"00000000", "A0000001", "B0000002"});
  std::vector<sdf_id_path> bad = Path({"00000000", "B0000001"});
  const std::vector<Bytes> keys = LevelKeys(path);
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r;
              Bytes src = Identity(path[0], keys[0]), last = Identity(path[2], keys[2]);
              sdf_identity out[3];
              uint64_t fake[8] = {0xA3B5C7D9E2F1A8B6ull};
              const Refusal cases[] = {
                  {"bad session", [&] { return VQSDF_GenerateIdentity(fake, 5, src.data(), 40, path.data(), 3, out); },
                   SDR_INARGERR, "session handle is invalid"},
                  {"NULL input", [&] { return VQSDF_GenerateIdentity(s, 5, nullptr, 40, path.data(), 3, out); },
                   SDR_INARGERR, "ucSrcIdentity is NULL"},
                  {"length 39", [&] { return VQSDF_DecodeIdentity(s, 5, src.data(), 39, path.data(), 3, out); },
                   SDR_INARGERR, "uiSrcIdentityLength only support 40B"},
                  {"NULL path", [&] { return VQSDF_GenerateIdentity(s, 5, src.data(), 40, nullptr, 3, out); },
                   SDR_INARGERR, "pPath is NULL"},
                  {"no entries", [&] { return VQSDF_GenerateIdentity(s, 5, src.data(), 40, path.data(), 0, out); },
                   SDR_INARGERR, "uiPathNums is zero"},
                  {"NULL output", [&] { return VQSDF_DecodeIdentity(s, 5, last.data(), 40, path.data(), 3, nullptr); },
                   SDR_OUTARGERR, "pIdentities is NULL"},
                  {"bad path", [&] { return VQSDF_GenerateIdentity(s, 5, src.data(), 40, bad.data(), 2, out); },
                   SDR_INARGERR, "check_id_path_valid failed with 0x100001d"},
                  {"generate from the last entry's identity",
                   [&] { return VQSDF_GenerateIdentity(s, 5, last.data(), 40, path.data(), 3, out); }, SDR_INARGERR,
                   "ucSrcIdentity is not compatible with the path: 00000000\n"},
                  {"decode from the first entry's identity",
                   [&] { return VQSDF_DecodeIdentity(s, 5, src.data(), 40, path.data(), 3, out); }, SDR_INARGERR,
                   "ucSrcIdentity is not compatible with the path: B0000002\n"},
                  {"no grant (unified KEK mode)",
                   [&] { return VQSDF_GenerateIdentity(s, 5, src.data(), 40, path.data(), 3, out); }, SDR_PARDENY,
                   "uiSecretKeyIndex Permission denied"},
              };
              for (const Refusal &c : cases) {
                int rc = 0;
                const std::string log = Captured([&] { rc = c.call(); });
                r += Check(rc == c.want, std::string(c.what) + " gave " + std::to_string(rc));
                r += Check(Has(log, c.msg), std::string(c.what) + ": " + log);
              }
              r += Check(Sent() == 0, "sent " + Counts());
              return r;
            }),
            "");
}

// A failed second derivation: level 1 stays written, level 2 untouched,
// the first derived key is destroyed. A failed destroy is logged and the
// call's result stays; the keys it left do not open with the default key
// code (each derived key has a code of its own).
TEST_F(SdfIdentity, FailuresAndCleanUp) {
  std::vector<sdf_id_path> path = Path({"00000000", "A0000001", "B0000002"});
  const std::vector<Bytes> keys = LevelKeys(path);
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r = Check(GrantKek(s), "grant");
              Bytes src = Identity(path[0], keys[0]);
              sdf_identity out[3];
              std::memset(out, 0xEE, sizeof out);
              m_.Ctl("psp km status 0x1105 2 37");
              int rc = 0;
              std::string log = Captured([&] {
                rc = VQSDF_GenerateIdentity(s, kKekIndex, src.data(), 40, path.data(), 3, out);
              });
              r += Check(rc == static_cast<int>(convert_to_sdf_err(-37)), "derivation failure " + std::to_string(rc));
              r += Check(Has(log, "derivekey failed -37(") && Has(log, "derive_key_by_sm3 failed with 0x"), log);
              r += Check(Record(out[1]) == Identity(path[1], keys[1]) && out[2].length == 0xEEEEEEEE, "records");
              r += Check(Counts() == "2/1/1" && m_.Keys(0x82).empty(), "after a failed derivation " + Counts());

              m_.Ctl("psp km status 0x1106 1 37");
              log = Captured([&] { rc = VQSDF_GenerateIdentity(s, kKekIndex, src.data(), 40, path.data(), 3, out); });
              r += Check(rc == SDR_OK, "destroy failure changed the result");
              r += Check(Has(log, "zor_key_destroy_batch failed -37("), "destroy log: " + log);
              const std::vector<uint32_t> left = m_.Keys(0x82);
              r += Check(left.size() == 2, "keys left " + std::to_string(left.size()));
              for (uint32_t id : left) {
                zor_key_destroy_req d;
                std::memset(&d, 0, sizeof d);
                d.key_id = id;
                fill_auth_info(&d.auth, g_default_key_auth);
                r += Check(zor_key_destroy_batch(&d, 1) == 0 && d.status != 0, "default code destroyed a key");
              }
              r += Check(m_.Keys(0x82).size() == 2, "keys gone");

              m_.Ctl("psp km rstatus 0x1106 1 1 37");
              log = Captured([&] { rc = VQSDF_GenerateIdentity(s, kKekIndex, src.data(), 40, path.data(), 3, out); });
              r += Check(rc == SDR_OK, "a refused key changed the result");
              r += Check(Has(log, "failed, return_code 37("), "status log: " + log);
              return r;
            }),
            "");
}

class SdfIdentityOldFirmware : public SdfIdentity {
 protected:
  SdfIdentityOldFirmware() : SdfIdentity(2373) {}
};

// Build 2373 has no SM3 derivation: the call fails before anything is
// sent and there is nothing to destroy.
TEST_F(SdfIdentityOldFirmware, RefusedBeforeAnythingIsSent) {
  std::vector<sdf_id_path> path = Path({"00000000", "A0000001"});
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r = Check(GrantKek(s), "grant");
              Bytes src = Identity(path[0], Unhex(kKekMaterial));
              sdf_identity out[2];
              int rc = 0;
              const std::string log = Captured([&] {
                rc = VQSDF_GenerateIdentity(s, kKekIndex, src.data(), 40, path.data(), 2, out);
              });
              r += Check(rc == static_cast<int>(convert_to_sdf_err(-1)), "result " + std::to_string(rc));
              r += Check(Has(log, "does not support to kdf by sm3"), log);
              r += Check(Sent() == 0, "sent " + Counts());
              return r;
            }),
            "");
}

}  // namespace
