// sm3_transform_avx: the single-stream SM3 compression of the AVX row
// (AVX, BMI1/BMI2). Where AVX-512VL is present the same code runs with
// VPROLD/VPTERNLOGD in the message expansion (sm3_transform_avx512.cpp).
#include "soft/sm3/sm3_transform_tmpl.h"

namespace {

struct AvxOps {
  template <int R>
  static __m128i Rol(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(x, R), _mm_srli_epi32(x, 32 - R));
  }
  static __m128i Xor3(__m128i a, __m128i b, __m128i c) { return _mm_xor_si128(_mm_xor_si128(a, b), c); }
};

}  // namespace

extern "C" QLX_EXPORT void sm3_transform_avx(sm3_ctx_t *st, const uint8_t *p, int64_t n) {
  if (n <= 0) return;
  if (qlx::sm3::CpuHasAvx512Vl()) {
    qlx_sm3_transform_avx512vl(st, p, n);
    return;
  }
  qlx::sm3::TransformBlocks<AvxOps>(st, p, n);
  _mm256_zeroall();  // message words also sat in vector registers
}
