// The SM2 forms the qlx OpenSSL modules share, against OpenSSL's own DER
// code: signatures r || s <-> ECDSA-Sig-Value (numbers with leading zeros
// and high bits, every one-byte change and cut of a valid encoding), and
// ciphertexts C1 || C3 || C2 <-> the DER SEQUENCE (lengths of one to three
// bytes, every one-byte change and cut of a short one).
#include "modules/common/sm2_forms.h"

#include <gtest/gtest.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

// OpenSSL's own encoder and decoder of the ciphertext SEQUENCE, the
// reference for the modules' hand-written DER.
struct RefSm2Ct {
  BIGNUM *x;
  BIGNUM *y;
  ASN1_OCTET_STRING *c3;
  ASN1_OCTET_STRING *c2;
};
ASN1_SEQUENCE(RefSm2Ct) =
    {
        ASN1_SIMPLE(RefSm2Ct, x, BIGNUM),
        ASN1_SIMPLE(RefSm2Ct, y, BIGNUM),
        ASN1_SIMPLE(RefSm2Ct, c3, ASN1_OCTET_STRING),
        ASN1_SIMPLE(RefSm2Ct, c2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(RefSm2Ct)

        namespace {
  using qlx::mod::DerToRs;

  const ASN1_ITEM *RefItem() { return ASN1_ITEM_rptr(RefSm2Ct); }

  std::vector<uint8_t> RefEncode(const std::vector<uint8_t> &ct) {
    auto *v = reinterpret_cast<RefSm2Ct *>(ASN1_item_new(RefItem()));
    BN_bin2bn(ct.data(), 32, v->x);
    BN_bin2bn(ct.data() + 32, 32, v->y);
    ASN1_OCTET_STRING_set(v->c3, ct.data() + 64, 32);
    ASN1_OCTET_STRING_set(v->c2, ct.data() + 96, static_cast<int>(ct.size() - 96));
    unsigned char *der = nullptr;
    const int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(v), &der, RefItem());
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), RefItem());
    return out;
  }

  // What OpenSSL reads as one canonical ciphertext (re-encoding gives the
  // same bytes), in the library's form; empty when it does not.
  std::vector<uint8_t> RefDecode(const std::vector<uint8_t> &der) {
    const unsigned char *p = der.data();
    auto *v = reinterpret_cast<RefSm2Ct *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), RefItem()));
    std::vector<uint8_t> ct;
    if (v == nullptr) return ct;
    if (p == der.data() + der.size() && !BN_is_negative(v->x) && !BN_is_negative(v->y) && BN_num_bytes(v->x) <= 32 &&
        BN_num_bytes(v->y) <= 32 && ASN1_STRING_length(v->c3) == 32 && ASN1_STRING_length(v->c2) > 0) {
      ct.resize(96 + static_cast<size_t>(ASN1_STRING_length(v->c2)));
      BN_bn2binpad(v->x, ct.data(), 32);
      BN_bn2binpad(v->y, ct.data() + 32, 32);
      std::memcpy(ct.data() + 64, ASN1_STRING_get0_data(v->c3), 32);
      std::memcpy(ct.data() + 96, ASN1_STRING_get0_data(v->c2), ct.size() - 96);
      if (RefEncode(ct) != der) ct.clear();
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), RefItem());
    return ct;
  }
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
      if (shape == 1) rs[0] |= 0x80, rs[32] |= 0x80;         // a pad byte each
      if (shape == 2) rs[0] = 0, rs[1] = 0, rs[32] &= 0x7f;  // leading zeros
      if (shape == 3) std::memset(rs.data(), 0, 31), rs[31] = 1;
      if (shape == 4) std::memset(rs.data() + 32, 0, 32);  // s = 0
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

  TEST(Sm2Forms, CiphertextsAsOpensslWritesAndReadsThem) {
    for (size_t c2 : {size_t{1}, size_t{5}, size_t{32}, size_t{200}, size_t{300}, size_t{70000}}) {
      std::vector<uint8_t> ct(96 + c2);
      RAND_bytes(ct.data(), static_cast<int>(ct.size()));
      ct[0] = 0;  // a short x1
      ct[32] |= 0x80;
      const std::vector<uint8_t> want = RefEncode(ct);
      std::vector<uint8_t> der(qlx::mod::Sm2DerBound(c2));
      size_t n = der.size();
      ASSERT_TRUE(qlx::mod::Sm2ToDer(ct.data(), ct.size(), der.data(), &n));
      der.resize(n);
      EXPECT_EQ(der, want) << c2;
      size_t small = n - 1;
      EXPECT_FALSE(qlx::mod::Sm2ToDer(ct.data(), ct.size(), der.data(), &small));
      EXPECT_EQ(qlx::mod::Sm2DerMessageLen(der.data(), der.size()), c2);
      size_t back_len = 0;
      uint8_t *back = qlx::mod::Sm2FromDer(der.data(), der.size(), &back_len);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(back, back + back_len), ct);
      OPENSSL_free(back);
      // Every one-byte change of a short ciphertext, and every cut: taken
      // exactly when OpenSSL reads it as one canonical ciphertext.
      for (size_t i = 0; c2 <= 5 && i < der.size(); ++i) {
        for (uint8_t x : {0x01, 0x80, 0xff}) {
          std::vector<uint8_t> t = der;
          t[i] ^= x;
          size_t got_len = 0;
          uint8_t *got = qlx::mod::Sm2FromDer(t.data(), t.size(), &got_len);
          const std::vector<uint8_t> ours =
              got != nullptr ? std::vector<uint8_t>(got, got + got_len) : std::vector<uint8_t>();
          OPENSSL_free(got);
          EXPECT_EQ(ours, RefDecode(t)) << "byte " << i << " ^ " << int(x);
        }
        EXPECT_EQ(qlx::mod::Sm2DerMessageLen(der.data(), i), 0u) << "cut at " << i;
      }
      der.push_back(0);
      EXPECT_EQ(qlx::mod::Sm2FromDer(der.data(), der.size(), &back_len), nullptr);
      EXPECT_EQ(qlx::mod::Sm2DerMessageLen(der.data(), der.size()), 0u);
    }
  }

}  // namespace
