/* ctru_pointwise_enc.cpp - point-wise product of two transform forms and
 * the coefficient reduction into [0, q) (portable forms).
 *
 * For point i the operands are A(x) = sum_k a[128k + i] x^k and B likewise;
 * out[128k + i] = sum_{u+v=k} M(A_u, B_v) + M(sum_{u+v=k+6} M(A_u, B_v), r_i)
 * with M the Montgomery product and r_i the point's root in Montgomery
 * form. Sums wrap at 16 bits without reduction (|out| < 6q when every
 * |A_u B_v| < 2^15 q). */
#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {

void point_wise_mul_768_enc_column_ref(const int16_t *a, const int16_t *b, int16_t *out,
                                       const int16_t *roots, const int16_t *roots_qinv, int w) {
  for (int l = 0; l < 16; ++l) {
    const int i = 16 * w + l;
    int16_t lo[6] = {};
    int16_t hi[6] = {};
    for (int u = 0; u < 6; ++u)
      for (int v = 0; v < 6; ++v) {
        const int16_t m = montq(a[128 * u + i], b[128 * v + i]);
        if (u + v < 6)
          lo[u + v] = add16(lo[u + v], m);
        else
          hi[u + v - 6] = add16(hi[u + v - 6], m);
      }
    for (int k = 0; k < 5; ++k) out[128 * k + i] = add16(lo[k], mont_fast(hi[k], roots[i], roots_qinv[i], kQ));
    out[128 * 5 + i] = lo[5];
  }
}

void point_wise_mul_768_enc_ref(const int16_t *a, const int16_t *b, const int16_t *roots,
                                const int16_t *roots_qinv, int16_t *out) {
  for (int w = 0; w < 8; ++w) point_wise_mul_768_enc_column_ref(a, b, out, roots, roots_qinv, w);
}

}  // namespace qlx::ctru

using namespace qlx::ctru;

extern "C" {

void _point_wise_mul_768_enc_asm(const int16_t *a, const int16_t *b, const int16_t *roots,
                                 const int16_t *roots_qinv, int16_t *out) {
  if (use_avx2())
    point_wise_mul_768_enc_avx2(a, b, roots, roots_qinv, out);
  else
    point_wise_mul_768_enc_ref(a, b, roots, roots_qinv, out);
}

void _coefficient_reduce_768_asm(int16_t *poly, const int16_t *factor) {
  for (int i = 0; i < kN; ++i) {
    const int16_t y = montq(poly[i], factor[i & 15]);
    poly[i] = y < 0 ? add16(y, kQ) : y;
  }
}

}
