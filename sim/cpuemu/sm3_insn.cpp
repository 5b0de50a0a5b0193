// The maker's SM3 instructions (all VEX.128.66, W1), executed on the saved
// register state. The model is documented in README.md; in short, with
// words as 32-bit lanes 0..3 of the operands:
//   round   0F3A 88 ib : (B,D,F,H),(A,C,E,G),j -> (FF+D+SS2, B<<<9, GG+H+SS1, F<<<19)
//   message 0F38 F8    : V,(W,W') -> (V0+W', V1, P0(V2+W), V3)
//   expand1 0F3A 89 is4: M0,M1,M2 -> Q, Q_i = P1(a_i) ^ (b_i<<<7) ^ c_i
//   expand2 0F38 F9    : Q,M3 -> W_j+16..W_j+19
#include "sim/cpuemu/emu_state.h"

namespace {

uint32_t Rol(uint32_t x, unsigned n) {
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
uint32_t P0(uint32_t x) { return x ^ Rol(x, 9) ^ Rol(x, 17); }
uint32_t P1(uint32_t x) { return x ^ Rol(x, 15) ^ Rol(x, 23); }

void Load(const uint8_t b[16], uint32_t w[4]) {
  for (int i = 0; i < 4; ++i)
    w[i] = static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
           static_cast<uint32_t>(b[4 * i + 2]) << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
}
void Store(const uint32_t w[4], uint8_t b[16]) {
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
}

// Round j without the message words: r = (B, D, F, H), s = (A, C, E, G).
void Round(const uint32_t r[4], const uint32_t s[4], unsigned j, uint32_t out[4]) {
  j &= 63;
  const uint32_t A = s[0], C = s[1], E = s[2], G = s[3];
  const uint32_t B = r[0], D = r[1], F = r[2], H = r[3];
  const uint32_t t = Rol(j < 16 ? 0x79CC4519u : 0x7A879D8Au, j % 32);
  const uint32_t a12 = Rol(A, 12);
  const uint32_t ss1 = Rol(a12 + E + t, 7);
  const uint32_t ss2 = ss1 ^ a12;
  const uint32_t ff = j < 16 ? (A ^ B ^ C) : ((A & B) | (A & C) | (B & C));
  const uint32_t gg = j < 16 ? (E ^ F ^ G) : ((E & F) | (~E & G));
  out[0] = ff + D + ss2;
  out[1] = Rol(B, 9);
  out[2] = gg + H + ss1;
  out[3] = Rol(F, 19);
}

// Adds the message words (m[0] = W_j, m[1] = W'_j) to a round's output.
void Message(const uint32_t v[4], const uint32_t m[4], uint32_t out[4]) {
  out[0] = v[0] + m[1];
  out[1] = v[1];
  out[2] = P0(v[2] + m[0]);
  out[3] = v[3];
}

// First expansion step over M0 = W_j..j+3, M1 = W_j+4..j+7, M2 = W_j+8..j+11.
void Expand1(const uint32_t m0[4], const uint32_t m1[4], const uint32_t m2[4], uint32_t out[4]) {
  const uint32_t a[4] = {m0[0] ^ m1[3], m0[1] ^ m2[0], m0[2] ^ m2[1], m0[3] ^ m2[2]};
  const uint32_t b[4] = {m0[3], m1[0], m1[1], m1[2]};
  const uint32_t c[4] = {m2[2], m2[3], 0, 0};
  for (int i = 0; i < 4; ++i) out[i] = P1(a[i]) ^ Rol(b[i], 7) ^ c[i];
}

// Second expansion step with M3 = W_j+12..j+15.
void Expand2(const uint32_t q[4], const uint32_t m3[4], uint32_t out[4]) {
  out[0] = q[0] ^ P1(Rol(m3[1], 15));
  out[1] = q[1] ^ P1(Rol(m3[2], 15));
  out[2] = q[2] ^ P1(Rol(m3[3], 15)) ^ m3[0];
  out[3] = q[3] ^ P1(Rol(out[0], 15)) ^ m3[1];
}

}  // namespace

extern "C" int qlxemu_try_sm3(const qlxemu_vex *v, void *uc) {
  if (v->pp != 1 || v->w != 1 || v->l != 0) return 0;
  const bool round = v->map == 3 && v->opcode == 0x88;
  const bool expand1 = v->map == 3 && v->opcode == 0x89;
  const bool message = v->map == 2 && v->opcode == 0xF8;
  const bool expand2 = v->map == 2 && v->opcode == 0xF9;
  if (!round && !expand1 && !message && !expand2) return 0;
  uint8_t b1[16], b2[16], bo[16];
  uint32_t s1[4], s2[4], o[4];
  qlxemu_xmm_get(uc, v->vvvv, b1);
  qlxemu_rm_get(uc, v, b2);
  Load(b1, s1);
  Load(b2, s2);
  if (round) {
    Round(s1, s2, v->imm, o);
  } else if (message) {
    Message(s1, s2, o);
  } else if (expand1) {
    uint8_t b3[16];
    uint32_t s3[4];
    qlxemu_xmm_get(uc, v->imm >> 4, b3);
    Load(b3, s3);
    Expand1(s1, s2, s3, o);
  } else {
    Expand2(s1, s2, o);
  }
  Store(o, bo);
  qlxemu_xmm_set_vex128(uc, v->reg, bo);
  return 1;
}
