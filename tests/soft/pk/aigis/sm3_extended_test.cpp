// sm3 and sm3_extended against OpenSSL's SM3: block-by-block equality,
// lengths that end inside a block, and overlapping buffers.
#include <gtest/gtest.h>

#include <vector>

#include "qlx_aigis.h"
#include "oracle.h"

namespace {

using aigis_oracle::Expand;
using aigis_oracle::Sm3;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // i * 131 alone repeats every 256 bytes. The added i >> 7 breaks this: byte 0 is seed and byte
  // 256 is seed + 2, so mixing up input blocks changes the digest.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 7));
  return v;
}

TEST(Sm3OneShot, StandardVectorsAndEmptyMessage) {
  const struct {
    std::string msg;
    const char *hex;
  } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {std::string(16 * 4, ' '), nullptr},
      {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
  };
  std::string abcd;
  // Sixteen copies make 64 bytes, exactly one SM3 block, so the padding has to go into a second
  // block. This string replaces the message of the case whose hex is null.
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  uint8_t md[32];
  for (const auto &c : cases) {
    const std::string &m = c.hex == nullptr ? abcd : c.msg;
    EXPECT_EQ(sm3(reinterpret_cast<const uint8_t *>(m.data()), m.size(), md), 32);
    auto want = Sm3(reinterpret_cast<const uint8_t *>(m.data()), m.size());
    EXPECT_EQ(std::vector<uint8_t>(md, md + 32), want) << m;
    if (c.hex != nullptr) {
      char hex[65];
      // Each call writes two digits and a terminator, and the next call overwrites that
      // terminator; the last one lands in hex[64].
      for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
      EXPECT_STREQ(hex, c.hex);
    }
  }
  // abcd x 16 from GB/T 32905.
  sm3(reinterpret_cast<const uint8_t *>(abcd.data()), abcd.size(), md);
  EXPECT_EQ(md[0], 0xde);
  EXPECT_EQ(md[31], 0x32);
}

TEST(Sm3Extended, EqualsCounterModeSm3) {
  // The 4-byte counter precedes the input, so SM3 hashes inlen + 4 bytes. 60 fills one 64-byte
  // block exactly, and 64 spills into a second.
  const size_t inlens[] = {0, 1, 34, 55, 56, 60, 64, 82, 529, 1312};
  // The lengths fall on, just below and just above multiples of the 32-byte digest; 2049 ends one
  // byte into its 65th digest.
  const size_t outlens[] = {1, 31, 32, 33, 48, 96, 136, 272, 680, 1008, 2049, 5000};
  for (size_t inlen : inlens) {
    const auto in = Pattern(inlen, static_cast<uint8_t>(inlen));
    for (size_t outlen : outlens) {
      // The eight extra bytes are a guard: a last digest copied whole instead of being cut to
      // outlen would overwrite them.
      std::vector<uint8_t> out(outlen + 8, 0xA5);
      sm3_extended(out.data(), outlen, in.data(), inlen);
      const auto want = Expand(in, outlen);
      ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outlen), want) << inlen << "/" << outlen;
      for (size_t i = outlen; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "wrote past outlen";
    }
  }
}

TEST(Sm3Extended, FirstBlocksAreSm3OfCounterAndInput) {
  const auto in = Pattern(40, 7);
  // 33 bytes cover the first digest and one byte of the second, the least that shows the counter
  // starting at 0 and advancing as a big-endian number.
  uint8_t out[33];
  sm3_extended(out, 33, in.data(), in.size());
  std::vector<uint8_t> m0 = {0, 0, 0, 0}, m1 = {0, 0, 0, 1};
  m0.insert(m0.end(), in.begin(), in.end());
  m1.insert(m1.end(), in.begin(), in.end());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), Sm3(m0.data(), m0.size()));
  EXPECT_EQ(out[32], Sm3(m1.data(), m1.size())[0]);
}

TEST(Sm3Extended, ZeroLengthWritesNothing) {
  const auto in = Pattern(16, 1);
  uint8_t out[8];
  memset(out, 0x5A, sizeof out);
  sm3_extended(out, 0, in.data(), in.size());
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
}

// out and in share memory: the result equals that of separate buffers.
TEST(Sm3Extended, OverlappingBuffersGiveTheSameBytes) {
  const struct {
    size_t inlen, outlen;
    ptrdiff_t shift;  // out = in + shift
  } cases[] = {
      {48 + 100, 48, 0}, {34, 1008, 0}, {1312, 1008, 0}, {48, 48, 0},   {200, 96, 5},
      {200, 96, -5},     {100, 300, 40}, {3000, 4096, 0}, {64, 4096, -8},
  };
  for (const auto &c : cases) {
    const auto in = Pattern(c.inlen, 3);
    // The expected bytes come from the separate copy, since the call may overwrite the input in
    // mem.
    const auto want = Expand(in, c.outlen);
    const size_t pad = 64;
    std::vector<uint8_t> mem(pad + std::max(c.inlen, c.outlen) + pad + 64, 0);
    // A negative shift moves the input forward by the same amount, so the output starts at mem +
    // pad and never before the vector.
    uint8_t *inp = mem.data() + pad + (c.shift < 0 ? -c.shift : 0);
    uint8_t *outp = inp + c.shift;
    memcpy(inp, in.data(), c.inlen);
    sm3_extended(outp, c.outlen, inp, c.inlen);
    EXPECT_EQ(std::vector<uint8_t>(outp, outp + c.outlen), want) << c.inlen << "/" << c.outlen << "/" << c.shift;
  }
}

}  // namespace
