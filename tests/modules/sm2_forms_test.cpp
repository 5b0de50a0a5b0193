// The SM2 forms the qlx OpenSSL modules share, against OpenSSL's own DER
// code: signatures r || s <-> ECDSA-Sig-Value (numbers with leading zeros
// and high bits, every one-byte change and cut of a valid encoding), and
// ciphertexts C1 || C3 || C2 <-> the DER SEQUENCE.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "modules/common/sm2_forms.h"

namespace {

using qlx::mod::DerToRs;
using qlx::mod::RsToDer;

std::vector<uint8_t> OpensslDer(const uint8_t rs[64]) {
  ECDSA_SIG *sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  unsigned char *der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  std::vector<uint8_t> v(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return v;
}

// What OpenSSL reads as one canonical signature of numbers below 2^256.
bool OpensslReads(const std::vector<uint8_t> &der, uint8_t rs[64]) {
  const unsigned char *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return false;
  const bool whole = p == der.data() + der.size();
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  bool ok = whole && BN_bn2binpad(r, rs, 32) == 32 && BN_bn2binpad(s, rs + 32, 32) == 32;
  ok = ok && OpensslDer(rs) == der;  // canonical
  ECDSA_SIG_free(sig);
  return ok;
}

TEST(Sm2Forms, SignaturesAsOpensslWritesAndReadsThem) {
  std::vector<std::vector<uint8_t>> values;
  for (int shape = 0; shape < 6; ++shape) {
    std::vector<uint8_t> rs(64);
    RAND_bytes(rs.data(), 64);
    if (shape == 1) rs[0] |= 0x80, rs[32] |= 0x80;            // a pad byte each
    if (shape == 2) rs[0] = 0, rs[1] = 0, rs[32] &= 0x7f;     // leading zeros
    if (shape == 3) std::memset(rs.data(), 0, 31), rs[31] = 1;
    if (shape == 4) std::memset(rs.data() + 32, 0, 32);       // s = 0
    if (shape == 5) rs[0] = 0, rs[1] = 0x80;
    values.push_back(rs);
  }
  for (const auto &rs : values) {
    const std::vector<uint8_t> want = OpensslDer(rs.data());
    uint8_t out[qlx::mod::kMaxDerSig];
    size_t n = sizeof out;
    ASSERT_TRUE(RsToDer(rs.data(), out, &n));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);
    size_t small = want.size() - 1;
    EXPECT_FALSE(RsToDer(rs.data(), out, &small));
    uint8_t back[64];
    ASSERT_TRUE(DerToRs(want.data(), want.size(), back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 64), rs);
    // Every one-byte change and every cut: read exactly when OpenSSL reads
    // it as one canonical signature, with the same numbers.
    for (size_t i = 0; i < want.size(); ++i) {
      for (uint8_t x : {0x01, 0x80, 0xff}) {
        std::vector<uint8_t> t = want;
        t[i] ^= x;
        uint8_t a[64], b[64];
        const bool ours = DerToRs(t.data(), t.size(), a), theirs = OpensslReads(t, b);
        EXPECT_EQ(ours, theirs) << "byte " << i << " ^ " << int(x);
        if (ours && theirs) {
          EXPECT_EQ(std::memcmp(a, b, 64), 0);
        }
      }
      EXPECT_FALSE(DerToRs(want.data(), i, back)) << "cut at " << i;
    }
    std::vector<uint8_t> longer = want;
    longer.push_back(0);
    EXPECT_FALSE(DerToRs(longer.data(), longer.size(), back));
  }
}

TEST(Sm2Forms, CiphertextRoundTripAndRefusals) {
  for (size_t c2 : {size_t{1}, size_t{32}, size_t{200}, size_t{70000}}) {
    std::vector<uint8_t> ct(96 + c2);
    RAND_bytes(ct.data(), static_cast<int>(ct.size()));
    ct[0] = 0;  // a short x1
    ct[32] |= 0x80;
    std::vector<uint8_t> der(qlx::mod::Sm2DerBound(c2));
    size_t n = der.size();
    ASSERT_TRUE(qlx::mod::Sm2ToDer(ct.data(), ct.size(), der.data(), &n));
    der.resize(n);
    EXPECT_EQ(qlx::mod::Sm2DerMessageLen(der.data(), der.size()), c2);
    size_t back_len = 0;
    uint8_t *back = qlx::mod::Sm2FromDer(der.data(), der.size(), &back_len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back, back + back_len), ct);
    OPENSSL_free(back);
    der.push_back(0);
    EXPECT_EQ(qlx::mod::Sm2FromDer(der.data(), der.size(), &back_len), nullptr);
    EXPECT_EQ(qlx::mod::Sm2DerMessageLen(der.data(), der.size()), 0u);
  }
}

}  // namespace
