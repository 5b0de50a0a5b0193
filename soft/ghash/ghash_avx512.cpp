// ghash_avx512.cpp - GHASH with VPCLMULQDQ on 512-bit registers, 16 blocks
// (four registers of four blocks) aggregated per reduction:
// X' = (X ^ B0) H^16 ^ B1 H^15 ^ ... ^ B15 H.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <string.h>

#include "soft/ghash/ghash.h"
#include "soft/ghash/ghash_clmul.h"

namespace qlx::ghash {

namespace {

inline __m512i pack4(__m128i a, __m128i b, __m128i c, __m128i d) {
  __m512i v = _mm512_castsi128_si512(a);
  v = _mm512_inserti32x4(v, b, 1);
  v = _mm512_inserti32x4(v, c, 2);
  return _mm512_inserti32x4(v, d, 3);
}

inline __m128i fold(__m512i v) {
  __m256i a = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}

// X' = (X ^ B0) K[0] ^ B1 K[1] ^ ... over R registers of four blocks, one
// reduction per R * 4 blocks; hp[j] lane l holds the twisted power for
// block 4j + l.
template <int R>
inline __m128i step(__m128i x, const __m512i *hp, const __m512i *hk, const uint8_t *in, __m512i m4) {
  // Karatsuba: mid = (b.lo ^ b.hi)(h.lo ^ h.hi) ^ lo ^ hi, three
  // multiplications per register; hk[j] holds h.lo ^ h.hi in both halves.
  __m512i lo = _mm512_setzero_si512(), mid = lo, hi = lo;
#pragma GCC unroll 8
  for (int j = 0; j < R; ++j) {
    __m512i b = _mm512_shuffle_epi8(_mm512_loadu_si512(in + 64 * j), m4);
    if (j == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
    __m512i bk = _mm512_xor_si512(b, _mm512_shuffle_epi32(b, _MM_PERM_BADC));
    lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(b, hp[j], 0x00));
    hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(b, hp[j], 0x11));
    mid = _mm512_xor_si512(mid, _mm512_clmulepi64_epi128(bk, hk[j], 0x00));
  }
  mid = _mm512_ternarylogic_epi64(mid, lo, hi, 0x96);
  return finish(fold(lo), fold(mid), fold(hi));
}

inline void karatsuba_keys(const __m512i *hp, __m512i *hk, int n) {
  for (int j = 0; j < n; ++j) hk[j] = _mm512_xor_si512(hp[j], _mm512_shuffle_epi32(hp[j], _MM_PERM_BADC));
}

}  // namespace

// 32 blocks per reduction when the run is long enough to pay for the 16
// extra powers (H^17..H^32, computed here from the table), else 16.
size_t ghash_vpclmul16(uint8_t Xi[16], const uint64_t Htable[16][2], const uint8_t *in, size_t n) {
  const size_t total = n - n % 16;
  if (total == 0) return 0;
  const __m128i m = rev_mask();
  const __m512i m4 = _mm512_broadcast_i32x4(m);
  __m128i tw[32];  // tw[k] = twisted H^(k+1)
  for (int k = 0; k < 16; ++k) tw[k] = twist(Htable[k]);
  const bool wide = total >= 256;
  if (wide) {
    // H^(k+1) = H^(k-15) * H^16: the product of two twisted values is
    // the twisted product divided by x once more, so multiply the plain
    // (reflected) H^16 instead: refl(H^16) = untwisted tw[15].
    __m128i h16 = untwist_reg(tw[15]);
    for (int k = 16; k < 32; ++k) {
      __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
      mul_acc(h16, tw[k - 16], lo, mid, hi);
      tw[k] = twist_reg(finish(lo, mid, hi));
    }
  }
  __m512i hp[8];
  const int top = wide ? 32 : 16;
  for (int j = 0; j < top / 4; ++j)
    hp[j] = pack4(tw[top - 1 - 4 * j], tw[top - 2 - 4 * j], tw[top - 3 - 4 * j], tw[top - 4 - 4 * j]);
  __m512i hk[8];
  karatsuba_keys(hp, hk, top / 4);
  __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Xi)), m);
  size_t done = 0;
  if (wide) {
    for (; total - done >= 32; done += 32, in += 512) x = step<8>(x, hp, hk, in, m4);
    if (done < total) {
      // 16 left: the 16-block powers are tw[15..0].
      __m512i h16[4], k16[4];
      for (int j = 0; j < 4; ++j) h16[j] = pack4(tw[15 - 4 * j], tw[14 - 4 * j], tw[13 - 4 * j], tw[12 - 4 * j]);
      karatsuba_keys(h16, k16, 4);
      x = step<4>(x, h16, k16, in, m4);
      done += 16;
    }
  } else {
    for (; done < total; done += 16, in += 256) x = step<4>(x, hp, hk, in, m4);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(Xi), _mm_shuffle_epi8(x, m));
  _mm256_zeroupper();
  return total;
}

}  // namespace qlx::ghash
