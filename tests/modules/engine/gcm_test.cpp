// labels: sim
// The engine's AES-128/192/256-GCM in each selection mode against
// OpenSSL's own: ciphertexts and tags, zero-length updates, tag checks at
// final, the co-processor's 127-byte AAD limit, copies.
#include "tests/modules/engine/engine_env.h"

namespace qlx::test {
namespace {

[[maybe_unused]] auto *const kEnv =
    ::testing::AddGlobalTestEnvironment(new EngineEnv(SimMachine::DefaultJson(), QLX_ENGINES_DIR));

const EVP_CIPHER *(*const kGcms[])() = {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm};

struct Sealed {
  Bytes out;
  Bytes tag;
  bool ok = false;
};

// How one pass feeds its input: the AAD in updates of these lengths (0
// allowed; empty: one update of the whole AAD, none when there is none),
// and a zero-length data update before the data.
struct Steps {
  std::vector<size_t> aad_pieces;
  bool empty_data = false;
};

// One GCM pass in the order the programs use: init without key, IV length
// 12, key and IV, AAD as output-less updates, data (whole or in pieces),
// final; encrypting, the tag is read; decrypting, |tag| is set before the
// final.
Sealed GcmSteps(const EVP_CIPHER *cipher, ENGINE *e, bool enc, const Bytes &key, const Bytes &iv, const Bytes &aad,
                const Bytes &in, bool split, const Bytes &tag, const Steps &steps) {
  Sealed r;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  r.out.resize(in.size() + 32);
  int n = 0, total = 0;
  bool ok = EVP_CipherInit_ex(c, cipher, e, nullptr, nullptr, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv.data(), enc ? 1 : 0) == 1;
  std::vector<size_t> aad_pieces = steps.aad_pieces;
  if (aad_pieces.empty() && !aad.empty()) aad_pieces.push_back(aad.size());
  // A zero-length update still names a buffer (an update without input
  // is the final to a legacy cipher).
  static const uint8_t kNothing[1] = {0};
  size_t at = 0;
  for (size_t p : aad_pieces) {
    ok = ok && at + p <= aad.size() &&
         EVP_CipherUpdate(c, nullptr, &n, p == 0 ? kNothing : aad.data() + at, static_cast<int>(p)) == 1;
    at += p;
  }
  ok = ok && at == aad.size();
  if (steps.empty_data) ok = ok && EVP_CipherUpdate(c, r.out.data(), &n, kNothing, 0) == 1 && n == 0;
  at = 0;
  for (size_t p : Pieces(in.size(), split)) {
    if (p == 0) continue;
    ok = ok && EVP_CipherUpdate(c, r.out.data() + total, &n, in.data() + at, static_cast<int>(p)) == 1;
    total += ok ? n : 0;
    at += p;
  }
  if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(tag.data())) == 1;
  ok = ok && EVP_CipherFinal_ex(c, r.out.data() + total, &n) == 1;
  total += ok ? n : 0;
  if (ok && enc) {
    r.tag.resize(16);
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, r.tag.data()) == 1;
  }
  EVP_CIPHER_CTX_free(c);
  r.ok = ok;
  r.out.resize(ok ? static_cast<size_t>(total) : 0);
  return r;
}

Sealed Gcm(const EVP_CIPHER *cipher, ENGINE *e, bool enc, const Bytes &key, const Bytes &iv, const Bytes &aad,
           const Bytes &in, bool split, const Bytes &tag = {}) {
  return GcmSteps(cipher, e, enc, key, iv, aad, in, split, tag, Steps{});
}

TEST(EngineGcm, EqualsOpenSslWithAadUpTo127) {
  ENGINE *e = EngineEnv::Engine();
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    for (auto gcm : kGcms) {
      const EVP_CIPHER *c = gcm();
      for (size_t aad_len : {0, 1, 16, 127}) {
        for (size_t len : {1, 16, 100, 8192}) {
          const uint32_t seed = static_cast<uint32_t>(aad_len * 1000 + len);
          const Bytes key = Pattern(static_cast<size_t>(EVP_CIPHER_key_length(c)), seed);
          const Bytes iv = Pattern(12, seed + 1), aad = Pattern(aad_len, seed + 2), pt = Pattern(len, seed + 3);
          const Sealed want = Gcm(c, nullptr, true, key, iv, aad, pt, false);
          ASSERT_TRUE(want.ok);
          for (bool split : {false, true}) {
            SCOPED_TRACE(std::to_string(EVP_CIPHER_key_length(c)) + " aad " + std::to_string(aad_len) + " len " +
                         std::to_string(len) + (split ? " split" : " whole"));
            const Sealed got = Gcm(c, e, true, key, iv, aad, pt, split);
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.tag, want.tag);
            const Sealed back = Gcm(c, e, false, key, iv, aad, want.out, split, want.tag);
            EXPECT_TRUE(back.ok);
            EXPECT_EQ(back.out, pt);
          }
        }
      }
    }
  }
}

TEST(EngineGcm, FlippedTagOrCiphertextFailsAtFinal) {
  ENGINE *e = EngineEnv::Engine();
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    const Bytes key = Pattern(32, 1), iv = Pattern(12, 2), aad = Pattern(20, 3), pt = Pattern(300, 4);
    const Sealed good = Gcm(EVP_aes_256_gcm(), nullptr, true, key, iv, aad, pt, false);
    ASSERT_TRUE(good.ok);
    for (size_t at : {size_t{0}, size_t{15}}) {
      Bytes tag = good.tag;
      tag[at] ^= 0x80;
      EXPECT_FALSE(Gcm(EVP_aes_256_gcm(), e, false, key, iv, aad, good.out, false, tag).ok) << "tag byte " << at;
    }
    for (size_t at : {size_t{0}, size_t{299}}) {
      Bytes ct = good.out;
      ct[at] ^= 1;
      EXPECT_FALSE(Gcm(EVP_aes_256_gcm(), e, false, key, iv, aad, ct, false, good.tag).ok) << "byte " << at;
    }
    // A decryption without an expected tag never succeeds.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(pt.size() + 16);
    int n = 0, m = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), e, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(c, out.data(), &n, good.out.data(), static_cast<int>(good.out.size())), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(c, out.data() + n, &m), 0);
    EVP_CIPHER_CTX_free(c);
  }
}

// A zero-length update, of AAD or of data, adds nothing in every mode:
// ciphertext and tag as OpenSSL's own, and the message decrypts.
TEST(EngineGcm, ZeroLengthUpdatesAreNoOps) {
  ENGINE *e = EngineEnv::Engine();
  struct Case {
    size_t aad_len;
    Steps steps;
  };
  const Case cases[] = {{0, {{0}, false}},      {16, {{0, 16}, false}}, {16, {{16, 0}, false}},
                        {20, {{7, 0, 13}, true}}, {0, {{}, true}},      {0, {{0, 0}, true}}};
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    for (const Case &k : cases) {
      for (size_t len : {size_t{0}, size_t{1}, size_t{100}}) {
        std::string pieces;
        for (size_t p : k.steps.aad_pieces) pieces += std::to_string(p) + " ";
        SCOPED_TRACE("aad pieces [" + pieces + "] empty data update " + std::to_string(k.steps.empty_data) +
                     " len " + std::to_string(len));
        const Bytes key = Pattern(16, 5), iv = Pattern(12, 6), aad = Pattern(k.aad_len, 7), pt = Pattern(len, 8);
        const Sealed want = GcmSteps(EVP_aes_128_gcm(), nullptr, true, key, iv, aad, pt, false, {}, k.steps);
        ASSERT_TRUE(want.ok);
        const Sealed got = GcmSteps(EVP_aes_128_gcm(), e, true, key, iv, aad, pt, false, {}, k.steps);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.tag, want.tag);
        const Sealed back = GcmSteps(EVP_aes_128_gcm(), e, false, key, iv, aad, want.out, false, want.tag, k.steps);
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(back.out, pt);
      }
    }
  }
}

// The device takes at most 127 bytes of AAD: the update that goes past it
// fails. Software mode has no such limit.
TEST(EngineGcm, AadOf128RefusedOnTheCoprocessor) {
  ENGINE *e = EngineEnv::Engine();
  const Bytes key = Pattern(16, 1), iv = Pattern(12, 2), aad = Pattern(128, 3), pt = Pattern(64, 4);
  ASSERT_TRUE(SelectMode("use_ccp_all"));
  for (const Bytes &chunk : {aad, Bytes(aad.begin(), aad.begin() + 100)}) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), e, key.data(), iv.data()), 1);
    if (chunk.size() == 100) {
      ASSERT_EQ(EVP_EncryptUpdate(c, nullptr, &n, chunk.data(), 100), 1);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, aad.data(), chunk.size() == 100 ? 28 : 128), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("AAD refused"), std::string::npos);
    EVP_CIPHER_CTX_free(c);
  }
  ASSERT_TRUE(SelectMode("use_qlx_sw_sel"));
  const Sealed want = Gcm(EVP_aes_128_gcm(), nullptr, true, key, iv, aad, pt, false);
  const Sealed got = Gcm(EVP_aes_128_gcm(), e, true, key, iv, aad, pt, false);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.tag, want.tag);
}

// Only 12-byte IVs and 16-byte expected tags are taken.
TEST(EngineGcm, OtherIvAndTagLengthsRefused) {
  ENGINE *e = EngineEnv::Engine();
  for (const char *mode : kModes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SelectMode(mode));
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    uint8_t tag[16] = {};
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), e, nullptr, nullptr), 1);
    testing::internal::CaptureStderr();
    EXPECT_LE(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr), 0);
    EXPECT_LE(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 8, tag), 0);
    EXPECT_LE(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag), 0);  // decrypting: no tag to read
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(c);
  }
}

// A co-processor message copied after its AAD and a first piece finishes
// in both contexts with OpenSSL's ciphertext and tag.
TEST(EngineGcm, CopyFinishesBothMessages) {
  ENGINE *e = EngineEnv::Engine();
  ASSERT_TRUE(SelectMode("use_ccp_all"));
  const Bytes key = Pattern(24, 1), iv = Pattern(12, 2), aad = Pattern(40, 3), pt = Pattern(200, 4);
  const Sealed want = Gcm(EVP_aes_192_gcm(), nullptr, true, key, iv, aad, pt, false);
  EVP_CIPHER_CTX *a = EVP_CIPHER_CTX_new(), *b = EVP_CIPHER_CTX_new();
  Bytes out_a(pt.size() + 32), out_b(pt.size() + 32), tag_a(16), tag_b(16);
  int n = 0, ta = 0, tb = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(a, EVP_aes_192_gcm(), e, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(a, nullptr, &n, aad.data(), 40), 1);
  ASSERT_EQ(EVP_EncryptUpdate(a, out_a.data(), &n, pt.data(), 70), 1);
  ta = n;
  ASSERT_EQ(EVP_CIPHER_CTX_copy(b, a), 1);
  std::copy(out_a.begin(), out_a.begin() + ta, out_b.begin());
  tb = ta;
  for (auto [ctx, out, total, tag] : {std::tuple{a, &out_a, &ta, &tag_a}, std::tuple{b, &out_b, &tb, &tag_b}}) {
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out->data() + *total, &n, pt.data() + 70, 130), 1);
    *total += n;
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, out->data() + *total, &n), 1);
    *total += n;
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data()), 1);
    out->resize(static_cast<size_t>(*total));
    EVP_CIPHER_CTX_free(ctx);
  }
  EXPECT_EQ(out_a, want.out);
  EXPECT_EQ(out_b, want.out);
  EXPECT_EQ(tag_a, want.tag);
  EXPECT_EQ(tag_b, want.tag);
}

}  // namespace
}  // namespace qlx::test
