// SDF symmetric encryption, the edge cases as tables: argument, algorithm
// and step refusals; a key handle destroyed between the steps of a
// multi-part operation; a key the operation owns destroyed when a Final
// refuses a partial block, and when the session closes mid-operation;
// key_cache (a cached SM4 value runs in software, nothing sent; AES goes to
// the firmware); the statistics per class and mode; the plain-key calls;
// the KEK wrap of an SM2 private key. Oracles: OpenSSL 3 and the simulated
// firmware's trace.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "foundation/stats_area.h"
#include "qlx_stats.h"
#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_records.h"
#include "tests/sim/sdf_sym_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;

// One expected return code. The SDF call sits in the initializer of got, so it has already run by
// the time the table exists; want is only compared later, in Check.
struct RcCase {
  const char *name;
  int got, want;
};
// Gives one line per mismatch with the code actually returned, and an empty string when all rows
// match. Callers append this to their own error text, so a test body passes exactly when it
// returns "".
std::string Check(const std::vector<RcCase> &cases) {
  std::string e;
  for (const RcCase &c : cases)
    if (c.got != c.want) e += std::string(c.name) + ": " + std::to_string(c.got) + "\n";
  return e;
}

// Entry 0 of the kinds is the SM4 key; the tests below use entries 1, 2 and 3 as AES-128, AES-192
// and AES-256.
const KeyKind &Sm4() { return kKinds[0]; }

// GoogleTest constructs the fixture anew for each TEST_F, so every case below works on a machine
// of its own, with key_cache off and the KEK already seeded.
class SdfSymEdges : public testing::Test {
 protected:
  SdfSymEdges() : m_(SymConfig(false)) {
    // Thirty-two hex digits '7' are 16 key bytes of 0x77. KekWrapOfAnSm2Key repeats that value for
    // its OpenSSL oracle, so the two must change together.
    m_.Ctl("psp km seed 0 0x02000005 " + std::string(32, '7') + " 31323334");  // a KEK at index 5
  }
  SymMachine m_;
};

TEST_F(SdfSymEdges, Refusals) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              void *h = Import(s, Sm4()), *a = Import(s, kKinds[1]), *kek = nullptr;
              // The KEK handle exists only because the fixture seeded index 5. Without that key
              // the test stops here with "keys" instead of reporting misleading codes below.
              if (h == nullptr || a == nullptr || VQSDF_GetKEKHandle(s, 5, &kek) != SDR_OK) return "keys";
              Bytes in = Pattern(64, 1), out(64), iv(16, 1);
              uint32_t n = 0;
              void *other = nullptr, *hx = nullptr;
              // A second session supplies hx, a valid handle that belongs to someone else. The
              // rows using it check that s does not accept a key merely because the handle is
              // live.
              void *d = nullptr;
              SDF_OpenDevice(&d);
              SDF_OpenSession(d, &other);
              hx = Import(other, Sm4());
              // Braced initializers are evaluated left to right, so the rows form a script and
              // their order matters. The step errors rely on the refused Inits before them having
              // opened nothing, and a null output is reported even with no operation open.
              // DecryptInit takes the foreign key without looking it up: 8 bytes are only held,
              // then 16 more make 24, a whole block needs the key, and the refusal ends the
              // operation, so Final gives SDR_STEPERR. Only codes are compared, so buffers and IV
              // may carry over from row to row.
              std::vector<RcCase> c = {
                  {"CBC 17", SDF_Encrypt(s, h, SGD_SM4_CBC, iv.data(), in.data(), 17, out.data(), &n), SDR_INARGERR},
                  {"CTR 17", SDF_Encrypt(s, h, SGD_SM4_CTR, iv.data(), in.data(), 17, out.data(), &n), SDR_OK},
                  {"ECB no IV", SDF_Encrypt(s, h, SGD_SM4_ECB, nullptr, in.data(), 16, out.data(), &n), SDR_OK},
                  {"CBC no IV", SDF_Encrypt(s, h, SGD_SM4_CBC, nullptr, in.data(), 16, out.data(), &n), SDR_INARGERR},
                  {"OFB no IV", SDF_Encrypt(s, h, SGD_SM4_OFB, nullptr, in.data(), 16, out.data(), &n), SDR_INARGERR},
                  {"no out len", SDF_Encrypt(s, h, SGD_SM4_ECB, nullptr, in.data(), 16, out.data(), nullptr),
                   SDR_OUTARGERR},
                  {"length 0", SDF_Encrypt(s, h, SGD_SM4_ECB, nullptr, in.data(), 0, out.data(), &n), SDR_INARGERR},
                  {"AES with KEK", SDF_Encrypt(s, kek, SGD_AES | 1, nullptr, in.data(), 16, out.data(), &n),
                   SDR_ALGNOTSUPPORT},
                  {"SM4 with KEK", SDF_Encrypt(s, kek, SGD_SM4_ECB, nullptr, in.data(), 16, out.data(), &n), SDR_OK},
                  {"MAC id", SDF_Encrypt(s, h, 0x410, iv.data(), in.data(), 16, out.data(), &n),
                   SDR_ALGMODNOTSUPPORT},
                  {"GCM id", SDF_Encrypt(s, h, SGD_SM4_GCM, iv.data(), in.data(), 16, out.data(), &n),
                   SDR_ALGNOTSUPPORT},
                  {"other session's key", SDF_Encrypt(s, hx, SGD_SM4_ECB, nullptr, in.data(), 16, out.data(), &n),
                   SDR_INARGERR},
                  {"Init IV 12", SDF_EncryptInit(s, h, SGD_SM4_CBC, iv.data(), 12), SDR_INARGERR},
                  {"Init bad id", SDF_EncryptInit(s, h, 0x400, iv.data(), 16), SDR_ALGMODNOTSUPPORT},
                  {"Init CBC no IV", SDF_EncryptInit(s, h, SGD_SM4_CBC, nullptr, 16), SDR_INARGERR},
                  {"Update before Init", SDF_EncryptUpdate(s, in.data(), 16, out.data(), &n), SDR_STEPERR},
                  {"Final before Init", SDF_DecryptFinal(s, out.data(), &n), SDR_STEPERR},
                  {"Init other session's key", SDF_EncryptInit(s, hx, SGD_SM4_ECB, nullptr, 0), SDR_INARGERR},
                  {"Enc update no out", SDF_EncryptUpdate(s, in.data(), 16, nullptr, &n), SDR_INARGERR},
                  {"Dec update no out", SDF_DecryptUpdate(s, in.data(), 16, nullptr, &n), SDR_OUTARGERR},
                  {"ECB Init with IV", SDF_EncryptInit(s, h, SGD_SM4_ECB, iv.data(), 16), SDR_OK},
                  {"Update of 0", SDF_EncryptUpdate(s, in.data(), 0, out.data(), &n), SDR_OK},
                  {"Final", SDF_EncryptFinal(s, out.data(), &n), SDR_OK},
                  {"DecInit other session's key", SDF_DecryptInit(s, hx, SGD_SM4_ECB, nullptr, 0), SDR_OK},
                  {"DecUpdate 8", SDF_DecryptUpdate(s, in.data(), 8, out.data(), &n), SDR_OK},
                  {"DecUpdate 16: key refused", SDF_DecryptUpdate(s, in.data(), 16, out.data(), &n), SDR_INARGERR},
                  {"operation ended", SDF_DecryptFinal(s, out.data(), &n), SDR_STEPERR},
                  {"plain key, no session", VQSDF_Encrypt(nullptr, iv.data(), 16, SGD_SM4_CBC, iv.data(), in.data(),
                                                          32, out.data(), &n),
                   SDR_OK},
                  {"plain key of 32", SDF_Encrypt_Ex(nullptr, in.data(), 32, SGD_SM4_CBC, iv.data(), in.data(), 32,
                                                     out.data(), &n),
                   SDR_INARGERR},
                  {"plain key AES", VQSDF_Decrypt(nullptr, iv.data(), 16, SGD_AES | 2, iv.data(), in.data(), 32,
                                                  out.data(), &n),
                   SDR_ALGNOTSUPPORT},
              };
              std::string e = Check(c);
              // CBC in pieces 10, 22, 16 writes 0, 32, 16; with 10, 20 the
              // Final refuses and the context is idle again.
              uint32_t n1 = 9, n2 = 9, n3 = 9;
              // The lengths start at 9 so that a call which leaves its length unwritten is
              // noticed. 10 bytes are held, 10 + 22 = 32 completes two blocks, and 16 passes
              // straight through, which leaves nothing for Final to write.
              if (SDF_EncryptInit(s, h, SGD_SM4_CBC, iv.data(), 16) != SDR_OK ||
                  SDF_EncryptUpdate(s, in.data(), 10, out.data(), &n1) != SDR_OK ||
                  SDF_EncryptUpdate(s, in.data(), 22, out.data(), &n2) != SDR_OK ||
                  SDF_EncryptUpdate(s, in.data(), 16, out.data(), &n3) != SDR_OK || n1 != 0 || n2 != 32 || n3 != 16 ||
                  SDF_EncryptFinal(s, out.data(), &n) != SDR_OK || n != 0)
                e += "CBC 10+22+16\n";
              // 10 + 20 = 30 bytes give one block out and 14 held, which CBC cannot finish. The
              // Init after the refused Final is the proof of idleness: on a context still open it
              // would wait and time out, as SecondInitTimesOut shows. Its own Final succeeds
              // because no data was fed.
              if (SDF_EncryptInit(s, h, SGD_SM4_CBC, iv.data(), 16) != SDR_OK ||
                  SDF_EncryptUpdate(s, in.data(), 10, out.data(), &n1) != SDR_OK ||
                  SDF_EncryptUpdate(s, in.data(), 20, out.data(), &n2) != SDR_OK || n2 != 16 ||
                  SDF_EncryptFinal(s, out.data(), &n) != SDR_STEPERR ||
                  SDF_EncryptInit(s, h, SGD_SM4_CBC, iv.data(), 16) != SDR_OK ||
                  SDF_EncryptFinal(s, out.data(), &n) != SDR_OK)
                e += "CBC 10+20 refused at Final\n";
              // The plain-key call equals OpenSSL.
              Bytes key(16, 6), iv0(16, 1), ivc = iv0, ct(32);
              // The call updates ivc in place, so iv0 keeps the starting value for the oracle. The
              // return code needs no check of its own here, since a failed call would leave ct as
              // zeros and miss the comparison.
              VQSDF_Encrypt(nullptr, key.data(), 16, SGD_SM4_CBC, ivc.data(), in.data(), 32, ct.data(), &n);
              Bytes next;
              // Mode 0x02 is CBC. Ossl also hands back in next the IV that a following call would
              // have to start from.
              if (ct != Ossl(SGD_SM4, key, 0x02, iv0, Bytes(in.begin(), in.begin() + 32), true, &next))
                e += "plain key result\n";
              // Callers chain calls through their own IV buffer, so after CBC it must hold the
              // last ciphertext block.
              if (ivc != next) e += "plain key IV\n";
              return e;
            }),
            "");
}

// The handle goes between two steps: the next step that needs it ends
// the operation ("hKeyHandle is not exist"), reading nothing through it.
TEST_F(SdfSymEdges, HandleDestroyedBetweenSteps) {
  // One scenario: feed some bytes, destroy the key handle, then take one more step and compare its
  // code.
  struct Step {
    const char *name;
    // first is the number of bytes fed while the key still exists; its remainder modulo 16 decides
    // what the operation holds when the handle goes.
    uint32_t alg, first;
    bool final_step;  // the step after the destruction is Final
    int want;
  };
  // A step fails only if it has to run the cipher. 20 bytes leave 4 held, so 16 more complete a
  // block and a CTR Final must still process the 4. 32 bytes leave none held, so that Final never
  // needs the key and succeeds. For OFB, 4 held plus 16 again complete a block.
  const Step steps[] = {
      {"CBC update", SGD_SM4_CBC, 20, false, SDR_INARGERR},
      {"CTR final with held bytes", SGD_SM4_CTR, 20, true, SDR_INARGERR},
      {"CTR final with none held", SGD_SM4_CTR, 32, true, SDR_OK},
      {"AES OFB update", SGD_AES | 0x08, 4, false, SDR_INARGERR},
  };
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              for (const Step &st : steps) {
                // The key has to match the family in the algorithm id, so the AES row takes the
                // AES-128 kind and the others SM4.
                void *h = Import(s, (st.alg & SGD_AES) != 0 ? kKinds[1] : Sm4());
                Bytes in = Pattern(64, 2), out(80), iv(16, 3);
                uint32_t n = 0;
                // Destroying the key must succeed even though an open operation still refers to
                // it; the operation does not pin the handle.
                if (SDF_EncryptInit(s, h, st.alg, iv.data(), 16) != SDR_OK ||
                    SDF_EncryptUpdate(s, in.data(), st.first, out.data(), &n) != SDR_OK ||
                    SDF_DestroyKey(s, h) != SDR_OK) {
                  e += std::string(st.name) + ": set-up\n";
                  continue;
                }
                // The update always brings 16 bytes, enough to complete a block whatever was held
                // before, so the missing key cannot go unnoticed.
                const int rc = st.final_step ? SDF_EncryptFinal(s, out.data(), &n)
                                             : SDF_EncryptUpdate(s, in.data(), 16, out.data(), &n);
                // The Final that follows also protects the next round of the loop: an operation
                // left open would make that round's Init on the same session wait for the context.
                if (rc != st.want) e += std::string(st.name) + ": " + std::to_string(rc) + "\n";
                // Ended either way: the context is idle.
                if (SDF_EncryptFinal(s, out.data(), &n) != SDR_STEPERR) e += std::string(st.name) + ": not ended\n";
              }
              return e;
            }),
            "");
}

// A key the operation owns goes when a Final refuses a partial block, and
// closing a session mid-operation ends the operation and destroys it.
TEST_F(SdfSymEdges, OwnedKeysGoWithTheOperation) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              // The session handle is the address of the session record, which lets the test reach
              // the two operation contexts directly and set their ownership flag.
              auto *rec = static_cast<sdf_session_handle *>(s);
              void *h = Import(s, Sm4());
              Bytes in = Pattern(32, 4), out(48), iv(16, 5);
              uint32_t n = 0;
              std::string e;
              if (SDF_EncryptInit(s, h, SGD_SM4_CBC, iv.data(), 16) != SDR_OK) return "init";
              rec->enc_ctx.owns_key = 1;  // as the external-key starters leave it
              // 20 bytes are one CBC block and 4 held bytes, the partial block that makes the next
              // Final refuse.
              if (SDF_EncryptUpdate(s, in.data(), 20, out.data(), &n) != SDR_OK) e += "update\n";
              if (SDF_EncryptFinal(s, out.data(), &n) != SDR_STEPERR) e += "final\n";
              // The lookup by handle returns null once the session no longer has the key. A plain
              // Init on an imported key would leave it in place; here the ownership flag makes the
              // operation's end remove it.
              if (get_SessionKey(s, h) != nullptr) e += "owned key kept after the refused Final\n";
              // Close with both directions open, bytes held, an owned key.
              void *d = nullptr, *s2 = nullptr;
              SDF_OpenDevice(&d);
              if (SDF_OpenSession(d, &s2) != SDR_OK) return e + "open\n";
              // Both directions of s2 use this one handle, but only the decryption context will
              // own it, so closing has to end two operations and still release the key once.
              void *h2 = Import(s2, Sm4());
              if (SDF_EncryptInit(s2, h2, SGD_SM4_CTR, iv.data(), 16) != SDR_OK ||
                  SDF_EncryptUpdate(s2, in.data(), 7, out.data(), &n) != SDR_OK ||
                  SDF_DecryptInit(s2, h2, SGD_SM4_OFB, iv.data(), 16) != SDR_OK)
                e += "second session\n";
              static_cast<sdf_session_handle *>(s2)->dec_ctx.owns_key = 1;
              if (SDF_CloseSession(s2) != SDR_OK) e += "close\n";
              return e;  // ASan's leak check covers what the close released
            }),
            "");
}

// The SM2 private key under the KEK of index 5: OpenSSL's SM4-ECB of d and
// sixteen 0x10 bytes under the seeded KEK; d outside (1, n) refused; the
// temporary KEK handle gone on every path; d never in the shared pool.
TEST_F(SdfSymEdges, KekWrapOfAnSm2Key) {
  // The group order n is the upper bound for a private key. It is written as 32 big-endian bytes,
  // padded on the left, the same layout as d in the key record.
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  Bytes order(32);
  BN_bn2binpad(EC_GROUP_get0_order(g), order.data(), 32);
  EC_GROUP_free(g);
  // Subtracts a small number from a 32-byte big-endian value, carrying the borrow towards the
  // front. The SM2 order ends in 0x23, so n - 1 ends in 0x22 and the loop stops after one byte; a
  // last byte of 0x00 would become 0xff and pass a borrow of 1 on.
  auto minus = [](Bytes b, uint8_t k) {
    for (int i = 31; i >= 0 && k != 0; --i) {
      const uint8_t before = b[i];
      b[i] = static_cast<uint8_t>(before - k);
      k = before < k ? 1 : 0;
    }
    return b;
  };
  Bytes zero(32, 0), one(32, 0), two(32, 0);
  one[31] = 1;
  two[31] = 2;
  // The same 16 bytes the fixture seeded as the KEK at index 5, needed here in the clear for the
  // OpenSSL side.
  const Bytes kek(16, 0x77);
  struct Case {
    const char *name;
    Bytes d;
    int want;
  };
  // Each bound is tried from both sides: 1 refused and 2 accepted, n - 1 accepted and n refused.
  const std::vector<Case> cases = {{"0", zero, SDR_INARGERR},  {"1", one, SDR_INARGERR},
                                   {"n", order, SDR_INARGERR}, {"2", two, SDR_OK},
                                   {"n-1", minus(order, 1), SDR_OK}};
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              FixLevel(SDF_RING_SYM_CRYPT, 16);  // the ring batches: the wrap must still not use it
              std::string e;
              // Advances only when a wrap was accepted, so d = 2 is imported at index 7 and d = n
              // - 1 at index 8, and neither import meets the other's key.
              uint32_t index = 7;
              for (const Case &c : cases) {
                ECCrefPrivateKey k{};
                k.bits = 256;
                // The field is wider than the key: d is right-aligned in the last 32 bytes and the
                // leading 32 stay zero, as in PrivRecord.
                std::memcpy(k.K + 32, c.d.data(), 32);
                Bytes out(48, 0);
                uint32_t n = 48;
                const int rc = VQSDF_EncryptECCKeyPairWithKEK(s, nullptr, &k, 5, out.data(), &n);
                if (rc != c.want) e += std::string("d = ") + c.name + ": " + std::to_string(rc) + "\n";
                // This test imports no session key, so the session's handle list must be empty
                // after the call. The check stands before the return code is looked at so that it
                // covers the refused values too.
                if (sdf_key_handles_first(static_cast<sdf_session_handle *>(s)) != nullptr)
                  e += std::string("d = ") + c.name + ": KEK handle left\n";
                // A refused d produces no wrapped bytes, so there is nothing to compare or import.
                if (rc != SDR_OK) continue;
                // d is exactly two blocks long, so the padding adds a whole third block: 32 + 16 =
                // 48 bytes, the size of out.
                Bytes plain = c.d;
                plain.insert(plain.end(), 16, 0x10);
                if (n != 48 || out != Ossl(SGD_SM4, kek, 0x01, {}, plain, true)) e += std::string(c.name) + ": wrap\n";
                // The pointer is set once this thread has staged a request in the shared pool.
                // Nothing else in this body encrypts through the SDF calls, so a non-null value
                // can only come from the wrap. An ordinary SDF_Encrypt added above would break
                // this check.
                if (sdf_sm4_alloc_data != nullptr) e += std::string(c.name) + ": staged in the pool\n";
                // The 48 bytes load as an SM2 key under that KEK.
                std::string pw = "pw-7";
                // Importing the result proves the wrap is usable and not merely equal to the
                // oracle: the same KEK index 5 has to unwrap it.
                const int ri = VQSDF_ImportInternalKey(s, 5, 2, index++, 0x0a, out.data(), 48,
                                                       reinterpret_cast<uint8_t *>(pw.data()), 4);
                if (ri != SDR_OK) e += std::string(c.name) + ": import " + std::to_string(ri) + "\n";
              }
              ECCrefPrivateKey k{};
              uint32_t n = 48;
              Bytes out(48);
              // k is all zero here, a d that the table above refuses with SDR_INARGERR. Getting
              // SDR_OUTARGERR for the null outputs therefore also shows that the pointers are
              // checked before the range of d.
              const std::vector<RcCase> args = {
                  {"no key", VQSDF_EncryptECCKeyPairWithKEK(s, nullptr, nullptr, 5, out.data(), &n), SDR_INARGERR},
                  {"no out", VQSDF_EncryptECCKeyPairWithKEK(s, nullptr, &k, 5, nullptr, &n), SDR_OUTARGERR},
                  {"no length", VQSDF_EncryptECCKeyPairWithKEK(s, nullptr, &k, 5, out.data(), nullptr), SDR_OUTARGERR},
              };
              return e + Check(args);
            }),
            "");
  // The trace belongs to the machine and can be read after the session's work is over. Finding the
  // sub-command shows that the wrap went through the firmware and was not computed in software.
  EXPECT_NE(m_.Ctl("psp km trace 64").find("0x1110"), std::string::npos);
}

// key_cache on: a cached SM4 value runs in software (no firmware command),
// also for an odd CBC length, which the algorithm interface judges; AES
// goes to the firmware.
TEST(SdfSymKeyCache, CachedSm4InSoftwareAesInFirmware) {
  SymMachine m(SymConfig(true));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              void *h = Import(s, Sm4()), *a = Import(s, kKinds[2]);
              if (h == nullptr || a == nullptr) return "import";
              std::string e;
              // Taken after both imports, so whatever they sent cannot disturb the comparisons
              // below.
              const size_t before = m.Sent("0x1110");
              for (uint32_t mode : kModes) {
                // 48 bytes are whole blocks, so the same input suits every mode. iv0 stays
                // untouched for the oracle because the call may advance iv.
                const Bytes in = Pattern(48, mode), iv0(16, 9);
                Bytes iv = iv0, out(48), next;
                uint32_t n = 0;
                if (SDF_Encrypt(s, h, SGD_SM4 | mode, iv.data(), const_cast<uint8_t *>(in.data()), 48, out.data(),
                                &n) != SDR_OK ||
                    out != Ossl(SGD_SM4, KeyOf(Sm4()), mode, iv0, in, true, &next))
                  e += "SM4 mode " + std::to_string(mode) + "\n";
              }
              // An exact match is required: a single mode falling back to the firmware would raise
              // the count.
              if (m.Sent("0x1110") != before) e += "a cached SM4 key reached the firmware\n";
              Bytes iv(16, 1), in = Pattern(32, 1), out(32);
              uint32_t n = 0;
              // The expected count is before + 1, which holds only if the SM4 loop sent nothing
              // and this request is exactly one command.
              const int rc = SDF_Encrypt(s, a, SGD_AES | 2, iv.data(), in.data(), 32, out.data(), &n);
              if (rc != SDR_OK || m.Sent("0x1110") != before + 1) e += "AES not in the firmware\n";
              return e;
            }),
            "");
}

// Statistics with the monitor on: SM4 by mode, AES-128 and AES-256 by
// class, AES-192 nothing; failed calls count their bytes and a failure.
TEST(SdfSymStats, PerClassAndMode) {
  SymMachine m(SymConfig(false, true));
  EXPECT_EQ(m.WithSession([&](void *s) -> std::string {
              // Maps class, mode and direction to a flat index: 10 counters per class from class
              // 2, two per mode, encryption first. SM4 CBC encryption is 10 * 0 + 2 * 1 + 0 = 2
              // and its decryption 3; class 4 with mode index 2 gives 24 and 25. Three classes
              // make 30 counters in all.
              auto counter = [](uint32_t cls, uint32_t mode, uint32_t dir) {
                uint64_t v = 0;
                qlm_area_counters(&g_sdf_qlm_head, 10 * (cls - 2) + 2 * mode + dir, 1, &v);
                return v;
              };
              std::string e;
              Bytes iv(16, 1), in = Pattern(64, 2), out(64);
              uint32_t n = 0;
              unsigned fails0 = 0, fails1 = 0;
              // The failure baseline is read before any cipher call, so the single failure
              // expected at the end also means that none of the successful calls in between
              // recorded one.
              VQSDF_GetDeviceFailureInfo(s, nullptr, &fails0);
              // mode_bit goes into the algorithm id and mode_index into the counter's position;
              // both name the same mode and must be kept in step.
              struct Row {
                const KeyKind &k;
                uint32_t cls, mode_bit, mode_index;
              };
              const Row rows[] = {{kKinds[0], 2, 0x02, 1}, {kKinds[1], 3, 0x20, 4}, {kKinds[3], 4, 0x08, 2}};
              for (const Row &r : rows) {
                void *h = Import(s, r.k);
                // Counters are compared as differences, so earlier traffic does not matter.
                const uint64_t enc0 = counter(r.cls, r.mode_index, 0), dec0 = counter(r.cls, r.mode_index, 1);
                // Encrypting 64 bytes but decrypting 48 makes swapped directions visible; equal
                // lengths would hide them.
                SDF_Encrypt(s, h, r.k.family | r.mode_bit, iv.data(), in.data(), 64, out.data(), &n);
                SDF_Decrypt(s, h, r.k.family | r.mode_bit, iv.data(), in.data(), 48, out.data(), &n);
                if (counter(r.cls, r.mode_index, 0) != enc0 + 64 || counter(r.cls, r.mode_index, 1) != dec0 + 48)
                  e += std::string(r.k.name) + " counted wrong\n";
              }
              // AES-192 counts nothing anywhere.
              uint64_t all0[30], all1[30];
              // Snapshots all 30 counters, since AES-192 has no class of its own and a wrong
              // mapping could land in any of the others.
              qlm_area_counters(&g_sdf_qlm_head, 0, 30, all0);
              void *h192 = Import(s, kKinds[2]);
              SDF_Encrypt(s, h192, SGD_AES | 1, nullptr, in.data(), 64, out.data(), &n);
              qlm_area_counters(&g_sdf_qlm_head, 0, 30, all1);
              if (std::memcmp(all0, all1, sizeof all0) != 0) e += "AES-192 counted\n";
              // A failed SM4 call counts its bytes and one failure.
              void *h = Import(s, kKinds[0]);
              const uint64_t c0 = counter(2, 1, 0);
              // 17 bytes are no whole number of CBC blocks, so the call must fail, yet its 17
              // bytes are still expected in the SM4 CBC encryption counter.
              if (SDF_Encrypt(s, h, SGD_SM4_CBC, iv.data(), in.data(), 17, out.data(), &n) != SDR_INARGERR)
                e += "17 bytes of CBC accepted\n";
              if (counter(2, 1, 0) != c0 + 17) e += "failed call not counted\n";
              VQSDF_GetDeviceFailureInfo(s, nullptr, &fails1);
              if (fails1 != fails0 + 1) e += "failure not recorded\n";
              return e;
            }),
            "");
}

}  // namespace

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;

// A second Init before Final waits for the context and gives up after the
// SDF time-out (300 ms here) with the operation still open; its Final ends
// it. The other direction's context is independent.
TEST(SdfSymWait, SecondInitTimesOut) {
  SymMachine m(SymConfig(false));
  EXPECT_EQ(InChild([&]() -> std::string {
              // Set inside the forked child and before its first SDF call, so the short time-out
              // applies to this test without changing the parent's environment.
              setenv("ZOR_TIMEOUT_MS", "300", 1);
              void *d = nullptr, *s = nullptr;
              if (SDF_OpenDevice(&d) != SDR_OK || SDF_OpenSession(d, &s) != SDR_OK) return "open";
              void *h = Import(s, kKinds[0]);
              Bytes iv(16, 1), out(16);
              uint32_t n = 0;
              std::string e;
              if (SDF_EncryptInit(s, h, SGD_SM4_CTR, iv.data(), 16) != SDR_OK) e += "first Init\n";
              // Runs while the encryption is still open, on the same session and key. If the two
              // directions shared a context, this Init would time out like the next one.
              if (SDF_DecryptInit(s, h, SGD_SM4_CTR, iv.data(), 16) != SDR_OK) e += "decryption Init\n";
              if (SDF_EncryptInit(s, h, SGD_SM4_CTR, iv.data(), 16) != static_cast<int>(SDR_EXT_TIMEOUT))
                e += "second Init did not time out\n";
              // Both Finals succeed with no data fed, which shows that the timed-out Init neither
              // ended nor replaced the first operation.
              if (SDF_EncryptFinal(s, out.data(), &n) != SDR_OK || SDF_DecryptFinal(s, out.data(), &n) != SDR_OK)
                e += "Final\n";
              SDF_CloseDevice(d);
              return e;
            }),
            "");
}

}  // namespace
