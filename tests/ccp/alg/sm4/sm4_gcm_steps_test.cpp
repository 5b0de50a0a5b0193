// The host GCM steps of the co-processor SM4-GCM (Pre, Post, Finish over
// the software GCM's IV set-up and AAD), with the whole blocks done here
// by inc32 SM4-CTR on OpenSSL's SM4-ECB: J0 for several IV lengths, AAD
// that ends inside a block, the length limits, head steps that complete a
// partial block, tag lengths; tags against libgcrypt.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ccp/alg/sm4/sm4_gcm_steps.h"
#include "soft/sm4gcm/gcm_state.h"
#include "support/aes_ref.h"
#include "support/sm4gcm_ref.h"

namespace {

using qlx::test::Bytes;
using qlx::test::RandomBytes;
namespace st = qlx::ccp::sm4gcm;

struct State {
  sm4_gcm128_t g{};
  Bytes key = RandomBytes(16);
  State() {
    EXPECT_EQ(qlx_sw_sm4_cipher_init(&g.sm4, key.data(), QLX_CRYPTO_CIPHER_SM4_ECB, 1), 0);
    qlx::sm4gcm::set_key(&g, g.sm4.sw_ctx);
  }
  ~State() { (void)qlx_sw_sm4_cipher_cleanup(&g.sm4); }
  // One data call: Pre, the whole blocks by inc32 CTR, Post.
  void Data(uint8_t *out, const uint8_t *in, size_t len, bool enc) {
    const int64_t h = st::Pre(&g, in, out, len, enc);
    ASSERT_GE(h, 0);
    const size_t rest = len - static_cast<size_t>(h), bulk = rest & ~size_t{15};
    for (size_t o = 0; o < bulk; o += 16) {
      uint8_t ks[16];
      ASSERT_TRUE(qlx::test::RefSm4Ecb(key.data(), g.Yi, ks, 16));
      for (int i = 0; i < 16; ++i) out[h + o + i] = in[h + o + i] ^ ks[i];
      const uint32_t c = st::Ctr32(g.Yi) + 1u;
      for (int i = 0; i < 4; ++i) g.Yi[12 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    }
    st::Post(&g, in + h, out + h, rest, enc);
  }
};

// J0 for 12-byte IVs (IV || 1) and for others (GHASH of the IV), AAD
// ending inside a block (20 bytes) then 5 data bytes, and splits: the tag
// equals libgcrypt's.
TEST(Sm4GcmSteps, TagsEqualLibgcrypt) {
  struct Case {
    size_t ivlen, aad, data;
    std::vector<size_t> calls;
  };
  const Case cases[] = {{12, 20, 5, {5}},     {16, 20, 5, {5}},     {8, 0, 33, {1, 15, 17}},
                        {60, 31, 64, {16, 48}}, {12, 16, 0, {}},      {12, 3, 40, {3, 20, 17}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ivlen << " " << c.aad << " " << c.data);
    State s;
    const Bytes iv = RandomBytes(c.ivlen), aad = RandomBytes(c.aad), pt = RandomBytes(c.data);
    Bytes want;
    uint8_t tag[16];
    ASSERT_TRUE(qlx::test::RefSm4Gcm(s.key, iv, aad, true, pt, &want, tag));
    st::Start(&s.g, iv.data(), iv.size());
    if (c.ivlen == 12) {  // J0 = IV || 1: the first data block uses IV || 2
      EXPECT_EQ(Bytes(s.g.Yi, s.g.Yi + 12), iv);
      EXPECT_EQ(st::Ctr32(s.g.Yi), 2u);
      uint8_t j0[16] = {}, ek0[16];
      std::memcpy(j0, iv.data(), 12);
      j0[15] = 1;
      ASSERT_TRUE(qlx::test::RefSm4Ecb(s.key.data(), j0, ek0, 16));
      EXPECT_EQ(0, std::memcmp(ek0, s.g.EK0, 16));
    }
    ASSERT_EQ(qlx::sm4gcm::aad(&s.g, aad.data(), aad.size()), 0);
    Bytes out(pt.size());
    size_t off = 0;
    for (size_t n : c.calls) {
      s.Data(out.data() + off, pt.data() + off, n, true);
      off += n;
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(st::Finish(&s.g, tag, 16), 0);
    EXPECT_EQ(0, std::memcmp(s.g.Xi, tag, 16));
  }
}

TEST(Sm4GcmSteps, AadAfterDataAndLimits) {
  State s;
  const Bytes iv = RandomBytes(12);
  st::Start(&s.g, iv.data(), 12);
  uint8_t b[32] = {};
  s.Data(b, b, 1, true);
  sm4_gcm128_t before = s.g;
  EXPECT_EQ(qlx::sm4gcm::aad(&s.g, b, 1), -1);
  EXPECT_EQ(0, std::memcmp(&before, &s.g, sizeof before));
  // 2^61 bytes of AAD in total are accepted, one more is not.
  st::Start(&s.g, iv.data(), 12);
  s.g.aad_len = (1ull << 61) - 1;
  EXPECT_EQ(qlx::sm4gcm::aad(&s.g, b, 1), 0);
  EXPECT_EQ(qlx::sm4gcm::aad(&s.g, b, 1), -1);
  EXPECT_EQ(s.g.aad_len, 1ull << 61);
  // 2^36 - 32 message bytes are accepted, one more is not (nothing changed).
  st::Start(&s.g, iv.data(), 12);
  s.g.msg_len = 68719476704ull - 1;
  EXPECT_EQ(st::Pre(&s.g, b, b, 1, true), 0);
  before = s.g;
  EXPECT_EQ(st::Pre(&s.g, b, b, 1, true), -1);
  EXPECT_EQ(0, std::memcmp(&before, &s.g, sizeof before));
  s.g.msg_len = ~0ull - 3;  // a sum that overflows
  EXPECT_EQ(st::Pre(&s.g, b, b, 16, false), -1);
}

// With 5 bytes of a partial block pending, a head step on 3 bytes takes
// all 3; on 20 bytes it takes 11 and completes the block. A data step of
// length 0 right after AAD that ended inside a block closes it.
TEST(Sm4GcmSteps, HeadStepsAndClosingAad) {
  for (size_t n : {size_t{3}, size_t{20}}) {
    State s;
    const Bytes iv = RandomBytes(12);
    st::Start(&s.g, iv.data(), 12);
    uint8_t in[32] = {}, out[32];
    s.Data(out, in, 5, true);
    EXPECT_EQ(st::Pre(&s.g, in, out, n, true), n == 3 ? 3 : 11);
    EXPECT_EQ(s.g.mres, n == 3 ? 8u : 0u);
  }
  State s;
  const Bytes iv = RandomBytes(12), aad = RandomBytes(20);
  st::Start(&s.g, iv.data(), 12);
  ASSERT_EQ(qlx::sm4gcm::aad(&s.g, aad.data(), aad.size()), 0);
  EXPECT_EQ(s.g.ares, 4u);
  uint8_t x = 0;
  EXPECT_EQ(st::Pre(&s.g, &x, &x, 0, true), 0);
  EXPECT_EQ(s.g.ares, 0u);
  Bytes want;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefSm4Gcm(s.key, iv, aad, true, {}, &want, tag));
  EXPECT_EQ(st::Finish(&s.g, tag, 16), 0);
}

TEST(Sm4GcmSteps, FinishTagLengths) {
  State s;
  const Bytes iv = RandomBytes(12), pt = RandomBytes(40);
  Bytes want, out(pt.size());
  uint8_t tag[17] = {};
  ASSERT_TRUE(qlx::test::RefSm4Gcm(s.key, iv, {}, true, pt, &want, tag));
  const auto run = [&](const uint8_t *t, size_t tl) {
    st::Start(&s.g, iv.data(), 12);
    s.Data(out.data(), pt.data(), pt.size(), true);
    return st::Finish(&s.g, t, tl);
  };
  EXPECT_EQ(run(tag, 17), -1);
  EXPECT_EQ(0, std::memcmp(s.g.Xi, tag, 16));  // the tag is computed all the same
  EXPECT_EQ(run(nullptr, 16), -1);
  uint8_t t12[16];
  std::memcpy(t12, tag, 16);
  t12[13] ^= 1;  // beyond the 12 compared bytes
  EXPECT_EQ(run(t12, 12), 0);
  t12[11] ^= 1;
  EXPECT_EQ(run(t12, 12), 1);
}

}  // namespace
