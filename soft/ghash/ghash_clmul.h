// ghash_clmul.h - carry-less multiplication helpers of the GHASH files
// (internal linkage; included by ISA-flagged files only).
//
// Values live bit-reflected in registers: a GCM block loaded with its 16
// bytes reversed. Multiplying by a "twisted" key (the key shifted left by
// one bit modulo the reflected polynomial) makes the 256-bit carry-less
// product land without the usual one-bit shift; reduce() folds it with two
// multiplications by 0xC2 << 56.
#ifndef QLX_SOFT_GHASH_CLMUL_H
#define QLX_SOFT_GHASH_CLMUL_H

#include <immintrin.h>
#include <stdint.h>

namespace {

alignas(16) const uint8_t kRev16[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

inline __m128i rev_mask() { return _mm_load_si128(reinterpret_cast<const __m128i *>(kRev16)); }
inline __m128i poly() { return _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1); }

// Twisted key from a reflected value: x << 1 as a 128-bit value, and the
// polynomial XORed in when the top bit fell out.
inline __m128i twist_reg(__m128i x) {
  __m128i carry = _mm_srli_epi64(x, 63);                       // top bit of each half
  __m128i sh = _mm_or_si128(_mm_slli_epi64(x, 1), _mm_slli_si128(carry, 8));
  __m128i top = _mm_shuffle_epi32(carry, 0xAA);                // bit 127 (dword 2)
  __m128i mask = _mm_sub_epi32(_mm_setzero_si128(), top);      // all ones when set
  return _mm_xor_si128(sh, _mm_and_si128(mask, poly()));
}
// Inverse of twist_reg.
inline __m128i untwist_reg(__m128i t) {
  alignas(16) uint64_t q[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(q), t);
  uint64_t lo = q[0], hi = q[1], low = lo & 1;
  if (low) {
    hi ^= 0xC200000000000000ull;
    lo ^= 1;
  }
  uint64_t nlo = (lo >> 1) | (hi << 63), nhi = (hi >> 1) | (low << 63);
  return _mm_set_epi64x(static_cast<long long>(nhi), static_cast<long long>(nlo));
}

// A twisted table entry ([0] high half, [1] low half) into a register.
inline __m128i twist(const uint64_t h[2]) {
  return _mm_set_epi64x(static_cast<long long>(h[0]), static_cast<long long>(h[1]));
}

inline __m128i reduce(__m128i lo, __m128i hi) {
  __m128i p = poly();
  __m128i t = _mm_clmulepi64_si128(lo, p, 0x10);
  lo = _mm_shuffle_epi32(lo, 0x4E);
  lo = _mm_xor_si128(lo, t);
  t = _mm_clmulepi64_si128(lo, p, 0x10);
  lo = _mm_shuffle_epi32(lo, 0x4E);
  lo = _mm_xor_si128(lo, t);
  return _mm_xor_si128(lo, hi);
}

// Accumulate the unreduced product a * b into lo/mid/hi.
inline void mul_acc(__m128i a, __m128i b, __m128i &lo, __m128i &mid, __m128i &hi) {
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

inline __m128i finish(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  return reduce(lo, hi);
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

// One group of 16 blocks with the running value |x|:
//   X' = (X ^ B0) H^16 ^ B1 H^15 ^ ... ^ B15 H
// with Karatsuba, blocks in pairs: |pair(p, &l, &h)| gives pair p (blocks
// 2p and 2p + 1) as one register of both low halves and one of both high
// halves (reflected), so the pair's (lo ^ hi) is a plain XOR and a block
// costs three multiplications. The pair with the group's first block goes
// last: X joins that block there, so only its three products and the
// reduction wait for the last group.
template <typename Pair>
inline __m128i group16(__m128i x, const Keys16 &k, Pair pair) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
#pragma GCC unroll 8
  for (int i = 1; i <= 8; ++i) {
    const int p = i & 7;
    __m128i l, h;
    pair(p, &l, &h);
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

#endif
