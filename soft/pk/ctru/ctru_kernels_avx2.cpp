/* ctru_kernels_avx2.cpp - AVX2 forms of the point-wise product of the
 * modulus-q transform and of the 6x6 determinants: sixteen lanes per
 * vector, the same 16-bit operations as the portable forms, hence the same
 * results bit for bit. */
#include <immintrin.h>

#include <cstring>

#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {
namespace {

inline __m256i ld(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline void st(int16_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }

inline __m256i vmont(__m256i a, __m256i b, __m256i q, __m256i qinv) {
  const __m256i m = _mm256_mullo_epi16(a, _mm256_mullo_epi16(b, qinv));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(m, q));
}
/* b with bq = b * qinv precomputed */
inline __m256i vmont_pre(__m256i a, __m256i b, __m256i bq, __m256i q) {
  return _mm256_sub_epi16(_mm256_mulhi_epi16(b, a), _mm256_mulhi_epi16(q, _mm256_mullo_epi16(bq, a)));
}

/* determinant of the 6x6 matrix of lane vectors a by expansion along the
 * first row, with every minor of the lower rows computed once: det[S] is
 * the determinant of the last |S| rows restricted to the column set S,
 * expanded along its own first row with alternating signs exactly as the
 * portable form does, so the results agree bit for bit. */
__m256i vdet6(const __m256i *a, __m256i q, __m256i qinv) {
  __m256i det[64];
  for (int k = 2; k <= 6; ++k) {
    const int row = 6 - k;
    for (unsigned s = 0; s < 64; ++s) {
      if (__builtin_popcount(s) != k) continue;
      if (k == 2) {
        const int c0 = __builtin_ctz(s), c1 = 31 - __builtin_clz(s);
        det[s] = _mm256_sub_epi16(vmont(a[6 * 4 + c0], a[6 * 5 + c1], q, qinv),
                                  vmont(a[6 * 4 + c1], a[6 * 5 + c0], q, qinv));
        continue;
      }
      __m256i acc = _mm256_setzero_si256();
      int i = 0;
      for (int c = 0; c < 6; ++c) {
        if (!(s & (1u << c))) continue;
        const __m256i term = vmont(a[6 * row + c], det[s & ~(1u << c)], q, qinv);
        acc = (i & 1) ? _mm256_sub_epi16(acc, term) : _mm256_add_epi16(acc, term);
        ++i;
      }
      det[s] = acc;
    }
  }
  return det[63];
}

}  // namespace

void point_wise_mul_768_enc_avx2(const int16_t *a, const int16_t *b, const int16_t *roots,
                                 const int16_t *roots_qinv, int16_t *out) {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i qinv = _mm256_set1_epi16(kQinv);
  for (int w = 0; w < 8; ++w) {
    const int o = 16 * w;
    __m256i A[6], B[6], Bq[6];
    for (int k = 0; k < 6; ++k) {
      A[k] = ld(a + 128 * k + o);
      B[k] = ld(b + 128 * k + o);
      Bq[k] = _mm256_mullo_epi16(B[k], qinv);
    }
    const __m256i r = ld(roots + o);
    const __m256i rq = ld(roots_qinv + o);
    __m256i lo[6], hi[6];
    for (int k = 0; k < 6; ++k) lo[k] = hi[k] = _mm256_setzero_si256();
    for (int u = 0; u < 6; ++u)
      for (int v = 0; v < 6; ++v) {
        /* mont(A_u, B_v): m = A_u * (B_v * qinv) */
        const __m256i m = _mm256_sub_epi16(_mm256_mulhi_epi16(A[u], B[v]),
                                           _mm256_mulhi_epi16(_mm256_mullo_epi16(A[u], Bq[v]), q));
        if (u + v < 6)
          lo[u + v] = _mm256_add_epi16(lo[u + v], m);
        else
          hi[u + v - 6] = _mm256_add_epi16(hi[u + v - 6], m);
      }
    for (int k = 0; k < 5; ++k) st(out + 128 * k + o, _mm256_add_epi16(lo[k], vmont_pre(hi[k], r, rq, q)));
    st(out + 128 * 5 + o, lo[5]);
  }
}

uint64_t determinant_order_6_avx2(const int16_t *matrix, const int16_t *q, const int16_t *qinv, int16_t *work) {
  __m256i m[36];
  for (int i = 0; i < 36; ++i) m[i] = ld(matrix + 16 * i);
  const __m256i d = vdet6(m, ld(q), ld(qinv));
  st(work, d);
  const __m256i z = _mm256_cmpeq_epi16(d, _mm256_setzero_si256());
  /* two mask bits per lane; keep one per lane */
  const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(z));
  uint64_t lanes = 0;
  for (int j = 0; j < 16; ++j)
    if (mask & (1u << (2 * j))) lanes |= 1ull << j;
  return lanes;
}

}  // namespace qlx::ctru

/* The two lane Montgomery products with their operands in vector
 * registers, for outside vector code: (a b - m q) / 2^16 with
 * m = a (b q^-1) mod 2^16; the fast form takes bq = b q^-1 mod 2^16. */
extern "C" {
QLX_EXPORT __m256i _ctru_mont_mul_asm(__m256i a, __m256i b, __m256i q, __m256i qinv) {
  return qlx::ctru::vmont(a, b, q, qinv);
}
QLX_EXPORT __m256i _ctru_mont_mul_fast_asm(__m256i a, __m256i b, __m256i bq, __m256i q) {
  return qlx::ctru::vmont_pre(a, b, bq, q);
}
}
