// The AVX-512VL build of the single-stream compression: the message
// expansion rotates with VPROLD and folds three-way XORs into VPTERNLOGD.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "soft/sm3/sm3_transform_tmpl.h"

namespace {

struct Avx512VlOps {
  template <int R>
  static __m128i Rol(__m128i x) {
    return _mm_rol_epi32(x, R);
  }
  static __m128i Xor3(__m128i a, __m128i b, __m128i c) { return _mm_ternarylogic_epi32(a, b, c, 0x96); }
};

}  // namespace

extern "C" void qlx_sm3_transform_avx512vl(sm3_ctx_t *st, const uint8_t *p, int64_t n) {
  qlx::sm3::TransformBlocks<Avx512VlOps>(st, p, n);
  _mm256_zeroall();
}
