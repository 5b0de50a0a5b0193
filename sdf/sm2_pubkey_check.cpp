// Whether 64 bytes are a usable SM2 public key: a point of the curve with
// reduced coordinates, checked with a small fixed-size arithmetic of its
// own: the full 512-bit product and the fast reduction for the SM2 prime,
// on 64-bit words (the byte-string helpers below are views of the same
// word routines). Public data only: loops may end early.
#include "sdf/sm2_pubkey_check.h"

#include <x86intrin.h>

#include <cstring>

#include "qlx_sdf.h"

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Little-endian words: w[0] least significant.
constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
constexpr u64 kA[4] = {0xFFFFFFFFFFFFFFFCULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
constexpr u64 kB[4] = {0xDDBCBD414D940E93ULL, 0xF39789F515AB8F92ULL, 0x4D5A9E4BCF6509A7ULL, 0x28E9FA9E9D9F5E34ULL};
constexpr u64 kGx[4] = {0x715A4589334C74C7ULL, 0x8FE30BBFF2660BE1ULL, 0x5F9904466A39C994ULL, 0x32C4AE2C1F198119ULL};
constexpr u64 kGy[4] = {0x02DF32E52139F0A0ULL, 0xD0A9877CC62A4740ULL, 0x59BDCEE36B692153ULL, 0xBC3736A2F4F6779CULL};

u64 Load64(const uint8_t *b) {
  u64 w;
  std::memcpy(&w, b, 8);
  return __builtin_bswap64(w);
}
void Store64(uint8_t *b, u64 w) {
  w = __builtin_bswap64(w);
  std::memcpy(b, &w, 8);
}
// Bytes (big-endian, n words) to little-endian words and back.
void FromBytes(u64 *w, const uint8_t *b, int n) {
  for (int i = 0; i < n; ++i) w[i] = Load64(b + 8 * (n - 1 - i));
}
void ToBytes(uint8_t *b, const u64 *w, int n) {
  for (int i = 0; i < n; ++i) Store64(b + 8 * (n - 1 - i), w[i]);
}

int Cmp4(const u64 a[4], const u64 b[4]) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}
bool Equal4(const u64 a[4], const u64 b[4]) { return Cmp4(a, b) == 0; }

// Mul: t = a * b (eight words).
void Mul(u64 t[8], const u64 a[4], const u64 b[4]) {
  std::memset(t, 0, 8 * sizeof(u64));
  for (int i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 p = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<u64>(p);
      carry = static_cast<u64>(p >> 64);
    }
    t[i + 4] = carry;
  }
}

// Fold: one folding pass, v = L + H * 2^224 + H * 2^96 + H - H * 2^64
// with H, L the high and low halves of v (never negative: the added terms
// exceed the subtracted one), as four carry chains over the words.
// H * 2^96 and H * 2^224 are H * 2^32 (five words s0..s4) placed
// at words 1 and 3; H sits at word 0, H * 2^64 at word 1.
void Fold(u64 v[8]) {
  const u64 h0 = v[4], h1 = v[5], h2 = v[6], h3 = v[7];
  const u64 s0 = h0 << 32, s1 = (h1 << 32) | (h0 >> 32), s2 = (h2 << 32) | (h1 >> 32), s3 = (h3 << 32) | (h2 >> 32),
            s4 = h3 >> 32;
  unsigned long long w0 = v[0], w1 = v[1], w2 = v[2], w3 = v[3], w4 = 0, w5 = 0, w6 = 0, w7 = 0;
  // + H at word 0.
  unsigned char c = _addcarry_u64(0, w0, h0, &w0);
  c = _addcarry_u64(c, w1, h1, &w1);
  c = _addcarry_u64(c, w2, h2, &w2);
  c = _addcarry_u64(c, w3, h3, &w3);
  w4 = c;
  // + H * 2^96 (s at word 1).
  c = _addcarry_u64(0, w1, s0, &w1);
  c = _addcarry_u64(c, w2, s1, &w2);
  c = _addcarry_u64(c, w3, s2, &w3);
  c = _addcarry_u64(c, w4, s3, &w4);
  c = _addcarry_u64(c, w5, s4, &w5);
  // + H * 2^224 (s at word 3).
  c = _addcarry_u64(0, w3, s0, &w3);
  c = _addcarry_u64(c, w4, s1, &w4);
  c = _addcarry_u64(c, w5, s2, &w5);
  c = _addcarry_u64(c, w6, s3, &w6);
  c = _addcarry_u64(c, w7, s4, &w7);
  // - H * 2^64 (H at word 1); the sum above exceeds it.
  c = _subborrow_u64(0, w1, h0, &w1);
  c = _subborrow_u64(c, w2, h1, &w2);
  c = _subborrow_u64(c, w3, h2, &w3);
  c = _subborrow_u64(c, w4, h3, &w4);
  c = _subborrow_u64(c, w5, 0, &w5);
  c = _subborrow_u64(c, w6, 0, &w6);
  (void)_subborrow_u64(c, w7, 0, &w7);
  v[0] = w0, v[1] = w1, v[2] = w2, v[3] = w3, v[4] = w4, v[5] = w5, v[6] = w6, v[7] = w7;
}

// ModP: v (eight words) mod p into v[0..3], v[4..7] cleared: eight folding
// passes leave the high half 0 or 1 (each shortens H by about 32 bits; a
// pass over a zero high half changes nothing, so the loop ends there),
// then p is subtracted at most twice.
void ModP(u64 v[8]) {
  for (int pass = 0; pass < 8 && (v[4] | v[5] | v[6] | v[7]) != 0; ++pass) Fold(v);
  while ((v[4] | v[5] | v[6] | v[7]) != 0 || Cmp4(v, kP) >= 0) {
    __int128 t = 0;
    for (int i = 0; i < 8; ++i) {
      t += static_cast<__int128>(v[i]) - (i < 4 ? kP[i] : 0);
      v[i] = static_cast<u64>(t);
      t >>= 64;
    }
  }
}

// MulAddMod: out = (a * b + c) mod p (c below 2^256, or none).
void MulAddMod(u64 out[4], const u64 a[4], const u64 b[4], const u64 *c) {
  u64 t[8];
  Mul(t, a, b);
  if (c != nullptr) {
    // a, b below 2^256 and c below p: nothing carries beyond 2^512.
    u64 carry = 0;
    for (int i = 0; i < 8; ++i) {
      const u128 x = static_cast<u128>(t[i]) + (i < 4 ? c[i] : 0) + carry;
      t[i] = static_cast<u64>(x);
      carry = static_cast<u64>(x >> 64);
    }
  }
  ModP(t);
  std::memcpy(out, t, 4 * sizeof(u64));
}

}  // namespace

void ccp_sm2_bn_neg(uint8_t v[64]) {
  u64 w[8];
  FromBytes(w, v, 8);
  u64 carry = 1;
  for (int i = 0; i < 8; ++i) {
    w[i] = ~w[i] + carry;
    carry = carry != 0 && w[i] == 0 ? 1 : 0;
  }
  ToBytes(v, w, 8);
}

void ccp_sm2_bn_add(uint8_t acc[64], const uint8_t v[64]) {
  u64 a[8], b[8];
  FromBytes(a, acc, 8);
  FromBytes(b, v, 8);
  u64 carry = 0;
  for (int i = 0; i < 8; ++i) {
    const u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    a[i] = static_cast<u64>(t);
    carry = static_cast<u64>(t >> 64);
  }
  ToBytes(acc, a, 8);
}

void ccp_sm2_bn_mul(uint8_t acc[64], const uint8_t a[32], const uint8_t b[32], uint8_t tmp[64]) {
  (void)tmp;
  u64 x[4], y[4], t[8];
  FromBytes(x, a, 4);
  FromBytes(y, b, 4);
  Mul(t, x, y);
  ToBytes(acc, t, 8);
}

void ccp_sm2_bn_mod_p(uint8_t v[64], uint8_t tmp1[64], uint8_t tmp2[64]) {
  (void)tmp1;
  (void)tmp2;
  u64 w[8];
  FromBytes(w, v, 8);
  ModP(w);
  ToBytes(v, w, 8);
}

int ccp_sm2_bn_cmp_p(const uint8_t x[32]) {
  u64 w[4];
  FromBytes(w, x, 4);
  return Cmp4(w, kP);
}

extern "C" int ccp_sm2_is_pubkey_valid(const uint8_t key[64], bool extra_check) {
  u64 x[4], y[4];
  FromBytes(x, key, 4);
  FromBytes(y, key + 32, 4);
  if ((x[0] | x[1] | x[2] | x[3] | y[0] | y[1] | y[2] | y[3]) == 0) return -22;
  if (Cmp4(x, kP) >= 0 || Cmp4(y, kP) >= 0) return -22;
  if (extra_check && Equal4(x, kGx)) {
    if (Equal4(y, kGy)) return -22;
    // -G: y + Gy == p.
    u64 s[4], carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 t = static_cast<u128>(y[i]) + kGy[i] + carry;
      s[i] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    if (carry == 0 && Equal4(s, kP)) return -22;
  }
  u64 lhs[4], t[4], rhs[4];
  MulAddMod(lhs, y, y, nullptr);
  MulAddMod(t, x, x, kA);
  MulAddMod(rhs, x, t, kB);
  return Equal4(lhs, rhs) ? 0 : -22;
}
