// ghash_aesni.cpp - GHASH with PCLMULQDQ, 8 blocks aggregated per
// reduction: X' = (X ^ B0) H^8 ^ B1 H^7 ^ ... ^ B7 H.
#include <string.h>

#include "soft/ghash/ghash.h"
#include "soft/ghash/ghash_clmul.h"

namespace qlx::ghash {

void gmult_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2]) {
  __m128i m = rev_mask();
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  mul_acc(x, twist(Htable[0]), lo, mid, hi);
  x = finish(lo, mid, hi);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
}

void ghash_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t n) {
  __m128i m = rev_mask();
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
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

}  // namespace qlx::ghash
