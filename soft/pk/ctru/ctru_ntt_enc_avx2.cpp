/* ctru_ntt_enc_avx2.cpp - AVX2 form of the modulus-q transform of one block
 * of 128 values: the same splitting tree as the portable form (first layer
 * y^128 - y^64 + 1 -> (y^64 - w)(y^64 - w^5), six radix-2 layers in each
 * half), on eight vectors of sixteen lanes. Layers at distance 32 and 16
 * pair whole vectors; those at distance 8, 4, 2 and 1 first regroup two
 * vectors into one vector of "u" and one of "v" elements. Products are
 * Montgomery products by constants with precomputed companions; outputs
 * are finally brought to the canonical centred residue, so the results are
 * those of the portable form bit for bit. Tables are built at compile time
 * by following each lane through the regrouping. */
#include <immintrin.h>

#include <array>
#include <cstring>

#include "soft/pk/ctru/ctru_internal.h"
#include "soft/pk/ctru/ctru_tree.h"

namespace qlx::ctru {
namespace {

constexpr uint32_t kQu = 3457;
using Idx = std::array<int, 16>;

/* lane -> element index through the regroupings (per 128-bit lane rules) */
constexpr Idx perm_lo(const Idx &x, const Idx &y) {
  Idx r{};
  for (int l = 0; l < 8; ++l) r[l] = x[l], r[8 + l] = y[l];
  return r;
}
[[maybe_unused]] constexpr Idx perm_hi(const Idx &x, const Idx &y) {
  Idx r{};
  for (int l = 0; l < 8; ++l) r[l] = x[8 + l], r[8 + l] = y[8 + l];
  return r;
}
constexpr Idx unpack_lo64(const Idx &x, const Idx &y) {
  Idx r{};
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 4; ++l) r[8 * h + l] = x[8 * h + l], r[8 * h + 4 + l] = y[8 * h + l];
  return r;
}
[[maybe_unused]] constexpr Idx unpack_hi64(const Idx &x, const Idx &y) {
  Idx r{};
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 4; ++l) r[8 * h + l] = x[8 * h + 4 + l], r[8 * h + 4 + l] = y[8 * h + 4 + l];
  return r;
}
constexpr int kSh32[8] = {0, 1, 4, 5, 2, 3, 6, 7};  /* 32-bit order 0,2,1,3 */
constexpr int kSh16[8] = {0, 2, 4, 6, 1, 3, 5, 7};  /* evens, then odds */
[[maybe_unused]] constexpr int kSh16i[8] = {0, 4, 1, 5, 2, 6, 3, 7}; /* its inverse */
constexpr Idx shuf(const Idx &x, const int *p) {
  Idx r{};
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 8; ++l) r[8 * h + l] = x[8 * h + p[l]];
  return r;
}

/* u-lane element indices (within a half of 64) for distance d = 8, 4, 2, 1
 * and vector pair v (vectors 2v, 2v+1 of the half) */
constexpr Idx u_lanes(int d, int v) {
  Idx x{}, y{};
  for (int l = 0; l < 16; ++l) x[l] = 32 * v + l, y[l] = 32 * v + 16 + l;
  if (d == 8) return perm_lo(x, y);
  if (d == 4) return unpack_lo64(x, y);
  if (d == 2) return unpack_lo64(shuf(x, kSh32), shuf(y, kSh32));
  return unpack_lo64(shuf(x, kSh16), shuf(y, kSh16));
}

struct EncConst {
  int16_t s[2][63], sq[2][63];   /* per half and node: twiddle, companion */
  int16_t si[2][63], siq[2][63]; /* 1/(2s) */
  alignas(32) int16_t lt[2][4][2][16], ltq[2][4][2][16];   /* [half][level-2][pair][lane] */
  alignas(32) int16_t lti[2][4][2][16], ltiq[2][4][2][16];
  int16_t w, wq, w5, w5q;           /* w and w^5, Montgomery */
  int16_t k1, k1q, k2, k2q, k3, k3q, k4, k4q;
  uint8_t src[128];                 /* work position of output i */
};

constexpr int16_t mq(uint32_t x) { return static_cast<int16_t>(static_cast<uint32_t>((uint64_t{x} << 16) % kQu)); }
constexpr int16_t cq(int16_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(v)) * 12929u));
}
constexpr int exp_of_point(int i) {
  int r = 0;
  for (int b = 0; b < 5; ++b) r |= ((i >> b) & 1) << (4 - b);
  return 1 + 6 * r + 4 * ((i >> 5) & 1) + 192 * ((i >> 6) & 1);
}

constexpr EncConst make_enc() {
  EncConst c{};
  const Tree<6> t[2] = {make_tree<6>(kQu, 55, 192, 64), make_tree<6>(kQu, 55, 192, 320)};
  for (int h = 0; h < 2; ++h) {
    for (int n = 0; n < 63; ++n) {
      c.s[h][n] = mq(t[h].s[n]);
      c.sq[h][n] = cq(c.s[h][n]);
      c.si[h][n] = mq(t[h].sinv2[n]);
      c.siq[h][n] = cq(c.si[h][n]);
    }
    for (int lev = 2; lev < 6; ++lev) {
      const int d = 32 >> lev;
      for (int v = 0; v < 2; ++v) {
        const Idx u = u_lanes(d, v);
        for (int l = 0; l < 16; ++l) {
          const int node = (1 << lev) - 1 + u[l] / (2 * d);
          c.lt[h][lev - 2][v][l] = c.s[h][node];
          c.ltq[h][lev - 2][v][l] = c.sq[h][node];
          c.lti[h][lev - 2][v][l] = c.si[h][node];
          c.ltiq[h][lev - 2][v][l] = c.siq[h][node];
        }
      }
    }
  }
  const uint32_t w = modpow(55, 64, kQu), w5 = modpow(w, 5, kQu);
  const uint32_t K = modpow((w + kQu - w5) % kQu, kQu - 2, kQu); /* 1/(w - w^5) */
  c.w = mq(w), c.wq = cq(c.w), c.w5 = mq(w5), c.w5q = cq(c.w5);
  /* lo = w K c1 - w^5 K c0, hi = K c0 - K c1 */
  c.k1 = mq(w * K % kQu), c.k1q = cq(c.k1);
  c.k2 = mq((kQu - w5 * K % kQu) % kQu), c.k2q = cq(c.k2);
  c.k3 = mq(K), c.k3q = cq(c.k3);
  c.k4 = mq((kQu - K) % kQu), c.k4q = cq(c.k4);
  for (int i = 0; i < 128; ++i) {
    const uint32_t e = static_cast<uint32_t>(exp_of_point(i)) % 384;
    for (int j = 0; j < 64; ++j) {
      if (t[0].leaf[j] == e) c.src[i] = static_cast<uint8_t>(j);
      if (t[1].leaf[j] == e) c.src[i] = static_cast<uint8_t>(64 + j);
    }
  }
  return c;
}

constexpr EncConst kE = make_enc();

inline __m256i mulc(__m256i a, __m256i b, __m256i bq, __m256i q) {
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(_mm256_mullo_epi16(a, bq), q));
}
inline __m256i b16(int16_t v) { return _mm256_set1_epi16(v); }
inline __m256i ldv(const int16_t *x) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(x)); }

/* canonical centred residue of any 16-bit value */
inline __m256i canon(__m256i x, __m256i q) {
  x = mulc(x, b16(3310), b16(cq(3310)), q); /* x * (2^16 mod q) * 2^-16: x, in (-q, q) */
  x = _mm256_add_epi16(x, _mm256_and_si256(q, _mm256_cmpgt_epi16(_mm256_setzero_si256(), x)));
  return _mm256_sub_epi16(x, _mm256_and_si256(q, _mm256_cmpgt_epi16(x, b16(1728))));
}

/* byte shuffles (per 128-bit lane): 16-bit evens then odds, and back; kept
 * as plain data so nothing runs at load time */
alignas(32) constexpr uint8_t kShuf16[32] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                             0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
alignas(32) constexpr uint8_t kShuf16i[32] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                              0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
inline __m256i ldb(const uint8_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }

/* regroup (x, y) into (u, v) for distance d, and back */
inline void split(int d, __m256i x, __m256i y, __m256i &u, __m256i &v) {
  if (d == 8) {
    u = _mm256_permute2x128_si256(x, y, 0x20);
    v = _mm256_permute2x128_si256(x, y, 0x31);
    return;
  }
  if (d == 2) {
    x = _mm256_shuffle_epi32(x, 0xD8);
    y = _mm256_shuffle_epi32(y, 0xD8);
  } else if (d == 1) {
    x = _mm256_shuffle_epi8(x, ldb(kShuf16));
    y = _mm256_shuffle_epi8(y, ldb(kShuf16));
  }
  u = _mm256_unpacklo_epi64(x, y);
  v = _mm256_unpackhi_epi64(x, y);
}
inline void merge(int d, __m256i u, __m256i v, __m256i &x, __m256i &y) {
  if (d == 8) {
    x = _mm256_permute2x128_si256(u, v, 0x20);
    y = _mm256_permute2x128_si256(u, v, 0x31);
    return;
  }
  x = _mm256_unpacklo_epi64(u, v);
  y = _mm256_unpackhi_epi64(u, v);
  if (d == 2) {
    x = _mm256_shuffle_epi32(x, 0xD8);
    y = _mm256_shuffle_epi32(y, 0xD8);
  } else if (d == 1) {
    x = _mm256_shuffle_epi8(x, ldb(kShuf16i));
    y = _mm256_shuffle_epi8(y, ldb(kShuf16i));
  }
}

inline void ct(__m256i &u, __m256i &v, __m256i s, __m256i sq, __m256i q) {
  const __m256i t = mulc(v, s, sq, q);
  v = _mm256_sub_epi16(u, t);
  u = _mm256_add_epi16(u, t);
}
inline void gs(__m256i &u, __m256i &v, __m256i s, __m256i sq, __m256i q) {
  const __m256i a = _mm256_add_epi16(u, v), b = _mm256_sub_epi16(u, v);
  u = mulc(a, b16(1655), b16(cq(1655)), q); /* (u + v) / 2 */
  v = mulc(b, s, sq, q);
}

}  // namespace

void ntt_enc_avx2(const int16_t *in, int16_t *out) {
  const __m256i q = b16(kQ);
  __m256i x[8];
  /* inputs to (-q, q) first (a no-op on residues for the callers' small
   * inputs), so no sum below can leave 16 bits whatever the input */
  for (int i = 0; i < 8; ++i)
    x[i] = mulc(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 16 * i)), b16(3310), b16(cq(3310)), q);
  for (int j = 0; j < 4; ++j) {
    const __m256i u = x[j], v = x[j + 4];
    x[j] = _mm256_add_epi16(u, mulc(v, b16(kE.w), b16(kE.wq), q));
    x[j + 4] = _mm256_add_epi16(u, mulc(v, b16(kE.w5), b16(kE.w5q), q));
  }
  for (int h = 0; h < 2; ++h) {
    __m256i *y = x + 4 * h;
    ct(y[0], y[2], b16(kE.s[h][0]), b16(kE.sq[h][0]), q);
    ct(y[1], y[3], b16(kE.s[h][0]), b16(kE.sq[h][0]), q);
    ct(y[0], y[1], b16(kE.s[h][1]), b16(kE.sq[h][1]), q);
    ct(y[2], y[3], b16(kE.s[h][2]), b16(kE.sq[h][2]), q);
    for (int lev = 2; lev < 6; ++lev) {
      const int d = 32 >> lev;
      for (int v = 0; v < 2; ++v) {
        __m256i u, w;
        split(d, y[2 * v], y[2 * v + 1], u, w);
        ct(u, w, ldv(kE.lt[h][lev - 2][v]), ldv(kE.ltq[h][lev - 2][v]), q);
        merge(d, u, w, y[2 * v], y[2 * v + 1]);
      }
    }
  }
  alignas(32) int16_t w[128];
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i *>(w + 16 * i), canon(x[i], q));
  for (int i = 0; i < 128; ++i) out[i] = w[kE.src[i]];
}

void intt_enc_avx2(const int16_t *in, int16_t *out) {
  const __m256i q = b16(kQ);
  alignas(32) int16_t w[128];
  for (int i = 0; i < 128; ++i) w[kE.src[i]] = in[i];
  __m256i x[8];
  /* inputs to (-q, q) first, so every sum below stays in 16 bits */
  for (int i = 0; i < 8; ++i) x[i] = mulc(ldv(w + 16 * i), b16(3310), b16(cq(3310)), q);
  for (int h = 0; h < 2; ++h) {
    __m256i *y = x + 4 * h;
    for (int lev = 5; lev >= 2; --lev) {
      const int d = 32 >> lev;
      for (int v = 0; v < 2; ++v) {
        __m256i u, t;
        split(d, y[2 * v], y[2 * v + 1], u, t);
        gs(u, t, ldv(kE.lti[h][lev - 2][v]), ldv(kE.ltiq[h][lev - 2][v]), q);
        merge(d, u, t, y[2 * v], y[2 * v + 1]);
      }
    }
    gs(y[0], y[1], b16(kE.si[h][1]), b16(kE.siq[h][1]), q);
    gs(y[2], y[3], b16(kE.si[h][2]), b16(kE.siq[h][2]), q);
    gs(y[0], y[2], b16(kE.si[h][0]), b16(kE.siq[h][0]), q);
    gs(y[1], y[3], b16(kE.si[h][0]), b16(kE.siq[h][0]), q);
  }
  for (int j = 0; j < 4; ++j) {
    const __m256i c0 = x[j], c1 = x[j + 4];
    const __m256i lo = _mm256_add_epi16(mulc(c1, b16(kE.k1), b16(kE.k1q), q), mulc(c0, b16(kE.k2), b16(kE.k2q), q));
    const __m256i hi = _mm256_add_epi16(mulc(c0, b16(kE.k3), b16(kE.k3q), q), mulc(c1, b16(kE.k4), b16(kE.k4q), q));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16 * j), canon(lo, q));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 64 + 16 * j), canon(hi, q));
  }
}

}  // namespace qlx::ctru
