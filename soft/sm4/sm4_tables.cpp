// sm4_tables.cpp - GB/T 32907 constant tables of the software SM4 code.
//
// The S-box is generated at compile time from its affine-inverse form
// (S(x) = A2 * inv(A1 * x + 0x65) + 0xD3 over GF(2^8) with the AES
// polynomial), the same matrices the GFNI kernels use; the T tables fold
// the round's linear transform L into four byte-indexed lookups.
#include <array>

#include "soft/sm4/internal.h"

namespace {

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    uint8_t hi = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a ^= 0x1B;
    b >>= 1;
  }
  return r;
}

// x^254 = x^-1 (0 for 0) by square-and-multiply: a dozen products per
// entry, well inside every compiler's constant-evaluation limits.
constexpr uint8_t gf_inv(uint8_t x) {
  uint8_t r = 1;
  for (int e = 254; e > 0; e >>= 1) {
    if (e & 1) r = gf_mul(r, x);
    x = gf_mul(x, x);
  }
  return r;
}

// Bit i of the result is the parity of (matrix byte 7-i AND x), XOR bit i of c.
constexpr uint8_t affine(uint64_t m, uint8_t x, uint8_t c) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t row = static_cast<uint8_t>(m >> (8 * (7 - i)));
    r |= static_cast<uint8_t>((__builtin_popcount(row & x) & 1) << i);
  }
  return r ^ c;
}

constexpr uint64_t kPreMatrix = 0x34ac259e022dbc52ull;   // bytes 52 bc 2d 02 9e 25 ac 34
constexpr uint64_t kPostMatrix = 0xd72d8e511e6c8b19ull;  // bytes 19 8b 6c 1e 51 8e 2d d7

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x)
    s[x] = affine(kPostMatrix, gf_inv(affine(kPreMatrix, static_cast<uint8_t>(x), 0x65)), 0xD3);
  return s;
}
constexpr std::array<uint8_t, 256> kS = make_sbox();
static_assert(kS[0] == 0xd6 && kS[1] == 0x90 && kS[2] == 0xe9 && kS[0xff] == 0x48, "SM4 S-box");

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t L(uint32_t b) { return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24); }

constexpr std::array<uint32_t, 256> make_t(int shift) {
  std::array<uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) t[x] = L(static_cast<uint32_t>(kS[x]) << shift);
  return t;
}
constexpr std::array<uint32_t, 32> make_ck() {
  std::array<uint32_t, 32> ck{};
  for (int i = 0; i < 32; ++i) {
    uint32_t w = 0;
    for (int j = 0; j < 4; ++j) w = (w << 8) | static_cast<uint32_t>(((4 * i + j) * 7) & 0xFF);
    ck[i] = w;
  }
  return ck;
}

}  // namespace

extern "C" {
alignas(64) const uint8_t SM4_S[256] = {
#define X(i) kS[i]
#define R16(b) X(b), X(b + 1), X(b + 2), X(b + 3), X(b + 4), X(b + 5), X(b + 6), X(b + 7), X(b + 8), \
    X(b + 9), X(b + 10), X(b + 11), X(b + 12), X(b + 13), X(b + 14), X(b + 15)
#define R256 R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112), R16(128), \
    R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)
    R256};
#undef X
constexpr std::array<uint32_t, 256> kT0 = make_t(24), kT1 = make_t(16), kT2 = make_t(8), kT3 = make_t(0);
#define X(i) kT0[i]
alignas(64) const uint32_t SM4_SBOX_T0[256] = {R256};
#undef X
#define X(i) kT1[i]
alignas(64) const uint32_t SM4_SBOX_T1[256] = {R256};
#undef X
#define X(i) kT2[i]
alignas(64) const uint32_t SM4_SBOX_T2[256] = {R256};
#undef X
#define X(i) kT3[i]
alignas(64) const uint32_t SM4_SBOX_T3[256] = {R256};
#undef X
constexpr std::array<uint32_t, 32> kCK = make_ck();
#define X(i) kCK[i]
alignas(64) const uint32_t CK[32] = {R16(0), R16(16)};
#undef X
alignas(16) const uint32_t SM4_FK[4] = {0xA3B1BAC6u, 0x56AA3350u, 0x677D9197u, 0xB27022DCu};
}
