// Software SM4-GCM: RFC 8998 known answer, libgcrypt for IV lengths 8, 12
// and 60, random AAD/data splits and truncated tags; the context rules
// (controls, order, second message, dupctx, cleanup) and GHASH variants.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/cpu.h"
#include "qlx_sm4.h"
#include "soft/ghash/ghash.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *s) {
  Bytes v;
  for (; s[0] && s[1]; s += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

// libgcrypt SM4-GCM: ciphertext and 16-byte tag.
void gcry_gcm(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt, Bytes &ct, Bytes &tag) {
  gcry_cipher_hd_t h;
  ASSERT_EQ(0u, gcry_cipher_open(&h, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_GCM, 0));
  ASSERT_EQ(0u, gcry_cipher_setkey(h, key.data(), 16));
  ASSERT_EQ(0u, gcry_cipher_setiv(h, iv.data(), iv.size()));
  ASSERT_EQ(0u, gcry_cipher_authenticate(h, aad.data(), aad.size()));
  ct.resize(pt.size());
  ASSERT_EQ(0u, gcry_cipher_encrypt(h, ct.data(), ct.size(), pt.data(), pt.size()));
  tag.resize(16);
  ASSERT_EQ(0u, gcry_cipher_gettag(h, tag.data(), 16));
  gcry_cipher_close(h);
}

// Ours, fed in chunks of random sizes; IV lengths other than 12 through
// control 9.
void ours(bool enc, const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &in, std::mt19937 &rng,
          Bytes &out, Bytes &tag, const Bytes *expect_tag = nullptr, int *final_rc = nullptr) {
  QLX_SM4_GCM_CTX ctx{};
  if (iv.size() != 12) {
    ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_SET_IVLEN, static_cast<unsigned>(iv.size()), nullptr));
  }
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&ctx, key.data(), iv.data(), enc ? 1 : 0));
  for (size_t off = 0; off < aad.size();) {
    size_t n = std::min<size_t>(aad.size() - off, 1 + rng() % 40);
    ASSERT_EQ(static_cast<int>(n), qlx_sw_sm4_gcm_cipher(&ctx, nullptr, aad.data() + off, n));
    off += n;
  }
  out.assign(in.size(), 0);
  for (size_t off = 0; off < in.size();) {
    size_t n = std::min<size_t>(in.size() - off, 1 + rng() % 600);
    ASSERT_EQ(static_cast<int>(n), qlx_sw_sm4_gcm_cipher(&ctx, out.data() + off, in.data() + off, n));
    off += n;
  }
  if (enc) {
    ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0));
    tag.assign(16, 0);
    ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_GET_TAG, 16, tag.data()));
  } else {
    Bytes t = *expect_tag;
    const auto n = static_cast<unsigned>(t.size());
    if (n < 12) {
      ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_SET_TAG, n, nullptr));  // declared length
    }
    ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_SET_TAG, n, t.data()));
    *final_rc = qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0);
  }
  EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&ctx));
  EXPECT_EQ(-22, qlx_sw_sm4_gcm_cleanup(&ctx));
}

TEST(Sm4Gcm, Rfc8998Vector) {
  Bytes key = hex("0123456789ABCDEFFEDCBA9876543210"), iv = hex("00001234567800000000ABCD");
  Bytes aad = hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  Bytes pt = hex("AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDEEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFF"
                 "EEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
  Bytes ct = hex("17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735D82710CA5C22F0CCFA7CBF93D496AC15"
                 "A56834CBCF98C397B4024A2691233B8D");
  Bytes tag = hex("83DE3541E4C2B58177E065A9BF7B62EC");
  std::mt19937 rng(1);
  Bytes out, t;
  ours(true, key, iv, aad, pt, rng, out, t);
  EXPECT_EQ(ct, out);
  EXPECT_EQ(tag, t);
  int rc = 1;
  ours(false, key, iv, aad, ct, rng, out, t, &tag, &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(pt, out);
}

TEST(Sm4Gcm, AgainstLibgcryptIvLengthsSplitsAndTruncatedTags) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  std::mt19937 rng(77);
  const size_t ivlens[] = {8, 12, 60};
  const size_t aadlens[] = {0, 1, 15, 16, 17, 40};
  int iter = 0;
  for (size_t ivlen : ivlens) {
    for (size_t aadlen : aadlens) {
      for (int rep = 0; rep < 4; ++rep, ++iter) {
        Bytes key(16), iv(ivlen), aad(aadlen);
        RAND_bytes(key.data(), 16);
        RAND_bytes(iv.data(), static_cast<int>(ivlen));
        if (aadlen) RAND_bytes(aad.data(), static_cast<int>(aadlen));
        size_t len = rep == 0 ? 0 : rng() % (rep == 3 ? 20000 : 700);
        Bytes pt(len);
        if (len) RAND_bytes(pt.data(), static_cast<int>(len));
        Bytes ct, tag, out, t;
        gcry_gcm(key, iv, aad, pt, ct, tag);
        ours(true, key, iv, aad, pt, rng, out, t);
        ASSERT_EQ(ct, out) << "ivlen " << ivlen << " aad " << aadlen << " len " << len;
        ASSERT_EQ(tag, t);
        // Decrypt with a tag truncated to the lengths SP 800-38D allows
        // (4 and 8 declared first); a flipped bit fails.
        static const size_t kTagLens[] = {4, 8, 12, 13, 14, 15, 16};
        Bytes tr(tag.begin(), tag.begin() + static_cast<long>(kTagLens[iter % 7]));
        int rc = 1;
        ours(false, key, iv, aad, ct, rng, out, t, &tr, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(pt, out);
        tr.back() ^= 0x01;
        ours(false, key, iv, aad, ct, rng, out, t, &tr, &rc);
        EXPECT_EQ(-1, rc);
      }
    }
  }
}

// Long single data calls (the one-pass CTR + GHASH path), in place, with
// an unaligned head, both directions.
TEST(Sm4Gcm, LongCallsAgainstLibgcrypt) {
  const size_t lens[] = {2048, 3000, 16384, 20000 + 7};
  for (size_t len : lens) {
    for (size_t head : {size_t{0}, size_t{5}}) {
      Bytes key(16), iv(12), aad(24), pt(len);
      RAND_bytes(key.data(), 16);
      RAND_bytes(iv.data(), 12);
      RAND_bytes(aad.data(), 24);
      RAND_bytes(pt.data(), static_cast<int>(len));
      Bytes ct, tag;
      gcry_gcm(key, iv, aad, pt, ct, tag);
      for (int enc = 1; enc >= 0; --enc) {
        QLX_SM4_GCM_CTX ctx{};
        ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&ctx, key.data(), iv.data(), static_cast<unsigned>(enc)));
        ASSERT_EQ(24, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, aad.data(), 24));
        Bytes io = enc ? pt : ct;
        if (head) {
          ASSERT_EQ(static_cast<int>(head), qlx_sw_sm4_gcm_cipher(&ctx, io.data(), io.data(), head));
        }
        ASSERT_EQ(static_cast<int>(len - head), qlx_sw_sm4_gcm_cipher(&ctx, io.data() + head, io.data() + head, len - head));
        EXPECT_EQ(enc ? ct : pt, io) << len << " " << head;
        if (enc) {
          ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0));
          EXPECT_EQ(0, memcmp(ctx.tag, tag.data(), 16)) << len;
        } else {
          ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_SET_TAG, 16, tag.data()));
          EXPECT_EQ(0, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0)) << len;
        }
        qlx_sw_sm4_gcm_cleanup(&ctx);
      }
    }
  }
}

TEST(Sm4Gcm, CounterWrapsAt32BitsForLongIvs) {
  // Find an IV whose J0 lies just below a 32-bit wrap, by brute force over
  // a counter field: with a 16-byte IV, J0 = GHASH(IV); try IVs until the
  // low word of J0 + 1 is within 4 blocks of 2^32 is too rare, so instead
  // check the split across many random long IVs against libgcrypt with
  // data long enough to cross when it happens, and force one crossing by
  // driving the state's counter directly.
  Bytes key(16), iv(16);
  RAND_bytes(key.data(), 16);
  RAND_bytes(iv.data(), 16);
  QLX_SM4_GCM_CTX ctx{};
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_SET_IVLEN, 16, nullptr));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&ctx, key.data(), iv.data(), 1));
  // Counter two blocks before the wrap; bytes 0..11 all 0xFF too, so a
  // 128-bit carry would change them.
  memset(ctx.gcm->Yi, 0xFF, 16);
  ctx.gcm->Yi[15] = 0xFE;
  Bytes pt(64, 0), out(64);
  ASSERT_EQ(64, qlx_sw_sm4_gcm_cipher(&ctx, out.data(), pt.data(), 64));
  // Keystream of counters ..FFFE, ..FFFF, then ..0000, ..0001 with the
  // upper 96 bits unchanged (SP 800-38D inc32).
  sm4_key_t k{};
  qlx_avx_sm4_set_key(&k, key.data());
  uint8_t c[16], ks[16];
  const uint32_t lows[4] = {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1};
  for (int i = 0; i < 4; ++i) {
    memset(c, 0xFF, 12);
    for (int b = 0; b < 4; ++b) c[12 + b] = static_cast<uint8_t>(lows[i] >> (24 - 8 * b));
    qlx_avx_sm4_encrypt(c, ks, k.rkey_enc);
    EXPECT_EQ(0, memcmp(ks, out.data() + 16 * i, 16)) << "block " << i;
  }
  EXPECT_EQ(0, memcmp(ctx.gcm->Yi, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x02", 16));
  // A long call crossing the wrap (the one-pass path must step aside).
  memset(ctx.gcm->Yi, 0xFF, 16);
  ctx.gcm->Yi[15] = 0xF0;  // 16 blocks before the wrap
  Bytes big(4096, 0), bo(4096);
  ASSERT_EQ(4096, qlx_sw_sm4_gcm_cipher(&ctx, bo.data(), big.data(), 4096));
  for (int i = 0; i < 256; i += 15) {
    uint32_t low = 0xFFFFFFF0u + static_cast<uint32_t>(i);
    memset(c, 0xFF, 12);
    for (int b = 0; b < 4; ++b) c[12 + b] = static_cast<uint8_t>(low >> (24 - 8 * b));
    qlx_avx_sm4_encrypt(c, ks, k.rkey_enc);
    EXPECT_EQ(0, memcmp(ks, bo.data() + 16 * i, 16)) << "block " << i;
  }
  qlx_sw_sm4_gcm_cleanup(&ctx);
}

TEST(Sm4Gcm, ContextRules) {
  Bytes key(16, 0x11), iv(12, 0x22), pt(40, 0x33), out(40);
  uint8_t tag1[16], tag2[16];
  QLX_SM4_GCM_CTX ctx{};
  // IV before key without control 9 is refused.
  EXPECT_EQ(-22, qlx_sw_sm4_gcm_init_key(&ctx, nullptr, iv.data(), 1));
  EXPECT_EQ(-22, qlx_sw_sm4_gcm_init_key(nullptr, key.data(), iv.data(), 1));
  EXPECT_EQ(-22, qlx_sw_sm4_gcm_init_key(&ctx, key.data(), iv.data(), 2));
  // Cipher before any IV: key only.
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&ctx, key.data(), nullptr, 1));
  EXPECT_EQ(-22, qlx_sw_sm4_gcm_cipher(&ctx, out.data(), pt.data(), 40));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&ctx, nullptr, iv.data(), 1));
  ASSERT_EQ(40, qlx_sw_sm4_gcm_cipher(&ctx, out.data(), pt.data(), 40));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, pt.data(), 4));  // AAD after data
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_GET_TAG, 16, tag1));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_GET_TAG, 0, tag1));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_GET_TAG, 17, tag1));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_SET_TAG, 16, tag1));  // encryption context
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_ctrl(&ctx, 5, 16, tag1));
  // A second final is refused and the tag stays the first one; a second
  // message under a new IV gets its own tag (not the first message's).
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_GET_TAG, 16, tag2));
  EXPECT_EQ(0, memcmp(tag1, tag2, 16));
  Bytes iv2(12, 0x44);
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&ctx, nullptr, iv2.data(), 1));
  ASSERT_EQ(40, qlx_sw_sm4_gcm_cipher(&ctx, out.data(), pt.data(), 40));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&ctx, GCM_CTRL_AEAD_GET_TAG, 16, tag2));
  Bytes ct, tag;
  gcry_gcm(key, iv2, {}, pt, ct, tag);
  EXPECT_EQ(0, memcmp(tag.data(), tag2, 16));
  EXPECT_NE(0, memcmp(tag1, tag2, 16));
  EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&ctx));
  // Decryption final without an expected tag fails.
  QLX_SM4_GCM_CTX d{};
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&d, key.data(), iv.data(), 0));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&d, nullptr, nullptr, 0));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_ctrl(&d, GCM_CTRL_AEAD_GET_TAG, 16, tag1));
  EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&d));
  // IV buffered before the key (control 9), then the key uses it; control
  // 9 twice keeps one buffer (leak checkers watch the sanitizer build).
  QLX_SM4_GCM_CTX b{};
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&b, GCM_CTRL_AEAD_SET_IVLEN, 12, nullptr));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&b, GCM_CTRL_AEAD_SET_IVLEN, 12, nullptr));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&b, nullptr, iv.data(), 1));  // no state yet: buffered
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&b, key.data(), nullptr, 1));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&b, nullptr, iv2.data(), 1));
  // dupctx continues independently with the same result.
  ASSERT_EQ(20, qlx_sw_sm4_gcm_cipher(&b, out.data(), pt.data(), 20));
  QLX_SM4_GCM_CTX c{};
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher_dupctx(&c, &b));
  Bytes o1(20), o2(20);
  ASSERT_EQ(20, qlx_sw_sm4_gcm_cipher(&b, o1.data(), pt.data() + 20, 20));
  ASSERT_EQ(20, qlx_sw_sm4_gcm_cipher(&c, o2.data(), pt.data() + 20, 20));
  EXPECT_EQ(o1, o2);
  EXPECT_EQ(0, memcmp(o1.data(), ct.data() + 20, 20));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&b, nullptr, nullptr, 0));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&c, nullptr, nullptr, 0));
  EXPECT_EQ(0, memcmp(b.tag, c.tag, 16));
  EXPECT_EQ(0, memcmp(b.tag, tag.data(), 16));
  EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&b));
  EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&c));
  QLX_SM4_GCM_CTX e{};
  EXPECT_EQ(-22, qlx_sw_sm4_gcm_cipher_dupctx(&e, &b));
}

// Misuse that OpenSSL and libgcrypt refuse: data, AAD or a second final
// after the final call (until a new IV), the tag before the final call,
// and decryption tags shorter than 12 bytes whose length was not declared.
// What is still taken gives libgcrypt's answers.
TEST(Sm4Gcm, MisuseAfterAndBeforeTheFinalIsRefused) {
  Bytes key(16, 0x5A), iv(12, 0x21), iv2(12, 0x7E), pt(33, 0x42), out(33);
  Bytes ct, tag, ct2, tag2;
  gcry_gcm(key, iv, {}, pt, ct, tag);
  gcry_gcm(key, iv2, {}, pt, ct2, tag2);
  QLX_SM4_GCM_CTX e{};
  uint8_t t[16];
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&e, key.data(), iv.data(), 1));
  ASSERT_EQ(33, qlx_sw_sm4_gcm_cipher(&e, out.data(), pt.data(), 33));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_ctrl(&e, GCM_CTRL_AEAD_GET_TAG, 16, t));  // before the final
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&e, nullptr, nullptr, 0));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&e, out.data(), pt.data(), 33));  // data after the final
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&e, nullptr, pt.data(), 5));      // AAD after the final
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&e, nullptr, nullptr, 0));        // second final
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&e, GCM_CTRL_AEAD_GET_TAG, 16, t));
  EXPECT_EQ(0, memcmp(t, tag.data(), 16));
  // A new key alone does not make the finished message usable again.
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&e, key.data(), nullptr, 1));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&e, out.data(), pt.data(), 33));
  // A new IV starts the next message, whose tag is its own.
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&e, nullptr, iv2.data(), 1));
  EXPECT_EQ(-1, qlx_sw_sm4_gcm_ctrl(&e, GCM_CTRL_AEAD_GET_TAG, 16, t));
  ASSERT_EQ(33, qlx_sw_sm4_gcm_cipher(&e, out.data(), pt.data(), 33));
  EXPECT_EQ(ct2, out);
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&e, nullptr, nullptr, 0));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&e, GCM_CTRL_AEAD_GET_TAG, 16, t));
  EXPECT_EQ(0, memcmp(t, tag2.data(), 16));
  EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&e));

  // Decryption tag lengths: set with the tag itself, or declared first.
  const struct {
    unsigned len;
    bool declared;
    int set_rc;
  } cases[] = {{16, false, 0}, {12, false, 0}, {8, false, -1}, {4, false, -1}, {1, false, -1},
               {8, true, 0},   {4, true, 0},   {11, true, -1}, {6, true, -1}};
  for (const auto &tc : cases) {
    QLX_SM4_GCM_CTX d{};
    ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&d, key.data(), iv.data(), 0));
    if (tc.declared) {
      EXPECT_EQ(tc.set_rc, qlx_sw_sm4_gcm_ctrl(&d, GCM_CTRL_AEAD_SET_TAG, tc.len, nullptr)) << tc.len;
    }
    EXPECT_EQ(tc.set_rc, qlx_sw_sm4_gcm_ctrl(&d, GCM_CTRL_AEAD_SET_TAG, tc.len, tag.data())) << tc.len;
    ASSERT_EQ(33, qlx_sw_sm4_gcm_cipher(&d, out.data(), ct.data(), 33));
    EXPECT_EQ(tc.set_rc == 0 ? 0 : -1, qlx_sw_sm4_gcm_cipher(&d, nullptr, nullptr, 0)) << tc.len;
    // After a final that compared a tag the message is finished; a final
    // refused for want of a tag leaves it open for the tag.
    EXPECT_EQ(tc.set_rc == 0 ? -1 : 33, qlx_sw_sm4_gcm_cipher(&d, out.data(), ct.data(), 33)) << tc.len;
    EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&d));
  }
}

// The usual cipher-API order: IV length (control 9), IV alone, then the
// key. The IV is kept until the key arrives; the message then equals
// libgcrypt's (OpenSSL 3.0 has no SM4-GCM), for the 12-byte IV and for
// IV lengths that go through GHASH, both directions.
TEST(Sm4Gcm, IvBeforeKeyIsKeptUntilTheKey) {
  std::mt19937 rng(7);
  for (size_t ivlen : {12u, 8u, 60u}) {
    Bytes key(16), iv(ivlen), aad(23), pt(77);
    for (auto *b : {&key, &iv, &aad, &pt})
      for (auto &x : *b) x = static_cast<uint8_t>(rng());
    Bytes ct, tag;
    gcry_gcm(key, iv, aad, pt, ct, tag);
    for (unsigned enc : {1u, 0u}) {
      QLX_SM4_GCM_CTX c{};
      ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&c, GCM_CTRL_AEAD_SET_IVLEN, static_cast<unsigned>(ivlen), nullptr));
      ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&c, nullptr, iv.data(), enc)) << ivlen;
      ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&c, key.data(), nullptr, enc)) << ivlen;
      ASSERT_EQ(23, qlx_sw_sm4_gcm_cipher(&c, nullptr, aad.data(), 23));
      Bytes out(77);
      ASSERT_EQ(77, qlx_sw_sm4_gcm_cipher(&c, out.data(), enc ? pt.data() : ct.data(), 77));
      EXPECT_EQ(enc ? ct : pt, out) << ivlen << " enc " << enc;
      if (enc) {
        ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&c, nullptr, nullptr, 0));
        uint8_t t[16];
        ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&c, GCM_CTRL_AEAD_GET_TAG, 16, t));
        EXPECT_EQ(0, memcmp(t, tag.data(), 16)) << ivlen;
      } else {
        ASSERT_EQ(0, qlx_sw_sm4_gcm_ctrl(&c, GCM_CTRL_AEAD_SET_TAG, 16, tag.data()));
        EXPECT_EQ(0, qlx_sw_sm4_gcm_cipher(&c, nullptr, nullptr, 0)) << ivlen;
      }
      EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&c));
    }
  }
  // Without control 9 there is nowhere to keep the IV: refused, and the
  // context stays fresh (a later key and IV work).
  QLX_SM4_GCM_CTX f{};
  Bytes key(16, 1), iv(12, 2);
  EXPECT_EQ(-22, qlx_sw_sm4_gcm_init_key(&f, nullptr, iv.data(), 1));
  EXPECT_EQ(nullptr, f.gcm);
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&f, key.data(), iv.data(), 1));
  EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&f));
}

// Lengths the int result cannot carry are refused before anything is read
// or allocated (the buffers here are 16 bytes).
TEST(Sm4Gcm, CallsLongerThanIntMaxAreRefused) {
  Bytes key(16, 3), iv(12, 4), buf(16, 5), out(16);
  const size_t lens[] = {static_cast<size_t>(INT_MAX) + 1, static_cast<size_t>(UINT_MAX), SIZE_MAX};
  for (size_t len : lens) {
    for (bool is_aad : {true, false}) {
      QLX_SM4_GCM_CTX c{};
      ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&c, key.data(), iv.data(), 1));
      EXPECT_EQ(-1, qlx_sw_sm4_gcm_cipher(&c, is_aad ? nullptr : out.data(), buf.data(), len)) << len;
      // The message is untouched: it still gives libgcrypt's tag.
      ASSERT_EQ(16, qlx_sw_sm4_gcm_cipher(&c, out.data(), buf.data(), 16));
      ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&c, nullptr, nullptr, 0));
      Bytes ct, tag;
      gcry_gcm(key, iv, {}, buf, ct, tag);
      EXPECT_EQ(ct, out);
      EXPECT_EQ(0, memcmp(c.tag, tag.data(), 16)) << len;
      EXPECT_EQ(0, qlx_sw_sm4_gcm_cleanup(&c));
    }
  }
}

TEST(Sm4Gcm, ZeroLengthDataAfterPartialAad) {
  Bytes key(16, 0x5a), iv(12, 0xa5), aad(20, 0x77), ct, tag;
  gcry_gcm(key, iv, aad, {}, ct, tag);
  QLX_SM4_GCM_CTX ctx{};
  ASSERT_EQ(0, qlx_sw_sm4_gcm_init_key(&ctx, key.data(), iv.data(), 1));
  ASSERT_EQ(20, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, aad.data(), 20));
  uint8_t dummy[1];
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&ctx, dummy, aad.data(), 0));
  ASSERT_EQ(0, qlx_sw_sm4_gcm_cipher(&ctx, nullptr, nullptr, 0));
  EXPECT_EQ(0, memcmp(ctx.tag, tag.data(), 16));
  qlx_sw_sm4_gcm_cleanup(&ctx);
}

// GHASH variants agree: VPCLMULQDQ 16-block, PCLMULQDQ, portable.
TEST(Ghash, VariantsAgreeUnderMaskedProfiles) {
  // The unmasked row runs the widest variant this host has (the 16-block
  // one needs VPCLMULQDQ with AVX-512 F/BW/VL).
  const bool host_vpclmul = qlx_plat_cpu_has(QLX_CPU_VPCLMULQDQ) && qlx_plat_cpu_has(QLX_CPU_AVX512F) &&
                            qlx_plat_cpu_has(QLX_CPU_AVX512BW) && qlx_plat_cpu_has(QLX_CPU_AVX512VL) &&
                            qlx_plat_cpu_has(QLX_CPU_OS_ZMM);
  if (!host_vpclmul) std::printf("[   NOTE   ] host lacks VPCLMULQDQ: the 16-block GHASH is not run\n");
  // Masking VPCLMULQDQ leaves the PCLMULQDQ loop (in EVEX form where the
  // host has AVX-512 VL), masking AVX-512 VL too its SSE form.
  const char *profiles[] = {"{}", R"({"cpu":{"mask":["vpclmulqdq"]}})",
                            R"({"cpu":{"mask":["vpclmulqdq","avx512vl"]}})", R"({"cpu":{"mask":["pclmul"]}})"};
  const int impls[] = {host_vpclmul ? 2 : 1, 1, 1, 0};
  Bytes data(16 * 533);  // 16 x 32-block steps, one of 16, 5 singles
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint64_t H[2] = {0x66e94bd4ef8a2c3bull, 0x884cfa59ca342b2eull};
  uint64_t tab[16][2];
  qlx_gcm_init_clmul(tab, H);
  // Reference: the portable multiply, block by block.
  uint64_t x[2] = {0, 0};
  for (size_t i = 0; i < data.size(); i += 16) {
    uint64_t b0, b1;
    memcpy(&b0, &data[i], 8);
    memcpy(&b1, &data[i + 8], 8);
    x[0] ^= __builtin_bswap64(b0);
    x[1] ^= __builtin_bswap64(b1);
    qlx::ghash::mul_portable(x, x, H);
  }
  uint8_t ref[16];
  uint64_t a = __builtin_bswap64(x[0]), b = __builtin_bswap64(x[1]);
  memcpy(ref, &a, 8);
  memcpy(ref + 8, &b, 8);
  for (int p = 0; p < 4; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      qlx::test::TempRoot root(profiles[p]);
      qlx::ghash::reset_probes_for_test();
      uint8_t xi[16] = {0};
      qlx_gcm_ghash_clmul(xi, tab, data.data(), data.size());
      int ok = memcmp(xi, ref, 16) == 0 && static_cast<int>(qlx::ghash::last_impl()) == impls[p];
      uint8_t g[16] = {1, 2, 3};
      qlx_gcm_gmult_clmul(g, tab);
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << profiles[p];
  }
}

}  // namespace
