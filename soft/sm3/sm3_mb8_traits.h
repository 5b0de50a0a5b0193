/* sm3_mb8_traits.h - the 8-lane (256-bit) vector operations of the
 * multi-lane SM3 kernel with AVX2 only: rotations as shift pairs, the
 * three-input functions from two-input logic, and the message load (two
 * 8x8 word transposes). Internal linkage; the AVX-512VL build derives from
 * it and replaces the rotations and three-input functions. */
#ifndef QLX_SOFT_SM3_MB8_TRAITS_H
#define QLX_SOFT_SM3_MB8_TRAITS_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "soft/sm3/sm3_mb_consts.h"

namespace {

struct Avx2x8 {
  using V = __m256i;
  static constexpr int kLanes = 8;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Xor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  static V Ff1(V a, V b, V c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  static V Gg1(V e, V f, V g) { return _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g); }
  template <int R>
  static V Rol(V x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
  }
  // Rotation by 8 as one byte shuffle; P1 (off the critical path) uses it
  // to trade a shift pair for a shuffle:
  // x ^ (x <<< 15) ^ (x <<< 23) = x ^ ((x ^ (x <<< 8)) <<< 15).
  static V Rol8(V x) {
    const V r8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6,
                                  11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, r8);
  }
  template <int R>
  static V RolXor(V y, V x) {  // (y <<< R) ^ x, the shifted halves being disjoint
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_slli_epi32(y, R), _mm256_srli_epi32(y, 32 - R)), x);
  }
  // P0 sits on the round's critical path: its four shifts run side by side
  // and the XOR tree is three deep.
  static V P0(V x) {
    const V a = _mm256_xor_si256(_mm256_slli_epi32(x, 9), _mm256_srli_epi32(x, 23));
    const V b = _mm256_xor_si256(_mm256_slli_epi32(x, 17), _mm256_srli_epi32(x, 15));
    return _mm256_xor_si256(_mm256_xor_si256(a, b), x);
  }
  static V P1(V x) { return RolXor<15>(_mm256_xor_si256(x, Rol8(x)), x); }
  static V Set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  // x + round constant J, added from its 32-byte table row.
  template <int J>
  static V AddK(V x) {
    const uint32_t *row = qlx::sm3::kMbRows.k[qlx::sm3::MbRow(J)];
    asm("" : "+r"(row));  // a memory operand, not a rebuilt constant
    return _mm256_add_epi32(x, _mm256_load_si256(reinterpret_cast<const __m256i *>(row)));
  }
  static V LoadU(const uint32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void StoreU(uint32_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static inline __attribute__((always_inline)) void LoadMessage(const uint8_t *const *p, size_t off, V w[16]) {
    const V bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                     5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      V r[8], t[8], u[8];
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i)
        r[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[i] + off + 32 * h)), bswap);
#pragma GCC unroll 8
      for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
      }
#pragma GCC unroll 8
      for (int i = 0; i < 2; ++i) {
        u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
      }
      // u[j] (rows 0..3) and u[4 + j] (rows 4..7): 128-bit half L holds
      // column 4L + j.
#pragma GCC unroll 8
      for (int j = 0; j < 4; ++j) {
        w[8 * h + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
        w[8 * h + 4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
      }
    }
  }
};

}  // namespace

#endif
