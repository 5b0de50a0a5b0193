// The portable SM3 (_sm3_init, _sm3_update, _sm3_final) over a caller-held
// sm3_plain_ctx_t. No vector code, no per-process selection; used on the
// host by the co-processor SM2 driver. Functions never fail (result 1).
#include <openssl/crypto.h>

#include <cstring>

#include "soft/sm3/sm3_internal.h"

namespace {

using qlx::sm3::LoadBe32;
using qlx::sm3::Rol;
using qlx::sm3::RoundConst;
using qlx::sm3::StoreBe32;

inline uint32_t P0(uint32_t x) { return x ^ Rol(x, 9) ^ Rol(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rol(x, 15) ^ Rol(x, 23); }
inline uint32_t F0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise majority: a result bit is 1 when at least two of the three input bits are.
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
// Bitwise choice: takes the bit of y where x is 1 and the bit of z where x is 0.
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }

// Message word j + 16, from the sixteen words before it.
#define EXPAND(j) \
  w[(j) + 16] = P1(w[j] ^ w[(j) + 7] ^ Rol(w[(j) + 13], 15)) ^ Rol(w[(j) + 3], 7) ^ w[(j) + 10]

// Updates four of the eight variables in place rather than shifting all of them along. tt1 and tt2
// must be complete before B, F, D and H are overwritten, because they read the old values.
#define ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                 \
  do {                                                           \
    uint32_t a12 = Rol(A, 12);                                   \
    uint32_t ss1 = Rol(a12 + E + RoundConst(j), 7);              \
    uint32_t tt1 = FF(A, B, C) + D + (ss1 ^ a12) + (w[j] ^ w[(j) + 4]); \
    uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];                 \
    B = Rol(B, 9);                                               \
    F = Rol(F, 19);                                              \
    D = tt1;                                                     \
    H = P0(tt2);                                                 \
  } while (0)

// The argument order rotates to stand in for the register shift: the new first word is written
// into d, so the next round passes d first. After four rounds every name is back in its place.
#define ROUND4(j, FF, GG)                               \
  ROUND(a, b, c, d, e, f, g, h, (j) + 0, FF, GG);       \
  ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);       \
  ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);       \
  ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

// Must run in ascending order: EXPAND(j + 3) reads w[j + 16], which EXPAND(j) has just produced.
#define EXPAND4(j) EXPAND(j); EXPAND((j) + 1); EXPAND((j) + 2); EXPAND((j) + 3)

}  // namespace

// sm3_plain_compress: |blocks| 64-byte blocks of |p| into the chaining value.
extern "C" void sm3_plain_compress(sm3_plain_ctx_t *s, const uint8_t *p, size_t blocks) {
  // Round j also reads w[j + 4], so round 63 needs w[67] and the schedule has 68 words, not 64.
  uint32_t w[68];
  for (size_t n = 0; n < blocks; ++n, p += 64) {
    w[0] = LoadBe32(p);      w[1] = LoadBe32(p + 4);   w[2] = LoadBe32(p + 8);   w[3] = LoadBe32(p + 12);
    w[4] = LoadBe32(p + 16); w[5] = LoadBe32(p + 20);  w[6] = LoadBe32(p + 24);  w[7] = LoadBe32(p + 28);
    w[8] = LoadBe32(p + 32); w[9] = LoadBe32(p + 36);  w[10] = LoadBe32(p + 40); w[11] = LoadBe32(p + 44);
    w[12] = LoadBe32(p + 48); w[13] = LoadBe32(p + 52); w[14] = LoadBe32(p + 56); w[15] = LoadBe32(p + 60);
    // Thirteen groups of four produce the 52 words w[16]..w[67].
    EXPAND4(0); EXPAND4(4); EXPAND4(8); EXPAND4(12); EXPAND4(16); EXPAND4(20); EXPAND4(24);
    EXPAND4(28); EXPAND4(32); EXPAND4(36); EXPAND4(40); EXPAND4(44); EXPAND4(48);
    // The rounds work on copies because the old chaining value in s is XORed with their result at
    // the end of the block.
    uint32_t a = s->A, b = s->B, c = s->C, d = s->D, e = s->E, f = s->F, g = s->G, h = s->H;
    ROUND4(0, F0, F0); ROUND4(4, F0, F0); ROUND4(8, F0, F0); ROUND4(12, F0, F0);
    ROUND4(16, FF1, GG1); ROUND4(20, FF1, GG1); ROUND4(24, FF1, GG1); ROUND4(28, FF1, GG1);
    ROUND4(32, FF1, GG1); ROUND4(36, FF1, GG1); ROUND4(40, FF1, GG1); ROUND4(44, FF1, GG1);
    ROUND4(48, FF1, GG1); ROUND4(52, FF1, GG1); ROUND4(56, FF1, GG1); ROUND4(60, FF1, GG1);
    s->A ^= a; s->B ^= b; s->C ^= c; s->D ^= d; s->E ^= e; s->F ^= f; s->G ^= g; s->H ^= h;
  }
  // The schedule is derived from message bytes; OPENSSL_cleanse wipes it in a way the compiler
  // does not drop as a dead store.
  OPENSSL_cleanse(w, sizeof w);
}

extern "C" {

QLX_EXPORT int _sm3_init(sm3_plain_ctx_t *s) {
  const uint32_t *iv = qlx::sm3::kIv;
  s->A = iv[0]; s->B = iv[1]; s->C = iv[2]; s->D = iv[3];
  s->E = iv[4]; s->F = iv[5]; s->G = iv[6]; s->H = iv[7];
  s->len_lo = 0;
  s->len_hi = 0;
  std::memset(s->buf, 0, sizeof s->buf);
  s->num = 0;
  return 1;
}

QLX_EXPORT int _sm3_update(sm3_plain_ctx_t *s, const void *data, size_t n) {
  // Returns before data is touched, so an empty update may pass a null pointer.
  if (n == 0) return 1;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // 64-bit bit count in two words, wrapping at 2^64 bits.
  uint32_t add_lo = static_cast<uint32_t>(n << 3);
  uint32_t lo = s->len_lo + add_lo;
  // An unsigned sum smaller than one of its operands has wrapped, so a carry goes into the high
  // word.
  if (lo < s->len_lo) s->len_hi += 1;
  s->len_lo = lo;
  // These are the bits that n << 3 loses from the low word: for n = 2^29 bytes the low word gains
  // 0 and the high word gains 1.
  s->len_hi += static_cast<uint32_t>(n >> 29);
  if (s->num > 0) {
    size_t fill = 64 - s->num;
    // Input that exactly completes the block falls through and is compressed, so num stays below
    // 64 between calls. With num = 10 and n = 200, 54 bytes fill the buffer, two blocks are
    // compressed directly and 18 bytes remain.
    if (n < fill) {
      std::memcpy(s->buf + s->num, p, n);
      s->num += static_cast<uint32_t>(n);
      return 1;
    }
    std::memcpy(s->buf + s->num, p, fill);
    sm3_plain_compress(s, s->buf, 1);
    p += fill;
    n -= fill;
    s->num = 0;
    OPENSSL_cleanse(s->buf, sizeof s->buf);
  }
  size_t blocks = n / 64;
  if (blocks > 0) sm3_plain_compress(s, p, blocks);
  size_t r = n % 64;
  if (r > 0) std::memcpy(s->buf, p + blocks * 64, r);
  s->num = static_cast<uint32_t>(r);
  return 1;
}

// Pads, appends the 64-bit bit count and writes 32 bytes to md. The chaining value and length are
// not reset, so _sm3_init must come before the next message.
QLX_EXPORT int _sm3_final(uint8_t *md, sm3_plain_ctx_t *s) {
  uint32_t k = s->num;
  s->buf[k++] = 0x80;
  // k already counts the 0x80 byte. With num = 55, k is 56 and the length just fits; with num =
  // 56, k is 57, so this block is zero-filled and compressed and the length moves to a second one.
  if (k > 56) {
    std::memset(s->buf + k, 0, 64 - k);
    sm3_plain_compress(s, s->buf, 1);
    k = 0;
  }
  std::memset(s->buf + k, 0, 56 - k);
  // High word first, which makes bytes 56..63 one big-endian 64-bit count.
  StoreBe32(s->buf + 56, s->len_hi);
  StoreBe32(s->buf + 60, s->len_lo);
  sm3_plain_compress(s, s->buf, 1);
  s->num = 0;
  OPENSSL_cleanse(s->buf, sizeof s->buf);
  StoreBe32(md, s->A); StoreBe32(md + 4, s->B); StoreBe32(md + 8, s->C); StoreBe32(md + 12, s->D);
  StoreBe32(md + 16, s->E); StoreBe32(md + 20, s->F); StoreBe32(md + 24, s->G); StoreBe32(md + 28, s->H);
  return 1;
}

}  // extern "C"
