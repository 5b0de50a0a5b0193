// labels: sim
// Symmetric crypt with a derived key (0x1116) and with a wrapped key
// (0x1115) against the simulated firmware, in offset mode, legacy mode and
// a guest in legacy mode. Oracles: OpenSSL's KBKDF (counter mode,
// HMAC-SM3), SM4/AES ciphers, SM4-ECB and SM2 encryption of the wrapped
// keys, the command traces and the heap's live-block count.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kKek = 0x02000001, kKdfKey = 0x82000001, kRsa = 0x90000001;
const Bytes kKekKey = Unhex("00112233445566778899aabbccddeeff");
const Bytes kKdfMaterial = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
const Bytes kIv = Unhex("f0e0d0c0b0a090807060504030201000");

Bytes Kbkdf(const Bytes &key, const Bytes &data, size_t n) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX *x = EVP_KDF_CTX_new(kdf);
  Bytes k = key, d = data;
  char sm3[] = "SM3", hmac[] = "HMAC", counter[] = "counter";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sm3, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), k.size()),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, hmac, 0),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, counter, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, d.data(), d.size()),
                    OSSL_PARAM_construct_end()};
  Bytes out(n);
  if (EVP_KDF_derive(x, out.data(), n, p) != 1) out.clear();
  EVP_KDF_CTX_free(x);
  EVP_KDF_free(kdf);
  return out;
}

uint8_t TypeOf(uint32_t mode, uint32_t bits) {
  if ((mode & 0x10000000) == 0) return 0x82;
  return bits == 128 ? 0x84 : bits == 192 ? 0x85 : 0x86;
}

// Staged: the bytes the firmware runs: PKCS#7 encryption in ECB/CBC adds
// a pad block or fills the last; other PKCS#7 cases (SM4-CTR excepted) fill
// up to the block boundary; no padding as it is.
Bytes Staged(uint32_t mode, bool pkcs7, const Bytes &in, bool enc) {
  Bytes s = in;
  if (!pkcs7 || mode == 0x420) return s;
  const size_t n = (BlockId(mode) && enc) ? in.size() / 16 * 16 + 16 : (in.size() + 15) / 16 * 16;
  s.resize(n, static_cast<uint8_t>(n - in.size()));
  return s;
}

// Case: one request and what OpenSSL says it gives.
struct Case {
  uint32_t mode, padding;
  bool dec;
  Bytes src, want, iv, want_iv, out;
};

Case MakeCase(uint8_t type, const Bytes &key, uint32_t mode, uint32_t padding, bool dec) {
  const bool pkcs7 = padding == ZOR_PADDING_PKCS7;
  Case c{mode, padding, dec, {}, {}, kIv, kIv, {}};
  const Bytes plain(BlockId(mode) && !pkcs7 ? 32 : 37, 0x5A);
  Bytes v = kIv;
  const Bytes cipher = SymRun(type, key, mode, &v, plain, true, pkcs7 && BlockId(mode));
  c.src = dec ? cipher : plain;
  c.want = dec ? plain : cipher;
  c.want_iv = NextIv(type, key, mode, kIv, Staged(mode, pkcs7, c.src, !dec), !dec);
  c.out.assign(c.src.size() + 32, 0xEE);
  return c;
}

zor_sym_crypt_with_kdf_req KdfReq(Case &c, uint32_t bits, const Bytes &kdf_data) {
  zor_sym_crypt_with_kdf_req r{};
  r.status = -9;
  r.flags = c.dec ? ZOR_SYM_DECRYPT : 0;
  r.alg_id = c.mode & ~0xFFu;
  r.key_bits = bits;
  r.kdf_alg = 0x20211;
  r.kdf_key_id = kKdfKey;
  r.kdf_auth = OwnAuth();
  r.kdf_data = kdf_data.data();
  r.kdf_len = static_cast<uint32_t>(kdf_data.size());
  r.padding = c.padding;
  r.crypt_mode = c.mode;
  r.iv = c.iv.data();
  r.src_data = c.src.data();
  r.src_len = static_cast<uint32_t>(c.src.size());
  r.dest_data = c.out.data();
  r.dest_len = static_cast<uint32_t>(c.out.size());
  return r;
}

zor_sym_crypt_with_enckey_req EncReq(Case &c, uint32_t key_id, const zor_key_cipher *blob) {
  zor_sym_crypt_with_enckey_req r{};
  r.status = -9;
  r.flags = c.dec ? ZOR_SYM_DECRYPT : 0;
  r.key_id = key_id;
  r.auth = OwnAuth();
  r.wrap_param = ZOR_PADDING_NONE;
  r.enc_key = blob;
  r.padding = c.padding;
  r.crypt_mode = c.mode;
  r.iv = c.iv.data();
  r.src_data = c.src.data();
  r.src_len = static_cast<uint32_t>(c.src.size());
  r.dest_data = c.out.data();
  r.dest_len = static_cast<uint32_t>(c.out.size());
  return r;
}

template <class R>
void ExpectDelivered(const Case &c, const R &r) {
  SCOPED_TRACE("mode " + std::to_string(c.mode) + " padding " + std::to_string(c.padding) + (c.dec ? " dec" : " enc"));
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.dest_len, c.want.size());
  EXPECT_EQ(Hex(Bytes(c.out.begin(), c.out.begin() + r.dest_len)), Hex(c.want));
  if (!EcbId(c.mode)) EXPECT_EQ(Hex(c.iv), Hex(c.want_iv));
  else EXPECT_EQ(Hex(c.iv), Hex(kIv));
}

// Blob: a zor_key_cipher of key code |code| holding |cipher|.
zor_key_cipher Blob(uint32_t code, const Bytes &cipher) {
  zor_key_cipher b{};
  b.key_code = code;
  b.length = static_cast<uint32_t>(cipher.size());
  memcpy(b.cipher, cipher.data(), cipher.size());
  return b;
}

// Sm2To: OpenSSL's SM2 encryption of |in| to the point of |pub|, turned
// from its DER form into 0x04 || x || y || C3 || C2.
Bytes Sm2To(const zor_ecc_pubkey &pub, const Bytes &in) {
  Bytes point{4};
  point.insert(point.end(), pub.x, pub.x + 32);
  point.insert(point.end(), pub.y, pub.y + 32);
  char group[] = "SM2";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                    OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX *fx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY *pk = nullptr;
  if (EVP_PKEY_fromdata_init(fx) != 1 || EVP_PKEY_fromdata(fx, &pk, EVP_PKEY_PUBLIC_KEY, p) != 1) pk = nullptr;
  EVP_PKEY_CTX_free(fx);
  Bytes der, out;
  EVP_PKEY_CTX *x = pk ? EVP_PKEY_CTX_new(pk, nullptr) : nullptr;
  size_t n = 0;
  if (x && EVP_PKEY_encrypt_init(x) == 1 && EVP_PKEY_encrypt(x, nullptr, &n, in.data(), in.size()) == 1) {
    der.resize(n);
    if (EVP_PKEY_encrypt(x, der.data(), &n, in.data(), in.size()) == 1) der.resize(n);
    else der.clear();
  }
  EVP_PKEY_CTX_free(x);
  EVP_PKEY_free(pk);
  // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }
  size_t at = 0;
  auto len = [&]() {
    size_t l = der[at++];
    if (l & 0x80) {
      const size_t k = l & 0x7F;
      l = 0;
      for (size_t i = 0; i < k; ++i) l = l << 8 | der[at++];
    }
    return l;
  };
  if (der.size() < 2) return {};
  ++at;
  (void)len();
  out.push_back(4);
  for (int i = 0; i < 4; ++i) {
    ++at;
    size_t l = len();
    const uint8_t *v = der.data() + at;
    at += l;
    if (i < 2) {  // integers: 32 bytes, sign byte dropped, left-padded
      while (l > 32) ++v, --l;
      out.insert(out.end(), 32 - l, 0);
    }
    out.insert(out.end(), v, v + l);
  }
  return out;
}

class ZorSymKeyed : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, kKek, kKekKey);
    Seed(zm_, kKdfKey, kKdfMaterial);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Every mode, padding and direction under each derived key size: the data
// and chaining values equal OpenSSL's cipher under the key KBKDF derives;
// an SM4-only command carries a chain, an AES one as the engine allows.
TEST_P(ZorSymKeyed, KdfEqualsOpenSsl) {
  const Bytes kdf_data = Unhex("6b64662d696e707574");
  for (uint32_t bits : {128u, 192u, 256u}) {
    for (bool aes : {false, true}) {
      if (!aes && bits != 128) continue;
      SCOPED_TRACE("bits " + std::to_string(bits) + (aes ? " aes" : " sm4"));
      const Bytes key = Kbkdf(kKdfMaterial, kdf_data, bits / 8);
      ASSERT_EQ(key.size(), bits / 8);
      std::vector<Case> cases;
      for (uint32_t mode : kSymModes) {
        if (((mode & 0x10000000) != 0) != aes) continue;
        for (uint32_t padding : {ZOR_PADDING_PKCS7, ZOR_PADDING_NONE})
          for (bool dec : {false, true}) cases.push_back(MakeCase(TypeOf(mode, bits), key, mode, padding, dec));
      }
      std::vector<zor_sym_crypt_with_kdf_req> reqs;
      for (Case &c : cases) reqs.push_back(KdfReq(c, bits, kdf_data));
      ASSERT_EQ(zor_sym_crypt_with_kdf_batch(reqs.data(), static_cast<uint32_t>(reqs.size())), 0);
      for (size_t i = 0; i < cases.size(); ++i) ExpectDelivered(cases[i], reqs[i]);
      if (!aes) {
        EXPECT_EQ(zm_.KmField(0x1116, "chain"), 5 * 4 * 3 - 2 * 4);
      }
    }
  }
}

// Keys wrapped by OpenSSL: SM4-ECB under the seeded KEK (an SM4 and an
// AES-256 key), and SM2 to the device's encryption key from the public-key
// export; the data equal OpenSSL's cipher under the clear key.
TEST_P(ZorSymKeyed, EncKeyFromOpenSslBlobs) {
  const Bytes sm4 = Unhex("11223344556677889900aabbccddeeff");
  const Bytes aes = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  zor_ecc_pubkey dev{};
  zor_ecc_pubkey_export_req pr{-9, 0x0B000000, &dev};
  ASSERT_EQ(zor_ecc_pubkey_export_batch(&pr, 1), 0);
  ASSERT_EQ(pr.status, 0);
  const Bytes sm2_cipher = Sm2To(dev, sm4);
  ASSERT_EQ(sm2_cipher.size(), 97u + 16);
  const zor_key_cipher blobs[] = {Blob(2, Ecb(0x02, kKekKey, sm4.data(), 16, true, false)),
                                  Blob(6, Ecb(0x02, kKekKey, aes.data(), 32, true, false)), Blob(2, sm2_cipher)};
  struct Row {
    uint32_t key_id;
    const zor_key_cipher *blob;
    uint8_t type;
    const Bytes *key;
    uint32_t mode;
  } rows[] = {{kKek, &blobs[0], 0x82, &sm4, 0x402},        {kKek, &blobs[0], 0x82, &sm4, 0x420},
              {kKek, &blobs[1], 0x86, &aes, 0x10000402}, {kKek, &blobs[1], 0x86, &aes, 0x10000401},
              {0x0B000000, &blobs[2], 0x82, &sm4, 0x404}, {0x0B000000, &blobs[2], 0x82, &sm4, 0x401}};
  std::vector<Case> cases;
  for (const Row &row : rows)
    for (bool dec : {false, true}) cases.push_back(MakeCase(row.type, *row.key, row.mode, ZOR_PADDING_PKCS7, dec));
  std::vector<zor_sym_crypt_with_enckey_req> reqs;
  for (size_t i = 0; i < cases.size(); ++i) reqs.push_back(EncReq(cases[i], rows[i / 2].key_id, rows[i / 2].blob));
  ASSERT_EQ(zor_sym_crypt_with_enckey_batch(reqs.data(), static_cast<uint32_t>(reqs.size())), 0);
  for (size_t i = 0; i < cases.size(); ++i) ExpectDelivered(cases[i], reqs[i]);
  EXPECT_EQ(zm_.CountSub(0x1115), 1u);
}

// The key code against the mode, before anything is sent; a key code whose
// length does not match the unwrapped key: firmware status 33.
TEST_P(ZorSymKeyed, EncKeyCodes) {
  const Bytes sm4 = Unhex("11223344556677889900aabbccddeeff");
  const zor_key_cipher aes_for_sm4 = Blob(2, Ecb(0x02, kKekKey, sm4.data(), 16, true, false));
  const zor_key_cipher code3 = Blob(3, Ecb(0x02, kKekKey, sm4.data(), 16, true, false));
  const zor_key_cipher code5 = Blob(5, Ecb(0x02, kKekKey, sm4.data(), 16, true, false));
  Case c = MakeCase(0x82, sm4, 0x402, ZOR_PADDING_NONE, false);
  const size_t before = zm_.CountSub(0x1115);
  zor_sym_crypt_with_enckey_req r = EncReq(c, kKek, &aes_for_sm4);
  r.crypt_mode = 0x10000402;
  EXPECT_EQ(zor_sym_crypt_with_enckey_batch(&r, 1), -48);
  r = EncReq(c, kKek, &code3);
  EXPECT_EQ(zor_sym_crypt_with_enckey_batch(&r, 1), -12);
  EXPECT_EQ(r.status, -9);
  EXPECT_EQ(zm_.CountSub(0x1115), before);
  Case a = MakeCase(0x85, Bytes(24, 1), 0x10000402, ZOR_PADDING_NONE, false);
  r = EncReq(a, kKek, &code5);
  ASSERT_EQ(zor_sym_crypt_with_enckey_batch(&r, 1), 0);
  EXPECT_EQ(r.status, 33);
  EXPECT_EQ(Hex(a.iv), Hex(kIv));
}

// Ten requests with an RSA unwrapping key fifth: five commands of one,
// then one of five; a failure of the second command leaves the statuses of
// requests never sent as the caller wrote them.
TEST_P(ZorSymKeyed, RsaSlicingAndSliceFailure) {
  const Bytes sm4 = Unhex("11223344556677889900aabbccddeeff");
  const zor_key_cipher blob = Blob(2, Ecb(0x02, kKekKey, sm4.data(), 16, true, false));
  std::vector<Case> cases;
  for (int i = 0; i < 10; ++i) cases.push_back(MakeCase(0x82, sm4, 0x402, ZOR_PADDING_NONE, i % 2 != 0));
  std::vector<zor_sym_crypt_with_enckey_req> reqs;
  for (int i = 0; i < 10; ++i) reqs.push_back(EncReq(cases[i], i == 4 ? kRsa : kKek, &blob));
  const size_t before = zm_.CountSub(0x1115);
  ASSERT_EQ(zor_sym_crypt_with_enckey_batch(reqs.data(), 10), 0);
  EXPECT_EQ(zm_.CountSub(0x1115), before + 6);
  EXPECT_EQ(zm_.KmField(0x1115, "count"), 5);
  for (int i = 0; i < 10; ++i)
    if (i != 4) {
      ExpectDelivered(cases[i], reqs[i]);
    }
  EXPECT_EQ(reqs[4].status, 15);  // no such RSA key

  // The second command fails as a whole.
  cases.clear();
  reqs.clear();
  for (int i = 0; i < 4; ++i) cases.push_back(MakeCase(0x82, sm4, 0x402, ZOR_PADDING_NONE, false));
  for (int i = 0; i < 4; ++i) reqs.push_back(EncReq(cases[i], i == 1 ? kRsa : kKek, &blob));
  zm_.Ctl("psp km status 0x1115 2 17");
  EXPECT_EQ(zor_sym_crypt_with_enckey_batch(reqs.data(), 4), -17);
  ExpectDelivered(cases[0], reqs[0]);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(reqs[i].status, -9) << i;
    EXPECT_EQ(Hex(cases[i].iv), Hex(kIv));
    EXPECT_EQ(cases[i].out[0], 0xEE);
  }
}

// A bad padding found at the data return: that request gets -12, the
// request after it is still delivered, the call returns -12.
TEST_P(ZorSymKeyed, BadPaddingDeliversTheRest) {
  const Bytes kdf_data = Unhex("01");
  const Bytes key = Kbkdf(kKdfMaterial, kdf_data, 16);
  Case bad = MakeCase(0x82, key, 0x402, ZOR_PADDING_PKCS7, true);
  Bytes v = kIv;
  Bytes p(32, 0x41);
  p[31] = 0x00;  // pad value 0: never valid
  bad.src = SymRun(0x82, key, 0x402, &v, p, true, false);
  Case good = MakeCase(0x82, key, 0x402, ZOR_PADDING_PKCS7, true);
  zor_sym_crypt_with_kdf_req r[2] = {KdfReq(bad, 128, kdf_data), KdfReq(good, 128, kdf_data)};
  EXPECT_EQ(zor_sym_crypt_with_kdf_batch(r, 2), -12);
  EXPECT_EQ(r[0].status, -12);
  EXPECT_EQ(bad.out[0], 0xEE);
  ExpectDelivered(good, r[1]);
}

// Argument and per-request checks before anything is sent; ECB takes a
// null IV.
TEST_P(ZorSymKeyed, Checks) {
  const Bytes kdf_data = Unhex("02");
  const Bytes key = Kbkdf(kKdfMaterial, kdf_data, 16);
  Case c = MakeCase(0x82, key, 0x401, ZOR_PADDING_NONE, false);
  zor_sym_crypt_with_kdf_req r = KdfReq(c, 128, kdf_data);
  EXPECT_EQ(zor_sym_crypt_with_kdf_batch(nullptr, 1), -2);
  EXPECT_EQ(zor_sym_crypt_with_kdf_batch(&r, 0), -13);
  EXPECT_EQ(zor_sym_crypt_with_kdf_batch(&r, 129), -6);
  EXPECT_EQ(zor_sym_crypt_with_enckey_batch(nullptr, 1), -2);
  struct Bad {
    void (*edit)(zor_sym_crypt_with_kdf_req *);
    int rc;
  } bad[] = {
      {[](zor_sym_crypt_with_kdf_req *q) { q->kdf_len = 0; }, -13},
      {[](zor_sym_crypt_with_kdf_req *q) { q->kdf_data = nullptr; }, -2},
      {[](zor_sym_crypt_with_kdf_req *q) { q->src_len = 0; }, -13},
      {[](zor_sym_crypt_with_kdf_req *q) { q->dest_data = nullptr; }, -2},
      {[](zor_sym_crypt_with_kdf_req *q) { q->alg_id = 0x10000400; }, -48},
      {[](zor_sym_crypt_with_kdf_req *q) { q->alg_id = 0x800; q->crypt_mode = 0x802; }, -12},
      {[](zor_sym_crypt_with_kdf_req *q) { q->crypt_mode = 0x402; q->iv = nullptr; }, -2},
      {[](zor_sym_crypt_with_kdf_req *q) { q->src_len = 31; }, -13},
      {[](zor_sym_crypt_with_kdf_req *q) { q->dest_len = 8; }, -13},
  };
  const size_t before = zm_.CountSub(0x1116);
  for (const Bad &b : bad) {
    zor_sym_crypt_with_kdf_req q = r;
    b.edit(&q);
    EXPECT_EQ(zor_sym_crypt_with_kdf_batch(&q, 1), b.rc) << (&b - bad);
    EXPECT_EQ(q.status, -9);
  }
  EXPECT_EQ(zm_.CountSub(0x1116), before);
  r.iv = nullptr;
  ASSERT_EQ(zor_sym_crypt_with_kdf_batch(&r, 1), 0);
  c.iv = kIv;
  ExpectDelivered(c, r);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorSymKeyed, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
