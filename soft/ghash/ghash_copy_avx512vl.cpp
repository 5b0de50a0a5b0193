// ghash_copy_avx512vl.cpp - the copying GHASH's 16-block groups with
// PCLMULQDQ and AVX-512 byte shuffles (F/BW/VL; no VPCLMULQDQ, see
// local.cmake).
//
// The host path of the co-processor GCM runs it between DMA copies made
// with 512-bit registers. Each 64-byte load (four blocks) is stored to
// the destination as it is, and one 512-bit byte shuffle and one qword
// permutation turn it into the two pairs' registers (low halves, high
// halves; as the PCLMULQDQ kernel's blend and shuffle do for one pair),
// put in a small stack buffer the group step reads back: the shuffle
// port, which the multiplications also use, does two operations per four
// blocks instead of four.
// GCC's 512-bit intrinsics start from an undefined register.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <string.h>

#include "soft/ghash/ghash.h"
#include "soft/ghash/ghash_clmul.h"

namespace qlx::ghash {

size_t ghash_copy_avx512vl(uint8_t Xi[16], const uint64_t Htable[16][2], uint8_t *out, const uint8_t *in,
                           size_t nblocks) {
  const size_t groups = nblocks / 16;
  if (groups == 0) return 0;
  const __m128i m = rev_mask();
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
  // Per 128-bit lane: each 64-bit half's bytes reversed.
  const __m512i mq = _mm512_broadcast_i32x4(_mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
  const Keys16 k(Htable);
  alignas(64) uint8_t pairs[256];
  for (size_t g = 0; g < groups; ++g, in += 256, out += 256) {
    for (int q = 0; q < 4; ++q) {
      const __m512i z = _mm512_loadu_si512(in + 64 * q);
      _mm512_storeu_si512(out + 64 * q, z);
      // Qwords per 256 bits after the shuffle: a.hi a.lo b.hi b.lo; the
      // permutation makes them a.lo b.lo a.hi b.hi (pair registers l, h).
      _mm512_store_si512(pairs + 64 * q, _mm512_permutex_epi64(_mm512_shuffle_epi8(z, mq), 0x8D));
    }
    x = group16(x, k, [&](int p, __m128i *l, __m128i *h) {
      *l = _mm_load_si128(reinterpret_cast<const __m128i *>(pairs + 32 * p));
      *h = _mm_load_si128(reinterpret_cast<const __m128i *>(pairs + 32 * p + 16));
    });
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
  return 16 * groups;
}

}  // namespace qlx::ghash
