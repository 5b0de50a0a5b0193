// ghash_pclmul_blocks.h - the PCLMULQDQ GHASH loop (internal linkage),
// compiled once per instruction set by the files that include it:
// ghash_aesni.cpp (SSE4.1) and ghash_vl_avx512.cpp (the same code in EVEX
// form, where three-way XORs save the port the multiplications use).
//
// Long runs take 16 blocks per reduction:
//   X' = (X ^ B0) H^16 ^ B1 H^15 ^ ... ^ B15 H
// with Karatsuba (three multiplications per block: lo, hi and
// (b.lo ^ b.hi)(h.lo ^ h.hi)). Blocks go in pairs: one register holds
// the low halves of both, one the high halves (each made by a blend of
// overlapping loads and one byte shuffle), so the pair's (lo ^ hi) is a
// plain XOR and a block costs three multiplications and one shuffle, the
// port those share being what limits the speed. The sums are reduced
// once per group. What is left (fewer than 16 blocks) goes 8 at a time,
// then one by one. The copying form stores each block of a group from
// the registers its hash step loaded it into (two stores per pair, no
// extra load and no work on the shuffle port).
#ifndef QLX_SOFT_GHASH_PCLMUL_BLOCKS_H
#define QLX_SOFT_GHASH_PCLMUL_BLOCKS_H

#include <string.h>

#include "soft/ghash/ghash_clmul.h"

namespace {

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
// Bits 0-63 from |a|, 64-127 from |b| (a blend, not a shuffle).
inline __m128i blend_hi(__m128i a, __m128i b) {
  return _mm_castpd_si128(_mm_blend_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 2));
}

// One group of 16 blocks at |in| with the running value |x| (see
// group16). |mq| reverses the bytes of each 64-bit half: the reflected
// block's low half is its bytes 8-15 reversed, its high half bytes 0-7
// reversed; a blend of overlapping loads and one shuffle make each pair
// register. kCopy: the group's 256 bytes are also stored at |out|.
template <bool kCopy>
inline __m128i step16(__m128i x, const Keys16 &k, const uint8_t *in, uint8_t *out, __m128i mq) {
  return group16(x, k, [&](int p, __m128i *l, __m128i *h) {
    const uint8_t *r = in + 32 * p;  // blocks a (r) and b (r + 16)
    const __m128i u = load(r), v = load(r + 8), w = load(r + 16);
    if (kCopy) {
      store(out + 32 * p, u);
      store(out + 32 * p + 16, w);
    }
    *h = _mm_shuffle_epi8(blend_hi(u, v), mq);  // a.hi, b.hi
    *l = _mm_shuffle_epi8(blend_hi(v, w), mq);  // a.lo, b.lo
  });
}

// GHASH of |n| blocks at |in|; kCopy: they are also copied to |out|.
template <bool kCopy>
void ghash_blocks(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in, size_t n) {
  const __m128i m = rev_mask();
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
  if (n >= 16) {
    const __m128i mq = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    const Keys16 k(Htable);
    for (; n >= 16; n -= 16, in += 256) {
      x = step16<kCopy>(x, k, in, out, mq);
      if (kCopy) out += 256;
    }
  }
  if (kCopy && n != 0) memcpy(out, in, 16 * n);  // fewer than 16 blocks left
  if (n >= 8) {
    __m128i hp[8];
    for (int i = 0; i < 8; ++i) hp[i] = twist(Htable[i]);  // hp[i] = H^(i+1)
    for (; n >= 8; n -= 8, in += 128) {
      __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
      for (int j = 0; j < 8; ++j) {
        __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * j)), m);
        if (j == 0) b = _mm_xor_si128(b, x);
        mul_acc(b, hp[7 - j], lo, mid, hi);
      }
      x = finish(lo, mid, hi);
    }
  }
  if (n != 0) {  // one by one: only H is needed
    const __m128i h = twist(Htable[0]);
    for (; n > 0; --n, in += 16) {
      __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), m);
      __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
      mul_acc(_mm_xor_si128(b, x), h, lo, mid, hi);
      x = finish(lo, mid, hi);
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
}

}  // namespace

#endif
