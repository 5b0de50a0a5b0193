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

}  // namespace

#endif
