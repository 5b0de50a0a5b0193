// sm4_single_aesni.cpp - the table-free one-stream SM4 with AES-NI in SSE
// encoding (sm4_single_body.h; the fallback of processors without AVX),
// and the key schedule with AES-NI, shared by all three encodings (it runs
// once per key).
#include "soft/sm4/sm4_single_body.h"
#include "soft/sm4/sm4_single.h"

QLX_SM4_SINGLE_ENTRY_POINTS(aesni_sse)

namespace {

// The S-box of every byte for the key schedule: S = post(AESENCLAST(pre)).
inline __m128i sbox(__m128i nib, __m128i v) {
  __m128i u = _mm_xor_si128(apply(kToY, v, nib), _mm_set1_epi8(static_cast<char>(pre(0))));
  __m128i r = _mm_aesenclast_si128(u, _mm_setzero_si128());
  static constexpr Nib kPost = nib_of([](uint8_t q) { return post(q); });
  return apply(kPost, r, nib);
}

inline __m128i rol_bits(__m128i v, int n) { return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n)); }
inline uint32_t load_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline __m128i bcast(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
inline uint32_t word(__m128i v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }

}  // namespace

namespace qlx::sm4 {

void aesni_set_key(const uint8_t key[16], uint32_t rk_enc[32]) {
  const __m128i nib = _mm_set1_epi8(0x0F);
  __m128i k[4];
  for (int i = 0; i < 4; ++i) k[i] = bcast(load_be32(key + 4 * i) ^ SM4_FK[i]);
  for (int i = 0; i < 32; ++i) {
    __m128i v = _mm_xor_si128(_mm_xor_si128(k[(i + 1) & 3], k[(i + 2) & 3]), _mm_xor_si128(k[(i + 3) & 3], bcast(CK[i])));
    __m128i b = sbox(nib, v);
    // L'(B) = B ^ B<<<13 ^ B<<<23.
    k[i & 3] = _mm_xor_si128(k[i & 3], _mm_xor_si128(b, _mm_xor_si128(rol_bits(b, 13), rol_bits(b, 23))));
    rk_enc[i] = word(k[i & 3]);
  }
  for (int i = 0; i < 4; ++i) k[i] = _mm_setzero_si128();
  __asm__ volatile("" ::"x"(k[0]), "x"(k[1]), "x"(k[2]), "x"(k[3]));
}

}  // namespace qlx::sm4
