// ghash_aesni.cpp - GHASH with PCLMULQDQ (SSE4.1 encoding; the loop is in
// ghash_pclmul_blocks.h).
#include "soft/ghash/ghash.h"
#include "soft/ghash/ghash_pclmul_blocks.h"

namespace qlx::ghash {

// Works on reflected values: Xi is byte-reversed on entry and reversed back before it is stored. A
// single multiply needs only H, which is Htable[0]; the two loop entry points hand their blocks to
// the shared template.
void gmult_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2]) {
  __m128i m = rev_mask();
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  mul_acc(x, twist(Htable[0]), lo, mid, hi);
  x = finish(lo, mid, hi);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
}

void ghash_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t n) {
  // Null is fine as the output, since with kCopy false nothing is stored through it.
  ghash_blocks<false>(Xi, Htable, nullptr, in, n);
}

void ghash_copy_pclmul(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in, size_t n) {
  ghash_blocks<true>(Xi, Htable, out, in, n);
}

}  // namespace qlx::ghash
