/* ctru_det.cpp - determinants of 6x6 matrices of lane vectors by Laplace
 * expansion along row 0 (portable form) and the variant chooser.
 *
 * det = sum_j (-1)^j mont(a_0j, det(minor_0j)), minors copied into the work
 * area (5x5 at vector 0, 4x4 at vector 25, 3x3 at vector 41); order 2 is
 * mont(a, d) - mont(b, c). Sums wrap at 16 bits without reduction, so the
 * result is congruent to the determinant (in Montgomery form for
 * Montgomery-form entries) and lies in (-6q, 6q) for entries in (-q, q). */
#include <cstring>

#include "soft/pk/ctru/ctru_internal.h"

namespace qlx::ctru {
namespace {

/* det of the order-m matrix at mat (vectors, row major), lane j; the
 * minors go to the part of the work area that belongs to their order. */
int16_t det_lane(const int16_t *mat, int m, int j, int16_t q, int16_t qinv, int16_t *work) {
  if (m == 2) {
    return sub16(mont(mat[16 * 0 + j], mat[16 * 3 + j], q, qinv),
                 mont(mat[16 * 1 + j], mat[16 * 2 + j], q, qinv));
  }
  int16_t regs[4 * 16]; /* order 2 works on registers */
  int16_t *minor = m == 6 ? work : m == 5 ? work + 16 * 25 : m == 4 ? work + 16 * 41 : regs;
  int16_t acc = 0;
  for (int c = 0; c < m; ++c) {
    int k = 0;
    for (int r = 1; r < m; ++r)
      for (int cc = 0; cc < m; ++cc)
        if (cc != c) minor[16 * k++ + j] = mat[16 * (m * r + cc) + j];
    const int16_t sub = det_lane(minor, m - 1, j, q, qinv, work);
    const int16_t term = mont(mat[16 * c + j], sub, q, qinv);
    acc = (c & 1) ? sub16(acc, term) : add16(acc, term);
  }
  return acc;
}

}  // namespace

uint64_t determinant_order_6_ref(const int16_t *matrix, const int16_t *q, const int16_t *qinv, int16_t *work) {
  int16_t det[16];
  uint64_t zero = 0;
  for (int j = 0; j < 16; ++j) {
    det[j] = det_lane(matrix, 6, j, q[j], qinv[j], work);
    if (det[j] == 0) zero |= 1ull << j;
  }
  std::memcpy(work, det, sizeof det);
  return zero;
}

uint32_t ctru_det_zero_mod_q(const int16_t *det) {
  uint32_t mask = 0;
  for (int j = 0; j < 16; ++j)
    if (det[j] % kQ == 0) mask |= 1u << j;
  return mask;
}

}  // namespace qlx::ctru

extern "C" uint64_t _determinant_order_6_asm(const int16_t *matrix, const int16_t *q, const int16_t *qinv,
                                             int16_t *work) {
  if (qlx::ctru::use_avx2()) return qlx::ctru::determinant_order_6_avx2(matrix, q, qinv, work);
  return qlx::ctru::determinant_order_6_ref(matrix, q, qinv, work);
}
