// sm3_compress_blocks_16parl: SM3 compression in 16 lanes with AVX-512F
// (VPROLD rotations, VPTERNLOGD for the three-input functions) and
// AVX-512BW byte shuffles; and _M512_SET_EPI8.
//
// GCC 12 warns about the deliberately undefined vectors inside its own
// AVX-512 intrinsics; the warning is about the header, not this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_mb_consts.h"
#include "soft/sm3/sm3_mb_tmpl.h"

extern "C" QLX_EXPORT __m512i _M512_SET_EPI8(
    uint8_t e63, uint8_t e62, uint8_t e61, uint8_t e60, uint8_t e59, uint8_t e58, uint8_t e57, uint8_t e56,
    uint8_t e55, uint8_t e54, uint8_t e53, uint8_t e52, uint8_t e51, uint8_t e50, uint8_t e49, uint8_t e48,
    uint8_t e47, uint8_t e46, uint8_t e45, uint8_t e44, uint8_t e43, uint8_t e42, uint8_t e41, uint8_t e40,
    uint8_t e39, uint8_t e38, uint8_t e37, uint8_t e36, uint8_t e35, uint8_t e34, uint8_t e33, uint8_t e32,
    uint8_t e31, uint8_t e30, uint8_t e29, uint8_t e28, uint8_t e27, uint8_t e26, uint8_t e25, uint8_t e24,
    uint8_t e23, uint8_t e22, uint8_t e21, uint8_t e20, uint8_t e19, uint8_t e18, uint8_t e17, uint8_t e16,
    uint8_t e15, uint8_t e14, uint8_t e13, uint8_t e12, uint8_t e11, uint8_t e10, uint8_t e9, uint8_t e8,
    uint8_t e7, uint8_t e6, uint8_t e5, uint8_t e4, uint8_t e3, uint8_t e2, uint8_t e1, uint8_t e0) {
  alignas(64) const uint8_t b[64] = {e0,  e1,  e2,  e3,  e4,  e5,  e6,  e7,  e8,  e9,  e10, e11, e12,
                                     e13, e14, e15, e16, e17, e18, e19, e20, e21, e22, e23, e24, e25,
                                     e26, e27, e28, e29, e30, e31, e32, e33, e34, e35, e36, e37, e38,
                                     e39, e40, e41, e42, e43, e44, e45, e46, e47, e48, e49, e50, e51,
                                     e52, e53, e54, e55, e56, e57, e58, e59, e60, e61, e62, e63};
  return _mm512_load_si512(b);
}

namespace {

// Reverses the bytes of every 32-bit word.
alignas(64) constexpr uint8_t kBswapMask[64] = {
    3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
    3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

struct Avx512x16 {
  using V = __m512i;
  static constexpr int kLanes = 16;
  static V Add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
  static V Xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  static V Ff1(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0xE8); }  // majority
  static V Gg1(V e, V f, V g) { return _mm512_ternarylogic_epi32(e, f, g, 0xCA); }  // e ? f : g
  template <int R>
  static V Rol(V x) {
    return _mm512_rol_epi32(x, R);
  }
  static V Set1(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  // x + round constant J, broadcast from the table by the add itself.
  template <int J>
  static V AddK(V x) {
    V r;
    asm("vpaddd %1%{1to16%}, %2, %0" : "=v"(r) : "m"(qlx::sm3::kMbK.k[J]), "v"(x));
    return r;
  }
  static V LoadU(const uint32_t *p) { return _mm512_loadu_si512(p); }
  static void StoreU(uint32_t *p, V v) { _mm512_storeu_si512(p, v); }
  static inline __attribute__((always_inline)) void LoadMessage(const uint8_t *const *p, size_t off, V w[16]) {
    // Byte-order mask from a table: a plain constant load. (The exported
    // _M512_SET_EPI8 may be interposed, so the compiler must call it, and a
    // call per block spills every live vector.)
    const V bswap = _mm512_load_si512(kBswapMask);
    V r[16], t[16], u[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) r[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(p[i] + off), bswap);
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
      u[4 * i + 0] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
      u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
      u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
      u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    // u[4i + j], 128-bit lane L: column 4L + j of rows 4i..4i+3.
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
      V v0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
      V v1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
      V v2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
      V v3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
      w[j] = _mm512_shuffle_i32x4(v0, v2, 0x88);
      w[4 + j] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
      w[8 + j] = _mm512_shuffle_i32x4(v1, v3, 0x88);
      w[12 + j] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
    }
  }
};

}  // namespace

extern "C" void sm3_compress_blocks_16parl(uint32_t *const *digests, const uint8_t *const *data,
                                           uint64_t blocks) {
  qlx::sm3::MbKernel<Avx512x16>::Compress(digests, data, blocks);
}
