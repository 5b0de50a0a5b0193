// sm3_compress_blocks_4parl: SM3 compression in 4 lanes with 128-bit AVX
// integer operations (rotations as shift pairs).
#include <immintrin.h>

#include "soft/sm3/sm3_internal.h"
#include "soft/sm3/sm3_mb_tmpl.h"

namespace {

// The 128-bit operations MbKernel is instantiated with. A vector carries one 32-bit word from each
// of four messages, so one operation advances all four lanes.
struct Avx4 {
  using V = __m128i;
  static constexpr int kLanes = 4;
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V Xor3(V a, V b, V c) { return _mm_xor_si128(_mm_xor_si128(a, b), c); }
  // Bitwise majority: a result bit is set when at least two inputs have it set. With a=1, b=0, c=1
  // the first term is 0 and the second gives 1.
  static V Ff1(V a, V b, V c) { return _mm_or_si128(_mm_and_si128(a, b), _mm_and_si128(c, _mm_or_si128(a, b))); }
  // Bitwise choice without a NOT: where e is 1 the two g terms cancel and leave f; where e is 0
  // only g remains.
  static V Gg1(V e, V f, V g) { return _mm_xor_si128(_mm_and_si128(_mm_xor_si128(f, g), e), g); }
  template <int R>
  static V Rol(V x) {
    return _mm_or_si128(_mm_slli_epi32(x, R), _mm_srli_epi32(x, 32 - R));
  }
  static V Set1(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static V LoadU(const uint32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void StoreU(uint32_t *p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  static inline __attribute__((always_inline)) void LoadMessage(const uint8_t *const *p, size_t off, V w[16]) {
    // SM3 words are big-endian: bytes 01 02 03 04 load as 0x04030201 and this mask turns them into
    // 0x01020304.
    const V bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      V r0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p[0] + off + 16 * q)), bswap);
      V r1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p[1] + off + 16 * q)), bswap);
      V r2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p[2] + off + 16 * q)), bswap);
      V r3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p[3] + off + 16 * q)), bswap);
      // Transposes four rows into columns: t0 holds words 0 and 1 of lanes 0 and 1, t2 those of
      // lanes 2 and 3, so joining their low halves gives word 0 of lanes 0 to 3. For q = 2 that is
      // w[8].
      V t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
      V t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
      w[4 * q + 0] = _mm_unpacklo_epi64(t0, t2);
      w[4 * q + 1] = _mm_unpackhi_epi64(t0, t2);
      w[4 * q + 2] = _mm_unpacklo_epi64(t1, t3);
      w[4 * q + 3] = _mm_unpackhi_epi64(t1, t3);
    }
  }
};

}  // namespace

extern "C" void sm3_compress_blocks_4parl(uint32_t *const *digests, const uint8_t *const *data,
                                          uint64_t blocks) {
  qlx::sm3::MbKernel<Avx4>::Compress(digests, data, blocks);
}
