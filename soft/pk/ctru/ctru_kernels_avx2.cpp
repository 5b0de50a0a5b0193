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

__m256i vdet(const int16_t *mat, int m, __m256i q, __m256i qinv, int16_t *work) {
  if (m == 2)
    return _mm256_sub_epi16(vmont(ld(mat), ld(mat + 48), q, qinv), vmont(ld(mat + 16), ld(mat + 32), q, qinv));
  alignas(32) int16_t regs[4 * 16];
  int16_t *minor = m == 6 ? work : m == 5 ? work + 16 * 25 : m == 4 ? work + 16 * 41 : regs;
  __m256i acc = _mm256_setzero_si256();
  for (int c = 0; c < m; ++c) {
    int k = 0;
    for (int r = 1; r < m; ++r)
      for (int cc = 0; cc < m; ++cc)
        if (cc != c) st(minor + 16 * k++, ld(mat + 16 * (m * r + cc)));
    const __m256i term = vmont(ld(mat + 16 * c), vdet(minor, m - 1, q, qinv, work), q, qinv);
    acc = (c & 1) ? _mm256_sub_epi16(acc, term) : _mm256_add_epi16(acc, term);
  }
  return acc;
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
  const __m256i d = vdet(matrix, 6, ld(q), ld(qinv), work);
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
