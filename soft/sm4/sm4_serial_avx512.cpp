// sm4_serial_avx512.cpp - one-stream SM4 for the serial directions (CBC
// encryption) with GFNI and AVX-512VL, table-free.
//
// The round chain is kept short by working in a changed basis: every word
// is held as Y(w), the S-box's input affine map applied to each byte
// (linear part only). Then the round input Y(t) feeds the inversion step
// directly (the input constant is folded into the round keys), and the
// output side Y(L(S(t))) is, byte for byte,
//   U0 ^ rol8(U1) ^ rol16(U1) ^ rol24(U3),  U_m = M_m * inv(Y(t)) ^ c_m,
// where M_m folds the S-box's output map, the in-byte part of L's
// rotations by 2/10/18 and Y into one 8x8 matrix. A round is thus one
// inversion step (four in parallel), one rotation and two XOR levels, the
// first of which does not wait for the rotation.
// Words leave the basis only when a ciphertext block is stored.
//
// CBC runs over chunks of blocks: the plaintext of a chunk is converted to
// basis words (four blocks per instruction) before the chain reaches it,
// and the chain's raw output words are converted back to bytes after the
// chunk. The chain itself only loads and stores words. The last block of
// a call (also the returned chain value) is converted from registers, so
// a short call does not wait for its word stores to reach the cache.
#include <immintrin.h>
#include <openssl/crypto.h>
#include <stdint.h>
#include <string.h>

#include "soft/sm4/internal.h"
#include "soft/sm4/sm4_ordered_ops.h"
#include "soft/sm4/sm4_serial.h"

namespace {

// Blocks per CBC chunk (see gfni_serial_cbc_encrypt).
constexpr size_t kChunk = 16;

// GF(2^8) affine maps in the instruction's matrix layout: output bit i is
// the parity of (row byte 7 - i) & x.
constexpr uint64_t kPre = 0x34ac259e022dbc52ull;   // S-box input map, constant 0x65
constexpr uint64_t kPost = 0xd72d8e511e6c8b19ull;  // S-box output map, constant 0xD3
constexpr uint8_t kPreC = 0x65, kPostC = 0xD3;

constexpr uint8_t apply(uint64_t m, uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t row = static_cast<uint8_t>(m >> (8 * (7 - i)));
    if (__builtin_popcount(static_cast<unsigned>(row & x)) & 1) r = static_cast<uint8_t>(r | (1u << i));
  }
  return r;
}

template <class F>
constexpr uint64_t matrix_of(F f) {
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int k = 0; k < 8; ++k)
      if ((f(static_cast<uint8_t>(1u << k)) >> i) & 1) row |= 1ull << k;
    m |= row << (8 * (7 - i));
  }
  return m;
}

// In-byte parts of L: rol2 of a word puts (b << 2) in byte j and (b >> 6)
// in byte j + 1. Grouping L = id ^ rol2 ^ rol10 ^ rol18 ^ rol24 by the
// source byte's distance d gives: d0: id ^ shl2, d1 and d2: shl2 ^ shr6,
// d3: shr6 ^ id.
constexpr uint8_t h0(uint8_t s) { return static_cast<uint8_t>(s ^ (s << 2)); }
constexpr uint8_t h1(uint8_t s) { return static_cast<uint8_t>((s << 2) | (s >> 6)); }
constexpr uint8_t h3(uint8_t s) { return static_cast<uint8_t>(s ^ (s >> 6)); }

constexpr uint64_t kM0 = matrix_of([](uint8_t v) { return apply(kPre, h0(apply(kPost, v))); });
constexpr uint64_t kM1 = matrix_of([](uint8_t v) { return apply(kPre, h1(apply(kPost, v))); });
constexpr uint64_t kM3 = matrix_of([](uint8_t v) { return apply(kPre, h3(apply(kPost, v))); });
constexpr uint8_t kC0 = apply(kPre, h0(kPostC));
constexpr uint8_t kC1 = apply(kPre, h1(kPostC));
constexpr uint8_t kC3 = apply(kPre, h3(kPostC));

constexpr uint8_t pre_inverse(uint8_t y) {
  for (unsigned b = 0; b < 256; ++b)
    if (apply(kPre, static_cast<uint8_t>(b)) == y) return static_cast<uint8_t>(b);
  return 0;
}
constexpr uint64_t kPreInv = matrix_of([](uint8_t y) { return pre_inverse(y); });
static_assert(apply(kPreInv, apply(kPre, 0x5A)) == 0x5A && apply(kPreInv, apply(kPre, 0xC3)) == 0xC3,
              "input map must be invertible");

inline __m128i m128(uint64_t m) { return _mm_set1_epi64x(static_cast<long long>(m)); }

const __m128i kBswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);

// Round keys in the changed basis, the input constant folded in, and the
// XORs of neighbouring ones: kk[i] = rky[i] ^ rky[i + 1] (kk[31] unused).
inline void keys_to_basis(const uint32_t *rk, uint32_t *rky, uint32_t *kk) {
  const __m128i c = _mm_set1_epi8(static_cast<char>(kPreC));
  for (int i = 0; i < 32; i += 4) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + i));
    k = _mm_xor_si128(_mm_gf2p8affine_epi64_epi8(k, m128(kPre), 0), c);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rky + i), k);
  }
  for (int i = 0; i < 31; ++i) kk[i] = rky[i] ^ rky[i + 1];
  kk[31] = 0;
}

struct Consts {
  __m128i m0, m1, m3, rot8, rot16, rot24;
};

// Single vector instructions as ordered statements (sm4_ordered_ops.h):
// the round chain leaves the core's two GF(2^8) pipes short of slots.
// Lane 0 carries the word; other lanes are don't-care.
template <uint8_t C>
inline __attribute__((always_inline)) __m128i inv_step(__m128i s, __m128i m) {
  __m128i d;
  asm volatile("vgf2p8affineinvqb %3, %2, %1, %0" : "=v"(d) : "v"(s), "v"(m), "i"(C));
  return d;
}
// Word rotation by a whole number of bytes as a byte shuffle (measured a
// little faster than the rotate instruction on the chain).
inline __attribute__((always_inline)) __m128i rotb(__m128i s, __m128i m) { return shuf(s, m); }

// 32 rounds over x[0..3] (basis Y, lane 0 holds the word). On return
// x[0..3] = X32..X35. The round input t is carried with its copy rotated
// by 8 (t8), which turns two of the rotated parts of L into inversion
// steps on t8 (U1(t8) = rol8(U1(t))): with
//   a0 = U0(t), a3 = U3(t), b0 = U0(t8), b1 = U1(t8),
//   YL  = a0 ^ b1 ^ rol8(b1) ^ rol24(a3),
//   YL8 = b0 ^ a3 ^ rol8(b1) ^ rol16(b1)          (= rol8(YL)),
// and t' = q ^ YL, t8' = q8 ^ YL8 each take one rotation and two XOR
// levels after the inversion step, the first level off the rotations.
// q = X(i) ^ X(i+2) ^ X(i+3) ^ rk(i+1) = t ^ e(i) with
// e(i) = X(i) ^ X(i+1) ^ kk(i), kk(i) = rk(i) ^ rk(i+1), and q8 = t8 ^
// rol8(e(i)); e(i) needs only words final three rounds earlier, so it and
// its rotation are formed off the chain. X(i+4) = t' ^ q ^ X(i).
// Order within a round (program order is issue priority, see above): the
// two inversion steps that feed rotations, the other two, the three
// rotations, the previous round's X update, q, the next e, then the two
// XOR levels. Both moves were measured on the chain (about 5 and 1.5
// cycles a block): the rotations right after the inversion steps, so no
// bookkeeping shuffle is ahead of them, and e before the XOR levels.
// Word k enters as x[k] ^ late[k], late8 = rol8(late[0]). In CBC the late
// parts are the chain words X35..X32 of the block before, which that block
// finishes last: they join only the first XORs of round 0, so the next
// block's first inversion steps overlap the last round of the one before.
// t ^ late[1] and q(0) ^ late[0] need no late word at all. On return
// x[0..3] = X32..X35 and *x35r8 = rol8(X35), the next block's late8.
// The x[] and late[] arrays are indexed by constants only (every loop is
// fully unrolled), so they stay in registers: a word sent through memory
// here would put a store-to-load round trip between two blocks.
inline __attribute__((always_inline)) void rounds(const Consts &c, __m128i *x, const __m128i *late, __m128i late8,
                                                  const uint32_t *rky, const uint32_t *kk, __m128i *x35r8) {
  __m128i pe = xor3(xor3k(xor2(x[1], x[2]), x[3], rky), late[2], late[3]);
  __m128i m = xor3k(pe, x[0], kk + 0);  // ^ x[1] below
  m = xor2(m, x[1]);
  __m128i m8 = rotb(m, c.rot8);
  __m128i t = xor2(late[1], pe);
  __m128i t8 = rotb(t, c.rot8);
  __m128i e = _mm_setzero_si128(), e8 = e;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) x[k] = xor2(x[k], late[k]);
  __m128i prev_q = _mm_setzero_si128(), prev_t = prev_q;
#pragma GCC unroll 32
  for (int i = 0; i < 32; ++i) {
    __m128i b1 = inv_step<kC1>(t8, c.m1);
    __m128i a3 = inv_step<kC3>(t, c.m3);
    __m128i a0 = inv_step<kC0>(t, c.m0);
    __m128i b0 = inv_step<kC0>(t8, c.m0);
    __m128i r1 = rotb(b1, c.rot8), r24 = rotb(a3, c.rot24), r2 = rotb(b1, c.rot16);
    if (i < 31) {
      if (i > 0) x[(i - 1) & 3] = xor3(x[(i - 1) & 3], prev_t, prev_q);
      __m128i q, q8;
      if (i == 0) {
        // q(0) = t ^ X0 ^ X1 ^ kk(0) = late[0] ^ m, m free of late words.
        q = xor2(late[0], m);
        q8 = xor2(late8, m8);
      } else {
        q = xor2(t, e);
        q8 = xor2(t8, e8);
      }
      if (i < 30) {
        e = xor3k(x[(i + 1) & 3], x[(i + 2) & 3], kk + i + 1);
        e8 = rotb(e, c.rot8);
      }
      // a0 and b0 leave the second pair of inversion steps, a cycle after
      // b1 and a3: they are the accumulators of the first level. r2 is the
      // rotation issued last, so it is the accumulator of its second level
      // (a shuffle result reaches the other two operands a little later).
      __m128i tn = xor3(xor3(a0, q, b1), r1, r24);
      t8 = xor3(r2, xor3(b0, q8, a3), r1);
      prev_q = q;
      prev_t = tn;
      t = tn;
    } else {
      x[(i - 1) & 3] = xor3(x[(i - 1) & 3], prev_t, prev_q);
      __m128i x31r8 = rotb(x[i & 3], c.rot8);
      x[i & 3] = xor3(xor3(a0, x[i & 3], b1), r1, r24);
      *x35r8 = xor3(r2, xor3(b0, x31r8, a3), r1);
    }
  }
}

inline Consts consts() { return Consts{m128(kM0), m128(kM1), m128(kM3), rot_ctl(1), rot_ctl(2), rot_ctl(3)}; }

// Block (16 bytes, big-endian words) -> basis Y words in lanes 0..3.
inline __m128i to_basis(__m128i blk) {
  return _mm_gf2p8affine_epi64_epi8(_mm_shuffle_epi8(blk, kBswap), m128(kPre), 0);
}

// X35..X32 (lane 0 of each) -> output block bytes.
inline __m128i from_basis(const __m128i *x) {
  __m128i a = _mm_unpacklo_epi32(x[3], x[2]);
  __m128i b = _mm_unpacklo_epi32(x[1], x[0]);
  __m128i v = _mm_unpacklo_epi64(a, b);
  return _mm_shuffle_epi8(_mm_gf2p8affine_epi64_epi8(v, m128(kPreInv), 0), kBswap);
}

inline void split(__m128i v, __m128i *x) {
  x[0] = v;
  x[1] = _mm_shuffle_epi32(v, 0x55);
  x[2] = _mm_shuffle_epi32(v, 0xAA);
  x[3] = _mm_shuffle_epi32(v, 0xFF);
}

// Chunked conversions for CBC, four blocks per instruction: n blocks of
// bytes -> basis words, word k of block b at dst[4b + k]; and back, from
// words stored in output order (X35..X32). Accesses to the caller's
// buffers are masked to the n blocks; the word buffers are whole chunks
// (64-byte aligned), so the plaintext words are written with whole,
// unmasked stores that the chain's word loads can be served from.
inline __mmask16 word_mask(size_t blocks_left) {
  return blocks_left >= 4 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (4 * blocks_left)) - 1);
}
// Zeroes the words of n blocks (rounded up to a group of four) at a
// buffer written by blocks_to_basis.
inline void clear_words(uint32_t *w, size_t n) {
  for (size_t i = 0; i < n; i += 4) _mm512_store_si512(w + 4 * i, _mm512_setzero_si512());
  asm volatile("" : : "r"(w) : "memory");
}
inline __m512i bswap512() { return _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203); }

inline void blocks_to_basis(const uint8_t *src, uint32_t *dst, size_t n) {
  const __m512i bs = bswap512(), pre = _mm512_set1_epi64(static_cast<long long>(kPre));
  for (size_t i = 0; i < n; i += 4) {
    __m512i v = _mm512_maskz_loadu_epi32(word_mask(n - i), src + 16 * i);
    v = _mm512_gf2p8affine_epi64_epi8(_mm512_shuffle_epi8(v, bs), pre, 0);
    _mm512_store_si512(dst + 4 * i, v);
  }
}

inline void basis_to_blocks(const uint32_t *src, uint8_t *dst, size_t n) {
  const __m512i bs = bswap512(), inv = _mm512_set1_epi64(static_cast<long long>(kPreInv));
  for (size_t i = 0; i < n; i += 4) {
    __m512i v = _mm512_maskz_loadu_epi32(word_mask(n - i), src + 4 * i);
    v = _mm512_shuffle_epi8(_mm512_gf2p8affine_epi64_epi8(v, inv, 0), bs);
    _mm512_mask_storeu_epi32(dst + 16 * i, word_mask(n - i), v);
  }
}

}  // namespace

namespace qlx::sm4 {

void gfni_serial_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) {
  alignas(16) uint32_t rky[32], kk[32];
  keys_to_basis(rk, rky, kk);
  const Consts c = consts();
  __m128i x[4];
  split(to_basis(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in))), x);
  const __m128i none[4] = {};
  __m128i unused;
  rounds(c, x, none, _mm_setzero_si128(), rky, kk, &unused);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), from_basis(x));
  OPENSSL_cleanse(rky, sizeof(rky));
  OPENSSL_cleanse(kk, sizeof(kk));
}

void gfni_set_key(const uint8_t key[16], uint32_t rk_enc[32]) {
  // The S-box of a word in lane 0: input map with its constant, then the
  // inversion step with the output map.
  auto sbox = [](uint32_t w) {
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(w));
    v = _mm_gf2p8affine_epi64_epi8(v, m128(kPre), kPreC);
    v = _mm_gf2p8affineinv_epi64_epi8(v, m128(kPost), kPostC);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  };
  auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) {
    uint32_t w;
    memcpy(&w, key + 4 * i, 4);
    k[i] = __builtin_bswap32(w) ^ SM4_FK[i];
  }
  for (int i = 0; i < 32; ++i) {
    const uint32_t b = sbox(k[(i + 1) & 3] ^ k[(i + 2) & 3] ^ k[(i + 3) & 3] ^ CK[i]);
    k[i & 3] ^= b ^ rol(b, 13) ^ rol(b, 23);
    rk_enc[i] = k[i & 3];
  }
  OPENSSL_cleanse(k, sizeof(k));
}

void gfni_serial_cbc_encrypt(const uint32_t rk[32], uint8_t *out, const uint8_t *in, uint8_t iv[16],
                             size_t nblocks) {
  if (nblocks == 0) return;
  alignas(16) uint32_t rky[32], kk[32];
  // Plaintext words of the current and the next chunk, and the chain's
  // output words of the current chunk.
  alignas(64) uint32_t pw[2][4 * kChunk], cw[4 * kChunk];
  keys_to_basis(rk, rky, kk);
  const Consts c = consts();
  // The chain value stays in the basis: the next block's words are
  // Y(P) ^ Y(C), and Y(C) is X35..X32 of the block before.
  __m128i x[4], chain[4];
  split(to_basis(_mm_loadu_si128(reinterpret_cast<const __m128i *>(iv))), chain);
  __m128i chain8 = rotb(chain[0], c.rot8);
  blocks_to_basis(in, pw[0], nblocks < kChunk ? nblocks : kChunk);
  for (size_t s = 0, j = 0; s < nblocks; s += kChunk, ++j) {
    const size_t m = nblocks - s < kChunk ? nblocks - s : kChunk;
    // The next chunk's plaintext is read before this chunk's ciphertext is
    // written (so in place works) and converted ahead of the chain in
    // program order, where it takes pipe slots before the chain needs them.
    if (s + kChunk < nblocks) {
      const size_t rest = nblocks - s - kChunk;
      blocks_to_basis(in + 16 * (s + kChunk), pw[(j + 1) & 1], rest < kChunk ? rest : kChunk);
    }
    const uint32_t *w = pw[j & 1];
    for (size_t b = 0; b < m; ++b) {
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) x[k] = _mm_cvtsi32_si128(static_cast<int>(w[4 * b + k]));
      rounds(c, x, chain, chain8, rky, kk, &chain8);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        chain[k] = x[3 - k];
        _mm_storeu_si32(cw + 4 * b + k, x[3 - k]);
      }
    }
    // The call's last block goes out from registers below.
    basis_to_blocks(cw, out + 16 * s, s + m == nblocks ? m - 1 : m);
  }
  const __m128i last = from_basis(x);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * (nblocks - 1)), last);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(iv), last);
  OPENSSL_cleanse(rky, sizeof(rky));
  OPENSSL_cleanse(kk, sizeof(kk));
  // The plaintext words are cleared too, with plain vector stores over the
  // part this call wrote (each buffer's extent is set by the first chunk it
  // held) and a compiler barrier that keeps the stores. The ciphertext
  // words are public.
  clear_words(pw[0], nblocks < kChunk ? nblocks : kChunk);
  if (nblocks > kChunk) clear_words(pw[1], nblocks - kChunk < kChunk ? nblocks - kChunk : kChunk);
}

}  // namespace qlx::sm4
