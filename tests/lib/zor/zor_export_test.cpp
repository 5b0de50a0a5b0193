// labels: sim
// Key export batches (0x1101, 0x1107, 0x1108, 0x1109) against the simulated
// firmware in offset mode, legacy mode and a guest in legacy mode.
// Oracles: OpenSSL (SM2 points, SM4/AES unwrapping, SM2 and RSA PKCS#1 v1.5
// decryption) with the key material of the firmware's store dump, and the
// command traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psp/psp_heap.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kKek = 0x02000001, kAes = 0x86000001, kSm4 = 0x82000001, kSm2 = 0x89000001;
const Bytes kKekKey = Unhex("00112233445566778899aabbccddeeff");
const Bytes kAesKey = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kSm4Key = Unhex("0123456789abcdeffedcba9876543210");

class ZorExport : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, kKek, kKekKey);
    Seed(zm_, kAes, kAesKey);
    Seed(zm_, kSm4, kSm4Key);
    sm2_ = Sm2Key();
    ASSERT_NE(sm2_, nullptr);
    BIGNUM *d = nullptr;
    EVP_PKEY_get_bn_param(sm2_, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes scalar(32);
    BN_bn2binpad(d, scalar.data(), 32);
    BN_clear_free(d);
    Seed(zm_, kSm2, scalar);
    live_ = ZorMachine::Live();
  }
  void TearDown() override {
    EVP_PKEY_free(sm2_);
    EXPECT_EQ(ZorMachine::Live(), live_);
  }

  static zor_key_wrap_req WrapReq(uint32_t key, zor_key_cipher *blob, uint32_t padding = ZOR_PADDING_NONE,
                                  uint32_t wrap = kKek) {
    zor_key_wrap_req r{};
    r.status = -9;
    r.wrap_key = wrap;
    r.wrap_auth = OwnAuth();
    r.key = key;
    r.key_auth = OwnAuth();
    r.padding = padding;
    r.enc_key = blob;
    return r;
  }

  ZorMachine zm_;
  EVP_PKEY *sm2_ = nullptr;
  uint64_t live_ = 0;
};

// SM2 public keys of a slot and of the device's encryption key: the points
// of the stored scalars; an absent key leaves its output as it was.
TEST_P(ZorExport, Sm2PublicKeys) {
  zor_ecc_pubkey out[3];
  memset(out, 0xEE, sizeof out);
  zor_ecc_pubkey_export_req r[3] = {{-9, kSm2, &out[0]}, {-9, 0x0B000000, &out[1]}, {-9, 0x89000009, &out[2]}};
  ASSERT_EQ(zor_ecc_pubkey_export_batch(r, 3), 0);
  EXPECT_EQ(r[0].status, 0);
  const zor_ecc_pubkey want = EccPub(sm2_);
  EXPECT_EQ(memcmp(&out[0], &want, sizeof want), 0);
  EXPECT_EQ(r[1].status, 0);
  EVP_PKEY *dev = Sm2Key(Material(zm_, 0x0B000000));
  ASSERT_NE(dev, nullptr);
  const zor_ecc_pubkey dwant = EccPub(dev);
  EVP_PKEY_free(dev);
  EXPECT_EQ(memcmp(&out[1], &dwant, sizeof dwant), 0);
  EXPECT_EQ(r[2].status, 15);
  EXPECT_EQ(out[2].bits, 0xEEEEEEEEu);
  EXPECT_EQ(zm_.KmField(0x1101, "count"), 3);
  EXPECT_EQ(zm_.KmField(0x1101, "entry"), 140);
}

// 0x1107 then 0x1104: keys wrapped by the KEK (padding 2 and 4) unwrap with
// OpenSSL to the stored material and import back (type from the blob) as
// a new slot holding the same material.
TEST_P(ZorExport, SymmetricExportThenImport) {
  for (uint32_t padding : {ZOR_PADDING_NONE, ZOR_PADDING_PKCS7}) {
    SCOPED_TRACE(padding);
    zor_key_cipher b[2] = {};
    zor_key_wrap_req r[2] = {WrapReq(kAes, &b[0], padding), WrapReq(kAes, &b[1], padding)};
    ASSERT_EQ(zor_symkey_encrypt_key_export_batch(r, 2), 0);
    ASSERT_EQ(r[0].status, 0);
    EXPECT_EQ(b[0].key_code & 0xFF, 0x86u);
    EXPECT_EQ(SymCipher(0x02, kKekKey, padding, BlobValue(b[0]), false), kAesKey);
    EXPECT_EQ(SymCipher(0x02, kKekKey, padding, BlobValue(b[1]), false), kAesKey);
    zor_key_wrap_req in = WrapReq(0, &b[0], padding);
    ASSERT_EQ(zor_keyimport_decrypt_and_load_batch(&in, 1), 0);
    ASSERT_EQ(in.status, 0);
    EXPECT_EQ(in.key >> 24, 0x86u);
    EXPECT_NE(in.key, kAes);
    EXPECT_EQ(Material(zm_, in.key), kAesKey);
  }
}

// Keys encrypted to a caller's public key: the SM2 blob (0x04 || x || y ||
// C3 || C2, 97 + value bytes) and the RSA blob (PKCS#1 v1.5, the modulus's
// length) decrypt with OpenSSL to the stored material.
TEST_P(ZorExport, PublicKeyExportsDecryptToTheStoredKey) {
  EVP_PKEY *peer = Sm2Key();
  ASSERT_NE(peer, nullptr);
  const zor_ecc_pubkey pub = EccPub(peer);
  zor_key_cipher b[2] = {};
  zor_ecc_pubkey_encrypt_key_export_req e[2] = {{-9, kAes, OwnAuth(), 11, &pub, &b[0]},
                                                {-9, kSm2, OwnAuth(), 11, &pub, &b[1]}};
  ASSERT_EQ(zor_ecc_pubkey_encrypt_key_export_batch(e, 2), 0);
  ASSERT_EQ(e[0].status, 0);
  ASSERT_EQ(e[1].status, 0);
  EXPECT_EQ(b[0].length, 97u + 32);
  EXPECT_EQ(Sm2Decrypt(peer, BlobValue(b[0])), kAesKey);
  EXPECT_EQ(Sm2Decrypt(peer, BlobValue(b[1])), Material(zm_, kSm2));
  EVP_PKEY_free(peer);

  EVP_PKEY *rk = RsaKey(2048);
  ASSERT_NE(rk, nullptr);
  const zor_rsa_pubkey rpub = RsaPub(rk);
  zor_key_cipher rb[2] = {};
  rb[0].cipher[3080 - 8] = 0x5A;  // the caller's last 32 bytes travel; the firmware overwrites them
  zor_rsa_pubkey_encrypt_key_export_req q[2] = {{-9, kSm4, OwnAuth(), 1, &rpub, &rb[0]},
                                                {-9, kAes, OwnAuth(), 1, &rpub, &rb[1]}};
  const size_t before = zm_.CountSub(0x1109);
  ASSERT_EQ(zor_rsa_pubkey_encrypt_key_export_batch(q, 2), 0);
  EXPECT_EQ(zm_.CountSub(0x1109), before + 2);
  EXPECT_EQ(zm_.KmField(0x1109, "size"), 4224);
  ASSERT_EQ(q[0].status, 0);
  ASSERT_EQ(q[1].status, 0);
  EXPECT_EQ(rb[0].length, 256u);
  EXPECT_EQ(RsaCrypt(rk, BlobValue(rb[0]), false), kSm4Key);
  EXPECT_EQ(RsaCrypt(rk, BlobValue(rb[1]), false), kAesKey);
  EVP_PKEY_free(rk);
}

// The firmware's refusals are per-request statuses; a refused request's
// blob is left as the caller gave it and the call returns 0.
TEST_P(ZorExport, StatusTable) {
  EVP_PKEY *rk = RsaKey(1024);
  ASSERT_NE(rk, nullptr);
  const zor_rsa_pubkey rpub = RsaPub(rk);
  EVP_PKEY_free(rk);
  const zor_ecc_pubkey epub = EccPub(sm2_);
  zor_ecc_pubkey bad = epub;
  bad.x[5] ^= 1;
  struct Case {
    const char *what;
    uint32_t sub;  // 0x1107, 0x1108 or 0x1109
    uint32_t key, code, wrap, padding;
    const void *pub;
    int status;
  } cases[] = {
      {"0x1107 absent key", 0x1107, 0x82000009, 1, kKek, 4, nullptr, 15},
      {"0x1107 wrong key code", 0x1107, kAes, 2, kKek, 4, nullptr, 37},
      {"0x1107 absent wrapping key", 0x1107, kAes, 1, 0x02000009, 4, nullptr, 15},
      {"0x1107 asymmetric wrapping key", 0x1107, kAes, 1, kSm2, 4, nullptr, 14},
      {"0x1107 padding 7", 0x1107, kAes, 1, kKek, 7, nullptr, 12},
      {"0x1108 absent key", 0x1108, 0x86000009, 1, 0, 11, &epub, 15},
      {"0x1108 wrong code", 0x1108, kAes, 3, 0, 11, &epub, 37},
      {"0x1108 point off the curve", 0x1108, kAes, 1, 0, 11, &bad, 31},
      {"0x1109 padding 2", 0x1109, kAes, 1, 0, 2, &rpub, 12},
      {"0x1109 wrong code", 0x1109, kAes, 4, 0, 1, &rpub, 37},
      {"0x1109 RSA DER beyond the modulus", 0x1109, 0x8F000001, 1, 0, 1, &rpub, 31},
  };
  EVP_PKEY *big = RsaKey(1024);
  Seed(zm_, 0x8F000001, RsaDer(big));
  EVP_PKEY_free(big);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    zor_key_cipher blob{};
    blob.length = 0xABCD;
    int32_t status = -9;
    int rc = 0;
    if (k.sub == 0x1107) {
      zor_key_wrap_req r = WrapReq(k.key, &blob, k.padding, k.wrap);
      r.key_auth = OwnAuth(k.code);
      rc = zor_symkey_encrypt_key_export_batch(&r, 1);
      status = r.status;
    } else if (k.sub == 0x1108) {
      zor_ecc_pubkey_encrypt_key_export_req r{-9, k.key, OwnAuth(k.code), k.padding,
                                              static_cast<const zor_ecc_pubkey *>(k.pub), &blob};
      rc = zor_ecc_pubkey_encrypt_key_export_batch(&r, 1);
      status = r.status;
    } else {
      zor_rsa_pubkey_encrypt_key_export_req r{-9, k.key, OwnAuth(k.code), k.padding,
                                              static_cast<const zor_rsa_pubkey *>(k.pub), &blob};
      rc = zor_rsa_pubkey_encrypt_key_export_batch(&r, 1);
      status = r.status;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(blob.length, 0xABCDu);
    zm_.Ctl("psp km unlock");
  }
}

// Refusals before any memory: mixed key types in 0x1107 (-14, with the
// next allocation armed to fail: it is never reached), null pointers
// (statuses zeroed up to the refused request in 0x1108; 0x1107 zeroes a
// status after its checks). An RSA export of three whose second command
// fails returns that code; the third request is not touched.
TEST_P(ZorExport, RefusalsAndStops) {
  zor_key_cipher b[4] = {};
  zor_key_wrap_req w[2] = {WrapReq(kAes, &b[0]), WrapReq(kSm4, &b[1])};
  const size_t before = zm_.CountSub(0x1107);
  psp_heap_fail_nth_alloc_for_test(1);
  std::string err = StderrOf([&] { EXPECT_EQ(zor_symkey_encrypt_key_export_batch(w, 2), -14); });
  EXPECT_NE(err.find("Batch needs the same origin key type now"), std::string::npos) << err;
  w[1] = WrapReq(kAes, &b[1], ZOR_PADDING_NONE, 0x86000001);
  err = StderrOf([&] { EXPECT_EQ(zor_symkey_encrypt_key_export_batch(w, 2), -14); });
  EXPECT_NE(err.find("Batch needs the same encryption key type now"), std::string::npos) << err;
  psp_heap_fail_nth_alloc_for_test(0);
  EXPECT_EQ(zm_.CountSub(0x1107), before);

  const zor_ecc_pubkey epub = EccPub(sm2_);
  zor_ecc_pubkey_encrypt_key_export_req e[5];
  for (auto &x : e) x = {-9, kAes, OwnAuth(), 11, &epub, &b[2]};
  e[3].enc_key = nullptr;
  err = StderrOf([&] { EXPECT_EQ(zor_ecc_pubkey_encrypt_key_export_batch(e, 5), -2); });
  EXPECT_NE(err.find("reqs[3].enc_key is null"), std::string::npos) << err;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i].status, 0) << i;
  EXPECT_EQ(e[4].status, -9);
  zor_key_wrap_req s[5];
  for (auto &x : s) x = WrapReq(kAes, &b[3]);
  s[3].enc_key = nullptr;
  EXPECT_EQ(zor_symkey_encrypt_key_export_batch(s, 5), -2);
  EXPECT_EQ(s[2].status, 0);
  EXPECT_EQ(s[3].status, -9);
  zor_ecc_pubkey_export_req p[2] = {{-9, kSm2, nullptr}, {-9, kSm2, nullptr}};
  EXPECT_EQ(zor_ecc_pubkey_export_batch(p, 2), -2);
  EXPECT_EQ(p[0].status, 0);
  EXPECT_EQ(p[1].status, -9);

  EVP_PKEY *rk = RsaKey(1024);
  const zor_rsa_pubkey rpub = RsaPub(rk);
  EVP_PKEY_free(rk);
  zor_key_cipher rb[3] = {};
  zor_rsa_pubkey_encrypt_key_export_req q[3];
  for (int i = 0; i < 3; ++i) q[i] = {-9, kSm4, OwnAuth(), 1, &rpub, &rb[i]};
  zm_.Ctl("psp km status 0x1109 2 17");
  EXPECT_EQ(zor_rsa_pubkey_encrypt_key_export_batch(q, 3), -17);
  EXPECT_EQ(q[0].status, 0);
  EXPECT_EQ(rb[0].length, 128u);
  EXPECT_EQ(q[1].status, 0);
  EXPECT_EQ(rb[1].length, 0u);
  EXPECT_EQ(q[2].status, -9);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorExport, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
