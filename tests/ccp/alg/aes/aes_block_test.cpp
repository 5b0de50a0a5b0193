// labels: sim
// AES-ECB and AES-CBC through the co-processor driver on simulated v5 and
// v6 devices, against OpenSSL: every key size, lengths from one block to
// beyond the staging area (capacity + 16, 3 x capacity), in place and
// apart; a message cut into calls equals one call; the descriptors the
// device ran (function words, one doorbell for IV load, data and
// read-back, staging offsets per key size).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/ccp/alg/aes/aes_sim.h"

namespace {

using namespace qlx::test::aes;
using qlx::test::Bytes;
using qlx::test::RandomBytes;

class AesBlock : public AesSimTest {};

TEST_P(AesBlock, EcbAndCbcEqualOpenSsl) {
  int n = 0;
  for (size_t klen : {16u, 24u, 32u})
    for (auto alg : {QLX_CRYPTO_CIPHER_AES_ECB, QLX_CRYPTO_CIPHER_AES_CBC})
      for (bool enc : {true, false}) {
        const uint64_t cap = Capacity(static_cast<uint32_t>(klen)) & ~uint64_t{15};
        for (uint64_t len : {uint64_t{16}, uint64_t{4096}, cap, cap + 16, 3 * cap}) {
          const bool in_place = (n++ % 2) == 1;
          SCOPED_TRACE("key " + std::to_string(klen) + " alg " + std::to_string(alg) + " enc " + std::to_string(enc) +
                       " len " + std::to_string(len) + (in_place ? " in place" : " apart"));
          const Bytes key = RandomBytes(klen), iv0 = RandomBytes(16), in = RandomBytes(len);
          Ctx ctx(key, alg, enc);
          ASSERT_EQ(ctx.rc, 0);
          Bytes out = in, iv = iv0;
          if (!in_place) out.assign(len, 0);
          ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), iv.data(), in_place ? out.data() : in.data(), len),
                    static_cast<int>(len));
          Bytes want;
          uint8_t chain[16];
          ASSERT_TRUE(alg == QLX_CRYPTO_CIPHER_AES_CBC ? qlx::test::RefAesCbc(key, iv0.data(), enc, in, &want, chain)
                                                       : qlx::test::RefAesEcb(key, enc, in, &want));
          EXPECT_TRUE(out == want);
          EXPECT_EQ(iv, alg == QLX_CRYPTO_CIPHER_AES_CBC ? Bytes(chain, chain + 16) : iv0);
        }
      }
  EXPECT_TRUE(AllQueuesFree());
}

// A CBC stream cut at arbitrary block boundaries (the IV buffer passed on
// between calls) equals one call; so do pieces larger than the staging
// area.
TEST_P(AesBlock, CbcInCallsEqualsOneCall) {
  const Bytes key = RandomBytes(32), iv0 = RandomBytes(16);
  const uint64_t cap = Capacity(32) & ~uint64_t{15};
  const Bytes in = RandomBytes(2 * cap + 64);
  for (bool enc : {true, false}) {
    Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_CBC, enc);
    ASSERT_EQ(ctx.rc, 0);
    Bytes out(in.size()), iv = iv0;
    const std::vector<size_t> cuts = {16, 48, cap + 32, in.size() - (cap + 96)};
    size_t off = 0;
    for (size_t c : cuts) {
      ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data() + off, iv.data(), in.data() + off, c),
                static_cast<int>(c));
      off += c;
    }
    ASSERT_EQ(off, in.size());
    Bytes want;
    ASSERT_TRUE(qlx::test::RefAesCbc(key, iv0.data(), enc, in, &want));
    EXPECT_TRUE(out == want) << "enc " << enc;
  }
}

// The ring: IV load, one AES descriptor (function word, engine 0, INIT 0,
// EOM 1) and the read-back under one doorbell; ECB a single descriptor.
// The key sits at staging offset 0, the data area at key length + 96.
TEST_P(AesBlock, DescriptorsOfOneCall) {
  struct Case {
    size_t klen;
    qlx_crypto_cipher_aes_algorithm alg;
    bool enc;
    uint32_t fn;
  };
  const Case cases[] = {{32, QLX_CRYPTO_CIPHER_AES_CBC, true, 0x4180},
                        {16, QLX_CRYPTO_CIPHER_AES_CBC, false, 0x100},
                        {24, QLX_CRYPTO_CIPHER_AES_ECB, true, 0x2080}};
  for (const Case &c : cases) {
    SCOPED_TRACE("fn " + std::to_string(c.fn));
    Ctx ctx(RandomBytes(c.klen), c.alg, c.enc);
    ASSERT_EQ(ctx.rc, 0);
    const bool cbc = c.alg == QLX_CRYPTO_CIPHER_AES_CBC;
    Bytes buf = RandomBytes(16), iv = RandomBytes(16);
    ClearTrace(m());
    const uint64_t bells = Doorbells();
    ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, buf.data(), cbc ? iv.data() : nullptr, buf.data(), 16), 16);
    EXPECT_EQ(Doorbells() - bells, 1u);
    const auto t = DescTrace(m());
    ASSERT_EQ(t.size(), cbc ? 3u : 1u);
    const TraceDesc &d = t[cbc ? 1 : 0];
    EXPECT_EQ(d.eng, 0u);
    EXPECT_EQ(d.fn, c.fn);
    EXPECT_EQ(d.len, 16u);
    EXPECT_FALSE(d.init);
    EXPECT_TRUE(d.eom);
    EXPECT_EQ(d.src, d.key + c.klen + 96);
    EXPECT_EQ(d.dst, d.src);
    if (cbc) {
      EXPECT_EQ(t[0].eng, 5u);  // IV area -> context slot
      EXPECT_EQ(t[0].src, d.key + c.klen);
      EXPECT_EQ(t[0].len, 16u);
      EXPECT_EQ(t[2].eng, 5u);  // context slot -> IV area
      EXPECT_EQ(t[2].dst, d.key + c.klen);
      EXPECT_EQ(d.lsb, t[0].dst / 32);
    }
  }
}

// A message longer than the staging area: one doorbell per piece, the
// first also carrying the IV load, the last the read-back; the pieces are
// the capacity rounded down to 16, then the rest.
TEST_P(AesBlock, LongMessageRunsInPieces) {
  Ctx ctx(RandomBytes(16), QLX_CRYPTO_CIPHER_AES_CBC, true);
  ASSERT_EQ(ctx.rc, 0);
  const uint32_t chunk = static_cast<uint32_t>(Capacity(16) & ~uint64_t{15});
  const Bytes in = RandomBytes(2 * static_cast<size_t>(chunk) + 48);
  Bytes out(in.size()), iv = RandomBytes(16);
  ClearTrace(m());
  const uint64_t bells = Doorbells();
  ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), iv.data(), in.data(), in.size()),
            static_cast<int>(in.size()));
  EXPECT_EQ(Doorbells() - bells, 3u);
  const auto t = DescTrace(m());
  ASSERT_EQ(t.size(), 5u);
  const uint32_t lens[] = {16, chunk, chunk, 48, 16};
  const uint32_t engs[] = {5, 0, 0, 0, 5};
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].len, lens[i]) << i;
    EXPECT_EQ(t[i].eng, engs[i]) << i;
    if (engs[i] == 0) {
      EXPECT_FALSE(t[i].init) << i;
      EXPECT_FALSE(t[i].eom) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, AesBlock, ::testing::Values(0, 1), VersionName);

}  // namespace
