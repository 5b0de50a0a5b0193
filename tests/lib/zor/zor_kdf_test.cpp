// labels: sim
// The KDF batch (0x1105) against the simulated firmware in offset mode,
// legacy mode and a guest in legacy mode. Oracles: OpenSSL's X963KDF (SM3)
// over the stored key || data and KBKDF (counter mode, HMAC-SM3) with the
// stored key, OpenSSL unwrapping the wrapped and the exported keys, the
// command traces and the heap's live-block count.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "tests/lib/zor/zor_key_oracle.h"

namespace {

using namespace qlx::test::zor;

constexpr uint32_t kKek = 0x02000001, kKdfKey = 0x82000001, kSub = 0x1105;
const Bytes kKekKey = Unhex("00112233445566778899aabbccddeeff");
const Bytes kKdfMaterial = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

class ZorKdf : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam()), "");
    Seed(zm_, kKek, kKekKey);
    Seed(zm_, kKdfKey, kKdfMaterial);
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }
  bool Offset() const { return GetParam() == Mode::kOffset; }

  // Req: mode 1 (SM3) or mode 0 (KDF word 0x20211) over |data|; kept
  // (flags 2) when |blob| is null, else wrapped under the KEK.
  static zor_kdf_req Req(uint32_t mode, const Bytes &data, zor_key_cipher *blob, uint32_t alg = ZOR_KDF_ALG_SM4,
                         uint32_t bits = 128) {
    zor_kdf_req r{};
    r.status = -9;
    r.flags = blob == nullptr ? ZOR_KEYGEN_KEEP : 0x10000;
    r.kek_id = blob == nullptr ? 0 : kKek;
    r.kek_auth = OwnAuth();
    r.wrap_param = ZOR_PADDING_NONE;
    r.alg_id = alg;
    r.key_bits = bits;
    r.kdf_mode = mode;
    if (mode == ZOR_KDF_MODE_SM3) {
      r.kdf.m1.kdf_key_id = kKdfKey;
      r.kdf.m1.kdf_auth = OwnAuth();
      r.kdf.m1.src_data = data.data();
      r.kdf.m1.src_len = static_cast<uint32_t>(data.size());
      memset(r.kdf.m1.unused, 0xFF, 4);  // where mode 0 keeps its length: never read
    } else {
      r.kdf.m0.kdf_alg = ZOR_KDF_SM3_HMAC;
      r.kdf.m0.kdf_key_id = kKdfKey;
      r.kdf.m0.kdf_auth = OwnAuth();
      r.kdf.m0.src_data = data.data();
      r.kdf.m0.src_len = static_cast<uint32_t>(data.size());
    }
    r.new_key_id = 0x82000000;
    r.new_key_auth = OwnAuth(3);
    r.enc_key = blob;
    return r;
  }
  // Exported: a kept key's value, exported under the KEK (0x1107).
  Bytes Exported(uint32_t id, uint32_t code) {
    zor_key_cipher b{};
    zor_key_wrap_req w{};
    w.wrap_key = kKek;
    w.wrap_auth = OwnAuth();
    w.key = id;
    w.key_auth = OwnAuth(code);
    w.padding = ZOR_PADDING_NONE;
    w.enc_key = &b;
    if (zor_symkey_encrypt_key_export_batch(&w, 1) != 0 || w.status != 0) return {};
    return SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, BlobValue(b), false);
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// Both modes, kept and wrapped, in one batch: the kept keys (exported with
// 0x1107) and the wrapped ones unwrap to OpenSSL's derivations; wrap_param
// 0 goes out as 4 (the blob's form byte).
TEST_P(ZorKdf, DerivedKeysEqualOpenSsl) {
  const Bytes d1 = Unhex("0102030405060708090a"), d2(100, 0x42);
  zor_key_cipher w0{}, w1{};
  zor_kdf_req r[4] = {Req(ZOR_KDF_MODE_SM3, d1, nullptr), Req(ZOR_KDF_MODE_SM3, d2, &w1),
                      Req(ZOR_KDF_MODE_WORD, d1, nullptr), Req(ZOR_KDF_MODE_WORD, d2, &w0, ZOR_KDF_ALG_AES, 256)};
  r[1].wrap_param = 0;
  const size_t before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_kdf_batch(r, 4), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
  EXPECT_EQ(Field(zm_.LastLine(kSub), "map"), GetParam() == Mode::kGuest ? 3 + 4 : 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r[i].status, 0) << i;
  EXPECT_EQ(r[0].new_key_id, 0x82000002u);
  EXPECT_EQ(r[2].new_key_id, 0x82000003u);
  EXPECT_EQ(r[1].new_key_id, 0x82000000u);
  EXPECT_EQ(Exported(r[0].new_key_id, 3), OsslKdf(true, kKdfMaterial, d1, 16));
  EXPECT_EQ(Exported(r[2].new_key_id, 3), OsslKdf(false, kKdfMaterial, d1, 16));
  EXPECT_EQ((w1.key_code >> 8) & 0xFF, 4u);
  EXPECT_EQ(SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, BlobValue(w1), false), OsslKdf(true, kKdfMaterial, d2, 16));
  EXPECT_EQ(w0.key_code & 0xFF, 0x86u);
  EXPECT_EQ(SymCipher(0x02, kKekKey, ZOR_PADDING_NONE, BlobValue(w0), false), OsslKdf(false, kKdfMaterial, d2, 32));
}

// Gates and refusals: mode 1 needs firmware 2374 (-1 before, nothing
// sent); kdf_mode 2 is -49; a missing blob without flags bit 1, missing
// data and an empty length are refused; a firmware refusal is a status; a
// failed dispatch hands the statuses back and nothing else.
TEST_P(ZorKdf, GatesRefusalsAndStatuses) {
  const Bytes d(16, 7);
  zor_kdf_req r = Req(ZOR_KDF_MODE_SM3, d, nullptr);
  zm_.SetFw(2373);
  std::string err = StderrOf([&] { EXPECT_EQ(zor_kdf_batch(&r, 1), -1); });
  EXPECT_NE(err.find("fw_version[2373] does not support to kdf by sm3"), std::string::npos) << err;
  EXPECT_EQ(zm_.CountSub(kSub), 0u);
  zm_.SetFw(2374);
  ASSERT_EQ(zor_kdf_batch(&r, 1), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(zm_.CountSub(kSub), 1u);

  zor_key_cipher blob{};
  struct Case {
    const char *what, *msg;
    void (*bend)(zor_kdf_req &);
    int rc;
  } cases[] = {
      {"mode 2", "kdf_mode: 2 is invalid",
       [](zor_kdf_req &q) {
         q.kdf_mode = 2;
         memset(q.kdf.m1.unused, 0, 4);  // read as the length by any mode but 1
       },
       -49},
      {"no blob", "reqs[1] enc key is null pointer", [](zor_kdf_req &q) { q.flags = 0; }, -2},
      {"no data", "reqs[1] src data is null pointer", [](zor_kdf_req &q) { q.kdf.m1.src_data = nullptr; }, -2},
      {"no length", "reqs[1] src len is zero", [](zor_kdf_req &q) { q.kdf.m1.src_len = 0; }, -13},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zor_kdf_req q[2] = {Req(ZOR_KDF_MODE_SM3, d, &blob), Req(ZOR_KDF_MODE_SM3, d, nullptr)};
    c.bend(q[1]);
    err = StderrOf([&] { EXPECT_EQ(zor_kdf_batch(q, 2), c.rc); });
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    EXPECT_EQ(q[0].status, -9);
  }
  EXPECT_EQ(zm_.CountSub(kSub), 1u);

  zor_kdf_req s[3] = {Req(ZOR_KDF_MODE_SM3, d, nullptr), Req(ZOR_KDF_MODE_SM3, d, &blob),
                      Req(ZOR_KDF_MODE_WORD, d, &blob)};
  s[0].kdf.m1.kdf_auth = OwnAuth(9);  // wrong code: 37
  s[1].key_bits = 100;                // no such key length: 13
  s[2].kdf.m0.kdf_alg = 0x10014;      // another KDF word: 12
  ASSERT_EQ(zor_kdf_batch(s, 3), 0);
  EXPECT_EQ(s[0].status, 37);
  EXPECT_EQ(s[1].status, 13);
  EXPECT_EQ(s[2].status, 12);
  EXPECT_EQ(s[0].new_key_id, 0x82000000u);
  EXPECT_EQ(blob.length, 0u);

  zor_kdf_req f[2] = {Req(ZOR_KDF_MODE_SM3, d, nullptr), Req(ZOR_KDF_MODE_SM3, d, &blob)};
  zm_.Ctl("psp km status 0x1105 1 17");
  EXPECT_EQ(zor_kdf_batch(f, 2), -17);
  EXPECT_EQ(f[0].status, 0);
  EXPECT_EQ(f[1].status, 0);
  EXPECT_EQ(f[0].new_key_id, 0x82000000u);
  EXPECT_EQ(blob.length, 0u);
}

// Slicing: 128 requests in one command in legacy mode; in offset mode two
// requests of 1.2 MB of data are two commands and one near the largest
// block is refused with -10.
TEST_P(ZorKdf, Slicing) {
  const Bytes small(64, 3);
  std::vector<zor_kdf_req> r(128, Req(ZOR_KDF_MODE_SM3, small, nullptr));
  size_t before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_kdf_batch(r.data(), 128), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + 1);
  EXPECT_EQ(r[127].status, 0);

  const Bytes big(1200000, 9);
  zor_kdf_req two[2] = {Req(ZOR_KDF_MODE_SM3, big, nullptr), Req(ZOR_KDF_MODE_WORD, big, nullptr)};
  before = zm_.CountSub(kSub);
  ASSERT_EQ(zor_kdf_batch(two, 2), 0);
  EXPECT_EQ(zm_.CountSub(kSub), before + (Offset() ? 2 : 1));
  EXPECT_EQ(Exported(two[0].new_key_id, 3), OsslKdf(true, kKdfMaterial, big, 16));
  EXPECT_EQ(Exported(two[1].new_key_id, 3), OsslKdf(false, kKdfMaterial, big, 16));
  if (Offset()) {
    const Bytes huge(get_max_mem_alloc_size() - 100, 1);
    zor_kdf_req h = Req(ZOR_KDF_MODE_SM3, huge, nullptr);
    before = zm_.CountSub(kSub);
    const std::string err = StderrOf([&] { EXPECT_EQ(zor_kdf_batch(&h, 1), -10); });
    EXPECT_NE(err.find("kdf request requires too much memory and is not supported"), std::string::npos) << err;
    EXPECT_EQ(zm_.CountSub(kSub), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorKdf, ::testing::Values(Mode::kOffset, Mode::kLegacy, Mode::kGuest),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
