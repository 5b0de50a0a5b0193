// labels: sim;mp
// VQSDF_ProcessPersonalInfo and VQSDF_GenerateRuvoCode against the
// simulated key-management service. Oracles: OpenSSL's HMAC-SM3 and
// SM4-CBC under the KEK material seeded into the firmware's store, and the
// firmware's command trace (what was sent).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlx_sdf.h"
#include "tests/sim/sdf_identity_support.h"

namespace {

using namespace qlx::test::sdf;

// The first two are the command codes whose trace counts Sent() adds up; the third is the
// algorithm id handed to OsslHmac for the expected ACode.
constexpr uint32_t kHmac = 0x110E, kSym = 0x1110, kHmacSm3 = 0x00020211;

// The SDF calls take a writable byte pointer, so this points into the string's own buffer and the
// string must outlive the call. std::string keeps a NUL after its last character, so an
// 18-character card has a zero as its 19th byte, which the length-mismatch rows depend on.
uint8_t *Text(std::string &t) { return reinterpret_cast<uint8_t *>(t.data()); }

// The packed number of an 18-character card number (X or x as 0xF).
Bytes Packed(const std::string &card) {
  Bytes b(9);
  // Characters other than digits, X and x are not checked here, so pass valid card numbers of at
  // least 18 characters.
  auto nib = [](char c) { return static_cast<uint8_t>(c == 'X' || c == 'x' ? 0xF : c - '0'); };
  // The first character of each pair takes the high four bits: "11010519491231002X" becomes 11 01
  // 05 19 49 12 31 00 2F.
  for (int k = 0; k < 9; ++k) b[k] = static_cast<uint8_t>(nib(card[2 * k]) << 4 | nib(card[2 * k + 1]));
  return b;
}

// Each test gets its own fixture, and so its own machine with the KEK seeded but not yet granted.
// The test bodies run inside InSession and return the text of their failed checks, so comparing
// with "" reports all of them at once.
class SdfPersonalInfo : public testing::Test {
 protected:
  // The password code stored with the key is what GrantKek has to match later; without that grant
  // the calls under test are refused with SDR_PARDENY.
  SdfPersonalInfo() { m_.Seed("0x02000005", kKekMaterial, CodeOf(kKekPassword)); }
  // Adding both counts lets one before-and-after comparison cover the HMAC command of the first
  // function and the cipher command of the second.
  size_t Sent() const { return m_.Sent(kHmac) + m_.Sent(kSym); }
  SdfVendorMachine m_;
};

// ACode is HMAC-SM3 of the packed number under the KEK; x and X pack
// alike; EACode is SM4-CBC of the ACode with the random as IV (a second
// random gives another EACode, the same pair the same one).
TEST_F(SdfPersonalInfo, CodesEqualOpenSsl) {
  const Bytes kek = Unhex(kKekMaterial);
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r = Check(GrantKek(s), "grant");
              // The strings are copied, not referenced, because Text needs a writable buffer. The
              // first two differ only in the case of the last letter and both pack to a final byte
              // of 2F, so the same ACode is expected for them.
              for (std::string card : {"11010519491231002X", "11010519491231002x", "440524188001010014"}) {
                uint8_t acode[64];
                // Set afresh in each round, because the call replaces the room of 64 with the 32
                // bytes it wrote.
                uint32_t len = sizeof acode;
                r += Check(VQSDF_ProcessPersonalInfo(s, kKekIndex, Text(card), 18, acode, &len) == SDR_OK, card);
                r += Check(len == 32, card + " length " + std::to_string(len));
                r += Check(Bytes(acode, acode + 32) == OsslHmac(kHmacSm3, kek, Packed(card)), card + " ACode");
              }
              uint8_t acode[32], ea1[32], ea2[32], ea3[32];
              // Any 32 bytes will do as the ACode here. A fixed pattern keeps the EACode checks
              // independent of the HMAC results above.
              std::memset(acode, 0x3C, sizeof acode);
              uint8_t rnd1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, rnd2[16] = {9};
              // The second call gets 48 bytes of room and the others exactly 32, so the length
              // check below also shows that spare room is cut to the real size.
              uint32_t l1 = 32, l2 = 48, l3 = 32;
              r += Check(VQSDF_GenerateRuvoCode(s, kKekIndex, rnd1, 16, acode, 32, ea1, &l1) == SDR_OK, "ruvo 1");
              r += Check(VQSDF_GenerateRuvoCode(s, kKekIndex, rnd2, 16, acode, 32, ea2, &l2) == SDR_OK, "ruvo 2");
              r += Check(VQSDF_GenerateRuvoCode(s, kKekIndex, rnd1, 16, acode, 32, ea3, &l3) == SDR_OK, "ruvo 3");
              r += Check(l1 == 32 && l2 == 32 && l3 == 32, "ruvo lengths");
              // The IV is copied after the three calls, so it is the caller's random only if they
              // left it alone; the check of rnd1's first and last bytes below covers that.
              Bytes iv(rnd1, rnd1 + 16);
              r += Check(Bytes(ea1, ea1 + 32) == SymRun(0x02, kek, 0x402, &iv, Bytes(acode, acode + 32), true, false),
                         "EACode");
              r += Check(std::memcmp(ea1, ea2, 32) != 0 && std::memcmp(ea1, ea3, 32) == 0, "EACode per random");
              r += Check(rnd1[0] == 1 && rnd1[15] == 16, "random changed");
              return r;
            }),
            "");
}

// One row of the refusal table. Its call captures locals of the test body by reference, so a row
// must not outlive that body. Each text in msgs has to appear in the log, while further lines are
// allowed.
struct Refusal {
  const char *what;
  std::function<int(void *s)> call;
  int want;
  std::vector<const char *> msgs;
};

// Argument refusals: the result, the lines logged, nothing sent, and the
// output length unchanged.
TEST_F(SdfPersonalInfo, RefusalsSendNothing) {
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r = Check(GrantKek(s), "grant");
              uint8_t out[64];
              // One byte below the 32 that both functions need. The two "room 31" rows share this
              // variable, and the check after the loop proves that neither wrote to it.
              uint32_t len = 31;
              // The length is passed apart from the string so that a row can make the two
              // disagree, such as 18 characters with a length of 17.
              auto info = [&](std::string card, uint32_t card_len, uint8_t *o, uint32_t *l) {
                return VQSDF_ProcessPersonalInfo(s, kKekIndex, Text(card), card_len, o, l);
              };
              uint8_t rnd[16] = {}, acode[32] = {};
              auto ruvo = [&](uint8_t *rn, uint32_t rl, uint8_t *ac, uint32_t al, uint8_t *o, uint32_t *l) {
                return VQSDF_GenerateRuvoCode(s, kKekIndex, rn, rl, ac, al, o, l);
              };
              // 18 card bytes and no NUL within the next one.
              std::string unterminated = "1101051949123100270000";
              // Nearly every row breaks one argument and keeps the others valid, so the expected
              // message names the check that fired. The last row also has a NULL card and a zero
              // length, yet expects the session message, which shows that the session is checked
              // first. Nothing runs here; the calls are made in the loop below.
              const Refusal cases[] = {
                  {"Y last", [&](void *) { uint32_t l = 64; return info("11010519491231002Y", 18, out, &l); },
                   SDR_INARGERR, {"last_char: Y is not digit", "id_to_bytes failed with 0x100001d"}},
                  {"letter inside", [&](void *) { uint32_t l = 64; return info("1101A519491231002X", 18, out, &l); },
                   SDR_INARGERR, {"id_str: character 5 is invalid"}},
                  {"18 characters, length 17",
                   [&](void *) { uint32_t l = 64; return info("110105194912310027", 17, out, &l); }, SDR_INARGERR,
                   {"uiIDCardLength: 17 is invalid"}},
                  {"19 characters, length 18",
                   [&](void *) { uint32_t l = 64; return info("1101051949123100270", 18, out, &l); }, SDR_INARGERR,
                   {"pucIDCard and uiIDCardLength do not match"}},
                  {"unterminated",
                   [&](void *) {
                     uint32_t l = 64;
                     // The 19-character row has its NUL one byte late; this string goes on with
                     // four more digits. Both must give the same message.
                     return VQSDF_ProcessPersonalInfo(s, kKekIndex, Text(unterminated), 18, out, &l);
                   },
                   SDR_INARGERR, {"pucIDCard and uiIDCardLength do not match"}},
                  {"NULL card", [&](void *) { uint32_t l = 64; return VQSDF_ProcessPersonalInfo(s, 5, nullptr, 18, out, &l); },
                   SDR_INARGERR, {"pucIDCard is NULL"}},
                  {"ACode room 31", [&](void *) { return info("110105194912310027", 18, out, &len); }, SDR_OUTARGERR,
                   {"puiACodeLength is smaller than 32"}},
                  {"NULL ACode", [&](void *) { uint32_t l = 64; return info("110105194912310027", 18, nullptr, &l); },
                   SDR_OUTARGERR, {"pucACode is NULL"}},
                  {"NULL ACode length", [&](void *) { return info("110105194912310027", 18, out, nullptr); },
                   SDR_OUTARGERR, {"puiACodeLength is NULL"}},
                  {"random 15", [&](void *) { uint32_t l = 32; return ruvo(rnd, 15, acode, 32, out, &l); }, SDR_INARGERR,
                   {"uiRandomLength: 15 is invalid"}},
                  {"NULL random", [&](void *) { uint32_t l = 32; return ruvo(nullptr, 16, acode, 32, out, &l); },
                   SDR_INARGERR, {"ucRandom is NULL"}},
                  {"NULL ACode in", [&](void *) { uint32_t l = 32; return ruvo(rnd, 16, nullptr, 32, out, &l); },
                   SDR_INARGERR, {"pucACode is NULL"}},
                  {"ACode 31", [&](void *) { uint32_t l = 32; return ruvo(rnd, 16, acode, 31, out, &l); }, SDR_INARGERR,
                   {"uiACodeLength: 31 is invalid"}},
                  {"EACode room 31", [&](void *) { return ruvo(rnd, 16, acode, 32, out, &len); }, SDR_OUTARGERR,
                   {"puiEACodeLength is smaller than 32"}},
                  {"NULL EACode", [&](void *) { uint32_t l = 32; return ruvo(rnd, 16, acode, 32, nullptr, &l); },
                   SDR_OUTARGERR, {"pucEACode is NULL"}},
                  {"NULL EACode length", [&](void *) { return ruvo(rnd, 16, acode, 32, out, nullptr); }, SDR_OUTARGERR,
                   {"puiEACodeLength is NULL"}},
                  {"bad session", [&](void *) { uint32_t l = 64; return VQSDF_ProcessPersonalInfo(rnd, 5, nullptr, 0, out, &l); },
                   SDR_INARGERR, {"session handle is invalid"}},
              };
              // Taken after the grant, so whatever the grant sends is not charged to the rows.
              const size_t before = Sent();
              for (const Refusal &c : cases) {
                int rc = 0;
                const std::string log = Captured([&] { rc = c.call(s); });
                r += Check(rc == c.want, std::string(c.what) + " gave " + std::to_string(rc));
                for (const char *m : c.msgs) r += Check(Has(log, m), std::string(c.what) + ": " + log);
                // The search is for whole card numbers, so a message that quotes one character,
                // such as "Y is not digit", still passes. The 19-character and unterminated
                // strings begin with the first number and are covered by it.
                r += Check(!Has(log, "110105194912310027") && !Has(log, "1101A519491231002X"),
                           std::string(c.what) + " logged the number");
              }
              r += Check(len == 31, "length changed");
              r += Check(Sent() == before, "sent");
              return r;
            }),
            "");
}

// Output room 64 becomes 32; in unified KEK mode a session without a
// grant gets SDR_PARDENY from both calls and nothing is sent.
TEST_F(SdfPersonalInfo, RoomAndPermission) {
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r;
              std::string card = "110105194912310027";
              uint8_t out[64], rnd[16] = {}, acode[32] = {};
              // Both lengths exceed the 32 bytes needed, so the refusals below can't be blamed on
              // lack of room.
              uint32_t len = 64, elen = 64;
              const size_t before = Sent();
              const std::string log = Captured([&] {
                r += Check(VQSDF_ProcessPersonalInfo(s, kKekIndex, Text(card), 18, out, &len) == SDR_PARDENY, "info");
                r += Check(VQSDF_GenerateRuvoCode(s, kKekIndex, rnd, 16, acode, 32, out, &elen) == SDR_PARDENY, "ruvo");
              });
              r += Check(Has(log, "uiSecretKeyIndex Permission denied"), log);
              r += Check(Sent() == before && len == 64 && elen == 64, "sent or lengths changed");
              // The same session and arguments succeed once the grant is made, which ties the
              // earlier refusal to the missing grant. len is still 64 at this point and must come
              // back as 32.
              r += Check(GrantKek(s), "grant");
              r += Check(VQSDF_ProcessPersonalInfo(s, kKekIndex, Text(card), 18, out, &len) == SDR_OK && len == 32,
                         "room 64");
              // before also includes cipher commands, so this equality holds only if none had been
              // sent when it was taken.
              r += Check(m_.Sent(kHmac) == before + 1, "one HMAC command");
              return r;
            }),
            "");
}

// A firmware refusal comes back mapped, logged with the request status,
// and the length word keeps its value.
TEST_F(SdfPersonalInfo, FirmwareRefusal) {
  EXPECT_EQ(m_.InSession([&](void *s) -> std::string {
              std::string r = Check(GrantKek(s), "grant");
              std::string card = "110105194912310027";
              uint8_t out[32];
              uint32_t len = 32;
              // The firmware answers the command with status 37 (a wrong code).
              m_.Ctl("psp km status 0x110e 1 37");
              const std::string log = Captured([&] {
                // The expected result comes from the library's own mapping of -37, so this checks
                // that the status is mapped, without fixing the number it maps to.
                r += Check(VQSDF_ProcessPersonalInfo(s, kKekIndex, Text(card), 18, out, &len) ==
                               static_cast<int>(convert_to_sdf_err(-37)),
                           "refused");
              });
              // The log must show the status before mapping. The opening bracket keeps a longer
              // number such as -371 from matching.
              r += Check(Has(log, "process_personal_info failed -37("), log);
              r += Check(len == 32, "length changed");
              return r;
            }),
            "");
}

}  // namespace
