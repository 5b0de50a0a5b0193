// labels: sim
// The RSA batches (0x110B sign, 0x110D private-key operation, 0x1111
// public-key export) against the simulated firmware in offset mode,
// legacy mode and a guest in legacy mode. Oracles: OpenSSL's signatures
// and verification (PKCS#1 v1.5, PSS, X9.31), its raw and PKCS#1 RSA
// operations with the stored keys, the command traces and the heap's
// live-block count.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "qlx_zor_rsa.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t k1024 = 0x8F000001, k2048 = 0x90000001, k4096 = 0x91000001, kIsk = 0x1A000001;
constexpr uint32_t kSign = 0x110B, kDec = 0x110D;

struct Keys {
  EVP_PKEY *k1024 = RsaKey(1024), *k2048 = RsaKey(2048), *k4096 = RsaKey(4096), *isk = RsaKey(2048);
};
const Keys &K() {
  static const Keys keys;  // generated once for the whole suite
  return keys;
}

const EVP_MD *Md(uint32_t hash_alg) {
  switch (hash_alg) {
    case ZOR_RSA_HASH_SHA1: return EVP_sha1();
    case ZOR_RSA_HASH_SHA224: return EVP_sha224();
    case ZOR_RSA_HASH_SHA384: return EVP_sha384();
    case ZOR_RSA_HASH_SHA512: return EVP_sha512();
    default: return EVP_sha256();
  }
}

// Verify: OpenSSL's verification of |sig| over |m| (padding and salt
// length as OpenSSL numbers them; salt -2: recovered from the signature).
bool Verify(EVP_PKEY *pk, uint32_t hash_alg, int padding, int salt, const Bytes &m, const Bytes &sig) {
  EVP_MD_CTX *x = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pc = nullptr;
  bool ok = EVP_DigestVerifyInit(x, &pc, Md(hash_alg), nullptr, pk) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pc, padding) == 1 &&
            (padding != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, salt) == 1) &&
            EVP_DigestVerify(x, sig.data(), sig.size(), m.data(), m.size()) == 1;
  EVP_MD_CTX_free(x);
  return ok;
}

// OsslSign: OpenSSL's deterministic PKCS#1 v1.5 signature.
Bytes OsslSign(EVP_PKEY *pk, uint32_t hash_alg, const Bytes &m) {
  EVP_MD_CTX *x = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes out;
  if (EVP_DigestSignInit(x, nullptr, Md(hash_alg), nullptr, pk) == 1 &&
      EVP_DigestSign(x, nullptr, &n, m.data(), m.size()) == 1) {
    out.resize(n);
    if (EVP_DigestSign(x, out.data(), &n, m.data(), m.size()) != 1) out.clear();
  }
  EVP_MD_CTX_free(x);
  return out;
}

// Raw: OpenSSL's private-key operation without padding.
Bytes Raw(EVP_PKEY *pk, const Bytes &in) {
  EVP_PKEY_CTX *x = EVP_PKEY_CTX_new(pk, nullptr);
  size_t n = 0;
  Bytes out;
  if (EVP_PKEY_decrypt_init(x) == 1 && EVP_PKEY_CTX_set_rsa_padding(x, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_decrypt(x, nullptr, &n, in.data(), in.size()) == 1) {
    out.resize(n);
    if (EVP_PKEY_decrypt(x, out.data(), &n, in.data(), in.size()) == 1) out.resize(n);
    else out.clear();
  }
  EVP_PKEY_CTX_free(x);
  return out;
}

class ZorRsa : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, k1024, RsaDer(K().k1024));
    Seed(zm_, k2048, RsaDer(K().k2048));
    Seed(zm_, k4096, RsaDer(K().k4096));
    Seed(zm_, kIsk, RsaDer(K().isk));
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  static zor_rsa_sign_req Sign(uint32_t key, uint32_t hash_alg, uint32_t padding, const Bytes &m, Bytes *sig,
                               int32_t salt = 0) {
    zor_rsa_sign_req r{};
    r.status = -9;
    r.key = key;
    r.hash_alg = hash_alg;
    r.padding = padding;
    r.salt_len = salt;
    r.auth = OwnAuth();
    r.src = m.data();
    r.src_len = static_cast<uint32_t>(m.size());
    r.sign_data = sig->data();
    r.sign_data_len = static_cast<uint32_t>(sig->size());
    return r;
  }
  static zor_rsa_decrypt_req Dec(uint32_t key, uint32_t padding, const Bytes &in, Bytes *out) {
    zor_rsa_decrypt_req r{};
    r.status = -9;
    r.key = key;
    r.padding = padding;
    r.auth = OwnAuth();
    r.src = in.data();
    r.src_len = static_cast<uint32_t>(in.size());
    r.dest = out->data();
    r.dest_len = static_cast<uint32_t>(out->size());
    return r;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// PKCS#1 v1.5 equals OpenSSL's signature with the stored key, for each
// key size and digest; one command per request.
TEST_P(ZorRsa, Pkcs1EqualsOpenSsl) {
  const Bytes m(4096, 0x5A);
  struct Case {
    uint32_t key;
    EVP_PKEY *pk;
    uint32_t hash;
  } cases[] = {{k1024, K().k1024, ZOR_RSA_HASH_SHA1},
               {k2048, K().k2048, ZOR_RSA_HASH_SHA256},
               {k2048, K().k2048, ZOR_RSA_HASH_SHA224},
               {k4096, K().k4096, ZOR_RSA_HASH_SHA512},
               {kIsk, K().isk, ZOR_RSA_HASH_SHA384}};
  std::vector<Bytes> sigs(5, Bytes(512, 0));
  std::vector<zor_rsa_sign_req> r;
  for (size_t i = 0; i < 5; ++i) r.push_back(Sign(cases[i].key, cases[i].hash, ZOR_RSA_PKCS1, m, &sigs[i]));
  const size_t before = zm_.CountSub(kSign);
  ASSERT_EQ(zor_rsa_sign_batch(r.data(), 5), 0);
  EXPECT_EQ(zm_.CountSub(kSign) - before, 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r[i].status, 0);
    sigs[i].resize(r[i].sign_data_len);
    EXPECT_EQ(sigs[i], OsslSign(cases[i].pk, cases[i].hash, m));
  }
}

// PSS with the digest-length, largest and literal salts verifies with
// OpenSSL; salts below -2 or too long for the key are refused.
TEST_P(ZorRsa, PssSaltLengths) {
  const Bytes m = Unhex("616263");
  struct Case {
    int32_t salt;
    int ossl_salt;
  } ok[] = {{ZOR_RSA_SALT_DIGEST, 32}, {ZOR_RSA_SALT_MAX, 222}, {0, 0}, {20, 20}};
  for (const Case &c : ok) {
    SCOPED_TRACE(c.salt);
    Bytes sig(256);
    zor_rsa_sign_req r = Sign(k2048, ZOR_RSA_HASH_SHA256, ZOR_RSA_PSS, m, &sig, c.salt);
    ASSERT_EQ(zor_rsa_sign_batch(&r, 1), 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(Verify(K().k2048, ZOR_RSA_HASH_SHA256, RSA_PKCS1_PSS_PADDING, c.ossl_salt, m, sig));
  }
  for (int32_t bad : {-3, 223}) {
    Bytes sig(256, 0xEE);
    zor_rsa_sign_req r = Sign(k2048, ZOR_RSA_HASH_SHA256, ZOR_RSA_PSS, m, &sig, bad);
    EXPECT_EQ(zor_rsa_sign_batch(&r, 1), -11) << bad;
    EXPECT_EQ(sig, Bytes(256, 0xEE));
  }
}

// X9.31: the digest and its identifier go to the firmware, which pads;
// OpenSSL verifies. SHA-224 has no identifier.
TEST_P(ZorRsa, X931) {
  const Bytes m(100, 1);
  for (uint32_t h : {ZOR_RSA_HASH_SHA256, ZOR_RSA_HASH_SHA1, ZOR_RSA_HASH_SHA512}) {
    SCOPED_TRACE(h);
    Bytes sig(256);
    zor_rsa_sign_req r = Sign(k2048, h, ZOR_RSA_X931, m, &sig);
    ASSERT_EQ(zor_rsa_sign_batch(&r, 1), 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.sign_data_len, 256u);
    EXPECT_TRUE(Verify(K().k2048, h, RSA_X931_PADDING, 0, m, sig));
  }
  Bytes sig(256);
  zor_rsa_sign_req r = Sign(k2048, ZOR_RSA_HASH_SHA224, ZOR_RSA_X931, m, &sig);
  const std::string err = StderrOf([&] { EXPECT_EQ(zor_rsa_sign_batch(&r, 1), -12); });
  EXPECT_NE(err.find("invalid hash algorithm in rsa x931 padding mode"), std::string::npos);
}

// Refusals before anything is sent, each with its code, and the stop at
// the second request of three.
TEST_P(ZorRsa, SignRefusals) {
  const Bytes m(10, 2);
  Bytes sig(256, 0xEE);
  struct Case {
    const char *what;
    zor_rsa_sign_req r;
    int rc;
  } cases[] = {
      {"key type 0x89", Sign(0x89000001, ZOR_RSA_HASH_SHA256, ZOR_RSA_PKCS1, m, &sig), -14},
      {"room 255", Sign(k2048, 99, ZOR_RSA_PKCS1, m, &sig), -5},
      {"hash 3", Sign(k2048, 3, ZOR_RSA_PKCS1, m, &sig), -12},
      {"padding 3", Sign(k2048, ZOR_RSA_HASH_SHA256, ZOR_RSA_NO_PADDING, m, &sig), -12},
      {"padding 2", Sign(k2048, ZOR_RSA_HASH_SHA256, 2, m, &sig), -12},
      {"src_len 0", Sign(k2048, ZOR_RSA_HASH_SHA256, ZOR_RSA_PKCS1, {}, &sig), -13},
  };
  cases[1].r.sign_data_len = 255;  // refused before the unknown digest is looked at
  cases[5].r.src = m.data();
  const size_t before = zm_.CountSub(kSign);
  for (Case &c : cases) EXPECT_EQ(zor_rsa_sign_batch(&c.r, 1), c.rc) << c.what;
  EXPECT_EQ(zm_.CountSub(kSign), before);
  EXPECT_EQ(sig, Bytes(256, 0xEE));

  std::vector<Bytes> sigs(3, Bytes(256, 0xEE));
  zor_rsa_sign_req r[3];
  for (int i = 0; i < 3; ++i) r[i] = Sign(k2048, ZOR_RSA_HASH_SHA256, ZOR_RSA_PKCS1, m, &sigs[i]);
  r[1].src = nullptr;
  const zor_rsa_sign_req third = r[2];
  EXPECT_EQ(zor_rsa_sign_batch(r, 3), -2);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(sigs[0], OsslSign(K().k2048, ZOR_RSA_HASH_SHA256, m));
  EXPECT_EQ(memcmp(&r[2], &third, sizeof third), 0);
  EXPECT_EQ(sigs[2], Bytes(256, 0xEE));
  EXPECT_EQ(zm_.CountSub(kSign) - before, 1u);
}

// A firmware status (a wrong code) comes back with a result of 0 and the
// outputs unchanged; a signature or result reported beyond its area is
// status 60 with nothing copied.
TEST_P(ZorRsa, FirmwareStatusAndOverlong) {
  const Bytes m(10, 3);
  Bytes sig(256, 0xEE);
  zor_rsa_sign_req r = Sign(k2048, ZOR_RSA_HASH_SHA256, ZOR_RSA_PKCS1, m, &sig);
  r.auth = OwnAuth(2);
  EXPECT_EQ(zor_rsa_sign_batch(&r, 1), 0);
  EXPECT_EQ(r.status, 37);
  EXPECT_EQ(r.sign_data_len, 256u);
  zm_.Ctl("psp km unlock");

  r = Sign(k2048, ZOR_RSA_HASH_SHA256, ZOR_RSA_PKCS1, m, &sig);
  zm_.Ctl("psp km overlong 0x110B on");
  EXPECT_EQ(zor_rsa_sign_batch(&r, 1), 0);
  EXPECT_EQ(r.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_EQ(r.sign_data_len, 256u);
  EXPECT_EQ(sig, Bytes(256, 0xEE));

  const Bytes in(256, 0x01);
  Bytes out(512, 0xEE);
  zor_rsa_decrypt_req d = Dec(k2048, ZOR_RSA_NO_PADDING, in, &out);
  zm_.Ctl("psp km overlong 0x110D on");
  EXPECT_EQ(zor_rsa_decrypt_batch(&d, 1), 0);
  EXPECT_EQ(d.status, ZOR_ERR_BEYOND_BOUNDARY);
  EXPECT_EQ(d.dest_len, 512u);
  EXPECT_EQ(out, Bytes(512, 0xEE));
}

// The private-key operation: raw equals OpenSSL's RSA_NO_PADDING for an
// application and an internal key, PKCS#1 v1.5 decryption recovers the
// plaintext; a short dest is -5 with status 0 and dest untouched; a block
// not below the modulus is the firmware's 13.
TEST_P(ZorRsa, PrivateOperation) {
  Bytes in(256, 0x42);
  in[0] = 0x00;
  Bytes out(512), out2(512);
  zor_rsa_decrypt_req d[2] = {Dec(k2048, ZOR_RSA_NO_PADDING, in, &out), Dec(kIsk, ZOR_RSA_NO_PADDING, in, &out2)};
  ASSERT_EQ(zor_rsa_decrypt_batch(d, 2), 0);
  ASSERT_EQ(d[0].status, 0);
  ASSERT_EQ(d[1].status, 0);
  out.resize(d[0].dest_len);
  out2.resize(d[1].dest_len);
  EXPECT_EQ(out, Raw(K().k2048, in));
  EXPECT_EQ(out2, Raw(K().isk, in));

  const Bytes secret = Unhex("00112233445566778899aabbccddeeff");
  const Bytes ct = RsaCrypt(K().k4096, secret, true);
  Bytes pt(512);
  zor_rsa_decrypt_req p = Dec(k4096, ZOR_RSA_PKCS1, ct, &pt);
  ASSERT_EQ(zor_rsa_decrypt_batch(&p, 1), 0);
  ASSERT_EQ(p.status, 0);
  pt.resize(p.dest_len);
  EXPECT_EQ(pt, secret);

  Bytes small(128, 0xEE);
  zor_rsa_decrypt_req s = Dec(k2048, ZOR_RSA_NO_PADDING, in, &small);
  EXPECT_EQ(zor_rsa_decrypt_batch(&s, 1), -5);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.dest_len, 128u);
  EXPECT_EQ(small, Bytes(128, 0xEE));

  const Bytes high(256, 0xFF);
  zor_rsa_decrypt_req h = Dec(k2048, ZOR_RSA_NO_PADDING, high, &out);
  EXPECT_EQ(zor_rsa_decrypt_batch(&h, 1), 0);
  EXPECT_EQ(h.status, 13);

  zor_rsa_decrypt_req z = Dec(k2048, ZOR_RSA_NO_PADDING, in, &out);
  z.src_len = 0;
  EXPECT_EQ(zor_rsa_decrypt_batch(&z, 1), -13);
  z = Dec(k2048, ZOR_RSA_NO_PADDING, in, &out);
  z.dest = nullptr;
  EXPECT_EQ(zor_rsa_decrypt_batch(&z, 1), -2);
}

// Export: one command for the batch; application keys carry the bits of
// their type; n and e equal OpenSSL's; an unknown key is the firmware's 15.
TEST_P(ZorRsa, PubkeyExport) {
  zor_rsa_pubkey pub[4] = {};
  zor_rsa_pubkey_export_req r[4] = {{-9, k1024, &pub[0]}, {-9, k4096, &pub[1]}, {-9, kIsk, &pub[2]},
                                    {-9, 0x90000077, &pub[3]}};
  const size_t before = zm_.CountSub(0x1111);
  ASSERT_EQ(zor_rsa_pubkey_export_batch(r, 4), 0);
  EXPECT_EQ(zm_.CountSub(0x1111) - before, 1u);
  EVP_PKEY *want[3] = {K().k1024, K().k4096, K().isk};
  const uint32_t bits[3] = {1024, 4096, 2048};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r[i].status, 0);
    EXPECT_EQ(pub[i].bits, bits[i]);
    const zor_rsa_pubkey o = RsaPub(want[i]);
    EXPECT_EQ(memcmp(pub[i].m, o.m, 512), 0);
    // The exponent is right-aligned in bits / 8 bytes.
    Bytes e(pub[i].e, pub[i].e + bits[i] / 8);
    EXPECT_EQ(Hex(Bytes(e.end() - 3, e.end())), "010001");
    EXPECT_EQ(std::count(e.begin(), e.end() - 3, 0), static_cast<long>(bits[i] / 8 - 3));
  }
  EXPECT_EQ(r[3].status, 15);
  zor_rsa_pubkey_export_req bad[2] = {{-9, k1024, &pub[0]}, {-9, k2048, nullptr}};
  EXPECT_EQ(zor_rsa_pubkey_export_batch(bad, 2), -2);
  EXPECT_EQ(bad[0].status, 0);
  EXPECT_EQ(zm_.CountSub(0x1111) - before, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorRsa, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
