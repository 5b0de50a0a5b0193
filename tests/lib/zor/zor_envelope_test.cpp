// labels: sim
// The digital envelope (0x1114) against the simulated firmware in offset
// mode, legacy mode and a guest in legacy mode. Oracles: OpenSSL's SM2
// decryption of the returned key and its SM4/AES ciphers over the data,
// the wrapped-key batch (0x1115) with the device's encryption key, the
// command traces and the heap's live-block count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;

const Bytes kIv = Unhex("0f0e0d0c0b0a09080706050403020100");
const Bytes kFixed = Unhex("8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677");

uint8_t TypeOf(uint32_t alg, uint32_t bits) {
  if (alg == 0x400) return 0x82;
  return bits == 128 ? 0x84 : bits == 192 ? 0x85 : 0x86;
}

// Env: one envelope request and its buffers.
struct Env {
  uint32_t alg, bits, mode, padding;
  Bytes src, iv, out;
  zor_key_cipher key;
};

Env MakeEnv(uint32_t alg, uint32_t bits, uint32_t mode, uint32_t padding) {
  const bool pkcs7 = padding == ZOR_PADDING_PKCS7;
  Env e{alg, bits, mode, padding, Bytes(BlockId(mode) && !pkcs7 ? 48 : 45, 0x3C), kIv, {}, {}};
  e.out.assign(e.src.size() + 16, 0xEE);
  memset(&e.key, 0xEE, sizeof e.key);
  return e;
}

zor_encrypt_envelope_req Req(Env &e, const zor_ecc_pubkey *pub) {
  zor_encrypt_envelope_req r{};
  r.status = -9;
  r.ecc_pub = pub;
  r.alg_id = e.alg;
  r.key_bits = e.bits;
  r.enc_key = &e.key;
  r.padding = e.padding;
  r.crypt_mode = e.mode;
  r.iv = e.iv.data();
  r.src_data = e.src.data();
  r.src_len = static_cast<uint32_t>(e.src.size());
  r.dest_data = e.out.data();
  r.dest_len = static_cast<uint32_t>(e.out.size());
  return r;
}

// Opened: the key of a delivered envelope (SM2-decrypted by OpenSSL with
// |pk|) and the data decrypted with it equal to the source; the slot is
// zero beyond the cipher.
void ExpectOpens(EVP_PKEY *pk, const Env &e, const zor_encrypt_envelope_req &r) {
  SCOPED_TRACE("mode " + std::to_string(e.mode) + " bits " + std::to_string(e.bits));
  ASSERT_EQ(r.status, 0);
  const uint8_t type = TypeOf(e.alg, e.bits);
  const size_t n = e.bits / 8;
  EXPECT_EQ(e.key.key_code, type == 0x82 ? 2u : type - 0x80u);
  ASSERT_EQ(e.key.length, 97 + n);
  const Bytes key = Sm2Decrypt(pk, Bytes(e.key.cipher, e.key.cipher + e.key.length));
  ASSERT_EQ(key.size(), n);
  EXPECT_EQ(Bytes(e.key.cipher + e.key.length, e.key.cipher + sizeof e.key.cipher),
            Bytes(sizeof e.key.cipher - e.key.length, 0));
  Bytes v = kIv;
  const bool pad = e.padding == ZOR_PADDING_PKCS7 && BlockId(e.mode);
  const Bytes want = SymRun(type, key, e.mode, &v, e.src, true, pad);
  ASSERT_EQ(r.dest_len, want.size());
  EXPECT_EQ(Hex(Bytes(e.out.begin(), e.out.begin() + r.dest_len)), Hex(want));
  Bytes back = kIv;
  EXPECT_EQ(Hex(SymRun(type, key, e.mode, &back, want, false, pad)), Hex(e.src));
}

class ZorEnvelope : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    pk_ = Sm2Key();
    ASSERT_NE(pk_, nullptr);
    pub_ = EccPub(pk_);
    live_ = ZorMachine::Live();
  }
  void TearDown() override {
    EVP_PKEY_free(pk_);
    zm_.Ctl("psp km envkey off");
    EXPECT_EQ(ZorMachine::Live(), live_);
  }

  ZorMachine zm_;
  EVP_PKEY *pk_ = nullptr;
  zor_ecc_pubkey pub_{};
  uint64_t live_ = 0;
};

// Every mode of each key size with both paddings, to a test key pair:
// OpenSSL opens the key and then the data; the chain (SM4 and AES whose
// modes the engine takes) is the one-shot rule's, AES-192 with size code 1.
TEST_P(ZorEnvelope, OpensWithOpenSsl) {
  struct Size {
    uint32_t alg, bits;
  } sizes[] = {{0x400, 128}, {0x10000400, 128}, {0x10000400, 192}, {0x10000400, 256}};
  for (const Size &sz : sizes) {
    std::vector<Env> envs;
    for (uint32_t mode : kSymModes) {
      if ((mode & ~0xFFu) != sz.alg) continue;
      for (uint32_t padding : {ZOR_PADDING_PKCS7, ZOR_PADDING_NONE}) envs.push_back(MakeEnv(sz.alg, sz.bits, mode, padding));
    }
    std::vector<zor_encrypt_envelope_req> reqs;
    for (Env &e : envs) reqs.push_back(Req(e, &pub_));
    ASSERT_EQ(zor_encrypt_envelope_batch(reqs.data(), static_cast<uint32_t>(reqs.size())), 0);
    for (size_t i = 0; i < envs.size(); ++i) ExpectOpens(pk_, envs[i], reqs[i]);
  }
}

// An envelope to the device's encryption key opens with the wrapped-key
// batch under ISK_SM2_ENCRYPT.
TEST_P(ZorEnvelope, DeviceKeyEnvelopeOpensWithWrappedKeyBatch) {
  zor_ecc_pubkey dev{};
  zor_ecc_pubkey_export_req pr{-9, 0x0B000000, &dev};
  ASSERT_EQ(zor_ecc_pubkey_export_batch(&pr, 1), 0);
  Env e = MakeEnv(0x400, 128, 0x402, ZOR_PADDING_PKCS7);
  zor_encrypt_envelope_req r = Req(e, &dev);
  ASSERT_EQ(zor_encrypt_envelope_with_pubkey_batch(&r, 1), 0);
  ASSERT_EQ(r.status, 0);
  Bytes iv = kIv, plain(r.dest_len, 0);
  zor_sym_crypt_with_enckey_req q{};
  q.status = -9;
  q.flags = ZOR_SYM_DECRYPT;
  q.key_id = 0x0B000000;
  q.auth = OwnAuth();
  q.wrap_param = ZOR_PADDING_NONE;
  q.enc_key = &e.key;
  q.padding = ZOR_PADDING_PKCS7;
  q.crypt_mode = 0x402;
  q.iv = iv.data();
  q.src_data = e.out.data();
  q.src_len = r.dest_len;
  q.dest_data = plain.data();
  q.dest_len = static_cast<uint32_t>(plain.size());
  ASSERT_EQ(zor_sym_crypt_with_enckey_batch(&q, 1), 0);
  ASSERT_EQ(q.status, 0);
  EXPECT_EQ(Hex(Bytes(plain.begin(), plain.begin() + q.dest_len)), Hex(e.src));
}

// The key-size table before anything is sent, and an off-curve public key
// refused by the firmware (26) with the request's outputs untouched.
TEST_P(ZorEnvelope, KeyBitsAndBadPoint) {
  struct Row {
    uint32_t alg, bits, mode;
    int rc;
  } rows[] = {{0x400, 256, 0x401, -13},        {0x10000400, 64, 0x10000401, -13},
              {0x400, 128, 0x10000402, -48},   {0x800, 128, 0x802, -12}};
  const size_t before = zm_.CountSub(0x1114);
  for (const Row &row : rows) {
    Env e = MakeEnv(row.alg, row.bits, row.mode, ZOR_PADDING_NONE);
    zor_encrypt_envelope_req r = Req(e, &pub_);
    EXPECT_EQ(zor_encrypt_envelope_batch(&r, 1), row.rc) << row.bits;
    EXPECT_EQ(r.status, -9);
  }
  Env e = MakeEnv(0x400, 128, 0x402, ZOR_PADDING_NONE);
  zor_encrypt_envelope_req r = Req(e, nullptr);
  EXPECT_EQ(zor_encrypt_envelope_batch(&r, 1), -2);
  EXPECT_EQ(zm_.CountSub(0x1114), before);

  zor_ecc_pubkey off = pub_;
  off.y[31] ^= 1;
  Env good = MakeEnv(0x400, 128, 0x402, ZOR_PADDING_NONE);
  zor_encrypt_envelope_req two[2] = {Req(e, &off), Req(good, &pub_)};
  ASSERT_EQ(zor_encrypt_envelope_batch(two, 2), 0);
  EXPECT_EQ(two[0].status, 26);
  EXPECT_EQ(e.out[0], 0xEE);
  EXPECT_EQ(e.key.key_code, 0xEEEEEEEEu);
  EXPECT_EQ(Hex(e.iv), Hex(kIv));
  ExpectOpens(pk_, good, two[1]);
}

// Under the fixed key both names seal the same bytes, which OpenSSL's
// cipher under that key gives.
TEST_P(ZorEnvelope, BothNamesUnderTheFixedKey) {
  ASSERT_EQ(zm_.Ctl("psp km envkey " + Hex(kFixed)), "");
  Env a = MakeEnv(0x10000400, 192, 0x10000402, ZOR_PADDING_PKCS7);
  Env b = a;
  zor_encrypt_envelope_req ra = Req(a, &pub_), rb = Req(b, &pub_);
  ASSERT_EQ(zor_encrypt_envelope_batch(&ra, 1), 0);
  ASSERT_EQ(zor_encrypt_envelope_with_pubkey_batch(&rb, 1), 0);
  ASSERT_EQ(ra.status, 0);
  ASSERT_EQ(rb.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.iv, b.iv);
  Bytes v = kIv;
  const Bytes want = SymRun(0x85, Bytes(kFixed.begin(), kFixed.begin() + 24), 0x10000402, &v, a.src, true, true);
  EXPECT_EQ(Hex(Bytes(a.out.begin(), a.out.begin() + ra.dest_len)), Hex(want));
  EXPECT_EQ(Hex(Sm2Decrypt(pk_, Bytes(b.key.cipher, b.key.cipher + b.key.length))), Hex(Bytes(kFixed.begin(), kFixed.begin() + 24)));
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorEnvelope, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
