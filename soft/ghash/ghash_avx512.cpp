// ghash_avx512.cpp - GHASH with VPCLMULQDQ on 512-bit registers, 16 blocks
// (four registers of four blocks) aggregated per reduction:
// X' = (X ^ B0) H^16 ^ B1 H^15 ^ ... ^ B15 H.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <string.h>

#include "soft/ghash/ghash.h"
#include "soft/ghash/ghash_clmul.h"

namespace qlx::ghash {

size_t ghash_vpclmul16(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t n) {
  const size_t total = n - n % 16;
  if (total == 0) return 0;
  const __m128i m = rev_mask();
  const __m512i m4 = _mm512_broadcast_i32x4(m);
  // Register j, lane l multiplies block 4j + l by H^(16 - 4j - l).
  __m512i hp[4];
  for (int j = 0; j < 4; ++j) {
    __m128i l0 = twist(Htable[15 - 4 * j]), l1 = twist(Htable[14 - 4 * j]);
    __m128i l2 = twist(Htable[13 - 4 * j]), l3 = twist(Htable[12 - 4 * j]);
    __m512i v = _mm512_castsi128_si512(l0);
    v = _mm512_inserti32x4(v, l1, 1);
    v = _mm512_inserti32x4(v, l2, 2);
    hp[j] = _mm512_inserti32x4(v, l3, 3);
  }
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
  for (size_t done = 0; done < total; done += 16, in += 256) {
    __m512i lo = _mm512_setzero_si512(), mid = lo, hi = lo;
    for (int j = 0; j < 4; ++j) {
      __m512i b = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 64 * j), m4);
      if (j == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
      lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(b, hp[j], 0x00));
      hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(b, hp[j], 0x11));
      mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(b, hp[j], 0x01),
                                      _mm512_clmulepi64_epi128(b, hp[j], 0x10), 0x96);
    }
    auto fold = [](__m512i v) {
      __m256i a = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
      return _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    };
    x = finish(fold(lo), fold(mid), fold(hi));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
  _mm256_zeroupper();
  return total;
}

}  // namespace qlx::ghash
