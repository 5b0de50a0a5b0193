// labels: sim;mp
// Session keys wrapped by a device KEK against the simulated firmware: a
// generated key's wrapped form opens in OpenSSL (SM4-ECB under the seeded
// KEK) to the handle's key in the store, with an SM4 twin for 128 bits; a
// key OpenSSL wrapped loads to its value (a twin only for type 0x84); the refusals (algorithm 0x402,
// index 4097, no code with unified KEK authorisation on, a wrapped key
// past the blob's room, 64 bits) before any command; a refused load leaves
// no slot and no handle; the audit lines only with optimize_nc off; a KEK
// opened by the session's grant (unified KEK authorisation on); a wrap the
// firmware hands back one byte long written nowhere.
// Oracles: OpenSSL 3 and the simulator's store dump.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"
#include "sdf/sdf_settings.h"
#include "tests/sim/psp_support/psp_client.h"
#include "tests/sim/sdf_key_support.h"
#include "tests/sim/sdf_open_support.h"

namespace {

using qlx::test::SimMachine;
using namespace qlx::test::sdf;
using qlx::test::psp::Count;
using qlx::test::sdf::Pw;
using qlx::test::sdf::SysPw;

// The one copy of the KEK's bytes: the fixture seeds them into the store at index 5 and Sm4Ecb
// uses them on the OpenSSL side, so both ends agree only while both read this array.
const uint8_t kKek[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// SM4-ECB of whole blocks under kKek, by OpenSSL.
std::vector<uint8_t> Sm4Ecb(const uint8_t *in, size_t n, bool enc) {
  // A block of spare room beyond the data, since the final call gets a pointer just past what the
  // update wrote. With padding off it adds nothing, so 32 bytes in give a = 32, b = 0 and 32 bytes
  // out.
  std::vector<uint8_t> out(n + 16);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int a = 0, b = 0;
  // The chain stops at the first failing step. Padding must be off: with it on, encrypting 16
  // bytes would give 32, and decrypting would look for padding that a wrapped key does not carry.
  // The price is that n must be a multiple of 16, or the final call fails.
  const bool ok = EVP_CipherInit_ex(x, EVP_sm4_ecb(), nullptr, kKek, nullptr, enc ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
                  EVP_CipherUpdate(x, out.data(), &a, in, static_cast<int>(n)) == 1 &&
                  EVP_CipherFinal_ex(x, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(x);
  // An empty vector is the failure signal, which a caller has to test before comparing.
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

// Each test body runs inside WithSession and reports by string: every deviation adds a line or
// returns a word, and the empty string means a pass. Expected values come from kKek through
// OpenSSL, actual ones from the handle's key id looked up in the store dump.
class SdfKekSessionKey : public testing::Test {
 protected:
  // The seeded id carries the type in its top byte and the index below it: 0x02 and 5 make
  // 0x02000005. The tests then pass plain 5 as the KEK index.
  SdfKekSessionKey() : m_(SdfMachine(2300, false)) {
    WriteFile(m_, "/etc/qlx_config", GoodConfig());
    // The KEK at index 5 under the default key authorisation code.
    Ctl("psp km seed 0 0x02000005 " + HexOf(kKek, 16) + " 31323334");
  }
  // A failed control command gives a text beginning "ctl failed: " in place of the reply, so the
  // cause shows up wherever the reply is printed in an error message.
  std::string Ctl(const std::string &line) const {
    std::string r;
    if (m_.Ctl(line, &r) != 0) return "ctl failed: " + line;
    return r;
  }
  std::string Dump() const { return Ctl("psp km dump secrets"); }
  // Counts only the two subcommands these calls use: 0x1102, which generates, and 0x1104, which
  // loads. The value is a running total, so a test takes it before and after and compares. The
  // space after each number keeps a longer one from matching.
  size_t Frames() const {
    const std::string t = Ctl("psp km trace 1024");
    return Count(t, "sub=0x1102 ") + Count(t, "sub=0x1104 ");
  }
  // Opens device and session, runs fn and closes the device; the first failure is the result, so a
  // message from fn hides any trouble in closing. Unified authorisation is cleared before fn, so a
  // body that needs it on must set it itself.
  std::string WithSession(const std::function<std::string(void *s)> &fn) {
    return InChild([&]() -> std::string {
      void *d = nullptr, *s = nullptr;
      if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
      // No grant: the default key authorisation code.
      sdf_set_unified_kek_auth(0);
      const std::string r = fn(s);
      if (!r.empty()) return r;
      return SDF_CloseDevice(d) != SDR_OK ? "close" : "";
    });
  }
  SimMachine m_;
};

TEST_F(SdfKekSessionKey, GeneratedKeyOpensInOpenSsl) {
  // The size decides the type and the twin: 128 bits give type 0x84 and a twin, 192 and 256 bits
  // give 0x85 and 0x86 and none.
  struct Case {
    uint32_t bits, type;
    bool twin;
  } cases[] = {{128, 0x84, true}, {192, 0x85, false}, {256, 0x86, false}};
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string errors;
              for (const Case &c : cases) {
                const std::string at = std::to_string(c.bits) + ": ";
                uint8_t wrapped[64] = {};
                uint32_t len = 0;
                void *h = nullptr;
                if (SDF_GenerateKeyWithKEK(s, c.bits, 0x401, 5, wrapped, &len, &h) != SDR_OK || h == nullptr) {
                  errors += at + "refused\n";
                  continue;
                }
                const auto *k = static_cast<const sdf_key_handle *>(h);
                // For 192 bits the wrapped length must be 24 and the key id must look like
                // 0x85xxxxxx, which shifted right by 24 leaves 0x85.
                if (len != c.bits / 8 || (k->key_id >> 24) != c.type || k->bits != c.bits) errors += at + "shape\n";
                // Taken while the handle is alive; after SDF_DestroyKey there would be no material
                // to compare. One dump serves both the key and its twin.
                const std::string dump = Dump();
                const std::string value = StoreMaterialHex(dump, k->key_id);
                // A 192-bit key is 24 bytes, one and a half SM4 blocks, which Sm4Ecb cannot open.
                // For that size only length, type, bits and the missing twin are checked.
                if (c.bits != 192) {  // whole blocks: plain ECB
                  const std::vector<uint8_t> plain = Sm4Ecb(wrapped, len, false);
                  if (plain.empty() || HexOf(plain.data(), plain.size()) != value) errors += at + "unwrap differs\n";
                }
                // Comparing the two truth values catches a missing twin as well as an unexpected
                // one; where there is one it must hold the same bytes as the main key.
                if (c.twin != (k->sm4_key_id != 0) || (c.twin && StoreMaterialHex(dump, k->sm4_key_id) != value))
                  errors += at + "twin\n";
                if (SDF_DestroyKey(s, h) != SDR_OK) errors += at + "destroy\n";
              }
              // Counted once after all three sizes, so a slot that any of the destroys left behind
              // fails the test.
              return errors + (SessionKeyCount(Dump()) == 0 ? "" : "slots left\n");
            }),
            "");
}

TEST_F(SdfKekSessionKey, KeyWrappedByOpenSslLoads) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string errors;
              // Both sizes are whole blocks, which Sm4Ecb needs to wrap them without padding.
              for (size_t n : {16u, 32u}) {
                uint8_t key[32];
                for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
                std::vector<uint8_t> wrapped = Sm4Ecb(key, n, true);
                // The import takes a pointer to mutable bytes, so a copy is kept to show that the
                // caller's buffer comes back unchanged.
                const std::vector<uint8_t> before = wrapped;
                void *h = nullptr;
                const std::string at = std::to_string(n) + ": ";
                // Algorithm 0x400 is accepted here, while the other imports use 0x401; only 0x402
                // is refused in these tests.
                if (SDF_ImportKeyWithKEK(s, 0x400, 5, wrapped.data(), static_cast<uint32_t>(wrapped.size()), &h) !=
                    SDR_OK) {
                  errors += at + "refused\n";
                  continue;
                }
                const auto *k = static_cast<const sdf_key_handle *>(h);
                const std::string dump = Dump();
                if (StoreMaterialHex(dump, k->key_id) != HexOf(key, n) || k->bits != n * 8) errors += at + "value " + dump;
                // The firmware picks the type; only a 0x84 key gets a twin.
                const bool twin = (k->key_id >> 24) == 0x84;
                if (twin != (k->sm4_key_id != 0) || (twin && StoreMaterialHex(dump, k->sm4_key_id) != HexOf(key, n)))
                  errors += at + "twin\n";
                if (wrapped != before) errors += at + "caller's bytes changed\n";
                if (SDF_DestroyKey(s, h) != SDR_OK) errors += at + "destroy\n";
              }
              return errors;
            }),
            "");
}

TEST_F(SdfKekSessionKey, RefusalsBeforeAnyCommand) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::vector<uint8_t> big(3073, 0x11);
              uint8_t out[64];
              uint32_t len = 0;
              std::string errors;
              // Must be read before the table below, because building the table is what makes the
              // calls.
              const size_t frames = Frames();
              struct Case {
                const char *what;
                int got, want;
              };
              void *h = nullptr;
              // The calls run in the order written while the array is initialised, and the loop
              // afterwards only compares stored codes. Each row spoils one argument of a call that
              // is otherwise good. An index out of range is answered with SDR_PARDENY, not as an
              // argument error.
              const Case cases[] = {
                  {"gen 0x402", SDF_GenerateKeyWithKEK(s, 128, 0x402, 5, out, &len, &h), SDR_ALGMODNOTSUPPORT},
                  {"import 0x402", SDF_ImportKeyWithKEK(s, 0x402, 5, out, 16, &h), SDR_ALGMODNOTSUPPORT},
                  {"gen 4097", SDF_GenerateKeyWithKEK(s, 128, 0x401, 4097, out, &len, &h), SDR_PARDENY},
                  {"import 4097", SDF_ImportKeyWithKEK(s, 0x401, 4097, out, 16, &h), SDR_PARDENY},
                  {"gen 64 bits", SDF_GenerateKeyWithKEK(s, 64, 0x401, 5, out, &len, &h), SDR_INARGERR},
                  {"import 3073", SDF_ImportKeyWithKEK(s, 0x401, 5, big.data(), 3073, &h), SDR_INARGERR},
                  {"import length 0", SDF_ImportKeyWithKEK(s, 0x401, 5, out, 0, &h), SDR_INARGERR},
                  {"gen no length", SDF_GenerateKeyWithKEK(s, 128, 0x401, 5, out, nullptr, &h), SDR_OUTARGERR},
                  {"gen no handle", SDF_GenerateKeyWithKEK(s, 128, 0x401, 5, out, &len, nullptr), SDR_OUTARGERR},
              };
              for (const Case &c : cases)
                if (c.got != c.want) errors += std::string(c.what) + ": " + std::to_string(c.got) + "\n";
              // Unified KEK authorisation on: no grant, no code.
              sdf_set_unified_kek_auth(1);
              // The same arguments succeed in the first test with the setting off, so the refusal
              // can only come from the missing grant.
              if (SDF_GenerateKeyWithKEK(s, 128, 0x401, 5, out, &len, &h) != SDR_PARDENY) errors += "unified gen\n";
              if (SDF_ImportKeyWithKEK(s, 0x401, 5, out, 16, &h) != SDR_PARDENY) errors += "unified import\n";
              sdf_set_unified_kek_auth(0);
              // Read last, so that it covers the table and the two unified refusals alike.
              if (Frames() != frames) errors += "a command was sent\n";
              return errors;
            }),
            "");
}

TEST_F(SdfKekSessionKey, RefusedLoadLeavesNothing) {
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string errors;
              // The first two fail a single request of the load command, differing only in the
              // argument 0 or 1; the third fails the whole generating command. The key is 128 bits
              // because that size also has a twin, and a failure at either must leave neither in
              // the store.
              const char *injections[] = {"psp km rstatus 0x1104 1 0 37", "psp km rstatus 0x1104 1 1 37",
                                          "psp km status 0x1102 1 5"};
              for (const char *inj : injections) {
                Ctl(inj);
                uint8_t out[16] = {};
                uint32_t len = 0;
                // Starts as a non-null dummy, so finding null afterwards proves that the failing
                // call cleared it.
                void *h = reinterpret_cast<void *>(1);
                if (SDF_GenerateKeyWithKEK(s, 128, 0x401, 5, out, &len, &h) == SDR_OK)
                  errors += std::string(inj) + ": passed\n";
                // Checks the session's own list too: a handle could be withheld from the caller
                // and still be linked there.
                if (h != nullptr || sdf_key_handles_first(static_cast<sdf_session_handle *>(s)) != nullptr)
                  errors += std::string(inj) + ": a handle\n";
                if (SessionKeyCount(Dump()) != 0) errors += std::string(inj) + ": slots left\n";
              }
              // An import whose load is refused.
              uint8_t key[16];
              std::memset(key, 0x77, sizeof key);
              // A correctly wrapped key, so that nothing but the injected status can make the
              // import fail.
              std::vector<uint8_t> wrapped = Sm4Ecb(key, 16, true);
              Ctl("psp km status 0x1104 1 37");
              void *h = nullptr;
              if (SDF_ImportKeyWithKEK(s, 0x401, 5, wrapped.data(), 16, &h) == SDR_OK || h != nullptr)
                errors += "import: refused but passed\n";
              if (SessionKeyCount(Dump()) != 0) errors += "import: slots left\n";
              return errors;
            }),
            "");
}

TEST_F(SdfKekSessionKey, AuditLinesOnlyWithOptimizeNcOff) {
  // Reads the whole log anew on each call. A log that does not exist yet reads as empty and counts
  // as 0.
  const auto log = [&] {
    std::ifstream f(m_.root() + "/var/log/qlx/sdf.log");
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
  };
  for (const char *nc : {"on", "off"}) {
    // Written before WithSession opens the device, so the round runs under the new setting.
    WriteFile(m_, "/etc/qlx_config", GoodConfig("cis", nc));
    // The log grows over both rounds, so each is judged by the difference from its own starting
    // count. The pattern stops at "Session[0x" because the session value after it is not known
    // beforehand.
    const size_t gen = Count(log(), "Operation: SDF_GenerateKeyWithKEK By KEK Index: 5, Using Session[0x");
    const size_t imp = Count(log(), "Operation: SDF_ImportKeyWithKEK By KEK Index: 5, Using Session[0x");
    EXPECT_EQ(WithSession([&](void *s) -> std::string {
                uint8_t wrapped[16];
                uint32_t len = 0;
                void *h = nullptr, *h2 = nullptr;
                if (SDF_GenerateKeyWithKEK(s, 128, 0x401, 5, wrapped, &len, &h) != SDR_OK) return "generate";
                if (SDF_ImportKeyWithKEK(s, 0x401, 5, wrapped, len, &h2) != SDR_OK) return "import";
                return "";
              }),
              "");
    // One successful call of each kind is made per round, hence exactly one new line each with
    // "off" and none with "on".
    const size_t want = std::string(nc) == "off" ? 1 : 0;
    EXPECT_EQ(Count(log(), "Operation: SDF_GenerateKeyWithKEK By KEK Index: 5, Using Session[0x"), gen + want) << nc;
    EXPECT_EQ(Count(log(), "Operation: SDF_ImportKeyWithKEK By KEK Index: 5, Using Session[0x"), imp + want) << nc;
  }
}

TEST_F(SdfKekSessionKey, GrantedKekCodeWithUnifiedAuthorisation) {
  const std::string pwd = "password-9";
  // Differs from the KEK at index 5, so a key wrapped under the wrong slot would not open to the
  // stored value.
  const uint8_t kek2[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                            0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              sdf_set_unified_kek_auth(1);
              // The import wants mutable bytes; working on a copy keeps kek2 intact for the
              // OpenSSL check below.
              uint8_t k[16];
              std::memcpy(k, kek2, 16);
              // The 10 here and in the grant is the length of pwd and has to change with it.
              if (VQSDF_ImportKEK(s, 9, Pw(pwd), 10, k, 16, SysPw(), 8) != SDR_OK) return "import kek";
              uint8_t wrapped[16];
              uint32_t len = 0;
              void *h = nullptr;
              // No grant yet: no code.
              if (SDF_GenerateKeyWithKEK(s, 128, 0x401, 9, wrapped, &len, &h) != SDR_PARDENY) return "no grant";
              // Nothing but this grant separates the refused generation above from the accepted
              // one below; the arguments are the same.
              if (SDF_GetPrivateKeyAccessRight(s, 9, Pw(pwd), 10) != SDR_OK) return "grant";
              if (SDF_GenerateKeyWithKEK(s, 128, 0x401, 9, wrapped, &len, &h) != SDR_OK || len != 16) return "gen";
              const auto *key = static_cast<const sdf_key_handle *>(h);
              std::vector<uint8_t> plain(16);
              // Done by hand because Sm4Ecb is tied to kKek. With padding off the update call
              // hands out the single 16-byte block at once, so no final call is needed.
              EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
              int a = 0;
              EVP_DecryptInit_ex(x, EVP_sm4_ecb(), nullptr, kek2, nullptr);
              EVP_CIPHER_CTX_set_padding(x, 0);
              EVP_DecryptUpdate(x, plain.data(), &a, wrapped, 16);
              EVP_CIPHER_CTX_free(x);
              if (HexOf(plain.data(), 16) != StoreMaterialHex(Dump(), key->key_id)) return "unwrap differs";
              void *h2 = nullptr;
              // Feeds the generated wrap back in under the same grant. It gets a handle of its
              // own, whose stored key must equal what OpenSSL unwrapped.
              if (SDF_ImportKeyWithKEK(s, 0x401, 9, wrapped, len, &h2) != SDR_OK) return "import";
              if (StoreMaterialHex(Dump(), static_cast<const sdf_key_handle *>(h2)->key_id) != HexOf(plain.data(), 16))
                return "import value";
              sdf_set_unified_kek_auth(0);
              return "";
            }),
            "");
}

TEST_F(SdfKekSessionKey, WrapOfAnotherLengthIsWrittenNowhere) {
  // Stays on for both sizes below and is switched off after the session. EXPECT_EQ lets the test
  // go on after a mismatch, so the last line is reached either way.
  Ctl("psp km overlong 0x1102 on");
  EXPECT_EQ(WithSession([&](void *s) -> std::string {
              std::string errors;
              for (uint32_t bits : {128u, 256u}) {
                uint8_t out[64];
                std::memset(out, 0xEE, sizeof out);
                // 7 is no length a wrap could have here (16 or 32, or one more), so any write to
                // it shows. The 0xEE fill does the same for the first and last output bytes.
                uint32_t len = 7;
                void *h = reinterpret_cast<void *>(1);
                const std::string at = std::to_string(bits) + ": ";
                if (SDF_GenerateKeyWithKEK(s, bits, 0x401, 5, out, &len, &h) != SDR_EXT_SIZE) errors += at + "rc\n";
                if (h != nullptr || sdf_key_handles_first(static_cast<sdf_session_handle *>(s)) != nullptr)
                  errors += at + "a handle\n";
                if (len != 7 || out[0] != 0xEE || out[63] != 0xEE) errors += at + "output written\n";
                // The refusal comes after the firmware has answered the generating command, so the
                // store is checked too: no key may stay behind without a handle.
                if (SessionKeyCount(Dump()) != 0) errors += at + "slots left\n";
              }
              return errors;
            }),
            "");
  Ctl("psp km overlong 0x1102 off");
}

}  // namespace
