// Passwords to authorisation codes: the digest against OpenSSL's SM3, the
// default password and code at index 0 and elsewhere, the refused types at
// index 0, and an SM3 failure.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlx_sdf.h"
#include "sdf/sdf_authcode.h"

namespace {

// Checks calculate_digest and calculate_authcode_from_password against reference digests taken
// through OpenSSL's EVP interface. A password normally becomes the first four bytes of its SM3
// digest; an absent password, or the default one at index 0, gives a fixed default code instead.
// The failure test forces an error through the global hook sdf_digest_test_fail, which has to be
// null again before any other digest is expected to succeed.
std::vector<uint8_t> OpensslSm3(const std::string &m) {
  std::vector<uint8_t> md(32);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), md.data(), &n, EVP_sm3(), nullptr), 1);
  return md;
}

// For "abc" this gives 66 c7 f0 f4, the bytes written out by hand in the table below.
std::vector<uint8_t> Prefix4(const std::string &m) {
  const std::vector<uint8_t> md = OpensslSm3(m);
  return std::vector<uint8_t>(md.begin(), md.begin() + 4);
}

// Copies four bytes into a vector so that EXPECT_EQ compares contents; two raw pointers would be
// compared by address.
std::vector<uint8_t> Code(const uint8_t *c) { return std::vector<uint8_t>(c, c + 4); }

// Returns a view, not a copy, so the string must live as long as the pointer is used.
const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
const uint8_t *Bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

TEST(SdfAuthcode, DigestMatchesOpensslSm3) {
  // SM3 works on 64-byte blocks: 64 bytes fill one exactly and push the padding into a second, and
  // 1000 bytes are 15 blocks plus 40 bytes.
  for (const std::string &m : {std::string(), std::string("abc"), std::string(64, 'a'), std::string(1000, 'z')}) {
    uint8_t md[32];
    ASSERT_EQ(calculate_digest(Bytes(m), static_cast<uint32_t>(m.size()), md), 0) << m.size();
    EXPECT_EQ(std::vector<uint8_t>(md, md + 32), OpensslSm3(m)) << m.size();
  }
}

TEST(SdfAuthcode, CodesFromPasswords) {
  const std::string def(g_default_sys_password);  // outlives the cases
  // The rows below pass the lengths 8 and 7 as literals, so they hold only for an eight-character
  // default.
  ASSERT_EQ(def.size(), 8u);
  const std::vector<uint8_t> def_sys = Code(g_default_sys_auth), def_key = Code(g_default_key_auth);
  EXPECT_EQ(def_sys, def_key);
  struct Case {
    const char *what;
    const uint8_t *pw;
    uint32_t len;
    uint32_t index;
    uint32_t type;
    std::vector<uint8_t> want;
  } cases[] = {
      {"abc at index 5", Bytes("abc"), 3, 5, 10, {0x66, 0xc7, 0xf0, 0xf4}},
      {"abc, any type", Bytes("abc"), 3, 5, 30, {0x66, 0xc7, 0xf0, 0xf4}},
      {"default password at index 0", Bytes(def), 8, 0, 10, def_sys},
      {"default password at index 0, type 11", Bytes(def), 8, 0, 11, def_sys},
      {"default password at index 5 is hashed", Bytes(def), 8, 5, 10, Prefix4(def)},
      {"a prefix of it at index 0 is hashed", Bytes(def), 7, 0, 10, Prefix4(def.substr(0, 7))},
      {"no password at index 0", nullptr, 0, 0, 11, def_key},
      {"no password at index 4096", nullptr, 0, 4096, 2, def_key},
  };
  for (const Case &c : cases) {
    // Filled with a marker so that a call returning 0 without writing the code is caught.
    uint8_t code[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(calculate_authcode_from_password(c.pw, c.len, code, c.index, c.type), 0) << c.what;
    EXPECT_EQ(Code(code), c.want) << c.what;
  }
  // Two calls agree.
  uint8_t a[4], b[4];
  // Types 2 and 27 at the same index must agree: away from index 0 the type plays no part in the
  // code.
  ASSERT_EQ(calculate_authcode_from_password(Bytes("pw-1"), 4, a, 9, 2), 0);
  ASSERT_EQ(calculate_authcode_from_password(Bytes("pw-1"), 4, b, 9, 27), 0);
  EXPECT_EQ(Code(a), Code(b));
}

TEST(SdfAuthcode, IndexZeroRefusesOtherTypesBeforeThePassword) {
  // Types 10 and 11 are the ones accepted at index 0. The null password would give type 11 the
  // default code, so SDR_KEYNOTEXIST here shows that the type is checked first.
  for (uint32_t type : {2u, 26u, 27u, 30u}) {
    uint8_t code[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(calculate_authcode_from_password(nullptr, 0, code, 0, type), static_cast<int>(SDR_KEYNOTEXIST));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("only ISK_SM2_SIGN or ISK_SM2_ENCRYPT support index 0"), std::string::npos) << type;
    EXPECT_EQ(Code(code), (std::vector<uint8_t>{1, 2, 3, 4}));
  }
}

TEST(SdfAuthcode, Sm3FailureGivesPrkrerrAndLeavesTheCode) {
  sdf_digest_test_fail = [] { return -5; };
  uint8_t code[4] = {9, 9, 9, 9}, md[32] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(calculate_digest(Bytes("x"), 1, md), static_cast<int>(SDR_UNKNOWERR));
  // The same digest failure surfaces as SDR_UNKNOWERR from calculate_digest but as SDR_PRKRERR
  // from here.
  EXPECT_EQ(calculate_authcode_from_password(Bytes("secret"), 6, code, 3, 10), static_cast<int>(SDR_PRKRERR));
  const std::string log = testing::internal::GetCapturedStderr();
  sdf_digest_test_fail = nullptr;
  EXPECT_EQ(Code(code), (std::vector<uint8_t>{9, 9, 9, 9}));
  EXPECT_EQ(md[0], 0);
  EXPECT_NE(log.find("ccp_sm3_batch failed -5, return_code 0"), std::string::npos) << log;
  EXPECT_NE(log.find("calculate_digest failed"), std::string::npos) << log;
  // The password itself must not reach the log, even on failure.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
