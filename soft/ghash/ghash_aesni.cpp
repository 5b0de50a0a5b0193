// ghash_aesni.cpp - GHASH with PCLMULQDQ.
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
#include <string.h>

#include "soft/ghash/ghash.h"
#include "soft/ghash/ghash_clmul.h"

namespace qlx::ghash {

namespace {

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
// Bits 0-63 from |a|, 64-127 from |b| (a blend, not a shuffle).
inline __m128i blend_hi(__m128i a, __m128i b) {
  return _mm_castpd_si128(_mm_blend_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 2));
}

// Keys of the 16-block step: pw[j] = twisted H^(16-j), the power block j
// of a group is multiplied by; kk[p] = (pw.lo ^ pw.hi) of blocks 2p
// (bits 0-63) and 2p + 1 (bits 64-127).
struct Keys16 {
  __m128i pw[16];
  __m128i kk[8];
  explicit Keys16(const uint64_t Htable[16][2]) {
    for (int j = 0; j < 16; ++j) pw[j] = twist(Htable[15 - j]);
    for (int p = 0; p < 8; ++p) {
      const uint64_t *a = Htable[15 - 2 * p], *b = Htable[14 - 2 * p];
      kk[p] = _mm_set_epi64x(static_cast<long long>(b[0] ^ b[1]), static_cast<long long>(a[0] ^ a[1]));
    }
  }
};

// The sum lo + mid x^64 + hi x^128 reduced: reduce() with the two
// halves of |mid| put in by masks on the way (its low half joins the low
// word where the first fold swaps the words anyway, its high half before
// the second), so no byte shifts.
inline __m128i finish_masked(__m128i lo, __m128i mid, __m128i hi) {
  const __m128i p = poly(), low = _mm_set_epi64x(0, -1), high = _mm_set_epi64x(-1, 0);
  const __m128i t1 = _mm_clmulepi64_si128(lo, p, 0x10);
  const __m128i l1 = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_and_si128(mid, low)), t1);
  const __m128i t2 = _mm_clmulepi64_si128(l1, p, 0x10);
  const __m128i l2 = _mm_shuffle_epi32(_mm_xor_si128(l1, _mm_and_si128(mid, high)), 0x4E);
  return _mm_xor_si128(_mm_xor_si128(l2, t2), hi);
}

// One group of 16 blocks at |in| with the running value |x|. |mq|
// reverses the bytes of each 64-bit half: the reflected block's low half
// is its bytes 8-15 reversed, its high half bytes 0-7 reversed. The pair
// with the group's first block goes last: X joins that block there, so
// only its three products and the reduction wait for the last group.
// kCopy: the group's 256 bytes are also stored at |out|.
template <bool kCopy>
inline __m128i step16(__m128i x, const Keys16 &k, const uint8_t *in, uint8_t *out, __m128i mq) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
#pragma GCC unroll 8
  for (int i = 1; i <= 8; ++i) {
    const int p = i & 7;
    const uint8_t *r = in + 32 * p;  // blocks a (r) and b (r + 16)
    const __m128i u = load(r), v = load(r + 8), w = load(r + 16);
    if (kCopy) {
      store(out + 32 * p, u);
      store(out + 32 * p + 16, w);
    }
    __m128i h = _mm_shuffle_epi8(blend_hi(u, v), mq);  // a.hi, b.hi
    __m128i l = _mm_shuffle_epi8(blend_hi(v, w), mq);  // a.lo, b.lo
    if (p == 0) {
      l = _mm_xor_si128(l, _mm_move_epi64(x));
      h = _mm_xor_si128(h, _mm_move_epi64(_mm_shuffle_epi32(x, 0x4E)));
    }
    const __m128i kd = _mm_xor_si128(h, l);
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(l, k.pw[2 * p], 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(h, k.pw[2 * p], 0x10));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(kd, k.kk[p], 0x00));
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(l, k.pw[2 * p + 1], 0x01));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(h, k.pw[2 * p + 1], 0x11));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(kd, k.kk[p], 0x11));
    // Keeps the compiler from hoisting all 48 products ahead of the sums
    // (which spills them to the stack).
    __asm__("" : "+x"(lo), "+x"(mid), "+x"(hi));
  }
  mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));  // Karatsuba: the cross terms
  return finish_masked(lo, mid, hi);
}

}  // namespace

void gmult_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2]) {
  __m128i m = rev_mask();
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  mul_acc(x, twist(Htable[0]), lo, mid, hi);
  x = finish(lo, mid, hi);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
}

namespace {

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
  __m128i hp[8];
  for (int i = 0; i < 8; ++i) hp[i] = twist(Htable[i]);  // hp[i] = H^(i+1)
  while (n >= 8) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    for (int j = 0; j < 8; ++j) {
      __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * j)), m);
      if (j == 0) b = _mm_xor_si128(b, x);
      mul_acc(b, hp[7 - j], lo, mid, hi);
    }
    x = finish(lo, mid, hi);
    in += 128;
    n -= 8;
  }
  for (; n > 0; --n, in += 16) {
    __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), m);
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    mul_acc(_mm_xor_si128(b, x), hp[0], lo, mid, hi);
    x = finish(lo, mid, hi);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
}

}  // namespace

void ghash_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t n) {
  ghash_blocks<false>(Xi, Htable, nullptr, in, n);
}

void ghash_copy_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in, size_t n) {
  ghash_blocks<true>(Xi, Htable, out, in, n);
}

}  // namespace qlx::ghash
