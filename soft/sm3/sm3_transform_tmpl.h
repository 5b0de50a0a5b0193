/* sm3_transform_tmpl.h - the single-stream SM3 compression behind
 * sm3_transform_avx, shared by its two builds: vector message expansion
 * (four words at a time, 128-bit registers) interleaved with rounds in
 * general registers (RORX/ANDN/LEA). The vector operations come from a
 * traits type (rotation and three-way XOR), so the AVX-512VL build can use
 * VPROLD and VPTERNLOGD. Internal linkage: each build includes it under
 * its own instruction-set flags.
 *
 * TransformBlocks<VOps>(state, data, n): n >= 1 blocks; W and W' pass
 * through a stack scratch area that is wiped before return. */
#ifndef QLX_SOFT_SM3_TRANSFORM_TMPL_H
#define QLX_SOFT_SM3_TRANSFORM_TMPL_H

#include <immintrin.h>
#include <string.h>

#include <utility>

#include "soft/sm3/sm3_internal.h"

namespace qlx::sm3 {
namespace {


inline uint32_t P0(uint32_t x) { return x ^ Rol(x, 9) ^ Rol(x, 17); }

struct Scratch {
  alignas(16) uint32_t w[68];
  alignas(16) uint32_t wp[64];
};


// Message window: m0..m3 = W[j-16..j-1] for the next words W[j..j+3].
template <class VOps>
struct Expander {
  template <int R>
  static __m128i VRol(__m128i x) {
    return VOps::template Rol<R>(x);
  }
  static __m128i VP1(__m128i x) { return VOps::Xor3(x, VRol<15>(x), VRol<23>(x)); }

  __m128i m0, m1, m2, m3;

  // Computes W[j..j+3] and W'[j-4..j-1] into the scratch area.
  inline __attribute__((always_inline)) void Next(Scratch &s, int j) {
    const __m128i w9 = _mm_alignr_epi8(m2, m1, 12);   // W[j-9..j-6]
    const __m128i w3 = _mm_srli_si128(m3, 4);         // W[j-3..j-1], 0
    const __m128i w13 = _mm_alignr_epi8(m1, m0, 12);  // W[j-13..j-10]
    const __m128i w6 = _mm_alignr_epi8(m3, m2, 8);    // W[j-6..j-3]
    const __m128i x = VOps::Xor3(m0, w9, VRol<15>(w3));
    __m128i n = VOps::Xor3(VP1(x), VRol<7>(w13), w6);
    // Lane 3 lacked W[j]<<<15 inside P1; P1 is linear, so add P1(W[j]<<<15).
    n = _mm_xor_si128(n, VP1(VRol<15>(_mm_slli_si128(n, 12))));
    _mm_store_si128(reinterpret_cast<__m128i *>(s.w + j), n);
    _mm_store_si128(reinterpret_cast<__m128i *>(s.wp + j - 4), _mm_xor_si128(m3, n));
    m0 = m1;
    m1 = m2;
    m2 = m3;
    m3 = n;
    // The rounds read the words back from memory (a cheap load operand)
    // rather than extracting them from vector registers.
    asm volatile("" : : "m"(s) : "memory");
  }
};

// Opaque: stops the compiler from re-associating a sum (it would rather
// fold the round constant into a three-part LEA, which lengthens the
// chain through E).
inline uint32_t Pin(uint32_t x) {
  asm("" : "+r"(x));
  return x;
}

// One round. The work that depends on the newest E is kept short: SS1 is
// one add and a rotation away from E, and TT2 adds SS1 last to a sum
// formed from earlier values.
template <int J>
inline __attribute__((always_inline)) void Round(uint32_t a, uint32_t &b, uint32_t c, uint32_t &d, uint32_t e,
                                                 uint32_t &f, uint32_t g, uint32_t &h, const Scratch &s) {
  const uint32_t a12 = Rol(a, 12);
  const uint32_t ss1 = Rol(Pin(a12 + RoundConst(J)) + e, 7);
  const uint32_t ss2 = ss1 ^ a12;
  const uint32_t hw = Pin(h + s.w[J]);
  const uint32_t dw = Pin(d + s.wp[J]);
  uint32_t tt1, tt2;
  if constexpr (J < 16) {
    tt1 = Pin((a ^ Pin(b ^ c)) + dw) + ss2;
    tt2 = Pin((e ^ Pin(f ^ g)) + hw) + ss1;
  } else {
    tt1 = Pin(Pin((a & b) + dw) + (c & (a ^ b))) + ss2;  // majority as a sum of disjoint parts
    tt2 = Pin(Pin((e & f) + hw) + (~e & g)) + ss1;       // (e & f) | (~e & g) likewise
  }
  b = Rol(b, 9);
  f = Rol(f, 19);
  d = tt1;
  h = P0(tt2);
}

// Rounds 4G..4G+3 over renamed registers (new A lands in D's slot, new E
// in H's), with the expansion step that keeps W' four groups ahead.
template <int G, class X>
inline __attribute__((always_inline)) void Group(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                                                 uint32_t &f, uint32_t &g, uint32_t &h, Scratch &s, X &x) {
  if constexpr (G <= 12) x.Next(s, 16 + 4 * G);
  Round<4 * G + 0>(a, b, c, d, e, f, g, h, s);
  Round<4 * G + 1>(d, a, b, c, h, e, f, g, s);
  Round<4 * G + 2>(c, d, a, b, g, h, e, f, s);
  Round<4 * G + 3>(b, c, d, a, f, g, h, e, s);
}

template <class X, int... G>
inline __attribute__((always_inline)) void Rounds(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                                                  uint32_t &f, uint32_t &g, uint32_t &h, Scratch &s, X &x,
                                                  std::integer_sequence<int, G...>) {
  (Group<G>(a, b, c, d, e, f, g, h, s, x), ...);
}


template <class VOps>
void TransformBlocks(sm3_ctx_t *st, const uint8_t *p, int64_t n) {
  Scratch s;
  const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  uint32_t a = st->digest[0], b = st->digest[1], c = st->digest[2], d = st->digest[3];
  uint32_t e = st->digest[4], f = st->digest[5], g = st->digest[6], h = st->digest[7];
  for (int64_t blk = 0; blk < n; ++blk, p += 64) {
    Expander<VOps> x;
    x.m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), bswap);
    x.m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), bswap);
    x.m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), bswap);
    x.m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), bswap);
    _mm_store_si128(reinterpret_cast<__m128i *>(s.w + 0), x.m0);
    _mm_store_si128(reinterpret_cast<__m128i *>(s.w + 4), x.m1);
    _mm_store_si128(reinterpret_cast<__m128i *>(s.w + 8), x.m2);
    _mm_store_si128(reinterpret_cast<__m128i *>(s.w + 12), x.m3);
    _mm_store_si128(reinterpret_cast<__m128i *>(s.wp + 0), _mm_xor_si128(x.m0, x.m1));
    _mm_store_si128(reinterpret_cast<__m128i *>(s.wp + 4), _mm_xor_si128(x.m1, x.m2));
    _mm_store_si128(reinterpret_cast<__m128i *>(s.wp + 8), _mm_xor_si128(x.m2, x.m3));
    asm volatile("" : : "m"(s) : "memory");
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
    Rounds(a, b, c, d, e, f, g, h, s, x, std::make_integer_sequence<int, 16>{});
    a ^= a0; b ^= b0; c ^= c0; d ^= d0; e ^= e0; f ^= f0; g ^= g0; h ^= h0;
    st->digest[0] = a; st->digest[1] = b; st->digest[2] = c; st->digest[3] = d;
    st->digest[4] = e; st->digest[5] = f; st->digest[6] = g; st->digest[7] = h;
  }
  // The schedule words are cleared inline (a library call per block
  // cost about a tenth of a short message's hashing); the barrier keeps
  // the stores from being dropped as dead.
  memset(&s, 0, sizeof s);
  asm volatile("" : : "r"(&s) : "memory");
}

}  // namespace
}  // namespace qlx::sm3

#endif
