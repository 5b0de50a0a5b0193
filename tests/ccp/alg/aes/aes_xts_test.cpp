// labels: sim
// AES-XTS with ciphertext stealing through the co-processor driver: the
// IEEE Std 1619-2007 known answers (xts_ieee1619.txt beside this file),
// OpenSSL (AES-128/256-XTS) and libgcrypt (AES-192-XTS) for lengths from 16
// to 8,292 both ways, the tail cases (17 encrypting, 17-31 decrypting with
// no bulk run, 33), a data unit in several calls, in place with a tail,
// data beyond the staging area, and key lengths.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/text_count.h"
#include "tests/ccp/alg/aes/aes_sim.h"

namespace {

using namespace qlx::test::aes;
using qlx::test::Bytes;
using qlx::test::RandomBytes;

Bytes Hex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

struct Vector {
  Bytes key, iv, pt, ct;
};

std::vector<Vector> IeeeVectors() {
  std::ifstream in(std::string(QLX_SOURCE_DIR) + "/tests/ccp/alg/aes/xts_ieee1619.txt");
  std::vector<Vector> v;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string k, i, p, c;
    s >> k >> i >> p >> c;
    v.push_back({Hex(k), Hex(i), Hex(p), Hex(c)});
  }
  return v;
}

// One XTS call on a fresh context; |iv| is updated as the driver leaves it.
int Xts(const Bytes &key, bool enc, Bytes *iv, const Bytes &in, Bytes *out) {
  Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_XTS, enc);
  if (ctx.rc != 0) return ctx.rc;
  out->assign(in.size(), 0);
  return qlx_ccp_aes_cipher_do_cipher(&ctx.c, out->data(), iv->data(), in.data(), in.size());
}

class AesXts : public AesSimTest {};

TEST_P(AesXts, IeeeVectors) {
  const auto vs = IeeeVectors();
  ASSERT_EQ(vs.size(), 19u);
  int i = 0;
  for (const Vector &v : vs) {
    SCOPED_TRACE("vector " + std::to_string(++i));
    for (bool enc : {true, false}) {
      Bytes iv = v.iv, out;
      const Bytes &in = enc ? v.pt : v.ct;
      ASSERT_EQ(Xts(v.key, enc, &iv, in, &out), static_cast<int>(in.size()));
      EXPECT_EQ(out, enc ? v.ct : v.pt) << "enc " << enc;
    }
  }
}

TEST_P(AesXts, LengthsAgainstOpenSslAndLibgcrypt) {
  std::vector<size_t> lens = {16, 17, 18, 23, 30, 31, 32, 33, 47, 48, 63, 100, 511, 512, 4096, 4111, 8292};
  for (size_t i = 0; i < 6; ++i) lens.push_back(16 + RandomBytes(2)[0] * 32u + RandomBytes(1)[0] % 16);
  for (size_t klen : {32u, 48u, 64u})
    for (size_t len : lens)
      for (bool enc : {true, false}) {
        SCOPED_TRACE("key " + std::to_string(klen) + " len " + std::to_string(len) + " enc " + std::to_string(enc));
        const Bytes key = RandomBytes(klen), iv0 = RandomBytes(16), in = RandomBytes(len);
        Bytes iv = iv0, out, want;
        ASSERT_EQ(Xts(key, enc, &iv, in, &out), static_cast<int>(len));
        ASSERT_TRUE(qlx::test::RefAesXts(key, iv0.data(), enc, in, &want));
        EXPECT_TRUE(out == want);
        if (len % 16 != 0) {
          EXPECT_EQ(iv, Bytes(16, 0));  // a tail closes the data unit
        }
      }
}

// Decryption of 17 to 31 bytes has no whole block for the bulk: the tweak
// set-up runs alone, then the stealing runs; init stays 1. 33 bytes: one
// bulk block. Every call returns its length.
TEST_P(AesXts, ShortTails) {
  const Bytes key = RandomBytes(32), iv0 = RandomBytes(16);
  for (size_t len = 17; len <= 33; ++len) {
    SCOPED_TRACE("len " + std::to_string(len));
    const Bytes ct = RandomBytes(len);
    Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_XTS, false);
    ASSERT_EQ(ctx.rc, 0);
    Bytes iv = iv0, out(len), want;
    ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data(), iv.data(), ct.data(), len), static_cast<int>(len));
    ASSERT_TRUE(qlx::test::RefAesXts(key, iv0.data(), false, ct, &want));
    EXPECT_EQ(out, want);
    EXPECT_EQ(Drv(&ctx.c)->init, len < 32 ? 1u : 0u);
  }
  Bytes iv = iv0, out;
  const Bytes pt = RandomBytes(17);
  ASSERT_EQ(Xts(key, true, &iv, pt, &out), 17);
  Bytes want;
  ASSERT_TRUE(qlx::test::RefAesXts(key, iv0.data(), true, pt, &want));
  EXPECT_EQ(out, want);
}

// One data unit in calls of 4096 + 4096 + 100 bytes (the IV buffer passed
// on) equals one call of 8,292 bytes; in place with a tail equals apart;
// data beyond the staging area equals the oracle.
TEST_P(AesXts, CallsInPlaceAndPieces) {
  for (bool enc : {true, false}) {
    SCOPED_TRACE("enc " + std::to_string(enc));
    const Bytes key = RandomBytes(64), iv0 = RandomBytes(16), in = RandomBytes(8292);
    Bytes want;
    ASSERT_TRUE(qlx::test::RefAesXts(key, iv0.data(), enc, in, &want));
    Ctx ctx(key, QLX_CRYPTO_CIPHER_AES_XTS, enc);
    ASSERT_EQ(ctx.rc, 0);
    Bytes out(in.size()), iv = iv0;
    size_t off = 0;
    for (size_t n : {4096u, 4096u, 100u}) {
      ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx.c, out.data() + off, iv.data(), in.data() + off, n),
                static_cast<int>(n));
      off += n;
    }
    EXPECT_TRUE(out == want);
    Bytes buf = in;
    iv = iv0;
    Ctx ctx2(key, QLX_CRYPTO_CIPHER_AES_XTS, enc);
    ASSERT_EQ(qlx_ccp_aes_cipher_do_cipher(&ctx2.c, buf.data(), iv.data(), buf.data(), buf.size()),
              static_cast<int>(buf.size()));
    EXPECT_TRUE(buf == want);
    const size_t big = 2 * Capacity(64) + 40;
    const Bytes long_in = RandomBytes(big);
    Bytes long_out;
    iv = iv0;
    ASSERT_EQ(Xts(key, enc, &iv, long_in, &long_out), static_cast<int>(big));
    ASSERT_TRUE(qlx::test::RefAesXts(key, iv0.data(), enc, long_in, &want));
    EXPECT_TRUE(long_out == want);
  }
}

// Key lengths: 32, 48 and 64 bytes give AES-128/192/256 halves (function
// bits 13-14); 40 bytes fails before any queue with the halved length in
// the log line.
TEST_P(AesXts, KeyLengths) {
  for (auto [klen, kt] : {std::pair<size_t, uint32_t>{32, 0}, {48, 1}, {64, 2}}) {
    Bytes iv = RandomBytes(16), out;
    ClearTrace(m());
    ASSERT_EQ(Xts(RandomBytes(klen), true, &iv, RandomBytes(32), &out), 32);
    const auto t = DescTrace(m());
    ASSERT_EQ(t.size(), 4u);  // tweak ECB, tweak load, data, read-back
    EXPECT_EQ(t[0].fn, (kt << 13) | 0x80u);
    EXPECT_EQ(t[0].key, t[2].key + klen / 2);
    EXPECT_EQ(t[2].fn, (kt << 13) | 0x200u | 0x80u);
  }
  Bytes iv = RandomBytes(16), out;
  const uint64_t bells = Doorbells();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Xts(RandomBytes(40), true, &iv, RandomBytes(32), &out), -22);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(qlx::test::CountOf(err, "key_size =  20, invalid."), 1u) << err;
  EXPECT_EQ(Doorbells(), bells);
  EXPECT_TRUE(AllQueuesFree());
}

INSTANTIATE_TEST_SUITE_P(Versions, AesXts, ::testing::Values(0, 1), VersionName);

}  // namespace
