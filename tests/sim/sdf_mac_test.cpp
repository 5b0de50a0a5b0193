// SDF MAC calls: the CBC-MAC equals the last block of OpenSSL's SM4- and
// AES-CBC; the firmware CMAC equals OpenSSL's CMAC over SM4 with a zero IV
// and the same construction chained from the IV otherwise; streams cut
// every way of the table equal the one-shot call; the edge cases as a
// table; a failed Update fails the stream; a handle destroyed mid-stream.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "tests/sim/sdf_digest_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;
using namespace qlx::test::sdf::digest;

// One raw SM4 block operation with an empty IV; CmacFrom builds both its subkeys and its chaining
// from this.
Bytes Sm4Ecb(const Bytes &key, const Bytes &block) { return Ossl(SGD_SM4, key, 0x01, {}, block, true); }

// SP 800-38B over SM4 with |iv| as the first chaining value (a zero IV:
// the standard CMAC).
Bytes CmacFrom(const Bytes &key, const Bytes &iv, const Bytes &m) {
  // Doubles a 16-byte big-endian value in the CMAC field: shift left one bit, and fold a bit lost
  // at the top back in as 0x87. For example, 80 00 ... 00 becomes 00 ... 00 87. The carry must be
  // taken first, because the loop overwrites b[0].
  auto dbl = [](Bytes b) {
    const uint8_t carry = b[0] >> 7;
    // Going upwards, b[i + 1] is still the old byte when its top bit is borrowed. The last byte
    // has no right-hand neighbour, so it is handled after the loop.
    for (size_t i = 0; i < 15; ++i) b[i] = static_cast<uint8_t>(b[i] << 1 | b[i + 1] >> 7);
    b[15] = static_cast<uint8_t>(b[15] << 1 ^ (carry ? 0x87 : 0));
    return b;
  };
  // Both subkeys come from the encrypted zero block, whatever |iv| is: k1 masks a complete last
  // block, k2 a padded one.
  const Bytes k1 = dbl(Sm4Ecb(key, Bytes(16, 0))), k2 = dbl(k1);
  // An empty message still takes one block, made of padding alone. Otherwise the count rounds up:
  // 16 bytes give 1 block, 33 give (33 + 15) / 16 = 3.
  const size_t n = m.empty() ? 1 : (m.size() + 15) / 16;
  const bool whole = !m.empty() && m.size() % 16 == 0;
  Bytes c = iv;
  for (size_t b = 0; b < n; ++b) {
    Bytes x(16, 0);
    for (size_t i = 0; i < 16 && b * 16 + i < m.size(); ++i) x[i] = m[b * 16 + i];
    if (b == n - 1) {
      // The padding bit goes into the first free byte. With 33 bytes the last block is b = 2, so
      // the index is 33 - 32 = 1. A whole block would give index 16, past the end of x, hence the
      // guard.
      if (!whole) x[m.size() - b * 16] ^= 0x80;
      for (size_t i = 0; i < 16; ++i) x[i] ^= (whole ? k1 : k2)[i];
    }
    // The mask is already in x, so the last block passes through the same chaining step as the
    // others, and the final c is the MAC.
    for (size_t i = 0; i < 16; ++i) x[i] ^= c[i];
    c = Sm4Ecb(key, x);
  }
  return c;
}

// An independent reference for CmacFrom. It passes no IV, so it is comparable only where the chain
// starts from zero.
Bytes OsslCmac(const Bytes &key, const Bytes &m) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  char cipher[] = "SM4-CBC";
  // CMAC has to be told its block cipher, here by the name of the CBC variant. A size of 0 makes
  // OpenSSL measure the string itself.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t n = 0;
  EVP_MAC_init(c, key.data(), key.size(), p);
  EVP_MAC_update(c, m.data(), m.size());
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}

// Encrypts the message in CBC mode and keeps the last ciphertext block, which depends on all the
// blocks before it. The ciphertext must hold at least 16 bytes, or the start iterator would fall
// before its beginning.
Bytes CbcMac(const KeyKind &k, const Bytes &iv, const Bytes &m) {
  const Bytes ct = Ossl(k.family, KeyOf(k), 0x02, iv, m, true);
  return Bytes(ct.end() - 16, ct.end());
}

struct Rc {
  const char *name;
  // |got| is filled while the table is being built. Calls in a braced list run from top to bottom,
  // so a table of rows is also a script, and a row can rely on the state left by the rows above
  // it.
  int got, want;
};
// Lists just the rows whose code differs, with the code received; an empty string means that all
// rows matched. A mismatch does not stop the later calls, which have run by then.
std::string Check(const std::vector<Rc> &rows) {
  std::string e;
  for (const Rc &r : rows)
    if (r.got != r.want) e += std::string(r.name) + ": " + std::to_string(r.got) + "\n";
  return e;
}

// GoogleTest builds a new fixture for each test, so a stream left open or a failure set up through
// Ctl does not reach the next test.
class SdfMac : public testing::Test {
 protected:
  SdfMac() : m_(SymConfig(false)) {}
  SymMachine m_;
};

TEST_F(SdfMac, CbcMacAndCmacAgainstOpenSsl) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              for (const KeyKind &k : kKinds) {
                void *h = Import(s, k);
                const uint32_t alg = k.family == SGD_SM4 ? SGD_SM4_MAC : SGD_AES_MAC;
                // Whole blocks only, as CBC-MAC has no padding here: 1, 2 and 17 blocks.
                for (uint32_t len : {16u, 32u, 272u}) {
                  // The reference is computed from iv_before, so a call that wrote into the
                  // caller's IV could not alter the expected value as well.
                  Bytes msg = Pattern(len, len), iv = Pattern(16, 77), iv_before = iv, mac(16, 0);
                  uint32_t n = 0;
                  const int rc = SDF_CalculateMAC(s, h, alg, iv.data(), msg.data(), len, mac.data(), &n);
                  if (rc != SDR_OK || n != 16 || mac != CbcMac(k, iv_before, msg))
                    e += std::string(k.name) + " CBC-MAC of " + std::to_string(len) + ": " + std::to_string(rc) + "\n";
                  if (iv != iv_before) e += std::string(k.name) + ": IV changed\n";
                }
              }
              void *h = Import(s, kKinds[0]);
              const Bytes key = KeyOf(kKinds[0]);
              // One padded block, one exact block, two blocks and a byte, and 256 exact blocks, so
              // both subkeys are used.
              for (uint32_t len : {1u, 16u, 33u, 4096u}) {
                // The checks below tell the two IVs apart by their first byte alone, so a
                // replacement for the second one must not start with 0.
                for (const Bytes &iv0 : {Bytes(16, 0), Pattern(16, 5)}) {
                  Bytes msg = Pattern(len, 3), iv = iv0, mac(16, 0);
                  uint32_t n = 0;
                  const int rc = SDF_CalculateMAC(s, h, SGD_SM4_MAC_1, iv.data(), msg.data(), len, mac.data(), &n);
                  const Bytes want = CmacFrom(key, iv0, msg);
                  const std::string at = "CMAC of " + std::to_string(len) + (iv0[0] == 0 ? "" : " with an IV");
                  if (rc != SDR_OK || n != 16 || mac != want) e += at + ": " + std::to_string(rc) + "\n";
                  // Ties CmacFrom to OpenSSL where both apply; the cases with an IV have no other
                  // reference than CmacFrom.
                  if (iv0[0] == 0 && want != OsslCmac(key, msg)) e += at + ": the test's CMAC is not OpenSSL's\n";
                  if (iv != iv0) e += at + ": IV changed\n";
                }
              }
              return e;
            }),
            "");
}

// Every split: the stream equals the one-shot CBC-MAC; a total that is not
// whole blocks is refused by both, and the stream, kept open, completes
// with one more Update.
TEST_F(SdfMac, StreamEqualsOneShot) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              void *h = Import(s, kKinds[0]);
              for (const Split &sp : Splits()) {
                // The bytes missing to a block boundary: a total of 20 gives 16 - 4 = 12. The
                // outer remainder turns 16 into 0 when the total is already whole.
                const uint32_t total = sp.Total(), pad = (16 - total % 16) % 16;
                // The |pad| bytes are ordinary message data, sent later by the completing Update.
                // |mac| and |one| start out different, so two calls that wrote nothing would not
                // compare as equal.
                Bytes msg = Pattern(total + pad, 7), iv(16, 4), mac(16, 0), one(16, 1);
                uint32_t n = 0;
                if (SDF_CalculateMACInit(s, h, SGD_SM4_MAC, iv.data(), 16) != SDR_OK ||
                    !Feed(sp, msg, [&](const uint8_t *p, uint32_t l) {
                      return SDF_CalculateMACUpdate(s, const_cast<uint8_t *>(p), l);
                    })) {
                  e += std::string(sp.name) + ": updates\n";
                  continue;
                }
                if (pad != 0) {
                  if (SDF_CalculateMACFinal(s, mac.data(), &n) != SDR_STEPERR) e += std::string(sp.name) + ": partial\n";
                  // This one-shot runs while the stream is still open on the same session, so the
                  // comparison at the end also shows that it left the stream's state alone.
                  if (SDF_CalculateMAC(s, h, SGD_SM4_MAC, iv.data(), msg.data(), total, one.data(), &n) !=
                      SDR_INARGERR)
                    e += std::string(sp.name) + ": partial one-shot\n";
                  if (SDF_CalculateMACUpdate(s, msg.data() + total, pad) != SDR_OK)
                    e += std::string(sp.name) + ": completing update\n";
                }
                const int rc = SDF_CalculateMACFinal(s, mac.data(), &n);
                const int rc1 = SDF_CalculateMAC(s, h, SGD_SM4_MAC, iv.data(), msg.data(), total + pad, one.data(), &n);
                // Comparing with OpenSSL too catches an error that the stream and the one-shot
                // share.
                if (rc != SDR_OK || rc1 != SDR_OK || mac != one || mac != CbcMac(kKinds[0], iv, msg))
                  e += std::string(sp.name) + ": " + std::to_string(rc) + " " + std::to_string(rc1) +
                       (mac != one ? " stream and one-shot differ" : "") +
                       (mac != CbcMac(kKinds[0], iv, msg) ? " not OpenSSL's" : "") + "\n";
              }
              return e;
            }),
            "");
}

TEST_F(SdfMac, EdgeCases) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              void *h = Import(s, kKinds[0]);
              Bytes in = Pattern(64, 1), iv(16, 2), mac(16, 0xAA), ref(16, 0);
              uint32_t n = 0;
              // Its address serves as a session or key handle that was never issued.
              int bad = 0;
              SDF_CalculateMAC(s, h, SGD_SM4_MAC, iv.data(), in.data(), 16, ref.data(), &n);
              // Row order matters: the refused Inits must leave no stream behind, or the Update
              // and Final rows before the first good Init would not get SDR_STEPERR. SGD_SM4_MAC_1
              // is refused by Init although the one-shot call accepts it, and 0x401 gets a
              // different code from each.
              std::string e = Check({
                  {"one-shot 0x401", SDF_CalculateMAC(s, h, 0x401, iv.data(), in.data(), 16, mac.data(), &n),
                   SDR_ALGNOTSUPPORT},
                  {"one-shot NULL IV", SDF_CalculateMAC(s, h, SGD_SM4_MAC, nullptr, in.data(), 16, mac.data(), &n),
                   SDR_INARGERR},
                  {"one-shot NULL MAC", SDF_CalculateMAC(s, h, SGD_SM4_MAC, iv.data(), in.data(), 16, nullptr, &n),
                   SDR_OUTARGERR},
                  {"one-shot length 0", SDF_CalculateMAC(s, h, SGD_SM4_MAC, iv.data(), in.data(), 0, mac.data(), &n),
                   SDR_INARGERR},
                  {"one-shot CMAC length 0",
                   SDF_CalculateMAC(s, h, SGD_SM4_MAC_1, iv.data(), in.data(), 0, mac.data(), &n), SDR_INARGERR},
                  {"one-shot bad session",
                   SDF_CalculateMAC(&bad, h, SGD_SM4_MAC, iv.data(), in.data(), 16, mac.data(), &n), SDR_INARGERR},
                  {"one-shot bad key", SDF_CalculateMAC(s, &bad, SGD_SM4_MAC, iv.data(), in.data(), 16, mac.data(), &n),
                   SDR_INARGERR},
                  {"Init 0x401", SDF_CalculateMACInit(s, h, 0x401, iv.data(), 16), SDR_INARGERR},
                  {"Init 0x402", SDF_CalculateMACInit(s, h, SGD_SM4_MAC_1, iv.data(), 16), SDR_INARGERR},
                  {"Init IV 12", SDF_CalculateMACInit(s, h, SGD_SM4_MAC, iv.data(), 12), SDR_INARGERR},
                  {"Init IV 0", SDF_CalculateMACInit(s, h, SGD_SM4_MAC, iv.data(), 0), SDR_INARGERR},
                  {"Init bad key", SDF_CalculateMACInit(s, &bad, SGD_SM4_MAC, iv.data(), 16), SDR_INARGERR},
                  {"Update before Init", SDF_CalculateMACUpdate(s, in.data(), 16), SDR_STEPERR},
                  {"Final before Init", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_STEPERR},
                  // Init then Final: no MAC of no data, the context idle.
                  {"Init", SDF_CalculateMACInit(s, h, SGD_SM4_MAC, iv.data(), 16), SDR_OK},
                  {"Final of nothing", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_STEPERR},
                  {"ended", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_STEPERR},
                  // 7 bytes: Final refuses and keeps the stream; 9 more: done.
                  {"Init again", SDF_CalculateMACInit(s, h, SGD_SM4_MAC, iv.data(), 16), SDR_OK},
                  {"Update 7", SDF_CalculateMACUpdate(s, in.data(), 7), SDR_OK},
                  {"Final NULL MAC", SDF_CalculateMACFinal(s, nullptr, &n), SDR_OUTARGERR},
                  {"Final with 7 held", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_STEPERR},
                  {"Update NULL data", SDF_CalculateMACUpdate(s, nullptr, 9), SDR_INARGERR},
                  {"Update 0", SDF_CalculateMACUpdate(s, in.data(), 0), SDR_OK},
                  {"Update 9", SDF_CalculateMACUpdate(s, in.data() + 7, 9), SDR_OK},
                  {"Final", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_OK},
              });
              // The 7 and 9 bytes are the same 16 that |ref| covers, so a match shows that the
              // refused Final, the NULL Update and the empty Update between them changed nothing.
              if (mac != ref || n != 16) e += "7 + 9 differs from the one-shot\n";
              return e;
            }),
            "");
}

// A firmware step that fails inside an Update fails the stream: Final
// refuses, writes nothing and ends it. A handle destroyed mid-stream ends
// the stream at the next step that needs it.
TEST_F(SdfMac, FailedUpdateAndLostHandle) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              void *h = Import(s, kKinds[0]);
              // The 0xAA fill is the mark checked at the end; it must survive each refused Final.
              Bytes in = Pattern(64, 1), iv(16, 2), mac(16, 0xAA);
              uint32_t n = 0;
              std::string e = Check({
                  {"Init", SDF_CalculateMACInit(s, h, SGD_SM4_MAC, iv.data(), 16), SDR_OK},
                  {"Update", SDF_CalculateMACUpdate(s, in.data(), 20), SDR_OK},
              });
              // Has to stand between the two tables: the first Update must succeed before the
              // failure is set up, and the next one must meet it.
              m_.Ctl("psp km status 0x1110 1 37");
              // The failing Update may return any code but SDR_OK. Its 28 bytes bring the total to
              // 20 + 28 = 48, three whole blocks, so the refusal by Final cannot be put down to a
              // partial block. The second stream likewise holds exactly 16 bytes when its key is
              // destroyed.
              e += Check({
                  {"failing Update", SDF_CalculateMACUpdate(s, in.data(), 28) == SDR_OK ? 0 : 1, 1},
                  {"Update after", SDF_CalculateMACUpdate(s, in.data(), 16), SDR_STEPERR},
                  {"Final", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_STEPERR},
                  {"ended", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_STEPERR},
                  {"Init after", SDF_CalculateMACInit(s, h, SGD_SM4_MAC, iv.data(), 16), SDR_OK},
                  {"Update", SDF_CalculateMACUpdate(s, in.data(), 16), SDR_OK},
                  {"destroyed", SDF_DestroyKey(s, h), SDR_OK},
                  {"Update without its key", SDF_CalculateMACUpdate(s, in.data(), 16), SDR_INARGERR},
                  {"Final after", SDF_CalculateMACFinal(s, mac.data(), &n), SDR_STEPERR},
              });
              // One check covers both streams, since no Final in this test is expected to succeed.
              if (mac != Bytes(16, 0xAA)) e += "a failed stream wrote a MAC\n";
              return e;
            }),
            "");
}

}  // namespace
