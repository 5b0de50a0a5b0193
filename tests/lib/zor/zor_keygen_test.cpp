// labels: sim
// Key generation (symmetric 0x1102, asymmetric 0x1103) and key import
// (0x1104) against the simulated firmware in offset mode, legacy mode and
// a guest in legacy mode. Oracles: OpenSSL unwrapping what the firmware
// wrapped with the key material of its store dump, the store dump itself,
// the command traces, the audit log and the root-key image file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "qlx_config.h"
#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kKek = 0x02000001, kAes = 0x86000001;
const Bytes kKekKey = Unhex("00112233445566778899aabbccddeeff");
const Bytes kAesKey = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

class ZorKeygen : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, kKek, kKekKey);
    Seed(zm_, kAes, kAesKey);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }

  static zor_sym_keygen_req SymReq(uint32_t flags, uint32_t key, zor_key_cipher *blob, uint32_t wrap = kKek,
                                   uint32_t padding = ZOR_PADDING_NONE) {
    zor_sym_keygen_req r{};
    r.status = -9;
    r.flags = flags;
    r.wrap_key = wrap;
    r.wrap_auth = OwnAuth();
    r.key = key;
    r.key_auth = OwnAuth(5);
    r.padding = padding;
    r.enc_key = blob;
    return r;
  }
  static zor_asym_keygen_req AsymReq(uint32_t alg, uint32_t bits, zor_key_cipher *priv, void *pub,
                                     uint32_t padding = 0, uint32_t wrap = kKek) {
    zor_asym_keygen_req r{};
    r.status = -9;
    r.flags = 0x10000;
    r.wrap_key = wrap;
    r.alg = alg;
    r.alg_param = alg == ZOR_ASYM_ALG_SM2 ? 1 : 0;
    r.bits = bits;
    r.wrap_auth = OwnAuth();
    r.padding = padding;
    r.key_auth = OwnAuth(5);
    r.priv_key = priv;
    r.pub_key = pub;
    return r;
  }
  static zor_key_wrap_req ImportReq(uint32_t wrap, uint32_t key, zor_key_cipher *blob,
                                    uint32_t padding = ZOR_PADDING_NONE) {
    zor_key_wrap_req r{};
    r.status = -9;
    r.wrap_key = wrap;
    r.wrap_auth = OwnAuth();
    r.key = key;
    r.key_auth = OwnAuth(6);
    r.padding = padding;
    r.enc_key = blob;
    return r;
  }
  // Blob: |value| wrapped by the seeded KEK as the firmware would wrap it.
  static zor_key_cipher Blob(const Bytes &value, uint8_t type, uint32_t padding = ZOR_PADDING_NONE) {
    zor_key_cipher b{};
    b.key_code = type;
    const Bytes c = SymCipher(0x02, kKekKey, padding, value, true);
    b.length = static_cast<uint32_t>(c.size());
    memcpy(b.cipher, c.data(), c.size());
    return b;
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Symmetric keys kept (the index bits cleared before sending: the firmware
// picks the first free slot), handed back wrapped (OpenSSL unwraps them
// with the KEK of the store), and taken from the caller's blob.
TEST_P(ZorKeygen, SymmetricKeptWrappedAndGiven) {
  zor_key_cipher wrapped{}, given{};
  given.length = 16;
  for (int i = 0; i < 16; ++i) given.cipher[i] = static_cast<uint8_t>(0xA0 + i);
  zor_sym_keygen_req r[4] = {SymReq(ZOR_KEYGEN_KEEP, 0x82000005, nullptr),
                             SymReq(0x10000, 0x84000000, &wrapped),
                             SymReq(ZOR_KEYGEN_KEEP | ZOR_KEYGEN_GIVEN, 0x82000000, &given),
                             SymReq(0x10000, 0x85000000, &wrapped, kAes, ZOR_PADDING_PKCS7)};
  ASSERT_EQ(zor_sym_keygen_sym_encrypt_batch(r, 3), 0);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].key, 0x82000001u);
  EXPECT_EQ(Material(zm_, 0x82000001).size(), 16u);
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(r[1].key, 0x84000000u);
  EXPECT_EQ(wrapped.key_code & 0xFF, 0x84u);
  EXPECT_EQ(wrapped.length, 16u);
  EXPECT_EQ(SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, BlobValue(wrapped), false).size(), 16u);
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[2].key, 0x82000002u);
  EXPECT_EQ(Material(zm_, 0x82000002), Bytes(given.cipher, given.cipher + 16));
  EXPECT_EQ(zm_.KmField(0x1102, "count"), 3);
  // AES-256 as the wrapping key, PKCS#7: a 24-byte key in 32 bytes.
  ASSERT_EQ(zor_sym_keygen_sym_encrypt_batch(&r[3], 1), 0);
  EXPECT_EQ(r[3].status, 0);
  EXPECT_EQ(wrapped.length, 32u);
  EXPECT_EQ(SymCipher(0x86, kAesKey, ZOR_PADDING_PKCS7, BlobValue(wrapped), false).size(), 24u);
}

// The blob rules: flags 2 without a blob is accepted, flags 6 and 0 need
// one (-2, nothing sent); the index bits stay cleared in the caller's
// records up to the refused one.
TEST_P(ZorKeygen, SymmetricBlobRules) {
  zor_sym_keygen_req ok = SymReq(ZOR_KEYGEN_KEEP, 0x82000000, nullptr);
  ASSERT_EQ(zor_sym_keygen_sym_encrypt_batch(&ok, 1), 0);
  EXPECT_EQ(ok.status, 0);
  const size_t before = zm_.CountSub(0x1102);
  for (uint32_t flags : {ZOR_KEYGEN_KEEP | ZOR_KEYGEN_GIVEN, 0u}) {
    SCOPED_TRACE(flags);
    zor_sym_keygen_req r[2] = {SymReq(ZOR_KEYGEN_KEEP, 0x82000007, nullptr), SymReq(flags, 0x82000009, nullptr)};
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_sym_keygen_sym_encrypt_batch(r, 2), -2); });
    EXPECT_NE(err.find("reqs[1].enc_key is null pointer"), std::string::npos) << err;
    EXPECT_EQ(r[0].key, 0x82000000u);
    EXPECT_EQ(r[1].key, 0x82000000u);
    EXPECT_EQ(r[0].status, 0);
  }
  EXPECT_EQ(zm_.CountSub(0x1102), before);
}

// The firmware's record of a public key: the exponent as long as the
// modulus, with leading zeros.
zor_rsa_pubkey PaddedExponent(zor_rsa_pubkey r) {
  size_t n = 512;
  while (n > 0 && r.e[n - 1] == 0) --n;
  const size_t len = r.bits / 8;
  uint8_t e[512] = {};
  memcpy(e + len - n, r.e, n);
  memcpy(r.e, e, sizeof e);
  return r;
}

// SM2 and RSA pairs handed back: OpenSSL unwraps the private key with the
// KEK of the store and finds the public key the firmware returned; an RSA
// exponent of 0 goes out as 65537, 3 stays 3; an SM2 public key fills
// exactly 132 bytes of the caller's buffer. SM2 and RSA in one batch are
// two commands.
TEST_P(ZorKeygen, AsymmetricPairsUnwrapToTheirPublicKeys) {
  zor_key_cipher sm2_priv{}, rsa_priv{}, rsa3_priv{};
  uint8_t sm2_pub[sizeof(zor_rsa_pubkey)];
  memset(sm2_pub, 0xEE, sizeof sm2_pub);
  zor_rsa_pubkey rsa_pub{}, rsa3_pub{};
  zor_asym_keygen_req r[2] = {AsymReq(ZOR_ASYM_ALG_SM2, 0, &sm2_priv, sm2_pub),
                              AsymReq(ZOR_ASYM_ALG_RSA, 1024, &rsa_priv, &rsa_pub, ZOR_PADDING_PKCS7)};
  const size_t before = zm_.CountSub(0x1103);
  ASSERT_EQ(zor_asym_keygen_sym_encrypt_batch(r, 2), 0);
  EXPECT_EQ(zm_.CountSub(0x1103), before + 2);
  ASSERT_EQ(r[0].status, 0);
  ASSERT_EQ(r[1].status, 0);

  // SM2: 32 bytes under padding 4 (0 sent as 4), the scalar's point.
  EXPECT_EQ(sm2_priv.key_code & 0xFF, 0x89u);
  ASSERT_EQ(sm2_priv.length, 32u);
  const Bytes d = SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, BlobValue(sm2_priv), false);
  EVP_PKEY *sk = Sm2Key(d);
  ASSERT_NE(sk, nullptr);
  const zor_ecc_pubkey want = EccPub(sk);
  EXPECT_EQ(memcmp(sm2_pub, &want, sizeof want), 0);
  EXPECT_EQ(Bytes(sm2_pub + sizeof want, sm2_pub + sizeof sm2_pub),
            Bytes(sizeof sm2_pub - sizeof want, 0xEE));
  EVP_PKEY_free(sk);

  // RSA: the DER private key under PKCS#7, exponent 65537.
  EXPECT_EQ(rsa_priv.key_code & 0xFF, 0x8Fu);
  EVP_PKEY *rk = RsaFromDer(SymCipher(0x02, kKekKey, ZOR_PADDING_PKCS7, BlobValue(rsa_priv), false));
  ASSERT_NE(rk, nullptr);
  const zor_rsa_pubkey rwant = PaddedExponent(RsaPub(rk));
  EXPECT_EQ(memcmp(&rsa_pub, &rwant, sizeof rwant), 0);
  EXPECT_EQ(rsa_pub.bits, 1024u);
  EXPECT_EQ(Bytes(rsa_pub.e + 125, rsa_pub.e + 129), Unhex("01000100"));
  EVP_PKEY_free(rk);

  // Exponent 3 and padding 4: the DER's partial last block is stolen.
  zor_asym_keygen_req r3 = AsymReq(ZOR_ASYM_ALG_RSA, 1024, &rsa3_priv, &rsa3_pub, ZOR_PADDING_NONE);
  r3.exponent = 3;
  ASSERT_EQ(zor_asym_keygen_sym_encrypt_batch(&r3, 1), 0);
  ASSERT_EQ(r3.status, 0);
  EXPECT_EQ(Bytes(rsa3_pub.e + 127, rsa3_pub.e + 129), Unhex("0300"));
  rk = RsaFromDer(SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, BlobValue(rsa3_priv), false));
  ASSERT_NE(rk, nullptr);
  const zor_rsa_pubkey r3want = PaddedExponent(RsaPub(rk));
  EXPECT_EQ(memcmp(&rsa3_pub, &r3want, sizeof r3want), 0);
  EVP_PKEY_free(rk);
}

// Kept pairs: null key pointers accepted, the firmware's id comes back
// (0x89 for SM2, 0x8F by 1024 bits for RSA) and the store holds the key;
// 128 SM2 requests are one command (offset mode: 84 + 128 x 4288 bytes).
TEST_P(ZorKeygen, KeptPairsAndOneCommandFor128) {
  zor_asym_keygen_req k[2] = {AsymReq(ZOR_ASYM_ALG_SM2, 0, nullptr, nullptr),
                              AsymReq(ZOR_ASYM_ALG_RSA, 1024, nullptr, nullptr)};
  k[0].flags = k[1].flags = ZOR_KEYGEN_KEEP;
  k[0].key = k[1].key = 0x12345678;
  ASSERT_EQ(zor_asym_keygen_sym_encrypt_batch(k, 2), 0);
  EXPECT_EQ(k[0].status, 0);
  EXPECT_EQ(k[0].key, 0x89000001u);
  EXPECT_EQ(k[1].status, 0);
  EXPECT_EQ(k[1].key, 0x8F000001u);
  EXPECT_EQ(Material(zm_, 0x89000001).size(), 32u);
  EXPECT_FALSE(Material(zm_, 0x8F000001).empty());

  std::vector<zor_key_cipher> priv(128);
  std::vector<zor_ecc_pubkey> pub(128);
  std::vector<zor_asym_keygen_req> r;
  for (size_t i = 0; i < 128; ++i) r.push_back(AsymReq(ZOR_ASYM_ALG_SM2, 0, &priv[i], &pub[i]));
  const size_t before = zm_.CountSub(0x1103);
  ASSERT_EQ(zor_asym_keygen_sym_encrypt_batch(r.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(0x1103), before + 1);
  EXPECT_EQ(zm_.KmField(0x1103, "count"), 128);
  EXPECT_EQ(zm_.KmField(0x1103, "size"), Offset() ? (84 + 128 * 4288 + 15) / 16 * 16 : 4096);
  EXPECT_NE(zm_.LastLine(0x1103).find(GetParam() == Mode::kGuest ? "map=3 " : "map=0 "), std::string::npos);
  for (size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(r[i].status, 0) << i;
    ASSERT_EQ(pub[i].bits, 256u) << i;
  }
  EXPECT_NE(memcmp(pub[0].x, pub[127].x, 32), 0);
}

// Refusals of the asymmetric batch: a missing key pointer without flags
// bit 1 (-2, nothing sent); a failed dispatch hands every status back and
// copies no key.
TEST_P(ZorKeygen, AsymmetricRefusalsAndFailedDispatch) {
  zor_key_cipher priv{};
  zor_ecc_pubkey pub{};
  zor_asym_keygen_req r[2] = {AsymReq(ZOR_ASYM_ALG_SM2, 0, &priv, &pub), AsymReq(ZOR_ASYM_ALG_SM2, 0, &priv, nullptr)};
  const size_t before = zm_.CountSub(0x1103);
  const std::string err = StderrOf([&] { EXPECT_EQ(zor_asym_keygen_sym_encrypt_batch(r, 2), -2); });
  EXPECT_NE(err.find("reqs[1] pub key is null pointer"), std::string::npos) << err;
  r[1].pub_key = &pub;
  r[1].priv_key = nullptr;
  EXPECT_EQ(zor_asym_keygen_sym_encrypt_batch(r, 2), -2);
  EXPECT_EQ(zm_.CountSub(0x1103), before);
  r[1] = r[0];
  r[0].status = r[1].status = -9;
  zm_.Ctl("psp km status 0x1103 1 17");
  EXPECT_EQ(zor_asym_keygen_sym_encrypt_batch(r, 2), -17);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[1].status, 0);
  EXPECT_EQ(pub.bits, 0u);
  EXPECT_EQ(priv.length, 0u);
}

// Import: a key wrapped by the KEK loads into the first free slot of the
// type the key word, the blob's first byte or the value's length gives;
// the loaded material is the unwrapped value and the blob comes back as
// sent. The firmware's refusals are per-request statuses.
TEST_P(ZorKeygen, ImportTargetsAndStatuses) {
  const Bytes v16 = Unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f"), v24(24, 0x24), v32(32, 0x32);
  struct Case {
    const char *what;
    uint32_t key;
    zor_key_cipher blob;
    uint32_t wrap, padding, code;
    int status;
    uint32_t id;
    Bytes material;
  } cases[] = {
      {"type from the key word", 0x84000000, Blob(v16, 0), kKek, 4, 1, 0, 0x84000001, v16},
      {"type from the blob", 0, Blob(v16, 0x82), kKek, 4, 1, 0, 0x82000001, v16},
      {"type by length 24", 0xFF000000, Blob(v24, 0, 2), kKek, 2, 1, 0, 0x85000001, v24},
      {"type by length 32", 0, Blob(v32, 0), kKek, 4, 1, 0, 0x86000002, v32},
      {"explicit index", 0x82000007, Blob(v16, 0), kKek, 4, 1, 0, 0x82000007, v16},
      {"slot taken", 0x82000007, Blob(v16, 0), kKek, 4, 1, 35, 0, {}},
      {"no wrapping key", 0x82000000, Blob(v16, 0), 0x02000009, 4, 1, 15, 0, {}},
      {"wrong code", 0x82000000, Blob(v16, 0), kKek, 4, 2, 37, 0, {}},
      {"wrapping key of a wrong type", 0x82000000, Blob(v16, 0), 0x87000001, 4, 1, 14, 0, {}},
      {"length beyond 3104", 0x82000000, Blob(v16, 0), kKek, 4, 1, 31, 0, {}},
      {"value of a wrong length", 0x82000000, Blob(v24, 0), kKek, 4, 1, 31, 0, {}},
  };
  cases[9].blob.length = 3105;
  Seed(zm_, 0x87000001, kKekKey);
  for (Case &k : cases) {
    SCOPED_TRACE(k.what);
    const zor_key_cipher sent = k.blob;
    zor_key_wrap_req r = ImportReq(k.wrap, k.key, &k.blob, k.padding);
    r.wrap_auth = OwnAuth(k.code);
    ASSERT_EQ(zor_keyimport_decrypt_and_load_batch(&r, 1), 0);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(memcmp(&k.blob, &sent, sizeof sent), 0);
    if (k.status != 0) {
      EXPECT_EQ(r.key, k.key);
      continue;
    }
    EXPECT_EQ(r.key, k.id);
    EXPECT_EQ(Material(zm_, k.id), k.material);
  }
  // Bad codes lock the wrapping key's owner out (39) until unlocked.
  zm_.Ctl("psp km lockout 1");
  zor_key_cipher b = Blob(v16, 0);
  zor_key_wrap_req r = ImportReq(kKek, 0x82000000, &b);
  r.wrap_auth = OwnAuth(3);
  ASSERT_EQ(zor_keyimport_decrypt_and_load_batch(&r, 1), 0);
  EXPECT_EQ(r.status, 37);
  r.wrap_auth = OwnAuth();
  ASSERT_EQ(zor_keyimport_decrypt_and_load_batch(&r, 1), 0);
  EXPECT_EQ(r.status, 39);
  zm_.Ctl("psp km unlock");
}

// A batch of three whose second unwrapping key is RSA (0x1B, PKCS#1 v1.5
// by OpenSSL) goes as three commands and loads all three.
TEST_P(ZorKeygen, RsaUnwrappingKeySendsOneCommandPerRequest) {
  EVP_PKEY *rk = RsaKey(1024);
  ASSERT_NE(rk, nullptr);
  Seed(zm_, 0x1B000001, RsaDer(rk));
  const Bytes v = Unhex("00112233445566778899aabbccddeeff");
  const Bytes c = RsaCrypt(rk, v, true);
  EVP_PKEY_free(rk);
  zor_key_cipher b[3] = {Blob(v, 0x82), {}, Blob(v, 0x82)};
  b[1].length = static_cast<uint32_t>(c.size());
  memcpy(b[1].cipher, c.data(), c.size());
  zor_key_wrap_req r[3] = {ImportReq(kKek, 0x82000000, &b[0]), ImportReq(0x1B000001, 0x82000000, &b[1], 1),
                           ImportReq(kKek, 0x82000000, &b[2])};
  const size_t before = zm_.CountSub(0x1104);
  ASSERT_EQ(zor_keyimport_decrypt_and_load_batch(r, 3), 0);
  EXPECT_EQ(zm_.CountSub(0x1104), before + 3);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].status, 0) << i;
    EXPECT_EQ(r[i].key, 0x82000001u + i) << i;
    EXPECT_EQ(Material(zm_, r[i].key), v) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorKeygen, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

// With optimize_nc off (the root's configuration parsed in a child):
// importing into KEK slot 7 writes the audit line and saves the root-key
// image; importing a session key does neither.
TEST(ZorImportAudit, KekImportAuditsAndSavesSessionKeyNeither) {
  ZorMachine zm;
  ASSERT_EQ(zm.Start(Mode::kOffset), "");
  Seed(zm, kKek, kKekKey);
  {
    std::ofstream(zm.Path(QLX_CONFIG_PATH)) << R"({"optimize_nc": "off"})" << "\n";
  }
  const uint64_t live = ZorMachine::Live();
  auto import = [&](uint32_t key) {
    const pid_t pid = ForkAttached([key] {
      if (qlx_config_file_parse() != 0 || qlx_optimize_nc_enabled() != 0) return 10;
      zor_key_cipher b{};
      b.key_code = key >> 24;
      const Bytes c = SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, Bytes(16, 7), true);
      b.length = 16;
      memcpy(b.cipher, c.data(), 16);
      zor_key_wrap_req r{};
      r.wrap_key = kKek;
      r.wrap_auth = OwnAuth();
      r.key = key;
      r.key_auth = OwnAuth(9);
      r.padding = ZOR_PADDING_NONE;
      r.enc_key = &b;
      return zor_keyimport_decrypt_and_load_batch(&r, 1) == 0 && r.status == 0 ? 0 : 11;
    });
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  ASSERT_EQ(import(0x82000000), 0);
  EXPECT_EQ(zm.Read("/var/log/qlx/zor.log").find("Operation: Import"), std::string::npos);
  EXPECT_FALSE(zm.Exists(ZOR_ROOTKEY_IMG));
  ASSERT_EQ(import(0x02000007), 0);
  EXPECT_NE(zm.Read("/var/log/qlx/zor.log").find("Operation: Import KEK To Index: 7"), std::string::npos);
  EXPECT_TRUE(zm.Exists(ZOR_ROOTKEY_IMG));
  EXPECT_EQ(Material(zm, 0x02000007), Bytes(16, 7));
  EXPECT_EQ(ZorMachine::Live(), live);
}

}  // namespace
