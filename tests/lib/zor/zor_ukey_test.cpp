// labels: sim
// The USB-key commands against the simulated firmware's USB-key model in
// offset and legacy mode. Oracles: the model's protocol computed here with
// OpenSSL (login token SM3(nonce || uid), the caller's agreement keys from
// OpenSSL SM2, cipher data SM4-CTR under the agreed key read from the
// store dump with an SM3 hash), the command traces (PSP id, size, length
// word), the store dump and the root-key image file.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qlx_ukey.h"
#include "qlx_zor.h"
#include "tests/lib/zor/zor_machine.h"

namespace {

using namespace qlx::test::zor;
using Bytes = std::vector<uint8_t>;

// Feeds a and then b into one digest with nothing between them, so Sm3(nonce, uid) is the hash of
// the joined bytes and Sm3(plain) hashes its argument alone.
Bytes Sm3(const Bytes &a, const Bytes &b = {}) {
  Bytes d(32);
  unsigned n = 0;
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sm3(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, d.data(), &n);
  EVP_MD_CTX_free(c);
  return d;
}

// CTR turns the block cipher into a key stream, so 40 bytes in give 40 bytes out with no padding,
// and the final call adds nothing. OpenSSL takes the key and iv as bare pointers and reads 16
// bytes from each, so both vectors must hold at least that many.
Bytes Sm4Ctr(const Bytes &key, const Bytes &iv, const Bytes &in) {
  Bytes out(in.size());
  int n = 0, m = 0;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_sm4_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Sm2Public: x || y of a fresh SM2 key pair.
Bytes Sm2Public() {
  // Stays all zero if key generation or the export below fails; the function itself reports no
  // error.
  Bytes xy(64);
  EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  size_t n = 0;
  uint8_t pt[65];
  // An uncompressed point is 65 bytes: one format byte, then 32 of x and 32 of y. Requiring n ==
  // 65 rules out the compressed form, and copying from pt + 1 leaves the 64 raw bytes the
  // agreement call takes.
  if (k != nullptr && EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", pt, sizeof pt, &n) == 1 && n == 65)
    memcpy(xy.data(), pt + 1, 64);
  // The private half is dropped here, so a test cannot derive the agreed key from its own side and
  // has to read it from the store dump. Freeing a null key is allowed.
  EVP_PKEY_free(k);
  return xy;
}

// Takes two digits per byte and drops an odd last digit: "0a1" gives the single byte 0x0a. A pair
// that does not start with a number makes std::stoul throw.
Bytes Unhex(const std::string &h) {
  Bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

class ZorUkey : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    // Taken after Start, so what the machine allocated while starting is part of the baseline and
    // TearDown compares just what the test body left behind.
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }
  // Sums the traced commands 0x800 to 0x806, so a zero shows that a refused call sent none of
  // them.
  size_t Sent() {
    size_t n = 0;
    for (uint32_t s = 0x800; s <= 0x806; ++s) n += zm_.CountSub(s);
    return n;
  }
  // Reads the last trace line of that command, so call it before the same command is sent again.
  long Of(uint32_t sub, const char *key) { return Field(zm_.LastLine(sub), key); }
  long KmLength(uint32_t sub) { return zm_.KmField(sub, "length"); }

  ZorMachine zm_;
  uint64_t live_ = 0;
  // hash_ is a fixed pattern, not the digest of the plaintext in FullSequence, which uses it as
  // the wrong hash.
  const Bytes pw_{'p', 'w'}, iv_ = Bytes(16, 7), hash_ = Bytes(32, 1), pub_ = Bytes(64, 2), id_{'i', 'd'};
};

// Build 2250 refuses every command with -1 (the nonce's own checks first);
// 2251 sends.
TEST_P(ZorUkey, FirmwareGate) {
  zm_.SetFw(2250);
  uint8_t buf[128];
  uint32_t cap = 64, ecap = 64;
  const uint8_t *p = pw_.data();
  // These two get -2 even on build 2250, so the nonce's pointer and length checks run before the
  // build check. The other commands below get null pointers and zero lengths and still answer -1,
  // which shows that their build check comes first.
  EXPECT_EQ(uk_get_auth_nonce(nullptr, 8), -2);
  EXPECT_EQ(uk_get_auth_nonce(buf, 0), -2);
  EXPECT_EQ(uk_get_auth_nonce(buf, 8), -1);
  EXPECT_EQ(uk_import_cert_with_auth_password(nullptr, 0, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(uk_verify_login_token(nullptr, 0, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(uk_generate_agreement_data(nullptr, &cap, nullptr, &ecap, nullptr, 0), -1);
  EXPECT_EQ(uk_generate_agreement_key(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(uk_transmit_tcm_cipher_data(nullptr, 0, nullptr, nullptr, p, 2), -1);
  EXPECT_EQ(uk_transmit_zor_cipher_data(nullptr, 0, nullptr, nullptr, p, 2), -1);
  EXPECT_EQ(uk_clear_ukey_data(nullptr, 0), -1);
  EXPECT_EQ(Sent(), 0u);
  zm_.SetFw(2251);
  EXPECT_EQ(uk_get_auth_nonce(buf, 8), 0);
  EXPECT_EQ(Sent(), 1u);
}

// The argument refusals in their order; nothing is sent.
TEST_P(ZorUkey, Refusals) {
  const uint8_t *p = pw_.data(), *k = pub_.data(), *d = id_.data(), *v = iv_.data(), *h = hash_.data();
  // Long enough to back the oversized lengths passed with it, up to 8193, so those rows point at
  // real memory.
  const Bytes big(8193, 1);
  const uint8_t *c = big.data();
  uint32_t cap = 64, small = 63;
  uint8_t out[64], eout[64], nonce[200];
  // The limits are probed one step past the edge: 129, 33, 8193 and 1025 here, while SizesAndIds
  // has 128, 32, 8192 and 1024 accepted for sending. The row with a null certificate and a 33-byte
  // password breaks two rules at once; its -2 instead of -6 fixes which check runs first.
  struct Case {
    const char *what;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"nonce 129", [&] { return uk_get_auth_nonce(nonce, 129); }, -6},
      {"cert: pass null", [&] { return uk_import_cert_with_auth_password(c, 1, nullptr, 2, p, 2); }, -2},
      {"cert: new pass len 0", [&] { return uk_import_cert_with_auth_password(c, 1, p, 2, p, 0); }, -2},
      {"cert: cert null before pass 33", [&] { return uk_import_cert_with_auth_password(nullptr, 1, p, 33, p, 2); }, -2},
      {"cert: pass 33", [&] { return uk_import_cert_with_auth_password(c, 1, c, 33, p, 2); }, -6},
      {"cert: new pass 33", [&] { return uk_import_cert_with_auth_password(c, 1, p, 2, c, 33); }, -6},
      {"cert: 8193", [&] { return uk_import_cert_with_auth_password(c, 8193, p, 2, p, 2); }, -6},
      {"token: uid 65", [&] { return uk_verify_login_token(c, 32, c, 65, p, 2); }, -6},
      {"token: 1025", [&] { return uk_verify_login_token(c, 1025, d, 2, p, 2); }, -6},
      {"token: uid null", [&] { return uk_verify_login_token(c, 32, nullptr, 2, p, 2); }, -2},
      {"data: capacity 63", [&] { return uk_generate_agreement_data(out, &small, eout, &cap, p, 2); }, -2},
      {"data: e capacity null", [&] { return uk_generate_agreement_data(out, &cap, eout, nullptr, p, 2); }, -2},
      {"data: pass 33", [&] { return uk_generate_agreement_data(out, &cap, eout, &cap, c, 33); }, -6},
      {"key: pub 65", [&] { return uk_generate_agreement_key(k, 65, k, 64, d, 2, d, 2, p, 2); }, -13},
      {"key: e pub 63", [&] { return uk_generate_agreement_key(k, 64, k, 63, d, 2, d, 2, p, 2); }, -13},
      {"key: reqs id 65", [&] { return uk_generate_agreement_key(k, 64, k, 64, c, 65, d, 2, p, 2); }, -6},
      {"key: resp id 0", [&] { return uk_generate_agreement_key(k, 64, k, 64, d, 2, d, 0, p, 2); }, -2},
      {"cipher: length 0", [&] { return uk_transmit_zor_cipher_data(c, 0, v, h, p, 2); }, -2},
      {"cipher: iv null", [&] { return uk_transmit_tcm_cipher_data(c, 16, nullptr, h, p, 2); }, -2},
      {"cipher: pass 33", [&] { return uk_transmit_tcm_cipher_data(c, 16, v, h, c, 33); }, -6},
      {"clear: pass 0", [&] { return uk_clear_ukey_data(p, 0); }, -2},
      {"clear: pass 33", [&] { return uk_clear_ukey_data(c, 33); }, -6},
  };
  for (const Case &k2 : cases) {
    SCOPED_TRACE(k2.what);
    EXPECT_EQ(k2.call(), k2.want);
  }
  // The refused agreement calls were given this capacity by pointer and must not have changed it.
  EXPECT_EQ(cap, 64u);
  EXPECT_EQ(Sent(), 0u);
}

// Command sizes, length words and PSP ids of each form.
TEST_P(ZorUkey, SizesAndIds) {
  // The 8 extra bytes are a guard that shows a write past the 128 requested.
  Bytes nonce(128 + 8, 0xEE);
  ASSERT_EQ(uk_get_auth_nonce(nonce.data(), 128), 0);
  EXPECT_EQ(KmLength(0x800), 144);
  EXPECT_EQ(Of(0x800, "size"), 4096);
  EXPECT_EQ(Of(0x800, "id"), 0x122);
  EXPECT_EQ(Bytes(nonce.end() - 8, nonce.end()), Bytes(8, 0xEE));
  // The nonce command goes out under 0x122 in both modes; the others use 0x122 in offset mode and
  // 0x120 in legacy mode.
  const long id = Offset() ? 0x122 : 0x120;
  const Bytes pass(32, 'a'), cert(8192, 'c'), token(1024, 't');
  ASSERT_EQ(uk_import_cert_with_auth_password(cert.data(), 8192, pass.data(), 32, pass.data(), 32), 0);
  EXPECT_EQ(KmLength(0x801), 100);
  EXPECT_EQ(Of(0x801, "size"), 8304);
  EXPECT_EQ(Of(0x801, "id"), id);
  // The refusal comes from the firmware, so the command is still traced and its sizes can be
  // checked: 8256 plus the 1024 token bytes is the 9280 sent.
  EXPECT_EQ(uk_verify_login_token(token.data(), 1024, id_.data(), 2, pass.data(), 32), -68);  // not the token
  EXPECT_EQ(KmLength(0x802), 8256);
  EXPECT_EQ(Of(0x802, "size"), 9280);
  EXPECT_EQ(Of(0x802, "id"), id);
  const Bytes cipher(255, 'x');
  // No agreement has been made in this test, and the call fails with -66, but it too reaches the
  // trace.
  EXPECT_EQ(uk_transmit_tcm_cipher_data(cipher.data(), 255, iv_.data(), hash_.data(), pass.data(), 32), -66);
  EXPECT_EQ(KmLength(0x805), 110);
  EXPECT_EQ(Of(0x805, "size"), 4096);
  EXPECT_EQ(Of(0x805, "id"), id);
}

// The model's answer of a longer nonce than asked: only the asked bytes
// reach the caller.
TEST_P(ZorUkey, NonceNeverBeyondTheRequest) {
  Bytes nonce(40, 0xEE);
  zm_.Ctl("psp km overlong 0x800 on");
  // An overlong answer is not an error: the call succeeds and the surplus is dropped.
  ASSERT_EQ(uk_get_auth_nonce(nonce.data(), 32), 0);
  zm_.Ctl("psp km overlong 0x800 off");
  EXPECT_EQ(Bytes(nonce.begin() + 32, nonce.end()), Bytes(8, 0xEE));
}

// The whole protocol against the model: nonce, certificate, token,
// agreement, cipher data to the TCM (no image) and into the key store (the
// image saved), then clearing.
TEST_P(ZorUkey, FullSequence) {
  const Bytes cert(300, 'c'), uid{'u', 's', 'e', 'r'}, first{'x'};
  Bytes nonce(32);
  ASSERT_EQ(uk_get_auth_nonce(nonce.data(), 32), 0);
  // Replaces the password 'x' with pw_, which the later calls must use; the old one is refused at
  // the clearing step.
  ASSERT_EQ(uk_import_cert_with_auth_password(cert.data(), 300, first.data(), 1, pw_.data(), 2), 0);
  EXPECT_NE(zm_.Ctl("psp km dump").find("uk_pass=set"), std::string::npos);
  Bytes token = Sm3(nonce, uid);
  EXPECT_EQ(uk_verify_login_token(token.data(), 32, uid.data(), 4, pw_.data(), 2), 0);
  // A new nonce is drawn, so the token below is both computed from the earlier nonce and altered
  // by one bit. The failed login does not block the agreement that follows.
  ASSERT_EQ(uk_get_auth_nonce(nonce.data(), 32), 0);
  token[0] ^= 1;
  EXPECT_EQ(uk_verify_login_token(token.data(), 32, uid.data(), 4, pw_.data(), 2), -68);

  // Capacities above the 64 bytes needed: the lengths must come back as 64 and the remaining 36
  // bytes stay untouched.
  Bytes pk(100, 0xEE), epk(100, 0xEE);
  uint32_t pl = 100, el = 100;
  ASSERT_EQ(uk_generate_agreement_data(pk.data(), &pl, epk.data(), &el, pw_.data(), 2), 0);
  EXPECT_EQ(pl, 64u);
  EXPECT_EQ(el, 64u);
  EXPECT_EQ(Bytes(pk.begin() + 64, pk.end()), Bytes(36, 0xEE));
  EXPECT_NE(Bytes(pk.begin(), pk.begin() + 64), Bytes(64, 0xEE));
  const Bytes mine = Sm2Public(), emine = Sm2Public(), rq{'A'}, rs{'B'};
  ASSERT_EQ(uk_generate_agreement_key(mine.data(), 64, emine.data(), 64, rq.data(), 1, rs.data(), 1, pw_.data(), 2), 0);
  const std::string d = zm_.Ctl("psp km dump secrets");
  const size_t at = d.find("uk_shared=");
  ASSERT_NE(at, std::string::npos) << d;
  // The label "uk_shared=" is 10 characters long, and the 32 hex digits after it make the 16-byte
  // SM4 key.
  const Bytes shared = Unhex(d.substr(at + 10, 32));
  // Must stop the test on a short value, since Sm4Ctr would read past the end of the vector.
  ASSERT_EQ(shared.size(), 16u);

  // The hash covers the plaintext, not the cipher text, so it can be matched only after
  // decryption.
  const Bytes plain(40, 0x5c), cipher = Sm4Ctr(shared, iv_, plain), hash = Sm3(plain);
  ASSERT_EQ(uk_transmit_tcm_cipher_data(cipher.data(), 40, iv_.data(), hash.data(), pw_.data(), 2), 0);
  EXPECT_FALSE(zm_.Exists(ZOR_ROOTKEY_IMG));
  // Same cipher data with the wrong hash: refused with -24, and no image may be written.
  EXPECT_EQ(uk_transmit_zor_cipher_data(cipher.data(), 40, iv_.data(), hash_.data(), pw_.data(), 2), -24);
  EXPECT_FALSE(zm_.Exists(ZOR_ROOTKEY_IMG));
  ASSERT_EQ(uk_transmit_zor_cipher_data(cipher.data(), 40, iv_.data(), hash.data(), pw_.data(), 2), 0);
  EXPECT_TRUE(zm_.Exists(ZOR_ROOTKEY_IMG));
  EXPECT_NE(zm_.Ctl("psp km dump").find("uk_data=40"), std::string::npos);

  EXPECT_EQ(uk_clear_ukey_data(first.data(), 1), -37);
  ASSERT_EQ(uk_clear_ukey_data(pw_.data(), 2), 0);
  // Both fields are matched as one string, so the password and the data must be gone together.
  EXPECT_NE(zm_.Ctl("psp km dump").find("uk_pass=unset uk_data=0"), std::string::npos);
}

// Guest mode is not run here, so Offset() being false means legacy mode.
INSTANTIATE_TEST_SUITE_P(Modes, ZorUkey, ::testing::Values(Mode::kOffset, Mode::kLegacy),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
