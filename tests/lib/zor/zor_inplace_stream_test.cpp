// labels: sim
// In-place use of every streaming family: each call's output goes to the
// buffer its input came from (dest_data == src_data, with room for the
// output), over random splits of the message. What comes out, gathered,
// equals OpenSSL over the whole message: AES-GCM and SM4-GCM (libgcrypt)
// with the tag, the streaming symmetric commands (SM4, AES), and the
// streamed HMAC's MAC written over its last data. Offset mode and legacy
// mode on the host.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/lib/zor/zor_gcm_oracle.h"
#include "tests/lib/zor/zor_hmac_oracle.h"
#include "tests/lib/zor/zor_sym_oracle.h"

namespace {

using namespace qlx::test::zor;

// Splits: |n| bytes cut into a first piece, 1 to 3 updates of at least one
// byte each and a last piece (may be empty); lengths in order.
std::vector<size_t> Splits(std::mt19937 &rng, size_t n) {
  const size_t updates = 1 + rng() % 3;
  std::vector<size_t> cut;
  size_t left = n - updates;  // every update takes one byte at least
  for (size_t i = 0; i < updates + 2; ++i) {
    const size_t extra = i + 1 == updates + 2 ? left : rng() % (left + 1);
    cut.push_back(extra + (i >= 1 && i <= updates ? 1 : 0));
    left -= extra;
  }
  return cut;
}

Bytes Random(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// InPlace: the call's buffer: the piece's bytes, then room up to |room|.
Bytes InPlace(const Bytes &msg, size_t at, size_t n, size_t room) {
  Bytes b(n + room, 0xEE);
  std::copy(msg.begin() + static_cast<long>(at), msg.begin() + static_cast<long>(at + n), b.begin());
  return b;
}

// Each test seeds its own family's keys (the families' test keys share
// ids with other values).
class ZorInPlaceStream : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_EQ(zm_.Start(GetParam(), 2400, 6), "");
    live_ = ZorMachine::Live();
  }
  void TearDown() override { EXPECT_EQ(ZorMachine::Live(), live_); }

  // Gcm: one message through init, updates and final in place; the
  // gathered output and tag against the reference.
  void Gcm(uint32_t key, bool enc, const Bytes &aad, const Bytes &msg, const std::vector<size_t> &cut) {
    const Bytes iv = Unhex("cafebabefacedbaddecaf888");
    Bytes want;
    uint8_t want_tag[16];
    ASSERT_TRUE(RefGcm(key, iv, aad, enc, msg, &want, want_tag));
    Bytes out, tag(16);
    if (!enc) memcpy(tag.data(), want_tag, 16);
    zor_gcm_ctx ctx{};
    size_t at = 0;
    for (size_t p = 0; p < cut.size(); ++p) {
      Bytes buf = InPlace(msg, at, cut[p], 32);
      const uint32_t flags = enc ? 0 : ZOR_GCM_DECRYPT;
      uint32_t got = 0;
      if (p == 0) {
        zor_gcm_crypt_init_req r{};
        r.status = -9, r.flags = flags, r.key = key, r.auth = OwnAuth();
        r.iv_len = 12, r.iv = iv.data(), r.aad_len = static_cast<uint32_t>(aad.size());
        r.aad = aad.empty() ? nullptr : aad.data();
        r.src_len = static_cast<uint32_t>(cut[p]), r.src_data = buf.data();
        r.dest_len = static_cast<uint32_t>(buf.size()), r.dest_data = buf.data();
        ASSERT_EQ(zor_gcm_crypt_init_batch(&r, 1), 0);
        ASSERT_EQ(r.status, 0);
        ctx = r.ctx, got = r.dest_len;
      } else if (p + 1 < cut.size()) {
        zor_gcm_crypt_update_req r{};
        r.ctx = ctx, r.status = -9, r.flags = flags, r.key = key, r.auth = OwnAuth();
        r.src_len = static_cast<uint32_t>(cut[p]), r.src_data = buf.data();
        r.dest_len = static_cast<uint32_t>(buf.size()), r.dest_data = buf.data();
        ASSERT_EQ(zor_gcm_crypt_update_batch(&r, 1), 0);
        ASSERT_EQ(r.status, 0);
        ctx = r.ctx, got = r.dest_len;
      } else {
        zor_gcm_crypt_final_req r{};
        r.ctx = ctx, r.status = -9, r.flags = flags, r.key = key, r.auth = OwnAuth();
        r.src_len = static_cast<uint32_t>(cut[p]), r.src_data = buf.data();
        r.dest_len = static_cast<uint32_t>(buf.size()), r.dest_data = buf.data();
        r.tag = tag.data(), r.tag_len = 16;
        ASSERT_EQ(zor_gcm_crypt_final_batch(&r, 1), 0);
        ASSERT_EQ(r.status, 0);
        got = r.dest_len;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + got);
      at += cut[p];
    }
    EXPECT_EQ(Hex(out), Hex(want));
    EXPECT_EQ(Hex(tag), Hex(Bytes(want_tag, want_tag + 16)));
  }

  // Sym: one message through the streaming symmetric commands in place.
  void Sym(uint8_t type, uint32_t mode, uint32_t padding, bool dec, const Bytes &plain, const std::vector<size_t> &cut) {
    const Bytes iv0 = Unhex("000102030405060708090a0b0c0d0e0f");
    const bool pad = padding == ZOR_PADDING_PKCS7 && BlockId(mode);
    Bytes v = iv0;
    const Bytes cipher = SymRun(type, SymKeyOf(type), mode, &v, plain, true, pad);
    const Bytes &src = dec ? cipher : plain, &want = dec ? plain : cipher;
    ASSERT_FALSE(cipher.empty());
    Bytes out;
    zor_sym_crypt_ctx ctx{};
    size_t at = 0;
    std::vector<size_t> c = cut;
    c.back() += src.size() - plain.size();  // a padded ciphertext's extra bytes go last
    for (size_t p = 0; p < c.size(); ++p) {
      Bytes buf = InPlace(src, at, c[p], 48);
      uint32_t got = 0;
      if (p == 0) {
        zor_sym_crypt_init_req r{};
        r.status = -9, r.flags = dec ? ZOR_SYM_DECRYPT : 0, r.key_id = SymKeyId(type), r.auth = OwnAuth();
        r.padding = padding, r.crypt_mode = mode, r.iv = iv0.data();
        r.src_len = static_cast<uint32_t>(c[p]), r.src_data = buf.data();
        r.dest_len = static_cast<uint32_t>(buf.size()), r.dest_data = buf.data();
        ASSERT_EQ(zor_sym_crypt_init_batch(&r, 1), 0);
        ASSERT_EQ(r.status, 0);
        ctx = r.ctx, got = r.dest_len;
      } else {
        zor_sym_crypt_update_req r{};
        r.ctx = ctx, r.status = -9, r.flags = dec ? ZOR_SYM_DECRYPT : 0, r.key_id = SymKeyId(type), r.auth = OwnAuth();
        r.src_len = static_cast<uint32_t>(c[p]), r.src_data = buf.data();
        r.dest_len = static_cast<uint32_t>(buf.size()), r.dest_data = buf.data();
        const bool last = p + 1 == c.size();
        ASSERT_EQ(last ? zor_sym_crypt_final_batch(&r, 1) : zor_sym_crypt_update_batch(&r, 1), 0);
        ASSERT_EQ(r.status, 0);
        ctx = r.ctx, got = r.dest_len;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + got);
      at += c[p];
    }
    EXPECT_EQ(Hex(out), Hex(want));
  }

  // Hmac: start, updates, then the end whose MAC overwrites its last data.
  void Hmac(uint32_t alg, const HmacKey &k, const Bytes &msg, const std::vector<size_t> &cut) {
    zor_hmac_init_req s{};
    s.status = -9, s.key_id = k.id, s.alg = alg, s.auth = OwnAuth();
    Bytes first = InPlace(msg, 0, cut[0], 0);
    s.src_len = static_cast<uint32_t>(cut[0]), s.src_data = first.data();
    ASSERT_EQ(zor_hmac_init_batch(&s, 1), 0);
    ASSERT_EQ(s.status, 0);
    zor_hmac_ctx ctx = s.ctx;
    size_t at = cut[0];
    for (size_t p = 1; p + 1 < cut.size(); ++p) {
      Bytes buf = InPlace(msg, at, cut[p], 0);
      zor_hmac_update_req u{};
      u.ctx = ctx, u.status = -9, u.src_len = static_cast<uint32_t>(cut[p]), u.src_data = buf.data();
      ASSERT_EQ(zor_hmac_update_batch(&u, 1), 0);
      ASSERT_EQ(u.status, 0);
      ctx = u.ctx;
      at += cut[p];
    }
    Bytes buf = InPlace(msg, at, cut.back(), 32);
    zor_hmac_final_req f{};
    f.ctx = ctx, f.status = -9, f.key_id = k.id, f.auth = OwnAuth();
    f.src_len = static_cast<uint32_t>(cut.back()), f.src_data = buf.data();
    f.dest_len = static_cast<uint32_t>(buf.size()), f.dest_data = buf.data();
    ASSERT_EQ(zor_hmac_final_batch(&f, 1), 0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(Hex(Bytes(buf.begin(), buf.begin() + f.dest_len)), Hex(OsslHmac(alg, k.value, msg)));
  }

  ZorMachine zm_;
  uint64_t live_ = 0;
};

// The reported case first (AES-128: 20, 30, 10 bytes: a tail held back
// from the init and one left over by the update), then random splits.
TEST_P(ZorInPlaceStream, GcmEqualsWholeMessage) {
  SeedGcmKeys(zm_);
  std::mt19937 rng(103);
  const Bytes msg60 = Random(rng, 60);
  for (bool enc : {true, false}) {
    SCOPED_TRACE(enc ? "encrypt" : "decrypt");
    Bytes m = msg60;
    if (!enc) {
      uint8_t t[16];
      ASSERT_TRUE(RefGcm(kGcmAes128, Unhex("cafebabefacedbaddecaf888"), {}, true, msg60, &m, t));
    }
    Gcm(kGcmAes128, enc, {}, m, {20, 30, 10});
    for (int round = 0; round < 4; ++round) {
      const uint32_t key = round % 2 == 0 ? kGcmAes128 : kGcmSm4;
      const Bytes aad = Random(rng, rng() % 20), plain = Random(rng, 40 + rng() % 80);
      Bytes in = plain;
      if (!enc) {
        uint8_t t[16];
        ASSERT_TRUE(RefGcm(key, Unhex("cafebabefacedbaddecaf888"), aad, true, plain, &in, t));
      }
      const std::vector<size_t> cut = Splits(rng, in.size());
      SCOPED_TRACE("round " + std::to_string(round));
      Gcm(key, enc, aad, in, cut);
    }
  }
}

TEST_P(ZorInPlaceStream, SymEqualsWholeMessage) {
  SeedSymKeys(zm_);
  std::mt19937 rng(1030);
  struct Case {
    uint8_t type;
    uint32_t mode, padding;
  } cases[] = {{0x82, 0x402, ZOR_PADDING_PKCS7}, {0x86, 0x10000402, ZOR_PADDING_PKCS7}, {0x82, 0x420, ZOR_PADDING_NONE},
               {0x86, 0x10000404, ZOR_PADDING_NONE}, {0x82, 0x401, ZOR_PADDING_NONE}};
  for (const Case &c : cases)
    for (bool dec : {false, true}) {
      SCOPED_TRACE(std::to_string(c.mode) + (dec ? " decrypt" : " encrypt"));
      const size_t n = BlockId(c.mode) && c.padding == ZOR_PADDING_NONE ? 16 * (3 + rng() % 4) : 40 + rng() % 60;
      const Bytes plain = Random(rng, n);
      Sym(c.type, c.mode, c.padding, dec, plain, Splits(rng, n));
    }
}

TEST_P(ZorInPlaceStream, HmacEqualsWholeMessage) {
  SeedHmacKeys(zm_);
  std::mt19937 rng(10300);
  for (uint32_t alg : {ZOR_HMAC_SM3, ZOR_HMAC_SHA256}) {
    const Bytes msg = Random(rng, 100 + rng() % 200);
    SCOPED_TRACE(std::to_string(alg));
    Hmac(alg, kHmacKeys[0], msg, Splits(rng, msg.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZorInPlaceStream, ::testing::Values(Mode::kOffset, Mode::kLegacy),
                         [](const auto &i) { return std::string(ModeName(i.param)); });

}  // namespace
