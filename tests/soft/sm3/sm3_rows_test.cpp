// The portable SM3 and the AVX row against the GB/T 32905 examples and
// OpenSSL's EVP sm3: whole messages, random splits, padding edges, and the
// HMAC rows against OpenSSL's EVP_MAC.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "qlx_sm3.h"
#include "soft/sm3/child.h"
#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_oracle.h"
#include "support/temp_root.h"

namespace {

using namespace qlx::test;

Digest Plain(const uint8_t *p, size_t n, const std::vector<size_t> &cuts = {}) {
  sm3_plain_ctx_t s;
  EXPECT_EQ(_sm3_init(&s), 1);
  size_t off = 0;
  for (size_t c : cuts) {
    EXPECT_EQ(_sm3_update(&s, p + off, c), 1);
    off += c;
  }
  EXPECT_EQ(_sm3_update(&s, p + off, n - off), 1);
  Digest d{};
  EXPECT_EQ(_sm3_final(d.data(), &s), 1);
  return d;
}

Digest Avx(const uint8_t *p, size_t n, const std::vector<size_t> &cuts = {}) {
  sm3_ctx_t s;
  EXPECT_EQ(qlx_avx_sm3_init(&s), 0);
  size_t off = 0;
  for (size_t c : cuts) {
    EXPECT_EQ(qlx_avx_sm3_update(&s, p + off, c), 0);
    off += c;
  }
  EXPECT_EQ(qlx_avx_sm3_update(&s, p + off, n - off), 0);
  Digest d{};
  EXPECT_EQ(qlx_avx_sm3_final(&s, d.data()), 0);
  return d;
}

std::vector<size_t> RandomCuts(size_t n, std::mt19937 &g) {
  std::vector<size_t> cuts;
  size_t left = n;
  while (left > 0 && cuts.size() < 12) {
    size_t c = g() % (left + 1) / (g() % 3 + 1);
    cuts.push_back(c);
    left -= c;
  }
  return cuts;
}

TEST(Sm3Rows, StandardExamples) {
  const std::string abcd = Abcd16();
  struct Case {
    const std::string *msg;
    const Digest *want;
  } cases[] = {{&kAbc, &kAbcDigest}, {&abcd, &kAbcd16Digest}};
  for (const Case &c : cases) {
    const uint8_t *p = U8(*c.msg);
    size_t n = c.msg->size();
    EXPECT_EQ(Plain(p, n), *c.want);
    EXPECT_EQ(Avx(p, n), *c.want);
    std::vector<size_t> bytewise(n - 1, 1);
    EXPECT_EQ(Plain(p, n, bytewise), *c.want);
    EXPECT_EQ(Avx(p, n, bytewise), *c.want);
    EXPECT_EQ(Plain(p, n, {0, 2, 0}), *c.want);
    EXPECT_EQ(Avx(p, n, {0, 2, 0}), *c.want);
    if (n >= 63) {  // pieces across the block boundary
      EXPECT_EQ(Plain(p, n, {1, 62}), *c.want);
      EXPECT_EQ(Avx(p, n, {5, 58}), *c.want);
    }
  }
}

// Lengths around every padding edge and up to 1 MiB, whole and split.
TEST(Sm3Rows, MatchOpenSslOverLengthsAndSplits) {
  std::mt19937 g(7);
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 200; ++n) lens.push_back(n);
  for (size_t n : {255u, 256u, 257u, 1000u, 4095u, 4096u, 4097u, 65536u + 55, 65536u + 56, 1u << 20}) lens.push_back(n);
  const std::vector<uint8_t> data = Bytes(1u << 20, 1);
  for (size_t n : lens) {
    const Digest want = OsslSm3(data.data(), n);
    ASSERT_EQ(Plain(data.data(), n), want) << n;
    ASSERT_EQ(Avx(data.data(), n), want) << n;
    auto cuts = RandomCuts(n, g);
    ASSERT_EQ(Plain(data.data(), n, cuts), want) << n;
    ASSERT_EQ(Avx(data.data(), n, cuts), want) << n;
  }
}

// The AVX row's kernel has an AVX-512VL build of its message expansion;
// on a machine without AVX-512VL the plain AVX build runs instead.
TEST(Sm3Rows, AvxRowWithAndWithoutAvx512Vl) {
  for (const char *machine : {R"({"cpu":{"mask":["avx512vl"]}})", R"({"cpu":{}})"}) {
    InChild([machine] {
      TempRoot root(machine);
      const bool masked = std::string(machine).find("avx512vl") != std::string::npos;
      EXPECT_EQ(qlx::sm3::CpuHasAvx512Vl(), !masked && __builtin_cpu_supports("avx512vl") ? 1 : 0);
      const std::vector<uint8_t> data = Bytes(70000, 2);
      std::mt19937 g(8);
      for (size_t n : {0u, 1u, 55u, 56u, 64u, 65u, 1000u, 4096u, 70000u}) {
        ASSERT_EQ(Avx(data.data(), n), OsslSm3(data.data(), n)) << n;
        ASSERT_EQ(Avx(data.data(), n, RandomCuts(n, g)), OsslSm3(data.data(), n)) << n;
      }
    });
  }
}

TEST(Sm3Rows, PlainBufferAndCounters) {
  const std::vector<uint8_t> data = Bytes(200, 3);
  sm3_plain_ctx_t s;
  _sm3_init(&s);
  _sm3_update(&s, data.data(), 10);
  _sm3_update(&s, data.data() + 10, 54);  // exactly completes the block
  EXPECT_EQ(s.num, 0u);
  for (uint8_t b : s.buf) ASSERT_EQ(b, 0);
  sm3_plain_ctx_t before = s;
  EXPECT_EQ(_sm3_update(&s, data.data(), 0), 1);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
  _sm3_update(&s, data.data() + 64, 5);
  EXPECT_EQ(s.len_lo, 69u * 8);
  for (size_t i = 5; i < 64; ++i) ASSERT_EQ(s.buf[i], 0) << i;
}

// A length of 2^29 bytes or more carries into len_hi. Hashing that much is
// slow, so the state is advanced arithmetically: feed a 1 MiB message 512
// times, then compare against OpenSSL streaming the same bytes.
TEST(Sm3Rows, PlainLengthCarriesIntoHighWord) {
  const std::vector<uint8_t> chunk = Bytes(1u << 20, 5);
  sm3_plain_ctx_t s;
  _sm3_init(&s);
  EVP_MD_CTX *o = EVP_MD_CTX_new();
  EVP_DigestInit_ex(o, EVP_sm3(), nullptr);
  for (int i = 0; i < 512; ++i) {
    _sm3_update(&s, chunk.data(), chunk.size());
    EVP_DigestUpdate(o, chunk.data(), chunk.size());
  }
  _sm3_update(&s, chunk.data(), 3);
  EVP_DigestUpdate(o, chunk.data(), 3);
  EXPECT_EQ(s.len_hi, 1u);  // 2^29 bytes = 2^32 bits
  EXPECT_EQ(s.len_lo, 24u);
  Digest want{}, got{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(o, want.data(), &len);
  EVP_MD_CTX_free(o);
  _sm3_final(got.data(), &s);
  EXPECT_EQ(got, want);
}

TEST(Sm3Rows, AvxBufferRules) {
  const std::vector<uint8_t> data = Bytes(256, 9);
  sm3_ctx_t s;
  qlx_avx_sm3_init(&s);
  std::memset(s.block, 0xAB, sizeof s.block);
  qlx_avx_sm3_update(&s, data.data(), 128);  // whole blocks, nothing pending
  EXPECT_EQ(s.num, 0u);
  EXPECT_EQ(s.nblocks, 2u);
  for (uint8_t b : s.block) ASSERT_EQ(b, 0xAB);
  qlx_avx_sm3_update(&s, data.data() + 128, 60);
  EXPECT_EQ(s.num, 60u);
  qlx_avx_sm3_update(&s, data.data() + 188, 3);
  EXPECT_EQ(s.num, 63u);
  EXPECT_EQ(s.nblocks, 2u);
  sm3_ctx_t before = s;
  qlx_avx_sm3_update(&s, data.data(), 0);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
  qlx_avx_sm3_update(&s, data.data() + 191, 1);
  EXPECT_EQ(s.num, 0u);
  EXPECT_EQ(s.nblocks, 3u);
  Digest d{};
  qlx_avx_sm3_final(&s, d.data());
  EXPECT_EQ(d, OsslSm3(data.data(), 192));
}

TEST(Sm3Rows, KernelIgnoresNonPositiveCounts) {
  sm3_ctx_t s;
  qlx_avx_sm3_init(&s);
  sm3_ctx_t before = s;
  sm3_transform_avx(&s, nullptr, 0);
  sm3_transform_avx(&s, nullptr, -3);
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
}

// Keys of 0 (below the front end), 1, 64, 65 and 200 bytes; a second final
// without a new init does not repeat the MAC.
TEST(Sm3Rows, AvxHmacMatchesOpenSsl) {
  const std::vector<uint8_t> key = Bytes(200, 11);
  const std::vector<uint8_t> msg = Bytes(1000, 12);
  for (size_t klen : {1u, 64u, 65u, 200u}) {
    for (size_t mlen : {0u, 1u, 64u, 999u}) {
      sm3_hmac_ctx_t h;
      qlx_avx_sm3_hmac_init(&h, key.data(), klen);
      qlx_avx_sm3_hmac_update(&h, msg.data(), mlen);
      Digest d{};
      qlx_avx_sm3_hmac_final(&h, d.data());
      ASSERT_EQ(d, OsslHmacSm3(key.data(), klen, msg.data(), mlen)) << klen << " " << mlen;
      Digest again{};
      qlx_avx_sm3_hmac_final(&h, again.data());
      EXPECT_NE(again, d);
    }
  }
  // A 0-byte key is a block of zeros: the same MAC as a key of one zero
  // byte (HMAC pads short keys with zeros).
  const uint8_t zero = 0;
  sm3_hmac_ctx_t h;
  qlx_avx_sm3_hmac_init(&h, key.data(), 0);
  for (uint8_t b : h.key_block) ASSERT_EQ(b, 0x36);
  qlx_avx_sm3_hmac_update(&h, msg.data(), 100);
  Digest d{};
  qlx_avx_sm3_hmac_final(&h, d.data());
  EXPECT_EQ(d, OsslHmacSm3(&zero, 1, msg.data(), 100));
}

}  // namespace
