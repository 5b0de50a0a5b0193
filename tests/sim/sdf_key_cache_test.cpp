// labels: sim;mp
// Internal key state, refresh, destruction and clearing, and the session
// key caches, against the simulated key-management service: the state
// table per KEK mode; what each destruction drops (the session record read
// directly); destroy-all leaving Aigis keys and, refused in its second
// request, the caches; the private-key cache filled once per grant and
// never for index 0 (command trace); caches that stop serving once another
// session, another process or a direct key-management caller changes the
// key (the shared key-store generation), once a refresh replaced it, or
// once the grant's code is not the one the entry was filled under; a
// session key's value read back and kept by its handle. Oracles: the store
// dump, its command trace, OpenSSL for public halves.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "qlx_zor_dev.h"
#include "qlx_zor_keys.h"
#include "sdf/sdf_key_cache.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_keys.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;
using Bytes = std::vector<uint8_t>;

const std::string kD = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
const std::string kD2 = "1649ab77a00637bd5e2efe283fbf353534aa7f7cb89463f208ddbc2920bb0da0";
const std::string kSym = "000102030405060708090a0b0c0d0e0f";

// Decodes two digits at a time, so "0a1" gives the single byte 0x0a: a last digit without a
// partner is dropped, and an empty string gives no bytes.
Bytes FromHex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
std::string Hex(const Bytes &b) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (uint8_t c : b) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}
// The code is the first four bytes of the password's SM3 digest, written as eight hex digits, the
// form in which Seed hands it to the simulator.
std::string CodeHex(const std::string &pwd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  return Hex(Bytes(md, md + 4));
}
// The API takes a non-const pointer, hence the cast. The pointer leads into the string's own
// buffer: with a temporary such as Pw(Pwd(5)) it is good until the end of the full expression, so
// don't store it.
uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }
uint8_t *SysPw() { return reinterpret_cast<uint8_t *>(const_cast<char *>(g_default_sys_password)); }
// A one-digit index gives ten characters, the length 10 that the calls below pass as a literal. An
// index of 10 or more would need a longer length there.
std::string Pwd(uint32_t index) { return "password-" + std::to_string(index); }

// Key bytes of |id| in a store dump. Empty stands both for a key that is not listed and for a line
// without a material field, so the tests read empty as "destroyed". Everything after "material="
// is decoded, which needs that field to be the last of its line.
Bytes Material(const std::string &dump, uint32_t id) {
  char key[32];
  // %x prints no leading zero, so 0x0a000003 is searched as "key=0xa000003 ". The closing blank
  // keeps a longer id that starts with the same digits from matching.
  std::snprintf(key, sizeof key, "key=0x%x ", id);
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) {
    if (l.find(key) == std::string::npos) continue;
    const size_t p = l.find("material=");
    if (p != std::string::npos) return FromHex(l.substr(p + 9));
  }
  return {};
}

// Multiplies the curve's generator by |d|. The uncompressed point is 65 bytes, a form byte, 32 of
// x and 32 of y, so x is bytes 1 to 32. The tests compare it with the right half of an exported
// key's x field.
Bytes Sm2PublicX(const Bytes &d) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT *p = EC_POINT_new(g);
  BIGNUM *k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  Bytes out(65);
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  BN_free(k);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return Bytes(out.begin() + 1, out.begin() + 33);
}

// The session pointer is the record itself, so a test can read validity bits and cache entries
// without an API call that might change them first.
sdf_session_handle *Rec(void *s) { return static_cast<sdf_session_handle *>(s); }

// The cached private key of (half, index) as the signing and decryption
// paths find it (served only while the session's grant for it holds the
// entry's code), else empty. The look-up with an explicit code agrees.
Bytes Cached(void *s, uint32_t index, int half) {
  const uint8_t *code = get_key_authcode(s, index, half == SDF_PRIKEY_SIGN ? 10 : 11);
  ECCrefPrivateKey k{};
  const bool hit = sdf_prikey_cache_lookup(Rec(s), index, half, code, &k);
  ECCrefPrivateKey e{};
  const bool found = sdf_prikey_cache_find(Rec(s), index, half, &e);
  // One zero byte is neither empty nor a 32-byte key, so a disagreement fails a comparison with
  // the key as well as a check that expects a miss.
  if (hit != found || (found && std::memcmp(&e, &k, sizeof k) != 0)) return Bytes(1, 0);  // the two look-ups disagree
  if (!hit) return {};
  // K is 64 bytes wide with the 256-bit scalar in its right half, so the key is bytes 32 to 63.
  return Bytes(k.K + 32, k.K + 64);
}

// Each test gets its own machine with a seeded store. Work on sessions goes through WithSessions,
// while the store dump and the command trace are read from the machine with Ctl. Tests change the
// sdf_set_* settings inside the child and do not set them back.
class SdfKeyCache : public testing::Test {
 protected:
  // Indexes 3, 4 and 5 get a signing and an encryption key, both the scalar kD, so one expected
  // value serves both halves. Index 5 also gets the 0x02 and 0x1e keys. Index 7 stays empty, and
  // the tests use it as the missing key.
  SdfKeyCache() : m_(SdfMachine(2356, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
    for (uint32_t i : {3u, 4u, 5u}) {
      char a[16], b[16];
      // The index fills the low six hex digits: 5 gives 0x0a000005 for the signing key and
      // 0x0b000005 for the encryption key.
      std::snprintf(a, sizeof a, "0x0a%06x", i);
      std::snprintf(b, sizeof b, "0x0b%06x", i);
      Seed(a, kD, CodeHex(Pwd(i)));
      Seed(b, kD, CodeHex(Pwd(i)));
    }
    Seed("0x02000005", kSym, CodeHex(Pwd(5)));
    Seed("0x1e000005", kD, CodeHex(Pwd(5)));
    // The code 01020304 is not derived from a password. SessionKeyValue passes the same four
    // bytes, 1 to 4, when it makes its handles.
    Seed("0x84000010", kSym, "01020304");
    std::string r;
    EXPECT_EQ(m_.Ctl("psp km lockout 1000", &r), 0);
  }
  // A failed ASSERT_EQ leaves just this function, so the constructor goes on to the next key and
  // the failure names the id that was not seeded.
  void Seed(const std::string &id, const std::string &mat, const std::string &code) {
    std::string r;
    ASSERT_EQ(m_.Ctl("psp km seed 0 " + id + " " + mat + " " + code, &r), 0) << id;
  }
  // A failure comes back as text that holds no key or command line. Material then finds nothing,
  // just as for a destroyed key, so a test that expects a key to be gone should also look for one
  // that must remain.
  std::string Ctl(const std::string &line) const {
    std::string r;
    return m_.Ctl(line, &r) == 0 ? r : "ctl failed: " + line;
  }
  // Counts over the trace as it stands, including commands from before the step under test. Take a
  // count first and compare the difference.
  size_t Count(const std::string &sub) const {
    return qlx::test::psp::Count(Ctl("psp km trace 4096"), "sub=" + sub + " ");
  }
  // |fn| with an open device (key cache on) and two sessions in a child.
  std::string WithSessions(const std::function<std::string(void *a, void *b)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *a = nullptr, *b = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &a) != SDR_OK || SDF_OpenSession(d, &b) != SDR_OK)
        return "open";
      sdf_set_key_cache(1);
      const std::string r = fn(a, b);
      SDF_CloseDevice(d);
      return r;
    });
  }
  SimMachine m_;
};

TEST_F(SdfKeyCache, StateTable) {
  EXPECT_EQ(WithSessions([&](void *s, void *) -> std::string {
              uint32_t st = 99;
              std::string e;
              if (VQSDF_GetKeyState(s, 3, 10, nullptr) != SDR_INARGERR) e += "null state\n";
              if (VQSDF_GetKeyState(s, 3, 5, &st) != SDR_KEYTYPEERR) e += "type 5\n";
              struct Case {
                const char *name;
                uint32_t index, type;
                uint64_t unified;
                uint32_t want;
              };
              // The expected states: 0 where no key is stored, 1 for a stored key without a grant,
              // 2 for one that is ready. The type 2 key at index 5 gives 1 with unified
              // authorisation and 2 with separate, although no grant was taken in either case.
              const Case cases[] = {{"no key", 7, 10, 1, 0},     {"no grant", 3, 10, 1, 1},
                                    {"kek unified", 5, 2, 1, 1}, {"kek separate", 5, 2, 0, 2},
                                    {"no kek", 7, 2, 0, 0}};
              for (const Case &c : cases) {
                sdf_set_unified_kek_auth(c.unified);
                // 99 is no expected state, so a call that returns SDR_OK without writing |st|
                // fails the case instead of passing on the previous case's value.
                st = 99;
                if (VQSDF_GetKeyState(s, c.index, c.type, &st) != SDR_OK || st != c.want)
                  e += std::string(c.name) + ": " + std::to_string(st) + "\n";
              }
              // The last case left the setting at 0; the grant check below starts from 1 again.
              sdf_set_unified_kek_auth(1);
              if (VQSDF_GetPrivateKeyAccessRight(s, 3, 10, Pw(Pwd(3)), 10) != SDR_OK) e += "grant\n";
              // The same key gave 1 in the "no grant" case above; the grant alone takes it to 2.
              if (VQSDF_GetKeyState(s, 3, 10, &st) != SDR_OK || st != 2) e += "granted: " + std::to_string(st) + "\n";
              st = 99;
              (void)VQSDF_GetKeyState(s, 5000, 10, &st);
              // No key is seeded at index 5000. The return code is left open, and the check fails
              // solely if the state claims a usable key.
              if (st == 2) e += "index 5000 reported 2\n";
              zor_key_usage usage;
              if (VQSDF_GetKeyUsage(s, &usage) != SDR_OK) e += "usage\n";
              if (VQSDF_GetKeyUsage(s, nullptr) == SDR_OK) e += "usage into NULL\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyCache, FilledOncePerGrantNeverIndexZero) {
  EXPECT_EQ(WithSessions([&](void *s, void *) -> std::string {
              std::string e;
              const size_t before = Count("0x1108");
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(Pwd(5)), 10) != SDR_OK) return "grant";
              // One grant covers both halves of the pair, so the first fill reads two keys: one
              // command for the signing key and one for the encryption key.
              if (Count("0x1108") != before + 2) e += "first fill: " + std::to_string(Count("0x1108") - before) + "\n";
              if (Cached(s, 5, SDF_PRIKEY_SIGN) != FromHex(kD) || Cached(s, 5, SDF_PRIKEY_ENC) != FromHex(kD))
                e += "entries\n";
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(Pwd(5)), 10) != SDR_OK || Count("0x1108") != before + 2)
                e += "second get exported again\n";
              (void)SDF_GetPrivateKeyAccessRight(s, 0, SysPw(), 8);
              // Whether the grant for index 0 succeeds does not matter here. The count must still
              // stand at two above the start, and the valid bit of entry 0 must be clear.
              if (Count("0x1108") != before + 2 || get_bitmap_status(Rec(s)->sm2_sign_prikey_valid, 0))
                e += "index 0 cached\n";
              // Switched off after the fill, so this shows that the setting is checked at each
              // look-up and not just when an entry is stored.
              sdf_set_key_cache(0);
              if (!Cached(s, 5, SDF_PRIKEY_SIGN).empty()) e += "served with key_cache off\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyCache, DestroyOneDropsOnlyItsIndex) {
  EXPECT_EQ(WithSessions([&](void *s, void *) -> std::string {
              // The grant fills the private-key entries and the export fills the public one, so
              // both indexes have something to lose before index 3 is destroyed.
              for (uint32_t i : {3u, 4u}) {
                ECCrefPublicKey pub;
                if (SDF_GetPrivateKeyAccessRight(s, i, Pw(Pwd(i)), 10) != SDR_OK ||
                    SDF_ExportSignPublicKey_ECC(s, i, &pub) != SDR_OK)
                  return "fill " + std::to_string(i);
              }
              sdf_session_handle *r = Rec(s);
              if (VQSDF_DestroyInternalKey(s, 3, 10) != SDR_OK) return "destroy";
              std::string e;
              // The bits are read directly because Cached could also miss for another reason, such
              // as a moved generation, and would not show what the destruction itself dropped.
              if (get_bitmap_status(r->sm2_sign_prikey_valid, 3) || get_bitmap_status(r->ecc_sign_pubkey_valid, 3))
                e += "index 3 kept\n";
              // A cleared valid bit would still leave the scalar in memory, so the entry's bytes
              // must be zero too.
              if (Bytes(r->sm2_sign_prikey_cache[3].K, r->sm2_sign_prikey_cache[3].K + 64) != Bytes(64, 0))
                e += "entry 3 not wiped\n";
              // Destroying type 10 touches the signing half alone: the encryption key of the same
              // index 3 stays cached, as does all of index 4 that was filled.
              if (!get_bitmap_status(r->sm2_sign_prikey_valid, 4) || !get_bitmap_status(r->ecc_sign_pubkey_valid, 4) ||
                  !get_bitmap_status(r->sm2_enc_prikey_valid, 3))
                e += "other entries dropped\n";
              if (get_key_authcode(s, 3, 10) == nullptr) e += "grant dropped\n";
              if (VQSDF_DestroyInternalKey(s, 3, 5) != SDR_KEYTYPEERR) e += "type 5\n";
              if (VQSDF_DestroyInternalKey(s, 7, 10) != SDR_PARDENY) e += "no grant\n";
              return e;
            }),
            "");
  const std::string dump = Ctl("psp km dump secrets");
  EXPECT_TRUE(Material(dump, 0x0a000003).empty());
  // Index 4 must still be there, which also shows that the dump was really read and that the empty
  // result for index 3 means something.
  EXPECT_FALSE(Material(dump, 0x0a000004).empty());
}

TEST_F(SdfKeyCache, DestroyAll) {
  EXPECT_EQ(WithSessions([&](void *s, void *) -> std::string {
              std::string e;
              if (VQSDF_DestroyAllKey(s, nullptr, 0) != SDR_INARGERR) e += "null password\n";
              if (VQSDF_ClearAllKeys(nullptr, 2, nullptr, 0) != SDR_INARGERR) e += "clear: null password\n";
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(Pwd(5)), 10) != SDR_OK) return "grant";
              // The signing-key request (the second) refused: nothing dropped.
              Ctl("psp km rstatus 0x1106 1 1 37");
              // The refusal set up above hits this call. The call after the check below is the
              // same one with nothing set up again, and it must succeed.
              if (VQSDF_DestroyAllKey(s, SysPw(), 8) == SDR_OK) e += "refused request reported as success\n";
              if (!get_bitmap_status(Rec(s)->sm2_sign_prikey_valid, 5)) e += "caches dropped on failure\n";
              if (int rc = VQSDF_DestroyAllKey(s, SysPw(), 8); rc != SDR_OK) e += "destroy all " + std::to_string(rc) + "\n";
              if (get_bitmap_status(Rec(s)->sm2_sign_prikey_valid, 5) || get_bitmap_status(Rec(s)->sm2_enc_prikey_valid, 5))
                e += "caches kept\n";
              return e;
            }),
            "");
  const std::string dump = Ctl("psp km dump secrets");
  EXPECT_FALSE(Material(dump, 0x1e000005).empty());
  // The indexes are mixed on purpose: the session held a grant for index 5 only, yet the
  // encryption key at index 3 must be gone as well.
  for (uint32_t id : {0x02000005u, 0x0a000005u, 0x0b000003u}) EXPECT_TRUE(Material(dump, id).empty()) << id;
}

// Changes made elsewhere: the next cache use finds the generation moved.
TEST_F(SdfKeyCache, StaleAfterChangesElsewhere) {
  enum Where { kOtherSession, kDirectCall, kRefresh };
  for (Where w : {kOtherSession, kDirectCall, kRefresh}) {
    SCOPED_TRACE(w);
    // The case before destroyed or refreshed this key, so each round puts the known scalar back.
    // The other seeded keys are not changed by the loop.
    Seed("0x0a000005", kD, CodeHex(Pwd(5)));
    EXPECT_EQ(WithSessions([&](void *a, void *b) -> std::string {
                if (SDF_GetPrivateKeyAccessRight(a, 5, Pw(Pwd(5)), 10) != SDR_OK) return "grant";
                ECCrefPublicKey pub;
                if (Cached(a, 5, SDF_PRIKEY_SIGN).empty() || SDF_ExportSignPublicKey_ECC(a, 5, &pub) != SDR_OK)
                  return "fill";
                int rc = 0;
                if (w == kOtherSession) {
                  // Session |b| needs a grant of its own: DestroyOneDropsOnlyItsIndex shows that
                  // destruction without one is refused.
                  rc = SDF_GetPrivateKeyAccessRight(b, 5, Pw(Pwd(5)), 10);
                  if (rc == SDR_OK) rc = VQSDF_DestroyInternalKey(b, 5, 10);
                } else if (w == kDirectCall) {
                  // This request goes past the session layer, so nothing tells session |a| that
                  // its key is gone. The code comes from the grant |a| already holds.
                  zor_key_destroy_req req{};
                  req.key_id = ZOR_KEY_ID(10, 5);
                  (void)fill_auth_info(&req.auth, get_key_authcode(a, 5, 10));
                  rc = zor_key_destroy_batch(&req, 1);
                  // The batch call's result and the status of its single request are separate, and
                  // both must be zero for the key to count as destroyed.
                  if (rc == 0) rc = req.status;
                } else {
                  rc = VQSDF_KeyRefresh(a, 5, 10);
                }
                if (rc != 0) return "change " + std::to_string(rc);
                std::string e;
                if (!Cached(a, 5, SDF_PRIKEY_SIGN).empty()) e += "stale private key served\n";
                const Bytes now = Material(Ctl("psp km dump secrets"), 0x0a000005);
                const int pr = SDF_ExportSignPublicKey_ECC(a, 5, &pub);
                // The store decides what is right. After a destruction |now| is empty and the
                // export has to fail; after a refresh it holds the new scalar, and the exported x
                // must be the one computed from it.
                if (now.empty() ? pr == SDR_OK : (pr != SDR_OK || Bytes(pub.x + 32, pub.x + 64) != Sm2PublicX(now)))
                  e += "stale public key served\n";
                return e;
              }),
              "");
  }
}

// Another process replaces the key while session A holds it cached: A's
// child waits for the importer's mark (a file in the machine root).
TEST_F(SdfKeyCache, StaleAfterAnotherProcess) {
  const std::string filled = m_.root() + "/run/cache-filled", changed = m_.root() + "/run/key-changed";
  auto exists = [](const std::string &p) { return access(p.c_str(), F_OK) == 0; };
  auto wait_for = [&](const std::string &p) {
    // Polls about once a millisecond, so it gives up after some 20 seconds at the least instead of
    // hanging the test.
    for (int i = 0; i < 20000 && !exists(p); ++i) usleep(1000);
    return exists(p);
  };
  std::string a_result;
  // WithSessions returns when its child is done, so it runs on a thread of its own while this one
  // plays the importer. |a_result| may be read only after the join.
  std::thread a([&] {
    a_result = WithSessions([&](void *s, void *) -> std::string {
      if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(Pwd(5)), 10) != SDR_OK || Cached(s, 5, SDF_PRIKEY_SIGN).empty())
        return "fill";
      std::ofstream(filled) << "1";
      if (!wait_for(changed)) return "no change seen";
      std::string e;
      // Looked up before any other call of this session after the change, so the look-up itself
      // has to notice that the entry is stale.
      const Bytes got = Cached(s, 5, SDF_PRIKEY_SIGN);
      if (!got.empty()) e += "stale private key served\n";
      ECCrefPublicKey pub;
      if (SDF_ExportSignPublicKey_ECC(s, 5, &pub) != SDR_OK || Bytes(pub.x + 32, pub.x + 64) != Sm2PublicX(FromHex(kD2)))
        e += "stale public key served\n";
      return e;
    });
  });
  ASSERT_TRUE(wait_for(filled));
  EXPECT_EQ(InChild([&]() -> std::string {
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              ECCrefPrivateKey k{};
              k.bits = 256;
              std::memcpy(k.K + 32, FromHex(kD2).data(), 32);
              ECCrefPublicKey unused{};
              // The slot is emptied first: the firmware loads only into an
              // empty one.
              int ir = SDF_GetPrivateKeyAccessRight(s, 5, Pw(Pwd(5)), 10);
              if (ir == SDR_OK) ir = VQSDF_DestroyInternalKey(s, 5, 10);
              if (ir == SDR_OK) ir = VQSDF_ImportKeyPair_ECC(s, 5, 10, Pw(Pwd(5)), 10, &unused, &k, SysPw(), 8);
              SDF_CloseDevice(d);
              return ir == SDR_OK ? "" : "replace " + std::to_string(ir);
            }),
            "");
  // Written even if the replacement failed, since the check above does not end the test. Otherwise
  // the waiting child would run through its whole time limit.
  std::ofstream(changed) << "1";
  a.join();
  EXPECT_EQ(a_result, "");
}

TEST_F(SdfKeyCache, EntryServesOnlyItsFillCode) {
  EXPECT_EQ(WithSessions([&](void *s, void *) -> std::string {
              sdf_set_auth_check_runtime(1);
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(Pwd(5)), 10) != SDR_OK) return "grant";
              if (Cached(s, 5, SDF_PRIKEY_SIGN).empty()) return "fill";
              if (SDF_ReleasePrivateKeyAccessRight(s, 5) != SDR_OK) return "release";
              // Unchecked here: the firmware checks each use.
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw("wrong-password"), 14) != SDR_OK) return "wrong grant";
              std::string e;
              if (!Cached(s, 5, SDF_PRIKEY_SIGN).empty() || !Cached(s, 5, SDF_PRIKEY_ENC).empty())
                e += "served under another code\n";
              // The wrong grant is released before the right one is taken. A hit afterwards shows
              // that the wrong code did not block the key for the session.
              if (SDF_ReleasePrivateKeyAccessRight(s, 5) != SDR_OK ||
                  SDF_GetPrivateKeyAccessRight(s, 5, Pw(Pwd(5)), 10) != SDR_OK || Cached(s, 5, SDF_PRIKEY_SIGN).empty())
                e += "right code again\n";
              return e;
            }),
            "");
}

TEST_F(SdfKeyCache, SessionKeyValue) {
  const uint8_t code[4] = {1, 2, 3, 4};
  EXPECT_EQ(WithSessions([&](void *s, void *) -> std::string {
              std::string e;
              sdf_key_handle *k = new_KeyHandle(s, 0x84000010, 0, 128, code, 4);
              // 192 bits would be 24 bytes, but the stored key has 16. The handle is still made,
              // without a cached value, and its export below gives SDR_KEYERR.
              sdf_key_handle *wrong = new_KeyHandle(s, 0x84000010, 0, 192, code, 4);
              if (k == nullptr || wrong == nullptr) return "handles";
              if (Bytes(k->cache, k->cache + k->cache_len) != FromHex(kSym)) e += "handle's value\n";
              if (wrong->cache_len != 0) e += "value of another length kept\n";
              uint8_t out[32];
              uint32_t len = 0;
              if (VQSDF_ExportKey(s, k, out, &len) != SDR_OK || Bytes(out, out + len) != FromHex(kSym))
                e += "export 128\n";
              if (VQSDF_ExportKey(s, wrong, out, &len) != SDR_KEYERR) e += "export 192\n";
              if (VQSDF_ExportKey(s, k, nullptr, &len) != SDR_INARGERR || VQSDF_ExportKey(s, k, out, nullptr) != SDR_INARGERR ||
                  VQSDF_ExportKey(s, nullptr, out, &len) != SDR_INARGERR)
                e += "null arguments\n";
              sdf_set_key_cache(0);
              // With the setting off a handle is still created for the same key and code; just its
              // value is left out.
              sdf_key_handle *off = new_KeyHandle(s, 0x84000010, 0, 128, code, 4);
              if (off == nullptr || off->cache_len != 0) e += "value kept with key_cache off\n";
              return e;
            }),
            "");
}

}  // namespace
