/* ctru_poly.cpp - coefficient kernels, ring reduction, lane Montgomery
 * product, inversion by exponentiation and the multiplication matrix.
 * Constant vectors hold sixteen int16 lanes; lane j of a vector applies to
 * the positions congruent to j modulo 16. All arithmetic wraps at 16 bits. */
#include "soft/pk/ctru/ctru_internal.h"

using namespace qlx::ctru;

extern "C" {

void _poly_768_add_asm(const int16_t *a, const int16_t *b, int16_t *out) {
  for (int i = 0; i < kN; ++i) out[i] = add16(a[i], b[i]);
}

void _poly_768_coefficient_mod_asm(int16_t *p, const int16_t *mask, const int16_t *modulus) {
  (void)modulus;
  for (int i = 0; i < kN; ++i) p[i] = static_cast<int16_t>(p[i] & mask[i & 15]);
}

// Centres into (-m/2, m/2] for a power-of-two modulus with mask m - 1: for m = 1024, 513 becomes
// -511 while 512 stays.
void _poly_768_coefficient_mod_pm_asm(int16_t *p, const int16_t *mask, const int16_t *modulus) {
  for (int i = 0; i < kN; ++i) {
    const int16_t v = static_cast<int16_t>(p[i] & mask[i & 15]);
    const int16_t m = modulus[i & 15];
    const int16_t half = static_cast<int16_t>(m >> 1);
    p[i] = sub16(half, v) < 0 ? sub16(v, m) : v;
  }
}

// Folds a 1536-value product modulo x^768 - x^384 + 1. There x^768 = x^384 - 1 and x^1152 = -1,
// which gives the signs in the two loops. Sums are taken in 32 bits, and the mask gives a
// non-negative residue even for negative sums.
void _poly_mod_asm(const int16_t *in, int16_t *out) {
  auto centre = [](int32_t v) -> int16_t {
    const int32_t r = v & 1023;
    return static_cast<int16_t>(r > 512 ? r - 1024 : r);
  };
  for (int k = 0; k < 384; ++k)
    out[k] = centre(static_cast<int32_t>(in[k]) - in[k + 768] - in[k + 1152]);
  for (int k = 384; k < 768; ++k) out[k] = centre(static_cast<int32_t>(in[k]) + in[k + 384]);
}

void _ctru_mul_asm(const int16_t *a, const int16_t *b, const int16_t *q, const int16_t *qinv,
                   int16_t *out) {
  for (int j = 0; j < 16; ++j) out[j] = mont(a[j], b[j], q[j], qinv[j]);
}

// Inverts by Fermat as x^(q-2), so the fixed exponent 3455 ties it to q = 3457. A zero lane yields
// zero, not an error.
void _det_inv_asm(const int16_t *x, const int16_t *q, const int16_t *qinv, int16_t *out) {
  for (int j = 0; j < 16; ++j) {
    const int16_t a = x[j];
    auto sq = [&](int16_t v) { return mont(v, v, q[j], qinv[j]); };
    auto mul = [&](int16_t v) { return mont(v, a, q[j], qinv[j]); };
    /* 3455 = 0b110101111111, read from the top */
    int16_t r = mul(sq(a));      /* 3 */
    r = sq(r);                   /* 6 */
    r = mul(sq(r));              /* 13 */
    r = sq(r);                   /* 26 */
    r = mul(sq(r));              /* 53 */
    // Each pass maps exponent e to 2e + 1: 53, 107, 215, 431, 863, 1727, 3455.
    for (int i = 0; i < 6; ++i) r = mul(sq(r));
    out[j] = r;
  }
}

// F is the whole array and is offset by w here, but the roots are read at j alone, so both root
// pointers must already point at column w's sixteen entries.
void _construct_denominator_matrix_6_asm(const int16_t *q, const int16_t *F, int w, const int16_t *roots,
                                         const int16_t *roots_qinv, int16_t *matrix) {
  for (int j = 0; j < 16; ++j) {
    const int16_t qq = q[j];
    int16_t at[6];
    int16_t zat[6];
    for (int k = 0; k < 6; ++k) {
      at[k] = mont(F[128 * k + 16 * w + j], kMontR2, qq, kQinv);
      zat[k] = mont_fast(at[k], roots[j], roots_qinv[j], qq);
    }
    // Column c holds F times x^c modulo x^6 - root. Powers past x^5 wrap with a factor of the
    // root, so row 0, column 1 holds root times F_5.
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) matrix[16 * (6 * r + c) + j] = r >= c ? at[r - c] : zat[6 + r - c];
  }
}

}
