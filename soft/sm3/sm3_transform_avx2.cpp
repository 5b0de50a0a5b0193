// sm3_transform_avx: the single-stream SM3 compression of the AVX row.
// Rounds run in general-purpose registers (the compiler emits RORX and
// ANDN under this file's BMI flags); message words go through a stack
// scratch area that is wiped before return.
#include <openssl/crypto.h>

#include "soft/sm3/sm3_internal.h"

namespace {

using qlx::sm3::LoadBe32;
using qlx::sm3::Rol;
using qlx::sm3::RoundConst;

inline uint32_t P0(uint32_t x) { return x ^ Rol(x, 9) ^ Rol(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rol(x, 15) ^ Rol(x, 23); }

inline uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t GG0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }

// One round over renamed registers: the caller rotates the names, so no
// word moves. New A lands in D's slot, new E in H's slot.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)          \
  do {                                                        \
    uint32_t a12 = Rol(A, 12);                                \
    uint32_t ss1 = Rol(a12 + E + RoundConst(j), 7);           \
    uint32_t ss2 = ss1 ^ a12;                                 \
    uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[j] ^ w[(j) + 4]); \
    uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];              \
    B = Rol(B, 9);                                            \
    F = Rol(F, 19);                                           \
    D = tt1;                                                  \
    H = P0(tt2);                                              \
  } while (0)

#define SM3_ROUND4(j, FF, GG)                                  \
  SM3_ROUND(a, b, c, d, e, f, g, h, (j) + 0, FF, GG);          \
  SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);          \
  SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);          \
  SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

}  // namespace

extern "C" QLX_EXPORT void sm3_transform_avx(sm3_ctx_t *s, const uint8_t *p, int64_t n) {
  if (n <= 0) return;
  uint32_t w[68];
  uint32_t a = s->digest[0], b = s->digest[1], c = s->digest[2], d = s->digest[3];
  uint32_t e = s->digest[4], f = s->digest[5], g = s->digest[6], h = s->digest[7];
  for (int64_t blk = 0; blk < n; ++blk, p += 64) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(p + 4 * i);
    for (int i = 16; i < 68; ++i)
      w[i] = P1(w[i - 16] ^ w[i - 9] ^ Rol(w[i - 3], 15)) ^ Rol(w[i - 13], 7) ^ w[i - 6];
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
    SM3_ROUND4(0, FF0, GG0);
    SM3_ROUND4(4, FF0, GG0);
    SM3_ROUND4(8, FF0, GG0);
    SM3_ROUND4(12, FF0, GG0);
    SM3_ROUND4(16, FF1, GG1);
    SM3_ROUND4(20, FF1, GG1);
    SM3_ROUND4(24, FF1, GG1);
    SM3_ROUND4(28, FF1, GG1);
    SM3_ROUND4(32, FF1, GG1);
    SM3_ROUND4(36, FF1, GG1);
    SM3_ROUND4(40, FF1, GG1);
    SM3_ROUND4(44, FF1, GG1);
    SM3_ROUND4(48, FF1, GG1);
    SM3_ROUND4(52, FF1, GG1);
    SM3_ROUND4(56, FF1, GG1);
    SM3_ROUND4(60, FF1, GG1);
    a ^= a0; b ^= b0; c ^= c0; d ^= d0; e ^= e0; f ^= f0; g ^= g0; h ^= h0;
    s->digest[0] = a; s->digest[1] = b; s->digest[2] = c; s->digest[3] = d;
    s->digest[4] = e; s->digest[5] = f; s->digest[6] = g; s->digest[7] = h;
  }
  OPENSSL_cleanse(w, sizeof w);
}
