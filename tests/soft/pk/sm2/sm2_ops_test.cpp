// Software SM2 operations against OpenSSL 3.0: signatures and ciphertexts
// made here are accepted by OpenSSL and the other way round (DER forms
// converted to the raw ones), and fixed scalars injected through the
// random-number seam give exactly the values OpenSSL's arithmetic predicts.
#include <gtest/gtest.h>

#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "qlx_sm2.h"
#include "soft/pk/sm2/sm2_internal.h"
#include "soft/pk/sm2/sm2_oracle.h"

using namespace sm2test;

namespace {

// While it lives, the scripted random words are the nonce itself (the
// hedged derivation is bypassed), so that a test can fix k.
struct RawNonces {
  RawNonces() { qlx::sm2::UseRawNoncesForTest(true); }
  ~RawNonces() { qlx::sm2::UseRawNoncesForTest(false); }
};

class Sm2Ops : public ::testing::Test {
 protected:
  Oracle o;
  QLX_SM2_AKCIPHER_CTX ctx{};

  void SetUp() override { ASSERT_EQ(qlx_sw_sm2_akcipher_init(&ctx), 0); }
  void TearDown() override {
    qlx_plat_rdrand_script(nullptr, 0, 0);
    EXPECT_EQ(qlx_sw_sm2_akcipher_cleanup(&ctx), 0);
  }
  void UseKey(const uint8_t d[32], const uint8_t pub[64]) {
    memcpy(ctx.d_key, d, 32);
    memcpy(ctx.e_key, pub, 64);
  }
  // Scripts the next random scalar: its limbs, least significant first.
  static void ScriptScalar(const BIGNUM *k, size_t nfail = 0) {
    uint64_t l[4];
    ToLimbs(k, l, 4);
    qlx_plat_rdrand_script(l, 4, nfail);
  }
  // The signature r || s that nonce k gives for key d and digest e, by
  // BIGNUM: r = (e + x1) mod n, s = (1 + d)^-1 (k - r d) mod n.
  void ExpectedSignature(const BIGNUM *k, const uint8_t d[32], const uint8_t e[32],
                         uint8_t want[64]) {
    Bn x1(BN_new()), y1(BN_new()), r(BN_new()), s(BN_new()), t(BN_new()), u(BN_new());
    EC_POINT *P = EC_POINT_new(o.g);
    EC_POINT_mul(o.g, P, k, nullptr, nullptr, o.ctx);
    EC_POINT_get_affine_coordinates(o.g, P, x1.get(), y1.get(), o.ctx);
    EC_POINT_free(P);
    Bn eb(BN_bin2bn(e, 32, nullptr)), db(BN_bin2bn(d, 32, nullptr));
    BN_mod_add(r.get(), eb.get(), x1.get(), o.n, o.ctx);
    BN_mod_mul(t.get(), r.get(), db.get(), o.n, o.ctx);
    BN_mod_sub(t.get(), k, t.get(), o.n, o.ctx);
    BN_add_word(db.get(), 1);
    BN_mod_inverse(u.get(), db.get(), o.n, o.ctx);
    BN_mod_mul(s.get(), u.get(), t.get(), o.n, o.ctx);
    BN_bn2binpad(r.get(), want, 32);
    BN_bn2binpad(s.get(), want + 32, 32);
  }
  struct PointFree {
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
  };
  using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
  PointPtr PublicPoint(const uint8_t pub[64]) {
    PointPtr p(EC_POINT_new(o.g));
    Bn px(BN_bin2bn(pub, 32, nullptr)), py(BN_bin2bn(pub + 32, 32, nullptr));
    EC_POINT_set_affine_coordinates(o.g, p.get(), px.get(), py.get(), o.ctx);
    return p;
  }
  // x || y of k P (P null: the base point), big-endian, into out.
  void ScalarPoint(const BIGNUM *k, const EC_POINT *P, uint8_t out[64]) {
    Bn x(BN_new()), y(BN_new());
    PointPtr Q(EC_POINT_new(o.g));
    if (P == nullptr) {
      EC_POINT_mul(o.g, Q.get(), k, nullptr, nullptr, o.ctx);
    } else {
      EC_POINT_mul(o.g, Q.get(), nullptr, P, k, o.ctx);
    }
    EC_POINT_get_affine_coordinates(o.g, Q.get(), x.get(), y.get(), o.ctx);
    BN_bn2binpad(x.get(), out, 32);
    BN_bn2binpad(y.get(), out + 32, 32);
  }
  void BasePoint(const BIGNUM *k, uint8_t out[64]) { ScalarPoint(k, nullptr, out); }
  void SharedPoint(const BIGNUM *k, const EC_POINT *PB, uint8_t out[64]) { ScalarPoint(k, PB, out); }
  // The encryption's key stream t for k and P_B: the X9.63 KDF with SM3
  // (the same construction) over x2 || y2 of k P_B, by OpenSSL.
  std::vector<uint8_t> KeyStream(const BIGNUM *k, const EC_POINT *PB, size_t len) {
    uint8_t z[64];
    SharedPoint(k, PB, z);
    std::vector<uint8_t> t(len);
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX *kc = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM ps[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SM3"), 0),
                       OSSL_PARAM_construct_octet_string("key", z, 64), OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_KDF_derive(kc, t.data(), len, ps), 1);
    EVP_KDF_CTX_free(kc);
    EVP_KDF_free(kdf);
    return t;
  }
  // Signs e with the context's key (d, pub) and expects the signature of
  // nonce k, accepted by OpenSSL; i names the case.
  void SignAndCheck(const BIGNUM *k, const uint8_t d[32], const uint8_t pub[64],
                    const uint8_t e[32], int i) {
    uint8_t sig[64], want[64];
    size_t siglen = 64;
    ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen), 0) << i;
    ExpectedSignature(k, d, e, want);
    EXPECT_EQ(0, memcmp(sig, want, 64)) << i;
    EXPECT_TRUE(OsslVerify(pub, e, sig)) << i;
  }
  bool OsslVerify(const uint8_t pub[64], const uint8_t e[32], const uint8_t raw[64]) {
    EVP_PKEY *k = OsslKey(nullptr, pub);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    auto der = RawToDer(raw);
    bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_verify(c, der.data(), der.size(), e, 32) == 1;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
  }
  bool OsslSign(const uint8_t d[32], const uint8_t pub[64], const uint8_t e[32], uint8_t raw[64]) {
    EVP_PKEY *k = OsslKey(d, pub);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    uint8_t der[128];
    size_t len = sizeof der;
    bool ok = EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, der, &len, e, 32) == 1 &&
              DerToRaw(der, len, raw);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
  }
  bool OsslEncrypt(const uint8_t pub[64], const std::vector<uint8_t> &m, std::vector<uint8_t> &raw) {
    EVP_PKEY *k = OsslKey(nullptr, pub);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    size_t len = 0;
    bool ok = EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, nullptr, &len, m.data(), m.size()) == 1;
    std::vector<uint8_t> der(len);
    ok = ok && EVP_PKEY_encrypt(c, der.data(), &len, m.data(), m.size()) == 1 &&
         DerCtToRaw(der.data(), len, raw);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
  }
  bool OsslDecrypt(const uint8_t d[32], const uint8_t pub[64], const std::vector<uint8_t> &raw,
                   std::vector<uint8_t> &m) {
    EVP_PKEY *k = OsslKey(d, pub);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    auto der = RawCtToDer(raw.data(), raw.size());
    size_t len = 0;
    bool ok = EVP_PKEY_decrypt_init(c) == 1 &&
              EVP_PKEY_decrypt(c, nullptr, &len, der.data(), der.size()) == 1;
    m.assign(len, 0);
    ok = ok && EVP_PKEY_decrypt(c, m.data(), &len, der.data(), der.size()) == 1;
    m.resize(len);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
    return ok;
  }
};

TEST_F(Sm2Ops, ThousandSignaturesEachWay) {
  uint8_t d[32], pub[64];
  for (int i = 0; i < 1000; ++i) {
    if (i % 20 == 0) {
      OsslKeyPair(d, pub);
      UseKey(d, pub);
    }
    uint8_t e[32], sig[64], raw[64];
    RAND_bytes(e, 32);
    if (i % 100 == 1) memset(e, 0xff, 32);  // e above n is not reduced first
    size_t siglen = 64;
    ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen), 0);
    ASSERT_EQ(siglen, 64u);
    ASSERT_TRUE(OsslVerify(pub, e, sig)) << i;
    ASSERT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, sig, 64), 0);
    ASSERT_TRUE(OsslSign(d, pub, e, raw));
    ASSERT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e, 32, raw, 64), 0) << i;
  }
}

// Verification keeps tables of the keys a thread verifies with again:
// keys that alternate, more keys than it keeps tables for (replacements),
// keys that come back too rarely (builds stop), and a key replaced in the
// context between calls must never meet another key's table.
TEST_F(Sm2Ops, RepeatedKeysVerifyThroughTheirTables) {
  // Key 1 is the negation of key 0 (same x; private key n - d): a cache
  // keyed by less than the whole key would mix them up.
  constexpr int kKeys = 10;
  uint8_t d[kKeys][32], pub[kKeys][64], e[kKeys][32], sig[kKeys][64];
  for (int k = 0; k < kKeys; ++k) {
    if (k == 1) {
      Bn d0(BN_bin2bn(d[0], 32, nullptr)), y0(BN_bin2bn(pub[0] + 32, 32, nullptr));
      BN_sub(d0.get(), o.n, d0.get());
      BN_sub(y0.get(), o.p, y0.get());
      BN_bn2binpad(d0.get(), d[1], 32);
      memcpy(pub[1], pub[0], 32);
      BN_bn2binpad(y0.get(), pub[1] + 32, 32);
    } else {
      OsslKeyPair(d[k], pub[k]);
    }
    RAND_bytes(e[k], 32);
    ASSERT_TRUE(OsslSign(d[k], pub[k], e[k], sig[k]));
  }
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) order.push_back(0);      // one key
  for (int i = 0; i < 8; ++i) order.push_back(1 + i % 2);  // two alternating
  for (int k = 0; k < kKeys; ++k) {                    // every key four times
    for (int i = 0; i < 4; ++i) order.push_back(k);
  }
  for (int r = 0; r < 3; ++r) {  // all in turn, then in pairs
    for (int k = 0; k < kKeys; ++k) order.push_back(k);
  }
  for (int k = 0; k < kKeys; ++k) {
    order.push_back(kKeys - 1 - k);
    order.push_back(kKeys - 1 - k);
  }
  for (int i = 0; i < 4; ++i) order.push_back(i % 2);
  for (size_t i = 0; i < order.size(); ++i) {
    int k = order[i], other = (k + 1) % kKeys;
    memcpy(ctx.e_key, pub[k], 64);
    EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e[k], 32, sig[k], 64), 0) << i;
    EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e[other], 32, sig[other], 64), -1) << i;
    uint8_t bad[64];
    memcpy(bad, sig[k], 64);
    bad[63] ^= 1;
    EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e[k], 32, bad, 64), -1) << i;
    // A key differing in one byte (off the curve) is refused, not looked up.
    ctx.e_key[63] ^= 1;
    EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&ctx, e[k], 32, sig[k], 64), -1) << i;
  }
  // Another thread starts without tables and gets its own.
  std::thread th([&] {
    QLX_SM2_AKCIPHER_CTX c{};
    ASSERT_EQ(qlx_sw_sm2_akcipher_init(&c), 0);
    memcpy(c.e_key, pub[0], 64);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qlx_sw_sm2_akcipher_verify(&c, e[0], 32, sig[0], 64), 0);
    EXPECT_EQ(qlx_sw_sm2_akcipher_cleanup(&c), 0);
  });
  th.join();
}

TEST_F(Sm2Ops, ThousandCiphertextsEachWay) {
  uint8_t d[32], pub[64];
  const size_t lens[] = {1, 16, 31, 32, 33, 63, 64, 65, 100, 257};
  for (int i = 0; i < 1000; ++i) {
    if (i % 25 == 0) {
      OsslKeyPair(d, pub);
      UseKey(d, pub);
    }
    std::vector<uint8_t> m(lens[i % 10] + static_cast<size_t>(i % 3));
    RAND_bytes(m.data(), static_cast<int>(m.size()));
    std::vector<uint8_t> ct(m.size() + 96);
    size_t clen = ct.size();
    ASSERT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m.data(), m.size(), ct.data(), &clen), 0);
    ASSERT_EQ(clen, m.size() + 96);
    std::vector<uint8_t> back;
    ASSERT_TRUE(OsslDecrypt(d, pub, ct, back)) << i;
    ASSERT_EQ(back, m);
    std::vector<uint8_t> raw, out(m.size());
    ASSERT_TRUE(OsslEncrypt(pub, m, raw));
    size_t olen = out.size();
    ASSERT_EQ(qlx_sw_sm2_akcipher_decrypt(&ctx, raw.data(), raw.size(), out.data(), &olen), 0) << i;
    ASSERT_EQ(olen, m.size());
    ASSERT_EQ(out, m);
  }
}

// Fixed k through the seam: r = (e + x1) mod n and s = (1 + d)^-1 (k - r d)
// mod n computed with BIGNUM, and OpenSSL accepts the signature. Scripted
// failures before the words are retried.
TEST_F(Sm2Ops, FixedScalarSignatureKnownAnswers) {
  RawNonces raw;
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  UseKey(d, pub);
  for (int i = 0; i < 20; ++i) {
    Bn k = RandBelow(o.n);
    if (BN_is_zero(k.get())) continue;
    if (i == 0) BN_one(k.get());
    uint8_t e[32];
    RAND_bytes(e, 32);
    ScriptScalar(k.get(), static_cast<size_t>(i % 4));
    SignAndCheck(k.get(), d, pub, e, i);
  }
}

// Hedged nonces with scripted random words: k is RFC 6979 over HMAC-SM3
// (an oracle written on OpenSSL's EVP_MAC) of d, e, the four words and the
// attempt counter 0; r and s follow from k by BIGNUM, and OpenSSL accepts
// the signature.
TEST_F(Sm2Ops, HedgedNonceSignatureKnownAnswers) {
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  UseKey(d, pub);
  for (int i = 0; i < 6; ++i) {
    uint64_t words[4];
    RAND_bytes(reinterpret_cast<unsigned char *>(words), sizeof words);
    if (i == 0) memset(words, 0, sizeof words);
    uint8_t e[32];
    RAND_bytes(e, 32);
    if (i == 1) memset(e, 0xff, 32);  // e above n
    qlx_plat_rdrand_script(words, 4, static_cast<size_t>(i % 3));
    SignAndCheck(Rfc6979Sm3(o, d, e, words, 0).get(), d, pub, e, i);
  }
}

// A stuck source (the same words every time) no longer repeats k across
// messages: two digests give different r, and one digest signed twice
// gives the same signature (which gives nothing away). All verify.
TEST_F(Sm2Ops, StuckRandomSourceGivesDistinctNonces) {
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  UseKey(d, pub);
  std::vector<uint64_t> stuck(12, 0x5555555555555555ULL);
  uint8_t e1[32] = {1}, e2[32] = {2}, s1[64], s2[64], s3[64];
  size_t n = 64;
  qlx_plat_rdrand_script(stuck.data(), stuck.size(), 0);
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e1, 32, s1, &n), 0);
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e2, 32, s2, &n), 0);
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e1, 32, s3, &n), 0);
  Bn r1(BN_bin2bn(s1, 32, nullptr)), r2(BN_bin2bn(s2, 32, nullptr)), e1b(BN_bin2bn(e1, 32, nullptr)),
      e2b(BN_bin2bn(e2, 32, nullptr));
  // x1 = r - e: equal x1 would mean equal k (or -k).
  BN_mod_sub(r1.get(), r1.get(), e1b.get(), o.n, o.ctx);
  BN_mod_sub(r2.get(), r2.get(), e2b.get(), o.n, o.ctx);
  EXPECT_NE(BN_cmp(r1.get(), r2.get()), 0);
  EXPECT_EQ(0, memcmp(s1, s3, 64));
  EXPECT_TRUE(OsslVerify(pub, e1, s1));
  EXPECT_TRUE(OsslVerify(pub, e2, s2));
}

// Encryption's hedged k: RFC 6979 over SM3(M) as the secret and x of P_B
// as the message value, with the scripted words and the attempt as counter;
// C1 = kG. An attempt whose key stream is all zero (for one byte, one k in
// 256) must not be used: the next attempt draws four new words. Each length
// runs once with random words and once with words found so that the first
// attempt's stream is all zero. The ciphertext decrypts with OpenSSL.
TEST_F(Sm2Ops, HedgedNonceCiphertextKnownAnswer) {
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  UseKey(d, pub);
  const PointPtr PB = PublicPoint(pub);
  constexpr int kAttempts = 4;
  for (size_t len : {1u, 45u}) {
    for (bool first_zero : {false, true}) {
      if (first_zero && len != 1) continue;  // 2^-360: nothing to find
      std::vector<uint8_t> m(len);
      RAND_bytes(m.data(), static_cast<int>(len));
      uint8_t hm[32];
      unsigned int hl = 0;
      EVP_Digest(m.data(), len, hm, &hl, EVP_sm3(), nullptr);
      uint64_t words[4 * kAttempts];
      auto stream_zero = [&](int a) {
        Bn k = Rfc6979Sm3(o, hm, pub, words + 4 * a, static_cast<uint32_t>(a));
        const std::vector<uint8_t> t = KeyStream(k.get(), PB.get(), len);
        return std::all_of(t.begin(), t.end(), [](uint8_t b) { return b == 0; });
      };
      // One draw in 256 gives a zero first stream; 20,000 misses are 2^-112.
      int tries = 0;
      do {
        RAND_bytes(reinterpret_cast<unsigned char *>(words), sizeof words);
      } while (first_zero && !stream_zero(0) && ++tries < 20000);
      ASSERT_TRUE(!first_zero || stream_zero(0));
      int used = 0;
      while (used < kAttempts && stream_zero(used)) ++used;
      ASSERT_LT(used, kAttempts);
      qlx_plat_rdrand_script(words, 4 * kAttempts, 0);
      std::vector<uint8_t> ct(len + 96);
      size_t clen = ct.size();
      ASSERT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m.data(), len, ct.data(), &clen), 0);
      Bn k = Rfc6979Sm3(o, hm, pub, words + 4 * used, static_cast<uint32_t>(used));
      uint8_t want[64];
      BasePoint(k.get(), want);
      EXPECT_EQ(0, memcmp(ct.data(), want, 64)) << len << " attempt " << used;
      std::vector<uint8_t> back;
      ASSERT_TRUE(OsslDecrypt(d, pub, ct, back));
      EXPECT_EQ(back, m);
    }
  }
}

// The context keeps (1 + d)^-1 between signatures; a new d_key in the same
// context must not sign with the old key's value.
TEST_F(Sm2Ops, KeyChangeInOneContextSignsWithTheNewKey) {
  for (int i = 0; i < 4; ++i) {
    uint8_t d[32], pub[64], e[32], sig[64];
    OsslKeyPair(d, pub);
    UseKey(d, pub);
    RAND_bytes(e, 32);
    size_t n = 64;
    for (int rep = 0; rep < 2; ++rep) {
      ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &n), 0);
      EXPECT_TRUE(OsslVerify(pub, e, sig)) << i << "," << rep;
    }
  }
}

// Scalars out of range are drawn again: 0 and n are skipped, n - 1 is the
// largest accepted signing scalar.
TEST_F(Sm2Ops, OutOfRangeScalarsAreRedrawn) {
  RawNonces raw;
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  UseKey(d, pub);
  Bn nm1(BN_dup(o.n));
  BN_sub_word(nm1.get(), 1);
  uint64_t words[12] = {};
  ToLimbs(o.n, words + 4, 4);
  ToLimbs(nm1.get(), words + 8, 4);
  qlx_plat_rdrand_script(words, 12, 0);
  uint8_t e[32] = {1}, sig[64], sig2[64];
  size_t siglen = 64;
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen), 0);
  ScriptScalar(nm1.get());
  ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig2, &siglen), 0);
  EXPECT_EQ(0, memcmp(sig, sig2, 64));
  EXPECT_TRUE(OsslVerify(pub, e, sig));
}

// Fixed k: C1 = kG, (x2, y2) = k P_B, t = X9.63 KDF with SM3 (the same
// construction), C2 = M xor t, C3 = SM3(x2 || M || y2), all by OpenSSL.
TEST_F(Sm2Ops, FixedScalarCiphertextKnownAnswers) {
  RawNonces raw;
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  UseKey(d, pub);
  const PointPtr PB = PublicPoint(pub);
  for (size_t len : {1u, 32u, 33u, 70u, 200u}) {
    std::vector<uint8_t> m(len);
    RAND_bytes(m.data(), static_cast<int>(len));
    // Expected values. A k whose key stream is all zero (for one byte, one
    // k in 256) is one the encryption must not use (it draws again): the
    // test takes another.
    Bn k = RandBelow(o.n);
    std::vector<uint8_t> want(len + 96);
    for (bool zero = true; zero;) {
      k = RandBelow(o.n);
      BasePoint(k.get(), want.data());
      uint8_t z[64];
      SharedPoint(k.get(), PB.get(), z);
      const std::vector<uint8_t> t = KeyStream(k.get(), PB.get(), len);
      zero = std::all_of(t.begin(), t.end(), [](uint8_t b) { return b == 0; });
      for (size_t i = 0; i < len; ++i) want[96 + i] = m[i] ^ t[i];
      EVP_MD_CTX *h = EVP_MD_CTX_new();
      unsigned int hl = 0;
      EVP_DigestInit_ex(h, EVP_sm3(), nullptr);
      EVP_DigestUpdate(h, z, 32);
      EVP_DigestUpdate(h, m.data(), len);
      EVP_DigestUpdate(h, z + 32, 32);
      EVP_DigestFinal_ex(h, want.data() + 64, &hl);
      EVP_MD_CTX_free(h);
    }
    ScriptScalar(k.get());
    std::vector<uint8_t> ct(len + 96);
    size_t clen = ct.size();
    ASSERT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m.data(), len, ct.data(), &clen), 0);
    EXPECT_EQ(ct, want) << len;
  }
}

// Key generation: the scripted d (n - 1 is skipped: keys lie in [1, n-2])
// and d*G by OpenSSL; the key signs.
TEST_F(Sm2Ops, KeyGenerationKnownAnswer) {
  Bn nm1(BN_dup(o.n)), nm2(BN_dup(o.n));
  BN_sub_word(nm1.get(), 1);
  BN_sub_word(nm2.get(), 2);
  for (BIGNUM *want : {nm2.get(), static_cast<BIGNUM *>(nullptr)}) {
    Bn d = want ? Bn(BN_dup(want)) : RandBelow(o.n);
    uint64_t words[8];
    ToLimbs(nm1.get(), words, 4);
    ToLimbs(d.get(), words + 4, 4);
    qlx_plat_rdrand_script(words, 8, 0);
    uint8_t priv[32], pub[64];
    ASSERT_EQ(qlx_sw_sm2_gen_keypair(priv, 32, pub, 64), 0);
    uint8_t wd[32];
    BN_bn2binpad(d.get(), wd, 32);
    EXPECT_EQ(0, memcmp(priv, wd, 32));
    Bn x(BN_new()), y(BN_new());
    EC_POINT *Q = EC_POINT_new(o.g);
    EC_POINT_mul(o.g, Q, d.get(), nullptr, nullptr, o.ctx);
    EC_POINT_get_affine_coordinates(o.g, Q, x.get(), y.get(), o.ctx);
    EC_POINT_free(Q);
    uint8_t wp[64];
    BN_bn2binpad(x.get(), wp, 32);
    BN_bn2binpad(y.get(), wp + 32, 32);
    EXPECT_EQ(0, memcmp(pub, wp, 64));
    UseKey(priv, pub);
    uint8_t e[32] = {9}, sig[64];
    size_t siglen = 64;
    qlx_plat_rdrand_script(nullptr, 0, 0);
    ASSERT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen), 0);
    EXPECT_TRUE(OsslVerify(pub, e, sig));
  }
  // Unscripted keys are in range and match OpenSSL's d*G.
  for (int i = 0; i < 20; ++i) {
    uint8_t priv[32], pub[64];
    ASSERT_EQ(qlx_sw_sm2_gen_keypair(priv, 32, pub, 64), 0);
    EVP_PKEY *k = OsslKey(priv, pub);
    ASSERT_NE(k, nullptr);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(EVP_PKEY_pairwise_check(c), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(k);
  }
}

// A random source that keeps failing ends the operation: -5 for signing
// and encryption, -1 for key generation; nothing is written.
TEST_F(Sm2Ops, RandomSourceFailureIsReported) {
  RawNonces raw;
  uint8_t d[32], pub[64];
  OsslKeyPair(d, pub);
  UseKey(d, pub);
  uint64_t w = 0;
  qlx_plat_rdrand_script(&w, 0, 1000000);
  uint8_t e[32] = {1}, sig[64] = {}, zero[64] = {};
  size_t siglen = 64;
  EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen), -5);
  EXPECT_EQ(siglen, 64u);  // left as given
  EXPECT_EQ(0, memcmp(sig, zero, 64));
  uint8_t m[8] = {1, 2, 3}, ct[104];
  size_t clen = sizeof ct;
  EXPECT_EQ(qlx_sw_sm2_akcipher_encrypt(&ctx, m, 8, ct, &clen), -5);
  EXPECT_EQ(clen, sizeof ct);
  uint8_t priv[32] = {}, pk[64] = {};
  EXPECT_EQ(qlx_sw_sm2_gen_keypair(priv, 32, pk, 64), -1);
  EXPECT_EQ(0, memcmp(priv, zero, 32));
  // Always out of range (all ones): bounded as well.
  std::vector<uint64_t> ones(4 * 200, ~0ULL);
  qlx_plat_rdrand_script(ones.data(), ones.size(), 0);
  EXPECT_EQ(qlx_sw_sm2_akcipher_sign(&ctx, e, 32, sig, &siglen), -5);
}

}  // namespace
