// sm4_insn.cpp - the SM4 family of the instruction emulator: the maker's
// SM4 round (66 0F 3A 8A /r ib) and key-expansion (66 0F 3A 8B /r ib)
// instructions, legacy-SSE encoding with register operands (an optional
// REX prefix extends ModRM.reg and ModRM.rm). Legacy-SSE results replace
// the low 128 bits of the destination and leave the upper bits alone.
//
// Round: dest = (X0, X1, X2, X3), src word imm = rk;
//   dest <- (X1, X2, X3, X0 ^ T(X1 ^ X2 ^ X3 ^ rk)), T = L(S(.)).
// Key expansion: dest = (K0..K3), src word imm = CK;
//   dest <- (K1, K2, K3, K0 ^ T'(K1 ^ K2 ^ K3 ^ CK)), T' = L'(S(.)).
// S is computed here from its definition as an affine map around
// inversion in GF(2^8) (independent of the library's tables).
//
// Runs inside the SIGILL handler: async-signal-safe, plain memory only.
#include <signal.h>
#include <string.h>
#include <ucontext.h>

#include <array>

#include "sim/cpuemu/emu_state.h"

namespace {

constexpr uint8_t mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}
constexpr uint8_t inv(uint8_t x) {
  // x^254 by square-and-multiply.
  uint8_t r = 1, b = x;
  for (int e = 254; e; e >>= 1) {
    if (e & 1) r = mul(r, b);
    b = mul(b, b);
  }
  return x ? r : 0;
}
// Affine map over GF(2): bit i of the result is parity(row_i & x) ^ c_i,
// row_i being byte 7 - i of the matrix word.
constexpr uint8_t aff(uint64_t m, uint8_t x, uint8_t c) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t row = static_cast<uint8_t>(m >> (8 * (7 - i)));
    uint8_t v = row & x;
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    r |= static_cast<uint8_t>((v & 1) << i);
  }
  return r ^ c;
}
constexpr std::array<uint8_t, 256> make_s() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x)
    s[x] = aff(0xd72d8e511e6c8b19ull, inv(aff(0x34ac259e022dbc52ull, static_cast<uint8_t>(x), 0x65)), 0xD3);
  return s;
}
constexpr std::array<uint8_t, 256> kS = make_s();
static_assert(kS[0] == 0xd6 && kS[1] == 0x90 && kS[0x10] == 0x2b, "SM4 S-box");

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t sub(uint32_t x) {
  return (static_cast<uint32_t>(kS[x >> 24]) << 24) | (static_cast<uint32_t>(kS[(x >> 16) & 0xFF]) << 16) |
         (static_cast<uint32_t>(kS[(x >> 8) & 0xFF]) << 8) | kS[x & 0xFF];
}

}  // namespace

extern "C" int qlxemu_try_sm4(const uint8_t *ip, void *ucontext, size_t *insn_len) {
  size_t p = 0;
  if (ip[p] != 0x66) return 0;
  ++p;
  uint8_t rex = 0;
  if ((ip[p] & 0xF0) == 0x40) rex = ip[p++];
  if (ip[p] != 0x0F || ip[p + 1] != 0x3A) return 0;
  uint8_t op = ip[p + 2];
  if (op != 0x8A && op != 0x8B) return 0;
  uint8_t modrm = ip[p + 3];
  if ((modrm >> 6) != 3) return 0;  // register operands only
  int reg = ((modrm >> 3) & 7) | ((rex & 4) ? 8 : 0);
  int rm = (modrm & 7) | ((rex & 1) ? 8 : 0);
  uint8_t imm = ip[p + 4] & 3;
  uint8_t d[16], s[16];
  qlxemu_xmm_get(ucontext, reg, d);
  qlxemu_xmm_get(ucontext, rm, s);
  uint32_t x[4], k[4];
  memcpy(x, d, 16);
  memcpy(k, s, 16);
  uint32_t b = sub(x[1] ^ x[2] ^ x[3] ^ k[imm]);
  uint32_t l = op == 0x8A ? (b ^ rol(b, 2) ^ rol(b, 10) ^ rol(b, 18) ^ rol(b, 24)) : (b ^ rol(b, 13) ^ rol(b, 23));
  uint32_t r[4] = {x[1], x[2], x[3], x[0] ^ l};
  uint8_t out[16];
  memcpy(out, r, 16);
  qlxemu_xmm_set_legacy(ucontext, reg, out);
  *insn_len = p + 5;
  return 1;
}
