// labels: sim
// The AES-GCM data path of the co-processor driver, driven as the AES-GCM
// interface drives it (IV pointer and AAD copy in the driver context, data
// pieces, a final call of length 0), against EVP AES-GCM: random splits,
// the hold-back rule, AAD-only and empty messages, the descriptors of the
// first run, a small staging area that forces chunks, and the refusals
// (AAD over 127 bytes, calls after the final, missing input).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ccp/alg/aes/aes_sim.h"

namespace {

using namespace qlx::test::aes;
using qlx::test::Bytes;
using qlx::test::RandomBytes;

// Runs one message in the given pieces (their sum is the message) and the
// final; returns the concatenated output and the tag.
bool Message(Ctx &ctx, const Bytes &in, const std::vector<size_t> &pieces, Bytes *out, Bytes *tag) {
  out->clear();
  Bytes buf(in.size() + 32);
  size_t off = 0;
  for (size_t n : pieces) {
    const int r = qlx_ccp_aes_cipher_do_cipher(&ctx.c, buf.data(), nullptr, in.data() + off, n);
    if (r < 0 || static_cast<size_t>(r) > n + 15) return false;
    out->insert(out->end(), buf.begin(), buf.begin() + r);
    off += n;
  }
  const int r = qlx_ccp_aes_cipher_do_cipher(&ctx.c, buf.data(), nullptr, nullptr, 0);
  if (r < 0 || r > 16) return false;
  out->insert(out->end(), buf.begin(), buf.begin() + r);
  const __aes_ccp_cipher_ctx *d = Drv(&ctx.c);
  if (d->tag == nullptr || d->tag_len != 16) return false;
  tag->assign(d->tag, d->tag + 16);
  return true;
}

std::vector<size_t> RandomSplit(size_t len) {
  std::vector<size_t> p;
  while (len > 0) {
    const Bytes r = RandomBytes(2);
    size_t n = 1 + (static_cast<size_t>(r[0]) | (static_cast<size_t>(r[1] & 7) << 8)) % 600;
    if (r[1] & 0x80) n = 1 + r[0] % 20;
    n = std::min(n, len);
    p.push_back(n);
    len -= n;
  }
  return p;
}

class AesGcm : public AesSimTest {};

TEST_P(AesGcm, RandomSplitsEqualEvp) {
  for (size_t klen : {16u, 24u, 32u})
    for (size_t aad_len : {0u, 1u, 20u, 127u})
      for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 4103u})
        for (bool enc : {true, false}) {
          SCOPED_TRACE("key " + std::to_string(klen) + " aad " + std::to_string(aad_len) + " len " +
                       std::to_string(len) + " enc " + std::to_string(enc));
          const Bytes key = RandomBytes(klen), iv = RandomBytes(12), aad = RandomBytes(aad_len),
                      plain = RandomBytes(len);
          Bytes cipher;
          uint8_t tag[16];
          ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
          Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_GCM, enc);
          ASSERT_EQ(ctx.rc, 0);
          ctx.GcmOperation(iv.data(), aad);
          Bytes out, got_tag;
          ASSERT_TRUE(Message(ctx, enc ? plain : cipher, RandomSplit(len), &out, &got_tag));
          EXPECT_TRUE(out == (enc ? cipher : plain));
          EXPECT_EQ(got_tag, Bytes(tag, tag + 16));
        }
  EXPECT_TRUE(AllQueuesFree());
}

// Bytes written per call under the hold-back rule; buffering calls ring no
// doorbell.
TEST_P(AesGcm, HoldBackTable) {
  struct Case {
    std::vector<size_t> calls;     // data calls, then the final
    std::vector<int> results;      // one per call, the final last
    std::vector<int> rem_after;
  };
  const Case cases[] = {
      {{10, 10}, {0, 16, 4}, {10, 4, 0}},
      {{17}, {16, 1}, {1, 0}},
      {{32}, {16, 16}, {16, 0}},
      {{16, 1}, {0, 16, 1}, {16, 1, 0}},
      {{5}, {0, 5}, {5, 0}},
  };
  const Bytes key = RandomBytes(16), iv = RandomBytes(12);
  for (const Case &c : cases) {
    Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_GCM, true);
    ASSERT_EQ(ctx.rc, 0);
    ctx.GcmOperation(iv.data(), {});
    Bytes out(64);
    for (size_t i = 0; i <= c.calls.size(); ++i) {
      const bool final = i == c.calls.size();
      const Bytes in = RandomBytes(final ? 0 : c.calls[i]);
      const uint64_t bells = Doorbells();
      const int r = qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, final ? nullptr : in.data(), in.size());
      EXPECT_EQ(r, c.results[i]) << "call " << i;
      EXPECT_EQ(Drv(&ctx.c)->rem, c.rem_after[i]) << "call " << i;
      if (r == 0 && !final) {
        EXPECT_EQ(Doorbells(), bells) << "call " << i;
      }
    }
  }
}

// AAD only, and an empty message: one run of INIT and EOM whose length and
// size are the AAD length.
TEST_P(AesGcm, AadOnlyAndEmptyMessages) {
  for (size_t aad_len : {0u, 20u, 127u}) {
    SCOPED_TRACE("aad " + std::to_string(aad_len));
    const Bytes key = RandomBytes(32), iv = RandomBytes(12), aad = RandomBytes(aad_len);
    Bytes none;
    uint8_t tag[16];
    ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, {}, &none, tag));
    Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_GCM, true);
    ASSERT_EQ(ctx.rc, 0);
    ctx.GcmOperation(iv.data(), aad);
    ClearTrace(m());
    Bytes out(16);
    ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(Bytes(Drv(&ctx.c)->tag, Drv(&ctx.c)->tag + 16), Bytes(tag, tag + 16));
    const auto t = DescTrace(m());
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].len, 12u);  // the IV load
    EXPECT_EQ(t[1].len, aad_len);
    EXPECT_EQ(t[1].fn & 0x7Fu, aad_len);
    EXPECT_TRUE(t[1].init);
    EXPECT_TRUE(t[1].eom);
    EXPECT_EQ(t[2].len, 64u);  // the state read-back
  }
}

// With 20 bytes of AAD and a 33-byte first piece, the first run has length
// 52 (AAD and 32 data bytes) and size 20 with INIT; the next run loads the
// 64-byte state and carries no INIT and size 0; v5 puts the size only on
// the INIT run, v6 on every GCM run (0 here).
TEST_P(AesGcm, FirstRunCarriesTheAad) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12), aad = RandomBytes(20), in = RandomBytes(33 + 40);
  Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_GCM, true);
  ASSERT_EQ(ctx.rc, 0);
  ctx.GcmOperation(iv.data(), aad);
  Bytes out(128);
  ClearTrace(m());
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, in.data(), 33), 32);
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, in.data() + 33, 40), 32);
  const auto t = DescTrace(m());
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].len, 12u);
  EXPECT_EQ(t[1].len, 52u);
  EXPECT_EQ(t[1].fn, 0x800u | 0x80u | 20u);
  EXPECT_TRUE(t[1].init);
  EXPECT_FALSE(t[1].eom);
  EXPECT_EQ(t[3].len, 64u);
  EXPECT_EQ(t[4].len, 32u);
  EXPECT_EQ(t[4].fn, 0x880u);
  EXPECT_FALSE(t[4].init);
}

// A staging area of 100 data bytes: a message with AAD goes in chunks whose
// first carries the AAD and whole blocks; the output equals EVP. A final
// whose AAD and held-back bytes exceed the area is refused.
TEST_P(AesGcm, SmallStagingForcesChunks) {
  for (size_t klen : {16u, 32u}) {
    SCOPED_TRACE("key " + std::to_string(klen));
    SmallStaging small(klen + 96 + 100);
    const Bytes key = RandomBytes(klen), iv = RandomBytes(12), aad = RandomBytes(20), plain = RandomBytes(1000);
    Bytes cipher;
    uint8_t tag[16];
    ASSERT_TRUE(qlx::test::RefAesGcm(key, iv.data(), aad, true, plain, &cipher, tag));
    for (bool enc : {true, false}) {
      Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_GCM, enc);
      ASSERT_EQ(ctx.rc, 0);
      ctx.GcmOperation(iv.data(), aad);
      ClearTrace(m());
      Bytes out, got_tag;
      ASSERT_TRUE(Message(ctx, enc ? plain : cipher, {700, 300}, &out, &got_tag));
      EXPECT_TRUE(out == (enc ? cipher : plain));
      EXPECT_EQ(got_tag, Bytes(tag, tag + 16));
      const auto t = DescTrace(m());
      ASSERT_GE(t.size(), 3u);
      EXPECT_EQ(t[1].len, 20u + 64u);  // AAD and the whole blocks that fit behind it
      EXPECT_TRUE(t[1].init);
      for (const TraceDesc &d : t)
        if (d.eng == 0) {
          EXPECT_LE(d.len, 100u);
        }
    }
    Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_GCM, true);
    ctx.GcmOperation(iv.data(), RandomBytes(90));
    Bytes out(64);
    const Bytes in = RandomBytes(16);
    ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, in.data(), 16), 0);
    EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, nullptr, 0), -22);
    EXPECT_TRUE(AllQueuesFree());
  }
}

// Refusals before any queue: AAD over 127 bytes, input missing, output
// missing (also on a call that would only buffer); calls after the final
// until the next operation; an IV given on the first call overrides gcm_iv.
TEST_P(AesGcm, RefusalsAndStreamEnd) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(12), other_iv = RandomBytes(12), in = RandomBytes(40);
  Bytes out(64);
  Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_GCM, true);
  ASSERT_EQ(ctx.rc, 0);
  const uint64_t bells = Doorbells();
  ctx.GcmOperation(iv.data(), RandomBytes(128));
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, in.data(), 40), -22);
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, nullptr, 0), -22);
  ctx.GcmOperation(iv.data(), {});
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, nullptr, 5), -22);
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, nullptr, nullptr, in.data(), 5), -22);
  EXPECT_EQ(Drv(&ctx.c)->rem, 0);
  EXPECT_EQ(Doorbells(), bells);

  // A given IV replaces gcm_iv for the operation.
  Bytes cipher;
  uint8_t tag[16];
  ASSERT_TRUE(qlx::test::RefAesGcm(key, other_iv.data(), {}, true, in, &cipher, tag));
  Bytes all;
  int r = qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), const_cast<uint8_t *>(other_iv.data()), in.data(), 40);
  ASSERT_EQ(r, 32);
  all.insert(all.end(), out.begin(), out.begin() + r);
  r = qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, nullptr, 0);
  ASSERT_EQ(r, 8);
  all.insert(all.end(), out.begin(), out.begin() + r);
  EXPECT_EQ(all, cipher);
  EXPECT_EQ(Bytes(Drv(&ctx.c)->tag, Drv(&ctx.c)->tag + 16), Bytes(tag, tag + 16));

  // After the final: refused until the next operation starts.
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, in.data(), 40), -22);
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, nullptr, 0), -22);
  ctx.GcmOperation(iv.data(), {});
  EXPECT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), nullptr, in.data(), 40), 32);
}

INSTANTIATE_TEST_SUITE_P(Versions, AesGcm, ::testing::Values(0, 1), VersionName);

}  // namespace
