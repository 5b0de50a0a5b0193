// labels: sim;mp
// Access rights against the simulated key-management service on firmware
// builds 2355 (trial checks) and 2356 (grant, then whole-index check): the
// edge cases as one table (index 0 against the device keys and the system
// code), a password changed by another process and taken up by a second
// get, and the audit lines of the change call. Oracles: the
// simulator's key store (keys seeded with codes computed here with
// OpenSSL's SM3), its firmware checks and its command trace.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "qlx_sdf.h"
#include "qlx_zor.h"
#include "qlx_zor_sm2.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/psp_support/psp_client.h"
#include "support/multiproc.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;

// Key material as the text the simulator's seed command takes: 64 hex digits are 32 bytes for the
// SM2 types, and the 32 digits of kSym are 16 bytes for type 2.
const std::string kSm2 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kSym = "000102030405060708090a0b0c0d0e0f";
// These are the top bytes of the seeded key ids in decimal: type 26 at index 5 is the id
// 0x1a000005, for example. The list has to match the types seeded at index 5, because the release
// check and the other process's password changes walk it there.
constexpr uint32_t kTypes[] = {2, 10, 11, 26, 27, 30};

// The code of |pwd|: the first 4 bytes of its SM3 digest.
std::string CodeOf(const std::string &pwd) {
  // The digest call writes the full 32 bytes of SM3, so the buffer must hold them all although
  // four are kept. The explicit length in the return keeps a zero byte within the code from ending
  // the string early.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(pwd.data(), pwd.size(), md, &n, EVP_sm3(), nullptr);
  return std::string(reinterpret_cast<char *>(md), 4);
}

// Two lower-case digits per byte, high half first, so the byte 0xa7 gives "a7". The loop variable
// is unsigned so that bytes from 0x80 up don't turn into negative table indexes.
std::string Hex(const std::string &b) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : b) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

// Drops const for the SDF signatures, which take plain byte pointers. The result points into |p|,
// so with a temporary such as Pw("x") it is valid only until the end of the full call expression.
uint8_t *Pw(const std::string &p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p.data())); }

// The granted code of (type, index), "" without a grant.
std::string Granted(void *s, uint32_t index, uint32_t type) {
  // Exactly four bytes are copied, zero bytes included, so the result compares directly with
  // CodeOf. The "" for a null pointer can never equal a four-byte code.
  const uint8_t *c = get_key_authcode(s, index, type);
  return c == nullptr ? "" : std::string(reinterpret_cast<const char *>(c), 4);
}

// Whether every type of |types| holds |code| at |index|.
bool AllHold(void *s, uint32_t index, std::initializer_list<uint32_t> types, const std::string &code) {
  // A type without a grant reads as "" and therefore counts as a mismatch.
  for (uint32_t t : types)
    if (Granted(s, index, t) != code) return false;
  return true;
}

// An SM2 signature with the firmware key (10, |index|) under the session's
// granted code; the request's status (or the call's result).
int SignWithGrant(void *s, uint32_t index) {
  // The code is looked up anew on each call, so a signature after a second get uses the newer
  // grant. The results -1000 and -1001 mark failures before the request is sent, to tell them from
  // the result of the signing call.
  const uint8_t *code = get_key_authcode(s, index, 10);
  if (code == nullptr) return -1000;
  uint8_t digest[32] = {1, 2, 3};
  zor_ecc_sig sig;
  zor_ecc_sign_req r;
  // Request fields that are not set below must be zero rather than stack contents.
  std::memset(&r, 0, sizeof r);
  r.key = ZOR_KEY_ID(10, index);
  if (fill_auth_info(&r.auth, code) != 0) return -1001;
  r.digest = digest;
  r.digest_len = 32;
  r.sig = &sig;
  const int rc = zor_ecc_sign_batch(&r, 1);
  // The batch holds one request, and its outcome comes in two parts: the call's own result and the
  // request's status. Zero is returned only when both are zero.
  return rc != 0 ? rc : r.status;
}

class SdfRights : public testing::TestWithParam<uint32_t> {
 protected:
  // The test parameter is the firmware build. The configuration and the keys are put in place
  // here, before a test body forks the child that opens the device.
  SdfRights() : m_(SdfMachine(GetParam(), false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig("cis", "off"));
    // Index 5: every key type under "password-5"; index 9: an SM2 key under
    // "x"; index 4096: an SM2 key; index 7: nothing.
    const std::string c5 = Hex(CodeOf("password-5"));
    // An id carries the type in its top byte and the index in the low part: 0x0b000005 is type 11
    // at index 5. All of these share one code, so a single password can be granted for the whole
    // index.
    for (const char *id : {"0x0a000005", "0x0b000005", "0x1a000005", "0x1b000005", "0x1e000005"})
      Seed(id, kSm2, c5);
    Seed("0x02000005", kSym, c5);
    Seed("0x0a000009", kSm2, Hex(CodeOf("x")));
    // 0x1000 is 4096, the highest index the edge cases expect to be accepted.
    Seed("0x0a001000", kSm2, Hex(CodeOf("password-4096")));
    // Wrong passwords are part of the cases: no lock-out among them.
    std::string r;
    EXPECT_EQ(m_.Ctl("psp km lockout 1000", &r), 0);
  }
  void Seed(const std::string &id, const std::string &mat, const std::string &code) {
    // A fatal assertion returns from this helper only, so after a failed seed the constructor goes
    // on with the remaining keys and the test is still marked as failed.
    std::string r;
    ASSERT_EQ(m_.Ctl("psp km seed 0 " + id + " " + mat + " " + code, &r), 0) << id;
  }
  std::string Audit() const {
    // Reads the log under the simulated machine's root, from the parent process. If the file does
    // not exist yet the result is empty, which callers can count or search like any other text.
    std::ifstream f(m_.root() + "/var/log/qlx/sdf.log");
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
  }
  // |fn| with an open device and session in a forked child.
  std::string WithSession(const std::function<std::string(void *s)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      // The result is kept in a string so that the device can be closed before it is handed back
      // from the child.
      const std::string r = fn(s);
      SDF_CloseDevice(d);
      return r;
    });
  }
  // The test framework builds a new fixture for each test and parameter, so passwords changed or
  // codes granted in one test do not reach the next.
  SimMachine m_;
};

// |unified| is the KEK mode the loop sets just before |call|. The callbacks capture the test's
// local strings by reference and so must run while those are in scope.
struct Case {
  const char *what;
  bool unified;
  std::function<bool(void *s)> call;  // true when the case holds
};

TEST_P(SdfRights, EdgeCases) {
  const bool trial = GetParam() <= 2355;
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              const std::string p5 = "password-5", c5 = CodeOf(p5);
              const std::string p4096 = "password-4096";
              // The cases share one session and run in order, and some rely on grants left by
              // earlier ones. "The KEK calls refused" expects the type 2 grant made by the case
              // before it, and "release covers the KEK" then removes it. The wrong-password case
              // expects no grant at index 5, so it must stay ahead of the first successful get
              // there. Add or move cases with this in mind.
              const Case cases[] = {
                  {"7-byte password refused before the handles", true,
                   [&](void *) {
                     // Both the session and the password length are bad here. The log must name
                     // the length and not the handle, which shows that the length is checked
                     // first.
                     const std::string log = Captured([&] {
                       EXPECT_EQ(SDF_GetPrivateKeyAccessRight(nullptr, 5, Pw("passwor"), 7), SDR_INARGERR);
                     });
                     return Has(log, "uiPwdLength 7 is invalid") && !Has(log, "hSessionHandle is null");
                   }},
                  {"no password", true,
                   [&](void *s) { return SDF_GetPrivateKeyAccessRight(s, 5, nullptr, 10) == SDR_INARGERR; }},
                  {"bad session", true,
                   [&](void *) { return SDF_GetPrivateKeyAccessRight(Pw(p5), 5, Pw(p5), 10) == SDR_INARGERR; }},
                  {"vendor get takes a 1-byte password", true,
                   [&](void *s) {
                     // The vendor call has no eight-byte minimum: one byte is enough here, while
                     // the standard call above refuses seven.
                     return VQSDF_GetPrivateKeyAccessRight(s, 9, 10, Pw("x"), 1) == SDR_OK &&
                            Granted(s, 9, 10) == CodeOf("x");
                   }},
                  {"index 4097 refused by every call", true,
                   [&](void *s) {
                     return SDF_GetPrivateKeyAccessRight(s, 4097, Pw(p5), 10) == SDR_INARGERR &&
                            SDF_ReleasePrivateKeyAccessRight(s, 4097) == SDR_INARGERR &&
                            VQSDF_GetPrivateKeyAccessRight(s, 4097, 10, Pw(p5), 10) == SDR_INARGERR &&
                            VQSDF_ReleasePrivateKeyAccessRight(s, 4097, 10) == SDR_INARGERR &&
                            VQSDF_ChangePrivateKeyAccessRight(s, 4097, 10, Pw(p5), 10, Pw(p5), 10) == SDR_INARGERR;
                   }},
                  {"index 4096 accepted", true,
                   [&](void *s) {
                     // 13 is the length of "password-4096". Only type 10 is seeded at this index,
                     // and the get must succeed without the other types.
                     return SDF_GetPrivateKeyAccessRight(s, 4096, Pw(p4096), 13) == SDR_OK &&
                            Granted(s, 4096, 10) == CodeOf(p4096) &&
                            SDF_ReleasePrivateKeyAccessRight(s, 4096) == SDR_OK && Granted(s, 4096, 10).empty();
                   }},
                  {"index 0: a wrong system password refused, the default one grants every type", true,
                   [&](void *s) {
                     const std::string def(g_default_sys_password);
                     const std::string sys(reinterpret_cast<const char *>(g_default_sys_auth), 4);
                     // The wrong password has eight bytes like the default one, so it passes the
                     // length check and must fail as a wrong password, not as a bad argument. The
                     // grant is then checked to be absent before the right password is tried, and
                     // a signature shows that the firmware accepts the stored code.
                     return SDF_GetPrivateKeyAccessRight(s, 0, Pw("87654321"), 8) == SDR_PRKRERR &&
                            Granted(s, 0, 10).empty() &&
                            SDF_GetPrivateKeyAccessRight(s, 0, Pw(def), 8) == SDR_OK &&
                            AllHold(s, 0, {2, 10, 11, 26, 27, 30}, sys) && SignWithGrant(s, 0) == 0 &&
                            SDF_ReleasePrivateKeyAccessRight(s, 0) == SDR_OK && Granted(s, 0, 10).empty();
                   }},
                  {"wrong password", true,
                   [&](void *s) {
                     // Same length as the right password, so the refusal comes from the comparison
                     // and not from the length check. The refused get must leave no code behind.
                     return SDF_GetPrivateKeyAccessRight(s, 5, Pw("password-6"), 10) == SDR_PRKRERR &&
                            Granted(s, 5, 10).empty();
                   }},
                  {"unified KEK on: every type with the KEK", true,
                   [&](void *s) {
                     return SDF_GetPrivateKeyAccessRight(s, 5, Pw(p5), 10) == SDR_OK &&
                            AllHold(s, 5, {2, 10, 11, 26, 27, 30}, c5);
                   }},
                  {"unified KEK on: the KEK calls refused", true,
                   [&](void *s) {
                     // The last check shows that the refused release really left the type 2 grant
                     // in place.
                     return VQSDF_GetKEKAccessRight(s, 5, Pw(p5), 10) == SDR_NOTSUPPORT &&
                            VQSDF_ReleaseKEKAccessRight(s, 5) == SDR_NOTSUPPORT && Granted(s, 5, 2) == c5;
                   }},
                  {"unified KEK on: release covers the KEK", true,
                   [&](void *s) {
                     if (SDF_ReleasePrivateKeyAccessRight(s, 5) != SDR_OK) return false;
                     for (uint32_t t : kTypes)
                       if (!Granted(s, 5, t).empty()) return false;
                     return true;
                   }},
                  {"unified KEK off: the KEK neither granted nor released", false,
                   [&](void *s) {
                     if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(p5), 10) != SDR_OK) return false;
                     if (!AllHold(s, 5, {10, 11, 26, 27, 30}, c5)) return false;
                     // Without a grant the KEK goes with the default code.
                     if (Granted(s, 5, 2) != std::string(reinterpret_cast<const char *>(g_default_key_auth), 4))
                       return false;
                     // With the mode off, the KEK needs its own get, and the release of the
                     // private keys on the next line must not take that grant away.
                     if (VQSDF_GetKEKAccessRight(s, 5, Pw(p5), 10) != SDR_OK || Granted(s, 5, 2) != c5) return false;
                     if (SDF_ReleasePrivateKeyAccessRight(s, 5) != SDR_OK || Granted(s, 5, 2) != c5) return false;
                     // Compared with c5 instead of tested for empty: in this mode an ungranted
                     // type 2 reads as the default code, as checked above, so it would never be
                     // "".
                     return VQSDF_ReleaseKEKAccessRight(s, 5) == SDR_OK && Granted(s, 5, 2) != c5;
                   }},
                  {"vendor calls take type 2 in both modes", true,
                   [&](void *s) {
                     return VQSDF_GetPrivateKeyAccessRight(s, 5, 2, Pw(p5), 10) == SDR_OK && Granted(s, 5, 2) == c5 &&
                            VQSDF_ReleasePrivateKeyAccessRight(s, 5, 2) == SDR_OK && Granted(s, 5, 2).empty();
                   }},
                  {"an empty index", true,
                   [&](void *s) {
                     // Nothing is seeded at index 7. The trial build still reports success for the
                     // get, while the later build reports that the key does not exist.
                     const int want = trial ? SDR_OK : SDR_KEYNOTEXIST;
                     return SDF_GetPrivateKeyAccessRight(s, 7, Pw(p5), 10) == want;
                   }},
                  {"vendor get of an absent key", true,
                   [&](void *s) {
                     const int want = trial ? SDR_KEYNOTEXIST : SDR_KEYNOTEXIST;
                     return VQSDF_GetPrivateKeyAccessRight(s, 8, 10, Pw(p5), 10) == want;
                   }},
                  {"vendor get: a bad type", true,
                   [&](void *s) { return VQSDF_GetPrivateKeyAccessRight(s, 5, 12, Pw(p5), 10) == SDR_KEYTYPEERR; }},
                  {"release of type 30", true,
                   [&](void *s) {
                     // Releasing a single type must leave its neighbours alone, so type 27 is
                     // checked to still hold its code after type 30 is gone.
                     return SDF_GetPrivateKeyAccessRight(s, 5, Pw(p5), 10) == SDR_OK &&
                            VQSDF_ReleasePrivateKeyAccessRight(s, 5, 30) == SDR_OK && Granted(s, 5, 30).empty() &&
                            Granted(s, 5, 27) == c5;
                   }},
                  {"release of type 31", true,
                   [&](void *s) { return VQSDF_ReleasePrivateKeyAccessRight(s, 5, 31) == SDR_KEYTYPEERR; }},
                  {"change at index 0 with type 26", true,
                   [&](void *s) {
                     return VQSDF_ChangePrivateKeyAccessRight(s, 0, 26, Pw(p5), 10, Pw(p5), 10) == SDR_PRKRERR;
                   }},
                  {"index 0: the system password changed and changed back", true,
                   [&](void *s) {
                     const std::string def(g_default_sys_password), nw("new-system-pass");
                     const auto len = static_cast<uint32_t>(nw.size());
                     // Serves as a probe for the current system password: with a null output
                     // buffer the backup call is asked for the size only, and its result tells
                     // whether |pwd| was accepted.
                     auto backup_size = [&](const std::string &pwd, uint32_t n) {
                       uint32_t size = 0;
                       return VQSDF_BackupKey(s, nullptr, &size, Pw(pwd), n, 0, nullptr, 0, nullptr, nullptr);
                     };
                     // After the change the new password must work and the old one must fail. The
                     // second change restores the default and the last probe confirms it.
                     return VQSDF_ChangePrivateKeyAccessRight(s, 0, 10, Pw(def), 8, Pw(nw), len) == SDR_OK &&
                            backup_size(nw, len) == SDR_OK && backup_size(def, 8) != SDR_OK &&
                            VQSDF_ChangePrivateKeyAccessRight(s, 0, 10, Pw(nw), len, Pw(def), 8) == SDR_OK &&
                            backup_size(def, 8) == SDR_OK;
                   }},
                  {"change: a bad type", true,
                   [&](void *s) {
                     // The change call reports a bad type as a bad argument, unlike the release
                     // call, which returns the key type error for the same type 31.
                     return VQSDF_ChangePrivateKeyAccessRight(s, 5, 31, Pw(p5), 10, Pw(p5), 10) == SDR_INARGERR;
                   }},
              };
              std::string errors;
              for (const Case &c : cases) {
                // Set again for each case, since the one case with the mode off would otherwise
                // affect those after it.
                sdf_set_unified_kek_auth(c.unified ? 1 : 0);
                if (!c.call(s)) errors += std::string(c.what) + "\n";
              }
              return errors;
            }),
            "");
  // Read after the child has ended. The type 0x1f at index 5 is the refused release of type 31
  // from the table, so failed operations are expected in the log as well.
  const std::string audit = Audit();
  EXPECT_TRUE(Has(audit, "Operation: VQSDF_ReleasePrivateKeyAccessRight For Type: 0x1f, Index: 5"));
  EXPECT_TRUE(Has(audit, "Error: Failed To Request Key Manager Role\n"));
  EXPECT_TRUE(Has(audit, "Error: VQSDF_ChangePrivateKeyAccessRight: Failed To Change Key Authorization Password"));
}

// Another process (forked before this one opened anything) changes every
// key's password at index 5 when told to; "" or what failed.
struct OtherProcess {
  // |go| carries the start signal to the child and |done| brings its one-byte answer back. The
  // initial -1 in |pid| makes Run fail if a pipe could not be created.
  int go[2] = {-1, -1}, done[2] = {-1, -1};
  pid_t pid = -1;
  explicit OtherProcess(const std::string &from, const std::string &to) {
    if (pipe(go) != 0 || pipe(done) != 0) return;
    pid = fork();
    // Only the parent returns from the constructor. The child stays in it and leaves through
    // _exit, so it never runs the rest of the test or the parent's exit handlers.
    if (pid != 0) return;
    char c = 0;
    if (read(go[0], &c, 1) != 1) _exit(1);
    void *d = nullptr, *t = nullptr;
    bool ok = SDF_OpenDevice(&d) == SDR_OK && SDF_OpenSession(d, &t) == SDR_OK;
    // The first failure stops the remaining changes, because |ok| is tested before each call.
    for (uint32_t type : kTypes)
      ok = ok && VQSDF_ChangePrivateKeyAccessRight(t, 5, type, Pw(from), static_cast<uint32_t>(from.size()), Pw(to),
                                                   static_cast<uint32_t>(to.size())) == SDR_OK;
    if (d != nullptr) SDF_CloseDevice(d);
    c = ok ? 'y' : 'n';
    _exit(write(done[1], &c, 1) == 1 ? 0 : 1);
  }
  bool Run() {
    // |c| is sent as the start signal and then overwritten by the answer. The read blocks until
    // the child has finished its changes, so on success the new passwords are in force when this
    // returns. The child answers once and exits, so this can be called only once per object.
    char c = 'g';
    if (pid <= 0 || write(go[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) return false;
    return qlx::test::WaitChild(pid, 30000) == 0 && c == 'y';
  }
};

TEST_P(SdfRights, PasswordChangedElsewhereThenTakenUp) {
  // The count is taken before the child starts, so that only lines added by this test enter the
  // difference below.
  const size_t before = qlx::test::psp::Count(Audit(), "ChangePrivateKeyAccessRight");
  EXPECT_EQ(InChild([&]() -> std::string {
              const std::string a = "password-5", b = "password-5b";
              OtherProcess other(a, b);
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(a), 10) != SDR_OK) return "first get";
              if (SignWithGrant(s, 5) != 0) return "signing with the first code";
              if (!other.Run()) return "the other process's change";
              // This session still holds the code from its first get, so the request carries the
              // old code. The signature must fail, which shows that the code is checked on use and
              // not only when it is granted.
              if (SignWithGrant(s, 5) == 0) return "the old code still signs";
              // No release comes first: the second get has to replace the stored codes by itself.
              // The length is 11 because the new password is one byte longer.
              if (SDF_GetPrivateKeyAccessRight(s, 5, Pw(b), 11) != SDR_OK) return "second get";
              // Type 2 is in the list although this test does not set the KEK mode, so it relies
              // on the unified mode being on from the start.
              if (!AllHold(s, 5, {2, 10, 11, 26, 27, 30}, CodeOf(b))) return "new code not stored for every type";
              if (SignWithGrant(s, 5) != 0) return "signing with the new code";
              SDF_CloseDevice(d);
              return "";
            }),
            "");
  // Six successful changes: one operation line each, no success lines.
  EXPECT_EQ(qlx::test::psp::Count(Audit(), "ChangePrivateKeyAccessRight") - before, 6u);
  EXPECT_FALSE(Has(Audit(), "Succ : "));
}

// Each test runs once per build: 2355 takes the trial branch of the expectations and 2356 the
// other.
INSTANTIATE_TEST_SUITE_P(Builds, SdfRights, testing::Values(2355u, 2356u));

}  // namespace
