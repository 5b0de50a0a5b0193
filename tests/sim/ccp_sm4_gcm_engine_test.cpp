// The simulated SM4-GCM engine (engine 12) on a local device: messages cut
// into runs (INIT with AAD, then runs that continue from the context the
// host reloads), both directions and both descriptor layouts, against
// libgcrypt's SM4-GCM; the tag is completed here as the host does it (fold
// the pending block, the length block, XOR E(J0)) with the library's
// GHASH. The 32-bit counter wrap against OpenSSL's SM4-ECB; malformed
// commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "soft/ghash/ghash.h"
#include "support/aes_ref.h"
#include "support/sm4gcm_ref.h"
#include "tests/sim/ccp_support/local_device.h"

namespace {

using qlx::test::Bytes;
using qlx::test::DescFields;
using qlx::test::LocalDevice;
using qlx::test::RandomBytes;

constexpr uint32_t kTail = 0x004, kStatus = 0x100;
constexpr uint64_t kBase = 0x1200000000ull;
constexpr uint64_t kRing = kBase;
constexpr uint64_t kKey = kBase + 0x80000;
constexpr uint64_t kCtx = kBase + 0x81000;  // the host's 64-byte context copy
constexpr uint64_t kIn = kBase + 0x100000;
constexpr uint64_t kOut = kBase + 0x200000;
constexpr uint32_t kSlot = 20;
constexpr uint32_t kCode8192 = 12;

DescFields Gcm(bool enc, uint32_t len, bool init, uint32_t size, uint64_t src = kIn, uint64_t dst = kOut) {
  DescFields f;
  f.engine = 12;
  f.function = (enc ? 0x80u : 0u) | (size & 0x7Fu);
  f.src = src;
  f.dst = dst;
  f.key = kKey;
  f.length = len;
  f.init = init;
  f.lsb_ctx = kSlot;
  return f;
}

class Dev {
 public:
  explicit Dev(int version) : dev_(version) {
    dev_.model().Start();
    dev_.Program(0, kRing, kCode8192, kRing);
  }
  uint8_t *At(uint64_t a) { return dev_.dma().At(a); }
  // Context in, |cmd|, context out; returns the status error (0 done).
  uint32_t Run(const DescFields &cmd) {
    Put(qlx::test::PassthruDesc(kCtx, 0, kSlot * 32u, 1, 64));
    Put(cmd);
    Put(qlx::test::PassthruDesc(kSlot * 32u, 1, kCtx, 0, 64));
    const uint32_t end = static_cast<uint32_t>(kRing + 32u * next_);
    dev_.QWrite(0, kTail, end);
    const uint32_t head = dev_.WaitHead(0, end);
    const uint32_t err = dev_.QRead(0, kStatus) & 0x3Fu;
    return head != end && err == 0 ? 0xFF : err;
  }

 private:
  void Put(const DescFields &f) {
    dev_.Put(kRing + 32u * next_, f);
    next_ = (next_ + 1) % 8192u;
  }
  LocalDevice dev_;
  uint32_t next_ = 0;
};

void Fold(uint8_t xi[16], const uint8_t key[16], const uint8_t *blocks, size_t n) {
  uint8_t h[16] = {};
  ASSERT_TRUE(qlx::test::RefSm4Ecb(key, h, h, 16));
  uint64_t hw[2], table[16][2];
  for (int i = 0; i < 2; ++i) {
    hw[i] = 0;
    for (int j = 0; j < 8; ++j) hw[i] = hw[i] << 8 | h[8 * i + j];
  }
  qlx_gcm_init_clmul(table, hw);
  qlx_gcm_ghash_clmul(xi, table, blocks, n);
}

class CcpSm4GcmEngine : public ::testing::TestWithParam<int> {};

// A message cut into runs of the given block counts, the first run with
// INIT and the AAD (or, without AAD, a host-written counter block).
TEST_P(CcpSm4GcmEngine, RunsEqualLibgcrypt) {
  Dev dev(GetParam());
  struct Case {
    size_t aad;
    std::vector<size_t> runs;  // blocks per run
  };
  const Case cases[] = {{0, {1}},     {20, {1}},      {127, {3, 2}},       {16, {1, 1, 1}},
                        {0, {2, 5}},  {5, {4097, 1}}, {33, {0x1000 + 3}},  {1, {2, 1, 7}}};
  for (bool enc : {true, false})
    for (const Case &c : cases) {
      size_t blocks = 0;
      for (size_t r : c.runs) blocks += r;
      SCOPED_TRACE("enc " + std::to_string(enc) + " aad " + std::to_string(c.aad) + " blocks " +
                   std::to_string(blocks) + " runs " + std::to_string(c.runs.size()));
      const Bytes key = RandomBytes(16), iv = RandomBytes(12), aad = RandomBytes(c.aad),
                  plain = RandomBytes(16 * blocks);
      Bytes ct, back;
      uint8_t want_tag[16];
      ASSERT_TRUE(qlx::test::RefSm4Gcm(key, iv, aad, true, plain, &ct, want_tag));
      const Bytes &in = enc ? plain : ct;
      std::memcpy(dev.At(kKey), key.data(), 16);
      uint8_t *st = dev.At(kCtx);
      std::memset(st, 0xA5, 64);  // the engine must not depend on stale bytes
      std::memcpy(st, iv.data(), 12);
      if (c.aad == 0) {  // the host starts the message: counter IV || 2, accumulator and pending 0
        std::memset(st + 12, 0, 52);
        st[15] = 2;
      }
      Bytes out;
      size_t off = 0;
      for (size_t i = 0; i < c.runs.size(); ++i) {
        const bool init = i == 0 && c.aad != 0;
        const size_t n = 16 * c.runs[i], pre = init ? c.aad : 0;
        if (init) std::memcpy(dev.At(kIn), aad.data(), pre);
        std::memcpy(dev.At(kIn + pre), in.data() + off, n);
        ASSERT_EQ(dev.Run(Gcm(enc, static_cast<uint32_t>(pre + n), init, static_cast<uint32_t>(pre))), 0u);
        if (init) {
          EXPECT_EQ(Bytes(dev.At(kOut), dev.At(kOut) + pre), aad);  // AAD copied through
        }
        out.insert(out.end(), dev.At(kOut + pre), dev.At(kOut + pre) + n);
        off += n;
      }
      EXPECT_EQ(out, enc ? ct : plain);
      // Tag as the host completes it.
      uint8_t xi[16], last[32] = {};
      std::memcpy(xi, st + 32, 16);
      if (enc) Fold(xi, key.data(), st + 48, 16);
      for (int b = 0; b < 8; ++b) {
        last[7 - b] = static_cast<uint8_t>((c.aad * 8) >> (8 * b));
        last[15 - b] = static_cast<uint8_t>((plain.size() * 8) >> (8 * b));
      }
      Fold(xi, key.data(), last, 16);
      uint8_t j0[16] = {}, ek0[16];
      std::memcpy(j0, iv.data(), 12);
      j0[15] = 1;
      ASSERT_TRUE(qlx::test::RefSm4Ecb(key.data(), j0, ek0, 16));
      for (int b = 0; b < 16; ++b) xi[b] ^= ek0[b];
      EXPECT_EQ(Bytes(xi, xi + 16), Bytes(want_tag, want_tag + 16));
      // The counter block for the next data block: inc32(J0) + blocks.
      const uint32_t next = 2u + static_cast<uint32_t>(blocks);
      EXPECT_EQ(Bytes(st, st + 12), iv);
      EXPECT_EQ(st[12] << 24 | st[13] << 16 | st[14] << 8 | st[15], static_cast<int>(next));
    }
}

// The counter is inc32: from 0xFFFFFFFE the low word wraps and bits 0-95
// stay, against OpenSSL's SM4-ECB of the counter blocks.
TEST_P(CcpSm4GcmEngine, CounterWrapsInLowWord) {
  Dev dev(GetParam());
  const Bytes key = RandomBytes(16), in = RandomBytes(64);
  std::memcpy(dev.At(kKey), key.data(), 16);
  uint8_t *st = dev.At(kCtx);
  std::memset(st, 0, 64);
  std::memset(st, 0x77, 12);
  st[12] = st[13] = st[14] = 0xFF;
  st[15] = 0xFE;
  Bytes ctrs(64);
  for (int b = 0; b < 4; ++b) {
    std::memcpy(&ctrs[16 * b], st, 12);
    const uint32_t v = 0xFFFFFFFEu + static_cast<uint32_t>(b);
    for (int i = 0; i < 4; ++i) ctrs[16 * b + 12 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  Bytes ks(64);
  ASSERT_TRUE(qlx::test::RefSm4Ecb(key.data(), ctrs.data(), ks.data(), 64));
  std::memcpy(dev.At(kIn), in.data(), 64);
  ASSERT_EQ(dev.Run(Gcm(false, 64, false, 0)), 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(dev.At(kOut)[i], in[i] ^ ks[i]) << i;
  EXPECT_EQ(st[11], 0x77);
  EXPECT_EQ(st[15], 2);
  EXPECT_EQ(st[12] | st[13] | st[14], 0);
}

TEST_P(CcpSm4GcmEngine, MalformedCommandsHalt) {
  struct Bad {
    uint32_t function;
    uint32_t len;
    bool init;
    uint32_t want;
  };
  const Bad bad[] = {
      {0x180, 16, false, 2},  // a mode bit
      {0x80, 17, false, 9},   // partial data block
      {0x80 | 20, 16, true, 9},  // AAD longer than the command
      {0x80 | 4, 4 + 15, true, 9},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(std::to_string(b.function) + " " + std::to_string(b.len));
    Dev dev(GetParam());
    DescFields f = Gcm(true, b.len, b.init, 0);
    f.function = b.function;
    EXPECT_EQ(dev.Run(f), b.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, CcpSm4GcmEngine, ::testing::Values(5, 6));

}  // namespace
