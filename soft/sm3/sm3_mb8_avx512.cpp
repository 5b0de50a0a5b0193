// The AVX-512VL build of the 8-lane SM3 kernel: the same 256-bit lanes,
// with VPROLD rotations and VPTERNLOGD three-input functions, which
// shorten every round's dependency chain.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_mb8_traits.h"
#include "soft/sm3/sm3_mb_tmpl.h"

namespace {

struct Vl8 : Avx2x8 {
  static V Xor3(V a, V b, V c) { return _mm256_ternarylogic_epi32(a, b, c, 0x96); }
  static V Ff1(V a, V b, V c) { return _mm256_ternarylogic_epi32(a, b, c, 0xE8); }  // majority
  static V Gg1(V e, V f, V g) { return _mm256_ternarylogic_epi32(e, f, g, 0xCA); }  // e ? f : g
  template <int R>
  static V Rol(V x) {
    return _mm256_rol_epi32(x, R);
  }
  static V P0(V x) { return Xor3(x, Rol<9>(x), Rol<17>(x)); }
  static V P1(V x) { return Xor3(x, Rol<15>(x), Rol<23>(x)); }
  template <int J>
  static V AddK(V x) {
    V r;
    asm("vpaddd %1%{1to8%}, %2, %0" : "=v"(r) : "m"(qlx::sm3::kMbK.k[J]), "v"(x));
    return r;
  }
};

}  // namespace

extern "C" void qlx_sm3_compress_blocks_8parl_vl(uint32_t *const *digests, const uint8_t *const *data,
                                                 uint64_t blocks) {
  qlx::sm3::MbKernel<Vl8>::Compress(digests, data, blocks);
}
