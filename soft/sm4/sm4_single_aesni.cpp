// sm4_single_aesni.cpp - one-block SM4 and the key schedule with AES-NI,
// table-free: the S-box's inversion is AESENCLAST, the affine maps around
// it are nibble lookups by PSHUFB from tables held in registers, so no
// memory address depends on key or data.
//
// Each word is kept broadcast to all four 32-bit lanes. AESENCLAST's
// ShiftRows moves byte (row r, column c) to column c - r; with four equal
// columns that changes nothing, so no inverse shuffle is needed.
//
// The block function shortens the round chain the way the GFNI serial
// kernel does (sm4_serial_avx512.cpp): words are held in the basis
// Y(w) = M(w), M the linear part of the S-box's input map on each byte, so
// the round input goes straight into AESENCLAST (the map's constant is
// folded into the round keys). On the output side the lookups give, from
// the AESENCLAST result r, U_m = M(h_m(S)) with S the S-box output and h_m
// the in-byte parts of L (h0 = id ^ shl2, h1 = shl2 ^ shr6, h3 = shr6 ^ id
// by the source byte's distance 0, 1 and 2, 3), and
//   Y(L(S)) = U0 ^ rol8(U1) ^ rol16(U1) ^ rol24(U3).
// A round is one AESENCLAST, one nibble lookup, one byte rotation and two
// XOR levels. Words leave the basis when the block is stored.
#include <immintrin.h>
#include <openssl/crypto.h>
#include <stdint.h>
#include <string.h>

#include "soft/sm4/sm4_core.h"
#include "soft/sm4/sm4_single.h"

namespace {

inline __m128i ld(const uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }

// Byte shuffles rotating every 32-bit lane left by 8, 16, 24 bits.
alignas(16) const uint8_t kRol8[16] = {3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14};
alignas(16) const uint8_t kRol16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) const uint8_t kRol24[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// Byte maps as functions, for building the tables below at compile time.
constexpr uint8_t pre(uint8_t x) { return kPreLo[x & 15] ^ kPreHi[x >> 4]; }    // input map
constexpr uint8_t pre_lin(uint8_t x) { return pre(x) ^ pre(0); }                 // its linear part M
constexpr uint8_t post(uint8_t r) { return kPostLo[r & 15] ^ kPostHi[r >> 4]; }  // AESENCLAST(key 0) -> S
constexpr uint8_t h0(uint8_t s) { return static_cast<uint8_t>(s ^ (s << 2)); }
constexpr uint8_t h1(uint8_t s) { return static_cast<uint8_t>((s << 2) | (s >> 6)); }
constexpr uint8_t h3(uint8_t s) { return static_cast<uint8_t>(s ^ (s >> 6)); }
constexpr uint8_t pre_lin_inv(uint8_t y) {
  for (unsigned b = 0; b < 256; ++b)
    if (pre_lin(static_cast<uint8_t>(b)) == y) return static_cast<uint8_t>(b);
  return 0;
}

// Nibble tables of an affine byte map f: f(x) = lo[x & 15] ^ hi[x >> 4].
struct Nib {
  alignas(16) uint8_t lo[16];
  alignas(16) uint8_t hi[16];
};
template <class F>
constexpr Nib nib_of(F f) {
  Nib n{};
  for (int i = 0; i < 16; ++i) {
    n.lo[i] = f(static_cast<uint8_t>(i));
    n.hi[i] = static_cast<uint8_t>(f(static_cast<uint8_t>(i << 4)) ^ f(0));
  }
  return n;
}
constexpr Nib kU0 = nib_of([](uint8_t r) { return pre_lin(h0(post(r))); });
constexpr Nib kU1 = nib_of([](uint8_t r) { return pre_lin(h1(post(r))); });
constexpr Nib kU3 = nib_of([](uint8_t r) { return pre_lin(h3(post(r))); });
constexpr Nib kToY = nib_of([](uint8_t x) { return pre_lin(x); });
constexpr Nib kFromY = nib_of([](uint8_t y) { return pre_lin_inv(y); });
static_assert(pre_lin_inv(pre_lin(0x5A)) == 0x5A && pre_lin_inv(pre_lin(0xC3)) == 0xC3, "input map invertible");

struct Consts {
  __m128i nib, u0l, u0h, u1l, u1h, u3l, u3h, r8, r16, r24;
};
inline Consts consts() {
  return Consts{_mm_set1_epi8(0x0F), ld(kU0.lo), ld(kU0.hi), ld(kU1.lo), ld(kU1.hi), ld(kU3.lo), ld(kU3.hi),
                ld(kRol8),           ld(kRol16), ld(kRol24)};
}

inline __m128i apply(const Nib &n, __m128i v, __m128i nib) {
  __m128i lo = _mm_and_si128(v, nib), hi = _mm_and_si128(_mm_srli_epi32(v, 4), nib);
  return _mm_xor_si128(_mm_shuffle_epi8(ld(n.lo), lo), _mm_shuffle_epi8(ld(n.hi), hi));
}

// Y(L(S(t))) from the basis round input u = Y(t) ^ pre(0) (broadcast).
inline __attribute__((always_inline)) __m128i round_y(const Consts &c, __m128i u) {
  __m128i r = _mm_aesenclast_si128(u, _mm_setzero_si128());
  __m128i lo = _mm_and_si128(r, c.nib), hi = _mm_and_si128(_mm_srli_epi32(r, 4), c.nib);
  __m128i u0 = _mm_xor_si128(_mm_shuffle_epi8(c.u0l, lo), _mm_shuffle_epi8(c.u0h, hi));
  __m128i u1 = _mm_xor_si128(_mm_shuffle_epi8(c.u1l, lo), _mm_shuffle_epi8(c.u1h, hi));
  __m128i u3 = _mm_xor_si128(_mm_shuffle_epi8(c.u3l, lo), _mm_shuffle_epi8(c.u3h, hi));
  __m128i a = _mm_xor_si128(u0, _mm_shuffle_epi8(u1, c.r8));
  __m128i b = _mm_xor_si128(_mm_shuffle_epi8(u1, c.r16), _mm_shuffle_epi8(u3, c.r24));
  return _mm_xor_si128(a, b);
}

const __m128i kBswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);

// Round keys in the basis with the input map's constant folded in, each
// broadcast (a round then reads its key with no shuffle).
inline void keys_to_basis(const uint32_t *rk, __m128i nib, __m128i *rky) {
  const __m128i c = _mm_set1_epi8(static_cast<char>(pre(0)));
  for (int i = 0; i < 32; i += 4) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + i));
    k = _mm_xor_si128(apply(kToY, k, nib), c);
    rky[i] = _mm_shuffle_epi32(k, 0x00);
    rky[i + 1] = _mm_shuffle_epi32(k, 0x55);
    rky[i + 2] = _mm_shuffle_epi32(k, 0xAA);
    rky[i + 3] = _mm_shuffle_epi32(k, 0xFF);
  }
}

// Block bytes (big-endian words) -> basis words, each broadcast.
inline void load_y(__m128i blk, __m128i nib, __m128i *x) {
  __m128i v = apply(kToY, _mm_shuffle_epi8(blk, kBswap), nib);
  x[0] = _mm_shuffle_epi32(v, 0x00);
  x[1] = _mm_shuffle_epi32(v, 0x55);
  x[2] = _mm_shuffle_epi32(v, 0xAA);
  x[3] = _mm_shuffle_epi32(v, 0xFF);
}
// X35..X32 (x[3]..x[0], basis) -> output block bytes.
inline __m128i store_y(const __m128i *x, __m128i nib) {
  __m128i v = _mm_unpacklo_epi64(_mm_unpacklo_epi32(x[3], x[2]), _mm_unpacklo_epi32(x[1], x[0]));
  return _mm_shuffle_epi8(apply(kFromY, v, nib), kBswap);
}

inline __attribute__((always_inline)) void rounds(const Consts &c, __m128i *x, const __m128i *rky) {
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) {
    // x[i+1] ^ x[i+2] and the key are ready early; x[i+3] came last.
    __m128i early = _mm_xor_si128(_mm_xor_si128(x[(i + 1) & 3], x[(i + 2) & 3]), rky[i]);
    x[i & 3] = _mm_xor_si128(x[i & 3], round_y(c, _mm_xor_si128(early, x[(i + 3) & 3])));
  }
}

// The S-box of every byte for the key schedule: S = post(AESENCLAST(pre)).
inline __m128i sbox(const Consts &c, __m128i v) {
  __m128i u = _mm_xor_si128(apply(kToY, v, c.nib), _mm_set1_epi8(static_cast<char>(pre(0))));
  __m128i r = _mm_aesenclast_si128(u, _mm_setzero_si128());
  static constexpr Nib kPost = nib_of([](uint8_t q) { return post(q); });
  return apply(kPost, r, c.nib);
}

inline __m128i rol(__m128i v, int n) { return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n)); }
inline uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline __m128i bcast(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
inline uint32_t word(__m128i v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }

}  // namespace

namespace qlx::sm4 {

void aesni_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) {
  const Consts c = consts();
  __m128i rky[32];
  keys_to_basis(rk, c.nib, rky);
  __m128i x[4];
  load_y(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), c.nib, x);
  rounds(c, x, rky);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), store_y(x, c.nib));
  OPENSSL_cleanse(rky, sizeof(rky));
}

void aesni_cbc_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16], size_t nblocks) {
  if (nblocks == 0) return;
  const Consts c = consts();
  __m128i rky[32];
  keys_to_basis(rk, c.nib, rky);
  // The chain stays in the basis: the next block's words are Y(P) ^ Y(C),
  // Y(C) being X35..X32 of the block before.
  __m128i x[4], chain[4], p[4];
  load_y(_mm_loadu_si128(reinterpret_cast<const __m128i *>(iv)), c.nib, chain);
  for (size_t b = 0; b < nblocks; ++b) {
    load_y(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * b)), c.nib, p);
    for (int k = 0; k < 4; ++k) x[k] = _mm_xor_si128(p[k], chain[k]);
    rounds(c, x, rky);
    for (int k = 0; k < 4; ++k) chain[k] = x[3 - k];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * b), store_y(x, c.nib));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + 16 * (nblocks - 1))));
  OPENSSL_cleanse(rky, sizeof(rky));
}

void aesni_set_key(const uint8_t key[16], uint32_t rk_enc[32]) {
  const Consts c = consts();
  __m128i k[4];
  for (int i = 0; i < 4; ++i) k[i] = bcast(load_be32(key + 4 * i) ^ SM4_FK[i]);
  for (int i = 0; i < 32; ++i) {
    __m128i v = _mm_xor_si128(_mm_xor_si128(k[(i + 1) & 3], k[(i + 2) & 3]), _mm_xor_si128(k[(i + 3) & 3], bcast(CK[i])));
    __m128i b = sbox(c, v);
    // L'(B) = B ^ B<<<13 ^ B<<<23.
    k[i & 3] = _mm_xor_si128(k[i & 3], _mm_xor_si128(b, _mm_xor_si128(rol(b, 13), rol(b, 23))));
    rk_enc[i] = word(k[i & 3]);
  }
  for (int i = 0; i < 4; ++i) k[i] = _mm_setzero_si128();
  __asm__ volatile("" ::"x"(k[0]), "x"(k[1]), "x"(k[2]), "x"(k[3]));
}

}  // namespace qlx::sm4
