// Serial GFNI SM4 kernel (CBC encryption): GB/T 32907 known answers, the
// single block against the portable function and OpenSSL, CBC against
// OpenSSL with random lengths, splits, in place and IVs near all-ones, and
// the mode function on both the GFNI and the portable path.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>
#include <vector>

#include "qlx_sm4.h"
#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_serial.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *s) {
  Bytes v;
  for (; s[0] && s[1]; s += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

Bytes rnd(size_t n) {
  Bytes v(n);
  if (n) {
    EXPECT_EQ(1, RAND_bytes(v.data(), static_cast<int>(n)));
  }
  return v;
}

Bytes ossl(const EVP_CIPHER *ciph, const uint8_t *key, const uint8_t *iv, const Bytes &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(1, EVP_EncryptInit_ex(c, ciph, nullptr, key, iv));
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(1, EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(c, out.data() + n, &m));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

class Sm4Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    qlx::sm4::reset_probes_for_test();
    if (!qlx::sm4::cpu_has_serial_gfni()) GTEST_SKIP() << "no GFNI/AVX-512VL";
  }
  void TearDown() override { qlx::sm4::reset_probes_for_test(); }
};

TEST_F(Sm4Serial, GbtKnownAnswers) {
  Bytes key = hex("0123456789abcdeffedcba9876543210");
  sm4_key_t k{};
  ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
  uint8_t b[16];
  qlx::sm4::gfni_serial_encrypt_block(k.rkey_enc, key.data(), b);
  EXPECT_EQ(hex("681edf34d206965e86b3e94f536e4246"), Bytes(b, b + 16));
  // The decryption schedule through the same kernel undoes it.
  uint8_t back[16];
  qlx::sm4::gfni_serial_encrypt_block(k.rkey_dec, b, back);
  EXPECT_EQ(key, Bytes(back, back + 16));
  // 1,000,000 iterations in place: CBC with a zero IV over one block
  // encrypts the block itself, so a 0 IV chained call is E applied again.
  memcpy(b, key.data(), 16);
  for (int i = 0; i < 1000000; ++i) qlx::sm4::gfni_serial_encrypt_block(k.rkey_enc, b, b);
  EXPECT_EQ(hex("595298c7c6fd271f0402f804c33d3f66"), Bytes(b, b + 16));
}

TEST_F(Sm4Serial, BlockMatchesPortableAndOpenSsl) {
  Bytes keys = rnd(16 * 64), blocks = rnd(16 * 64 * 8);
  for (size_t kk = 0; kk < 64; ++kk) {
    sm4_key_t k{};
    ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, keys.data() + 16 * kk));
    Bytes in(blocks.begin() + static_cast<long>(128 * kk), blocks.begin() + static_cast<long>(128 * kk + 128));
    Bytes want = ossl(EVP_sm4_ecb(), keys.data() + 16 * kk, nullptr, in);
    ASSERT_EQ(in.size(), want.size());
    for (size_t j = 0; j < 8; ++j) {
      uint8_t g[16], p[16];
      qlx::sm4::gfni_serial_encrypt_block(k.rkey_enc, in.data() + 16 * j, g);
      qlx_avx_sm4_encrypt(in.data() + 16 * j, p, k.rkey_enc);
      ASSERT_EQ(Bytes(p, p + 16), Bytes(g, g + 16)) << "key " << kk << " block " << j;
      ASSERT_EQ(Bytes(want.begin() + static_cast<long>(16 * j), want.begin() + static_cast<long>(16 * j + 16)),
                Bytes(g, g + 16));
    }
  }
}

// Edge bytes: all-zero and all-ones blocks and keys (inversion of 0).
TEST_F(Sm4Serial, ExtremeBytes) {
  for (uint8_t kb : {0x00, 0xFF}) {
    for (uint8_t pb : {0x00, 0xFF}) {
      Bytes key(16, kb), in(16, pb);
      sm4_key_t k{};
      ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
      uint8_t g[16];
      qlx::sm4::gfni_serial_encrypt_block(k.rkey_enc, in.data(), g);
      EXPECT_EQ(ossl(EVP_sm4_ecb(), key.data(), nullptr, in), Bytes(g, g + 16));
    }
  }
}

TEST_F(Sm4Serial, CbcKernelAgainstOpenSsl) {
  std::mt19937 gen(20261216);
  struct Case {
    size_t blocks;
    bool in_place;
    const char *iv;  // hex, or nullptr for random
  };
  const Case cases[] = {
      {0, false, nullptr},  {1, false, nullptr}, {1, true, nullptr},  {2, false, "ffffffffffffffffffffffffffffffff"},
      {33, true, nullptr},  {64, false, "fffffffffffffffffffffffffffffffe"}, {1024, false, nullptr},
      {1025, true, nullptr}};
  for (const Case &c : cases) {
    Bytes key = rnd(16), iv = c.iv ? hex(c.iv) : rnd(16), pt = rnd(16 * c.blocks);
    sm4_key_t k{};
    ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
    Bytes want = ossl(EVP_sm4_cbc(), key.data(), iv.data(), pt);
    Bytes buf = pt, out(pt.size());
    Bytes chain = iv;
    uint8_t *dst = c.in_place ? buf.data() : out.data();
    // Random split into calls; the chain value carries across them.
    size_t done = 0;
    do {
      size_t n = c.blocks - done == 0 ? 0 : std::uniform_int_distribution<size_t>(1, c.blocks - done)(gen);
      qlx::sm4::gfni_serial_cbc_encrypt(k.rkey_enc, dst + 16 * done, buf.data() + 16 * done, chain.data(), n);
      done += n;
    } while (done < c.blocks);
    Bytes got(dst, dst + pt.size());
    EXPECT_EQ(want, got) << c.blocks << " blocks";
    Bytes last = c.blocks ? Bytes(want.end() - 16, want.end()) : iv;
    EXPECT_EQ(last, chain) << c.blocks << " blocks";
  }
}

// The kernel converts blocks to and from its working form in groups of
// four and runs the chain over chunks of 16 blocks: every length up to 70
// blocks in place, one call each, so every group tail and chunk edge
// (15/16/17, 31/32/33, ...) meets a buffer that is both read and written.
TEST_F(Sm4Serial, CbcInPlaceAcrossChunkEdges) {
  for (size_t blocks = 1; blocks <= 70; ++blocks) {
    Bytes key = rnd(16), iv = rnd(16), pt = rnd(16 * blocks);
    sm4_key_t k{};
    ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
    Bytes buf = pt, chain = iv;
    qlx::sm4::gfni_serial_cbc_encrypt(k.rkey_enc, buf.data(), buf.data(), chain.data(), blocks);
    Bytes want = ossl(EVP_sm4_cbc(), key.data(), iv.data(), pt);
    ASSERT_EQ(want, buf) << blocks << " blocks";
    ASSERT_EQ(Bytes(want.end() - 16, want.end()), chain) << blocks << " blocks";
  }
}

// Every whole-block length up to 4 KiB, each with a fresh random key and
// IV, in one call: the round schedule's first and last rounds and the
// hand-over between blocks meet every position in a message.
TEST_F(Sm4Serial, CbcEveryLengthTo4KiB) {
  for (size_t blocks = 0; blocks <= 256; ++blocks) {
    Bytes key = rnd(16), iv = rnd(16), pt = rnd(16 * blocks);
    sm4_key_t k{};
    ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
    // Guard bytes after the output: the masked tails write nothing past it.
    Bytes out(pt.size() + 64, 0xA5), chain = iv;
    qlx::sm4::gfni_serial_cbc_encrypt(k.rkey_enc, out.data(), pt.data(), chain.data(), blocks);
    ASSERT_EQ(Bytes(64, 0xA5), Bytes(out.end() - 64, out.end())) << blocks << " blocks";
    out.resize(pt.size());
    ASSERT_EQ(ossl(EVP_sm4_cbc(), key.data(), iv.data(), pt), out) << blocks << " blocks";
    ASSERT_EQ(blocks ? Bytes(out.end() - 16, out.end()) : iv, chain) << blocks << " blocks";
  }
}

// The mode function gives the same bytes on the GFNI path and, with the
// vector probe pinned off, on the portable path.
TEST_F(Sm4Serial, ModeFunctionBothPaths) {
  Bytes key = rnd(16), iv = hex("ffffffffffffffffffffffffffffffff"), pt = rnd(16 * 300);
  Bytes want = ossl(EVP_sm4_cbc(), key.data(), iv.data(), pt);
  for (int pin : {1, 0}) {
    qlx::sm4::reset_probes_for_test();
    qlx::sm4::pin_avx512_for_test(pin);
    EXPECT_EQ(pin, qlx::sm4::cpu_has_serial_gfni());
    sm4_key_t k{};
    ASSERT_EQ(0, qlx_avx_sm4_set_key(&k, key.data()));
    Bytes out(pt.size()), chain = iv;
    ASSERT_EQ(0, qlx_avx_sm4_cbc_encrypt(&k, out.data(), pt.data(), chain.data(), 16 * 7));
    ASSERT_EQ(0, qlx_avx_sm4_cbc_encrypt(&k, out.data() + 16 * 7, pt.data() + 16 * 7, chain.data(),
                                         static_cast<uint32_t>(pt.size() - 16 * 7)));
    EXPECT_EQ(want, out) << "pin " << pin;
    EXPECT_EQ(Bytes(want.end() - 16, want.end()), chain);
    Bytes bad(16);
    EXPECT_EQ(-22, qlx_avx_sm4_cbc_encrypt(&k, out.data(), pt.data(), bad.data(), 15));
  }
}

}  // namespace
