/* sm3_mb8_traits.h - the 8-lane (256-bit) vector operations of the
 * multi-lane SM3 kernel with AVX2 only: rotations as shift pairs, the
 * three-input functions from two-input logic, and the message load (two
 * 8x8 word transposes). Internal linkage; the AVX-512VL build derives from
 * it and replaces the rotations and three-input functions. */
#ifndef QLX_SOFT_SM3_MB8_TRAITS_H
#define QLX_SOFT_SM3_MB8_TRAITS_H

#include <immintrin.h>

#include <cstdint>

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
  static V Set1(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static V LoadU(const uint32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void StoreU(uint32_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static void LoadMessage(const uint8_t *const *p, V w[16]) {
    const V bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                     5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (int h = 0; h < 2; ++h) {
      V r[8], t[8], u[8];
      for (int i = 0; i < 8; ++i)
        r[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[i] + 32 * h)), bswap);
      for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
      }
      for (int i = 0; i < 2; ++i) {
        u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
      }
      // u[j] (rows 0..3) and u[4 + j] (rows 4..7): 128-bit half L holds
      // column 4L + j.
      for (int j = 0; j < 4; ++j) {
        w[8 * h + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
        w[8 * h + 4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
      }
    }
  }
};

}  // namespace

#endif
