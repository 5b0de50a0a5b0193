// SDF calls with a key the caller holds: the one-shot calls against
// OpenSSL and their IV rule; the starters' operations equal the one-shot
// calls; and after every ending path (success, a refused Final, a refused
// start, a failed HMAC Final, a failed stream) the firmware's store holds
// no more session keys than before the starter.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"
#include "tests/sim/sdf_digest_support.h"

namespace {

using namespace qlx::test::sdf;
using namespace qlx::test::sdf::sym;
using namespace qlx::test::sdf::digest;

// One checked call. The braced rows are evaluated in the order written, so each call runs while
// the list is being built and a row can rely on what the rows above it did.
struct Rc {
  const char *name;
  int got, want;
};
// Returns one line for each row whose code differs from the wanted one, and an empty string when
// all match. The tests hand that string out of the session and compare it with "".
std::string Check(const std::vector<Rc> &rows) {
  std::string e;
  for (const Rc &r : rows)
    if (r.got != r.want) e += std::string(r.name) + ": " + std::to_string(r.got) + "\n";
  return e;
}

// gtest builds a new fixture for each test, so each test has its own machine and keys left by one
// can't enter the counts of another.
class SdfExtKey : public testing::Test {
 protected:
  SdfExtKey() : m_(SymConfig(false)) {}
  SymMachine m_;
};

TEST_F(SdfExtKey, OneShotCalls) {
  EXPECT_EQ(m_.WithSession([&](void *) -> std::string {
              // 48 bytes are three whole SM4 blocks, so no padding question arises and the output
              // is as long as the input.
              Bytes key = Pattern(16, 3), iv(16, 5), in = Pattern(48, 2), out(48), back(48);
              uint32_t n = 0;
              // Only the ECB row is meant to succeed, and it fills out. The CBC call without an IV
              // gets back as its buffer, so it could not disturb the ECB result compared below.
              std::string e = Check({
                  {"IV of 12", SDF_ExternalKeyEncrypt(SGD_SM4_CBC, key.data(), 16, iv.data(), 12, in.data(), 48,
                                                      out.data(), &n),
                   SDR_INARGERR},
                  {"IV of 12, no key", SDF_ExternalKeyDecrypt(SGD_SM4_CBC, nullptr, 16, iv.data(), 12, in.data(), 48,
                                                              out.data(), &n),
                   SDR_INARGERR},
                  {"ECB without IV", SDF_ExternalKeyEncrypt(SGD_SM4_ECB, key.data(), 16, nullptr, 0, in.data(), 48,
                                                            out.data(), &n),
                   SDR_OK},
                  {"CBC without IV", SDF_ExternalKeyEncrypt(SGD_SM4_CBC, key.data(), 16, nullptr, 0, in.data(), 48,
                                                            back.data(), &n),
                   SDR_INARGERR},
              });
              if (out != Ossl(SGD_SM4, key, 0x01, {}, in, true)) e += "ECB result\n";
              // The calls get a copy of the IV, so iv stays the value given to OpenSSL whether or
              // not a call writes to its IV buffer.
              Bytes ivc = iv;
              // The return code isn't looked at: out still holds the ECB ciphertext, so a call
              // that failed without writing would show up in the comparison.
              SDF_ExternalKeyEncrypt(SGD_SM4_CBC, key.data(), 16, ivc.data(), 16, in.data(), 48, out.data(), &n);
              if (out != Ossl(SGD_SM4, key, 0x02, iv, in, true)) e += "CBC result\n";
              // Decryption has to start from the same IV as the encryption, so the copy is
              // renewed.
              ivc = iv;
              SDF_ExternalKeyDecrypt(SGD_SM4_CBC, key.data(), 16, ivc.data(), 16, out.data(), 48, back.data(), &n);
              if (back != in) e += "CBC round trip\n";
              return e;
            }),
            "");
}

// The starters' operations give what the one-shot calls give, and their
// keys go with them.
TEST_F(SdfExtKey, StartersEqualOneShotsAndLeaveNoKey) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              std::string e;
              // Counts are compared with this baseline and not with zero, so keys already in the
              // store don't matter.
              const size_t before = StoreKeys(m_);
              Bytes key = Pattern(16, 9), iv(16, 6), in = Pattern(64, 4), ct(64), ref(64), pt(64);
              uint32_t n1 = 0, n2 = 0, n = 0;
              Bytes ivc = iv;
              SDF_ExternalKeyEncrypt(SGD_SM4_CBC, key.data(), 16, ivc.data(), 16, in.data(), 64, ref.data(), &n);
              // The 64 bytes go in as 20 and 44, so the first piece ends 4 bytes into a block. The
              // second piece is written where the first one's output ended: if n1 is 16, the
              // second call has to deliver the other 48. Final is given the end of ct, so the
              // updates must already have produced all 64 bytes. The store is counted between the
              // start and the first update, while the key has to be there.
              e += Check({
                  {"EncryptInit", SDF_ExternalKeyEncryptInit(s, SGD_SM4_CBC, key.data(), 16, iv.data(), 16), SDR_OK},
                  {"the key is in the store", StoreKeys(m_) > before ? 1 : 0, 1},
                  {"EncryptUpdate 20", SDF_EncryptUpdate(s, in.data(), 20, ct.data(), &n1), SDR_OK},
                  {"EncryptUpdate 44", SDF_EncryptUpdate(s, in.data() + 20, 44, ct.data() + n1, &n2), SDR_OK},
                  {"EncryptFinal", SDF_EncryptFinal(s, ct.data() + 64, &n), SDR_OK},
              });
              if (ct != ref) e += "encryption differs from the one-shot\n";
              if (StoreKeys(m_) != before) e += "key left after the encryption\n";
              // The same session starts again with the same IV, which also shows that the finished
              // encryption doesn't block a new operation.
              e += Check({
                  {"DecryptInit", SDF_ExternalKeyDecryptInit(s, SGD_SM4_CBC, key.data(), 16, iv.data(), 16), SDR_OK},
                  {"DecryptUpdate", SDF_DecryptUpdate(s, ct.data(), 64, pt.data(), &n1), SDR_OK},
                  {"DecryptFinal", SDF_DecryptFinal(s, pt.data() + 64, &n), SDR_OK},
              });
              if (pt != in) e += "decryption\n";
              if (StoreKeys(m_) != before) e += "key left after the decryption\n";
              const Bytes hkey = Pattern(32, 12);
              Bytes mac(32), want(32);
              unsigned wn = 0;
              // The reference tag is HMAC-SM3 from OpenSSL over the same 64 bytes. Algorithm id 8
              // in the calls below has to give the same 32 bytes.
              HMAC(EVP_sm3(), hkey.data(), 32, in.data(), 64, want.data(), &wn);
              e += Check({
                  {"HMACInit", SDF_ExternalKeyHMACInit(s, 8, const_cast<uint8_t *>(hkey.data()), 32), SDR_OK},
                  {"HMACUpdate", SDF_HMACUpdate(s, in.data(), 64), SDR_OK},
                  {"HMACFinal", SDF_HMACFinal(s, mac.data(), &n), SDR_OK},
              });
              if (mac != want) e += "HMAC differs from OpenSSL's\n";
              if (StoreKeys(m_) != before) e += "key left after the HMAC\n";
              return e;
            }),
            "");
}

// Every other ending path: the store holds what it held before.
TEST_F(SdfExtKey, EveryEndingPathDropsTheKey) {
  EXPECT_EQ(m_.WithSession([&](void *s) -> std::string {
              Bytes key = Pattern(16, 9), key24 = Pattern(24, 8), zero(16, 0), iv(16, 6), in = Pattern(64, 4), out(80);
              uint32_t n = 0;
              // The call sits in a function and not in a result field, so that it runs inside the
              // loop, after the store has been counted for that path.
              struct Path {
                const char *name;
                std::function<int()> run;
                // An exact return code, or 1 for the paths that turn any failure into 1 because
                // the precise code isn't fixed here.
                int want;
              };
              // All paths share one session and run in this order, so each also shows that the one
              // before left the session able to take a new start.
              const std::vector<Path> paths = {
                  {"all-zero key", [&] { return SDF_ExternalKeyEncryptInit(s, SGD_SM4_CBC, zero.data(), 16, iv.data(), 16); },
                   SDR_INARGERR},
                  {"MAC id refused by the start",
                   [&] { return SDF_ExternalKeyEncryptInit(s, 0x410, key.data(), 16, iv.data(), 16); },
                   SDR_ALGMODNOTSUPPORT},
                  {"HMAC id 1 refused by the start",
                   [&] { return SDF_ExternalKeyHMACInit(s, 1, key.data(), 16); }, SDR_INARGERR},
                  {"refused Final (partial block)",
                   [&] {
                     // 20 bytes are one block and 4 bytes over. Final can't complete the second
                     // block and answers SDR_STEPERR, and that refusal must still drop the key.
                     SDF_ExternalKeyEncryptInit(s, SGD_SM4_CBC, key.data(), 16, iv.data(), 16);
                     SDF_EncryptUpdate(s, in.data(), 20, out.data(), &n);
                     return SDF_EncryptFinal(s, out.data(), &n);
                   },
                   SDR_STEPERR},
                  {"failed HMAC Final",
                   [&] {
                     SDF_ExternalKeyHMACInit(s, 16, key.data(), 16);
                     SDF_HMACUpdate(s, in.data(), 64);
                     // The failure is armed after the start and the update, so that both are past
                     // when Final meets it.
                     m_.Ctl("psp km status 0x1120 1 37");
                     return SDF_HMACFinal(s, out.data(), &n) == SDR_OK ? 0 : 1;
                   },
                   1},
                  {"failed HMAC stream",
                   [&] {
                     SDF_ExternalKeyHMACInit(s, 8, key24.data(), 24);
                     // Armed between the start and the data. The update's own result is not
                     // checked; the path wants the Final after it to answer SDR_STEPERR.
                     m_.Ctl("psp km status 0x111F 1 37");
                     SDF_HMACUpdate(s, in.data(), 64);
                     return SDF_HMACFinal(s, out.data(), &n);
                   },
                   SDR_STEPERR},
                  {"failed HMAC start",
                   [&] {
                     // Armed before the start, so the starter itself fails and has to clean up
                     // after itself.
                     m_.Ctl("psp km status 0x111E 1 37");
                     return SDF_ExternalKeyHMACInit(s, 8, key.data(), 16) == SDR_OK ? 0 : 1;
                   },
                   1},
              };
              std::string e;
              for (const Path &p : paths) {
                // Counted anew for each path, so a leak is blamed on one path only: if a path
                // raises the count from 3 to 4, the next one starts from 4.
                const size_t before = StoreKeys(m_);
                const int rc = p.run();
                if (rc != p.want) e += std::string(p.name) + ": " + std::to_string(rc) + "\n";
                if (StoreKeys(m_) != before) e += std::string(p.name) + ": key left\n";
                // The test opens no key handle of its own, so the session's list must be empty
                // after each path.
                if (sdf_key_handles_first(static_cast<sdf_session_handle *>(s)) != nullptr)
                  e += std::string(p.name) + ": handle left\n";
              }
              return e;
            }),
            "");
}

}  // namespace
