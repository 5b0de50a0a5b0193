// labels: sim
// The AES-GCM interface (set-up, AAD, step function, tags, controls,
// duplicate) on a simulated co-processor: the published GCM test cases,
// random messages against EVP AES-GCM (split data and AAD, several
// messages per record, short expected tags, tampering), the AAD rules, a
// data step of length 0, the tag controls' order, a record with an IV but
// no key, the control table and the edge cases of set-up, and copies made
// in the middle of a message.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "azn.h"
#include "ccp/ccp_setup.h"
#include "qlx_ccp_aes_gcm.h"
#include "support/text_count.h"
#include "tests/ccp/alg/aes/aes_sim.h"

namespace {

using namespace qlx::test::aes;
using qlx::test::Bytes;
using qlx::test::CountOf;
using qlx::test::RandomBytes;

Bytes Hex(const char *h) {
  if (*h == '\0') return {};
  long n = 0;
  unsigned char *b = OPENSSL_hexstr2buf(h, &n);
  Bytes out(b, b + n);
  OPENSSL_free(b);
  return out;
}

// A GCM record, cleaned up at scope end.
struct Gcm {
  QLX_AES_CIPHER_CTX c{};
  Gcm() = default;
  Gcm(const Gcm &) = delete;
  Gcm &operator=(const Gcm &) = delete;
  ~Gcm() { (void)qlx_ccp_aes_gcm_cleanup(&c); }
  int Setup(const Bytes *key, const Bytes *iv, int enc) {
    return qlx_ccp_aes_gcm_init_key(&c, key != nullptr ? key->data() : nullptr,
                                    key != nullptr ? static_cast<int>(key->size()) : 0,
                                    iv != nullptr ? iv->data() : nullptr, enc);
  }
  int Aad(const Bytes &a) { return qlx_ccp_aes_gcm_cipher(&c, nullptr, a.data(), a.size()); }
  // Data steps in |pieces|, appending what they write to |out|; false when
  // a step fails or writes more than it may.
  bool Data(const uint8_t *in, const std::vector<size_t> &pieces, Bytes *out) {
    Bytes buf;
    for (size_t n : pieces) {
      buf.resize(n + 16);
      const int r = qlx_ccp_aes_gcm_cipher(&c, buf.data(), in, n);
      if (r < 0 || static_cast<size_t>(r) > n + 15) return false;
      out->insert(out->end(), buf.begin(), buf.begin() + r);
      in += n;
    }
    return true;
  }
  // The final step; its output appended to |out|. Its result.
  int Final(Bytes *out) {
    uint8_t buf[16];
    const int r = qlx_ccp_aes_gcm_cipher(&c, buf, nullptr, 0);
    if (r > 0 && r <= 16) out->insert(out->end(), buf, buf + r);
    return r;
  }
  Bytes Tag(int n = 16) {
    Bytes t(static_cast<size_t>(n));
    return qlx_ccp_aes_gcm_ctrl(&c, GCM_CTRL_AEAD_GET_TAG, n, t.data()) == 0 ? t : Bytes{};
  }
  int SetTag(const Bytes &t) {
    return qlx_ccp_aes_gcm_ctrl(&c, GCM_CTRL_AEAD_SET_TAG, static_cast<int>(t.size()), const_cast<uint8_t *>(t.data()));
  }
};

// Random pieces for |len| bytes: 1 to 16 bytes, or long ones (up to 2,000)
// that go past a small staging area.
std::vector<size_t> Split(size_t len) {
  std::vector<size_t> p;
  while (len > 0) {
    const Bytes r = RandomBytes(3);
    size_t n = r[0] & 1 ? 1 + r[1] % 16 : 1 + (r[1] | (r[2] << 8)) % 2000;
    n = std::min(n, len);
    p.push_back(n);
    len -= n;
  }
  return p;
}

// |aad| in 1 to 3 calls.
std::vector<Bytes> AadCalls(const Bytes &aad) {
  std::vector<Bytes> calls;
  if (aad.empty()) return calls;
  const Bytes r = RandomBytes(3);
  const size_t parts = std::min<size_t>(1 + r[0] % 3, aad.size());
  size_t cut1 = parts > 1 ? 1 + r[1] % (aad.size() - 1) : aad.size();
  size_t cut2 = parts > 2 ? cut1 + (r[2] % (aad.size() - cut1 + 1)) : aad.size();
  cut2 = std::max(cut2, cut1);
  for (auto [a, b] : {std::pair{size_t{0}, cut1}, std::pair{cut1, cut2}, std::pair{cut2, aad.size()}})
    if (b > a) calls.emplace_back(aad.begin() + static_cast<long>(a), aad.begin() + static_cast<long>(b));
  return calls;
}

class AesGcmIface : public AesSimTest {};

// The test cases of McGrew and Viega's GCM paper with 96-bit IVs, three key sizes,
// encrypting and decrypting.
TEST_P(AesGcmIface, PublishedCases) {
  const char *k = "feffe9928665731c6d6a8f9467308308", *kk = "feffe9928665731c6d6a8f9467308308feffe9928665731c";
  const char *k3 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const char *p =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b391aafd255";
  const char *a = "feedfacedeadbeeffeedfacedeadbeefabaddad2", *iv = "cafebabefacedbaddecaf888";
  const char *z16 = "00000000000000000000000000000000", *z12 = "000000000000000000000000";
  struct Case {
    int n;
    std::string key, plain, aad, iv, cipher, tag;
  };
  const std::string p60 = std::string(p).substr(0, 120);
  const Case cases[] = {
      {1, z16, "", "", z12, "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {2, z16, z16, "", z12, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {3, k, p, "", iv,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {4, k, p60, a, iv,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {7, std::string(48, '0'), "", "", z12, "", "cd33b28ac773f74ba00ed1f312572435"},
      {8, std::string(48, '0'), z16, "", z12, "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
      {9, kk, p, "", iv,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324"
       "d9ccda2710acade256",
       "9924a7c8587336bfb118024db8674a14"},
      {10, kk, p60, a, iv,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324"
       "d9ccda2710",
       "2519498e80f1478f37ba55bd6d27618c"},
      {13, std::string(64, '0'), "", "", z12, "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {14, std::string(64, '0'), z16, "", z12, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {15, k3, p, "", iv,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {16, k3, p60, a, iv,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE("case " + std::to_string(t.n));
    const Bytes key = Hex(t.key.c_str()), plain = Hex(t.plain.c_str()), aad = Hex(t.aad.c_str()),
                ivb = Hex(t.iv.c_str()), cipher = Hex(t.cipher.c_str()), tag = Hex(t.tag.c_str());
    for (int enc : {1, 0}) {
      Gcm g;
      ASSERT_EQ(g.Setup(&key, &ivb, enc), 0);
      if (enc == 0) {
        ASSERT_EQ(g.SetTag(tag), 0);
      }
      if (!aad.empty()) {
        ASSERT_EQ(g.Aad(aad), 0);
      }
      Bytes out;
      if (!plain.empty()) {
        ASSERT_TRUE(g.Data(enc ? plain.data() : cipher.data(), {plain.size()}, &out));
      }
      ASSERT_GE(g.Final(&out), 0);
      EXPECT_EQ(out, enc ? cipher : plain);
      if (enc) {
        EXPECT_EQ(g.Tag(), tag);
      }
    }
  }
}

// Three key sizes, lengths up to 5,000 in random pieces (with a staging
// area of 1,024 data bytes, so long pieces go in chunks), AAD of 0 to 127
// bytes in 1 to 3 calls, three messages per record with fresh IVs (the
// middle one without AAD), decryption checking tags of 4, 12 and 16 bytes.
TEST_P(AesGcmIface, RandomMessagesEqualEvp) {
  const size_t lens[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 1023, 1024, 1025, 2500, 4096, 5000};
  for (size_t klen : {16u, 24u, 32u}) {
    SmallStaging small(klen + 96 + 1024);
    for (size_t len : lens) {
      const Bytes key = RandomBytes(klen);
      Gcm enc_rec, dec_rec;
      ASSERT_EQ(enc_rec.Setup(&key, nullptr, 1), 0);
      ASSERT_EQ(dec_rec.Setup(&key, nullptr, 0), 0);
      for (int msg = 0; msg < 3; ++msg) {
        const size_t aad_len = msg == 1 ? 0 : RandomBytes(1)[0] % 128;
        const size_t mlen = msg == 0 ? len : RandomBytes(2)[0] * 20u % 5001;
        SCOPED_TRACE("key " + std::to_string(klen) + " len " + std::to_string(mlen) + " aad " +
                     std::to_string(aad_len) + " message " + std::to_string(msg));
        const Bytes iv = RandomBytes(12), aad = RandomBytes(aad_len), plain = RandomBytes(mlen);
        Bytes cipher;
        uint8_t tag[16];
        ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));

        ASSERT_EQ(enc_rec.Setup(nullptr, &iv, 1), 0);
        for (const Bytes &a : AadCalls(aad)) ASSERT_EQ(enc_rec.Aad(a), 0);
        Bytes out;
        ASSERT_TRUE(enc_rec.Data(plain.data(), Split(mlen), &out));
        ASSERT_GE(enc_rec.Final(&out), 0);
        EXPECT_TRUE(out == cipher);
        EXPECT_EQ(enc_rec.Tag(), Bytes(tag, tag + 16));

        const int tlen = msg == 0 ? 16 : msg == 1 ? 12 : 4;
        ASSERT_EQ(dec_rec.Setup(nullptr, &iv, 0), 0);
        ASSERT_EQ(dec_rec.SetTag(Bytes(tag, tag + tlen)), 0);
        for (const Bytes &a : AadCalls(aad)) ASSERT_EQ(dec_rec.Aad(a), 0);
        out.clear();
        ASSERT_TRUE(dec_rec.Data(cipher.data(), Split(mlen), &out));
        ASSERT_GE(dec_rec.Final(&out), 0);
        EXPECT_TRUE(out == plain);
      }
    }
  }
  EXPECT_TRUE(AllQueuesFree());
}

// A changed ciphertext byte, AAD byte or tag byte: -1, reported by the
// result alone (nothing on standard error).
TEST_P(AesGcmIface, TamperingFailsTheCheck) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12), aad = RandomBytes(30), plain = RandomBytes(100);
  Bytes cipher;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
  for (int which : {0, 1, 2, 3}) {
    SCOPED_TRACE("tamper " + std::to_string(which));
    Bytes c = cipher, a = aad, t(tag, tag + 16);
    if (which == 0) c[57] ^= 0x10;
    if (which == 1) a[3] ^= 0x01;
    if (which == 2) t[15] ^= 0x80;
    Gcm g;
    ASSERT_EQ(g.Setup(&key, &iv, 0), 0);
    ASSERT_EQ(g.SetTag(t), 0);
    ASSERT_EQ(g.Aad(a), 0);
    Bytes out;
    ASSERT_TRUE(g.Data(c.data(), {c.size()}, &out));
    testing::internal::CaptureStderr();
    const int r = g.Final(&out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, which == 3 ? 4 : -1);
    EXPECT_EQ(err, "");
  }
}

// AAD appends until the first data step, up to 127 bytes in all; more, or
// AAD after data (run or only held back): -22 from the AAD call, -1 from
// the step. A new IV starts a message with no AAD.
TEST_P(AesGcmIface, AadRules) {
  const Bytes key = RandomBytes(32), iv = RandomBytes(12), aad = RandomBytes(128), plain = RandomBytes(40);
  Gcm g;
  ASSERT_EQ(g.Setup(&key, &iv, 1), 0);
  EXPECT_EQ(qlx_ccp_aes_gcm_aad(&g.c, aad.data(), 5), 0);
  EXPECT_EQ(qlx_ccp_aes_gcm_aad(&g.c, aad.data() + 5, 7), 0);
  EXPECT_EQ(qlx_ccp_aes_gcm_aad(&g.c, aad.data() + 12, 116), -22);  // 128 in all
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher(&g.c, nullptr, aad.data() + 12, 116), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "aes add add failed with -22"), 1u) << err;
  EXPECT_EQ(qlx_ccp_aes_gcm_aad(&g.c, aad.data() + 12, 115), 0);  // 127 in all
  Bytes out, cipher;
  uint8_t tag[16];
  ASSERT_TRUE(g.Data(plain.data(), {3}, &out));  // held back only
  EXPECT_EQ(qlx_ccp_aes_gcm_aad(&g.c, aad.data(), 1), -22);
  ASSERT_TRUE(g.Data(plain.data() + 3, {37}, &out));  // a device run
  EXPECT_EQ(g.Aad(Bytes(aad.begin(), aad.begin() + 1)), -1);
  ASSERT_GE(g.Final(&out), 0);
  ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), Bytes(aad.begin(), aad.begin() + 127), true, plain, &cipher, tag));
  EXPECT_EQ(out, cipher);
  EXPECT_EQ(g.Tag(), Bytes(tag, tag + 16));
  EXPECT_EQ(g.Aad(Bytes(1, 0)), -1);  // after the final: no message to add to

  // One AAD of 128 bytes; then the next message, which has none.
  const Bytes iv2 = RandomBytes(12);
  ASSERT_EQ(g.Setup(nullptr, &iv2, 1), 0);
  EXPECT_EQ(qlx_ccp_aes_gcm_aad(&g.c, aad.data(), 128), -22);
  out.clear();
  ASSERT_TRUE(g.Data(plain.data(), {40}, &out));
  ASSERT_GE(g.Final(&out), 0);
  ASSERT_TRUE(qlx::test::RefAesGcm(key, iv2.data(), {}, true, plain, &cipher, tag));
  EXPECT_EQ(out, cipher);
  EXPECT_EQ(g.Tag(), Bytes(tag, tag + 16));
}

// A step of length 0 (data or AAD) does nothing: no device run, and the
// message goes on to the right tag.
TEST_P(AesGcmIface, EmptyStepsDoNothing) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12), aad = RandomBytes(9), plain = RandomBytes(50);
  Bytes cipher;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
  Gcm g;
  ASSERT_EQ(g.Setup(&key, &iv, 1), 0);
  uint8_t buf[32];
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher(&g.c, nullptr, aad.data(), 0), 0);
  ASSERT_EQ(g.Aad(aad), 0);
  Bytes out;
  ASSERT_TRUE(g.Data(plain.data(), {20}, &out));
  const uint64_t bells = Doorbells();
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher(&g.c, buf, plain.data() + 20, 0), 0);
  EXPECT_EQ(Doorbells(), bells);
  ASSERT_TRUE(g.Data(plain.data() + 20, {30}, &out));
  ASSERT_GE(g.Final(&out), 0);
  EXPECT_EQ(out, cipher);
  EXPECT_EQ(g.Tag(), Bytes(tag, tag + 16));
}

// The tag is there only after the message's final: GET_TAG (and the tag
// read-out) refuse before it, also when an earlier message left a tag.
TEST_P(AesGcmIface, TagOnlyAfterTheFinal) {
  const Bytes key = RandomBytes(24), iv = RandomBytes(12), plain = RandomBytes(20);
  Gcm g;
  ASSERT_EQ(g.Setup(&key, &iv, 1), 0);
  uint8_t t[16];
  EXPECT_EQ(qlx_ccp_aes_gcm_ctrl(&g.c, GCM_CTRL_AEAD_GET_TAG, 16, t), -1);
  Bytes out;
  ASSERT_TRUE(g.Data(plain.data(), {20}, &out));
  ASSERT_GE(g.Final(&out), 0);
  const Bytes first = g.Tag();
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(qlx_ccp_aes_gcm_get_tag(&g.c, t, 16), 0);
  EXPECT_EQ(Bytes(t, t + 16), first);
  EXPECT_EQ(g.Tag(12), Bytes(first.begin(), first.begin() + 12));

  const Bytes iv2 = RandomBytes(12);
  ASSERT_EQ(g.Setup(nullptr, &iv2, 1), 0);
  EXPECT_EQ(qlx_ccp_aes_gcm_ctrl(&g.c, GCM_CTRL_AEAD_GET_TAG, 16, t), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_gcm_get_tag(&g.c, t, 16), -22);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "tag_len 16 is not equal to 0"), 1u) << err;
}

// An IV but no key: the step refuses with the set-up flags, and clean-up
// releases the driver context the IV set-up made.
TEST_P(AesGcmIface, IvWithoutKey) {
  const Bytes iv = RandomBytes(12);
  Gcm g;
  ASSERT_EQ(g.Setup(nullptr, &iv, 1), 0);
  ASSERT_NE(g.c.ccp_ctx, nullptr);
  uint8_t buf[48] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher(&g.c, buf, buf, 32), -22);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "gctx->key_set = 0, gctx->iv_set = 1, invalid."), 1u) << err;
  EXPECT_EQ(qlx_ccp_aes_gcm_cleanup(&g.c), 0);
  EXPECT_EQ(g.c.ccp_ctx, nullptr);
  EXPECT_EQ(g.c.iv, nullptr);
}

// Expected-tag comparison: equal leading bytes 0, any differing byte -1,
// more expected bytes than stored -1, missing arguments -22.
TEST_P(AesGcmIface, FinishComparesLeadingBytes) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12);
  Gcm g;
  ASSERT_EQ(g.Setup(&key, &iv, 1), 0);
  Bytes out;
  ASSERT_GE(g.Final(&out), 0);
  const Bytes tag = g.Tag();
  ASSERT_EQ(tag.size(), 16u);
  for (size_t n : {1u, 12u, 16u}) {
    EXPECT_EQ(ccp_aes_gcm_finish(&g.c, tag.data(), n), 0) << n;
    for (size_t i = 0; i < n; ++i) {
      Bytes t = tag;
      t[i] ^= 1;
      EXPECT_EQ(ccp_aes_gcm_finish(&g.c, t.data(), n), -1) << n << " " << i;
    }
  }
  Bytes longer = tag;
  longer.push_back(0);
  EXPECT_EQ(ccp_aes_gcm_finish(&g.c, longer.data(), 17), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ccp_aes_gcm_finish(&g.c, tag.data(), 0), -22);
  EXPECT_EQ(ccp_aes_gcm_finish(&g.c, nullptr, 16), -22);
  EXPECT_EQ(ccp_aes_gcm_finish(nullptr, tag.data(), 16), -22);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "Invalid arguments. aes_ctx"), 3u) << err;
}

// The control codes on encrypting and decrypting records, and a NULL record.
TEST_P(AesGcmIface, ControlTable) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12);
  uint8_t t[17] = {};
  for (int code : {GCM_CTRL_INIT, CCP_CTRL_COPY, GCM_CTRL_AEAD_SET_IVLEN, GCM_CTRL_AEAD_SET_TAG,
                   GCM_CTRL_AEAD_GET_TAG, 7}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(qlx_ccp_aes_gcm_ctrl(nullptr, code, 16, t), -22) << code;
    (void)testing::internal::GetCapturedStderr();
  }
  Gcm enc, dec;
  ASSERT_EQ(enc.Setup(&key, &iv, 1), 0);
  ASSERT_EQ(dec.Setup(&key, &iv, 0), 0);
  struct Row {
    Gcm *rec;
    int code, arg;
    bool ptr;
    int want;
  };
  const Row rows[] = {
      {&enc, GCM_CTRL_AEAD_SET_TAG, 16, true, -1},  {&dec, GCM_CTRL_AEAD_SET_TAG, 0, true, -1},
      {&dec, GCM_CTRL_AEAD_SET_TAG, 17, true, -1},  {&dec, GCM_CTRL_AEAD_SET_TAG, 16, false, -1},
      {&dec, GCM_CTRL_AEAD_SET_TAG, 12, true, 0},   {&dec, GCM_CTRL_AEAD_GET_TAG, 12, true, -1},
      {&enc, GCM_CTRL_AEAD_GET_TAG, 16, true, -1},  {&enc, 7, 0, true, -1},
      {&enc, GCM_CTRL_AEAD_SET_IVLEN, 0, false, -1}, {&enc, GCM_CTRL_AEAD_SET_IVLEN, -3, false, -1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(qlx_ccp_aes_gcm_ctrl(&r.rec->c, r.code, r.arg, r.ptr ? t : nullptr), r.want)
        << "code " << r.code << " arg " << r.arg;
  EXPECT_EQ(dec.c.taglen, 12);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_gcm_ctrl(&enc.c, CCP_CTRL_COPY, 0, nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "ptr is NULL"), 1u) << err;

  // The final makes the tag; GET_TAG hands its first bytes out.
  Bytes out;
  ASSERT_GE(enc.Final(&out), 0);
  EXPECT_EQ(enc.c.taglen, 16);
  uint8_t got[16];
  ASSERT_EQ(qlx_ccp_aes_gcm_ctrl(&enc.c, GCM_CTRL_AEAD_GET_TAG, 16, got), 0);
  EXPECT_EQ(0, std::memcmp(got, enc.c.tag, 16));
  EXPECT_EQ(qlx_ccp_aes_gcm_ctrl(&enc.c, GCM_CTRL_AEAD_GET_TAG, 17, got), -1);

  // A 16-byte IV length: the next set-up with an IV refuses it.
  ASSERT_EQ(qlx_ccp_aes_gcm_ctrl(&enc.c, GCM_CTRL_AEAD_SET_IVLEN, 16, nullptr), 0);
  EXPECT_EQ(enc.c.ivlen, 16);
  const Bytes iv16 = RandomBytes(16);
  testing::internal::CaptureStderr();
  EXPECT_EQ(enc.Setup(nullptr, &iv16, 1), -22);
  EXPECT_EQ(qlx_ccp_aes_gcm_init_iv(&enc.c, iv16.data(), 16), -22);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "Invalid ivlen 16. support only IV with length of 12 Bytes"), 2u) << err;

  // GCM_CTRL_INIT: fresh again; its next step is refused with nothing logged.
  EXPECT_EQ(qlx_ccp_aes_gcm_ctrl(&dec.c, GCM_CTRL_INIT, 0, nullptr), 0);
  EXPECT_EQ(dec.c.magic, 0u);
  EXPECT_EQ(dec.c.iv, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher(&dec.c, got, got, 16), -22);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
}

// Set-up refusals that leave the record as it was (enc 2, no capability),
// a step on a fresh record, and qlx_ccp_aes_ctrl's unknown type.
TEST_P(AesGcmIface, SetUpEdges) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12);
  Gcm g;
  ASSERT_EQ(g.Setup(&key, &iv, 1), 0);
  QLX_AES_CIPHER_CTX before;
  std::memcpy(&before, &g.c, sizeof before);
  testing::internal::CaptureStderr();
  EXPECT_EQ(g.Setup(&key, &iv, 2), -22);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "enc = 2, invalid."), 1u) << err;
  EXPECT_EQ(0, std::memcmp(&before, &g.c, sizeof before));

  ccp_crypto_alg_info *info = ccp_get_crypto_alg_info();
  ASSERT_NE(info, nullptr);
  const int32_t saved = info->aes;
  info->aes = 0;
  testing::internal::CaptureStderr();
  const int rc = g.Setup(&key, &iv, 1);
  err = testing::internal::GetCapturedStderr();
  info->aes = saved;
  EXPECT_EQ(rc, -22);
  EXPECT_EQ(CountOf(err, "CCP_AES_GCM is not supported"), 1u) << err;
  EXPECT_EQ(0, std::memcmp(&before, &g.c, sizeof before));
  Gcm fresh_key;
  info->aes = 0;
  testing::internal::CaptureStderr();
  const int rc2 = fresh_key.Setup(&key, nullptr, 1);
  (void)testing::internal::GetCapturedStderr();
  info->aes = saved;
  EXPECT_EQ(rc2, -22);
  EXPECT_EQ(fresh_key.c.magic, 0u);
  EXPECT_EQ(fresh_key.c.ccp_ctx, nullptr);

  Gcm fresh;
  uint8_t buf[32] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher(&fresh.c, buf, buf, 16), -22);
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher(nullptr, buf, buf, 16), -22);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(qlx_ccp_aes_gcm_init_key(nullptr, key.data(), 16, iv.data(), 1), -22);
  EXPECT_EQ(qlx_ccp_aes_gcm_init_key(&fresh.c, nullptr, 16, nullptr, 1), -22);
  EXPECT_EQ(fresh.c.magic, 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_ctrl(&g.c, 7, 0, &fresh.c), -22);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "Invalid type 7"), 1u) << err;
  EXPECT_EQ(qlx_ccp_aes_gcm_cleanup(nullptr), -22);
}

// Copies in the middle of a message (duplicate and control 8), and a
// duplicate made right after set-up: source and copy each finish with
// OpenSSL's bytes and tag, in both directions. A key length above 32 is
// refused before anything is copied.
TEST_P(AesGcmIface, CopiesContinueTheMessage) {
  const Bytes key = RandomBytes(32), iv = RandomBytes(12), aad = RandomBytes(21), plain = RandomBytes(300);
  Bytes cipher;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
  for (int enc : {1, 0})
    for (int how : {0, 1})
      for (size_t at : {0u, 5u, 37u, 160u}) {
        SCOPED_TRACE("enc " + std::to_string(enc) + (how ? " control 8" : " dupctx") + " at " + std::to_string(at));
        const Bytes &in = enc ? plain : cipher;
        Gcm src;
        ASSERT_EQ(src.Setup(&key, &iv, enc), 0);
        if (!enc) {
          ASSERT_EQ(src.SetTag(Bytes(tag, tag + 16)), 0);
        }
        if (at != 0) {
          ASSERT_EQ(src.Aad(aad), 0);
        }
        Bytes head;
        if (at != 0) {
          ASSERT_TRUE(src.Data(in.data(), {at}, &head));
        }
        Gcm dst;
        if (how == 0) {
          ASSERT_EQ(qlx_ccp_aes_gcm_cipher_dupctx(&dst.c, &src.c), 0);
        } else {
          std::memcpy(&dst.c, &src.c, sizeof dst.c);
          ASSERT_EQ(qlx_ccp_aes_gcm_ctrl(&src.c, CCP_CTRL_COPY, 0, &dst.c), 0);
        }
        ASSERT_NE(dst.c.ccp_ctx, src.c.ccp_ctx);
        ASSERT_NE(dst.c.iv, src.c.iv);
        if (at == 0) {
          ASSERT_EQ(src.Aad(aad), 0);
          ASSERT_EQ(dst.Aad(aad), 0);
        }
        // The copy runs on its own IV buffer: the source's is clobbered
        // meanwhile.
        std::memset(src.c.iv, 0xA5, 12);
        for (Gcm *g : {&dst, &src}) {
          if (g == &src) std::memcpy(src.c.iv, iv.data(), 12);
          Bytes out = head;
          ASSERT_TRUE(g->Data(in.data() + at, {in.size() - at}, &out));
          ASSERT_GE(g->Final(&out), 0);
          EXPECT_TRUE(out == (enc ? cipher : plain));
          if (enc) {
            EXPECT_EQ(g->Tag(), Bytes(tag, tag + 16));
          }
        }
      }
  Gcm src, dst;
  ASSERT_EQ(src.Setup(&key, &iv, 1), 0);
  src.c.key_len = 33;
  QLX_AES_CIPHER_CTX before;
  std::memcpy(&before, &dst.c, sizeof before);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher_dupctx(&dst.c, &src.c), -22);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, std::memcmp(&before, &dst.c, sizeof before));
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher_dupctx(nullptr, &src.c), -22);
  EXPECT_EQ(qlx_ccp_aes_gcm_cipher_dupctx(&dst.c, nullptr), -22);
}

INSTANTIATE_TEST_SUITE_P(Versions, AesGcmIface, ::testing::Values(0, 1), VersionName);

}  // namespace
