// CTRU-768 transforms and products: evaluation at the transform points,
// schoolbook products modulo x^768 - x^384 + 1, exact 64-bit products and
// the Chinese remainder recombination.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "ctru_naive.h"
#include "qlx_ctru.h"
#include "soft/pk/ctru/ctru_internal.h"

namespace {

using naive::kQ;
using naive::md;

// Both bounds are inclusive: calls such as uni(0, 2) index a three-entry table. The cast keeps the
// value only while lo and hi fit 16 bits.
int16_t rnd(int64_t lo, int64_t hi) { return static_cast<int16_t>(naive::uni(lo, hi)); }

/* ---------------- modulus-q transform ---------------- */

TEST(CtruNttEnc, EvaluatesAtThePoints) {
  for (int round = 0; round < 20; ++round) {
    int16_t a[128], out[128];
    for (auto &e : a) e = rnd(-3456, 3456);
    _ntt_enc_asm(a, out);
    for (int i = 0; i < 128; ++i) {
      // Direct evaluation of the polynomial with coefficients a[m]: zp runs through the powers of
      // point i, and both are reduced at each step, so v ends in [0, q).
      int64_t v = 0, zp = 1;
      for (int m = 0; m < 128; ++m) {
        v = md(v + a[m] * zp, kQ);
        zp = zp * naive::zeta(i) % kQ;
      }
      ASSERT_EQ(md(out[i], kQ), v) << "point " << i;
      // The outputs are not canonical, hence md() in the comparison above. This bound is also the
      // range from which the pointwise test draws its second operand; if it grows, that test must
      // widen too.
      ASSERT_LT(std::abs(out[i]), 20000);
    }
  }
}

// The constant 1 evaluates to 1 everywhere, and the polynomial x evaluates to the point itself, so
// its transform lists the points in output order.
TEST(CtruNttEnc, EdgeValuesAndInverse) {
  int16_t a[128] = {}, out[128];
  a[0] = 1;
  _ntt_enc_asm(a, out);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(md(out[i], kQ), 1);
  a[0] = 0;
  a[1] = 1;
  _ntt_enc_asm(a, out);
  const int64_t first[4] = {55, 2544, 2416, 687};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(md(out[i], kQ), first[i]);
  // Point 64 is the negative of point 0: 3457 - 55 = 3402.
  EXPECT_EQ(md(out[64], kQ), 3402);
  for (int round = 0; round < 50; ++round) {
    int16_t x[128], y[128], z[128];
    for (auto &e : x) e = rnd(-3456, 3456);
    _ntt_enc_asm(x, y);
    _intt_enc_asm(y, z);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(md(z[i], kQ), md(x[i], kQ));
      // The bound lies a little above (q - 1) / 2 = 1728, so the inverse is nearly centred but not
      // unique, and the round trip has to be compared modulo q.
      ASSERT_LE(std::abs(z[i]), 1759);
    }
    std::memcpy(z, x, sizeof z);
    _ntt_enc_asm(z, z); /* in place */
    ASSERT_EQ(0, std::memcmp(z, y, sizeof y));
    // x stops being the input here: it takes the out-of-place inverse of y as the reference for
    // the in-place inverse of z, which equals y at this point.
    _intt_enc_asm(y, x);
    _intt_enc_asm(z, z);
    ASSERT_EQ(0, std::memcmp(z, x, sizeof x));
  }
}

TEST(CtruNttEnc, PointTables) {
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(ctru_point_roots[i], naive::zeta(i) * naive::kR % kQ);
    // 12929 is the inverse of q modulo 2^16 (12929 * 3457 = 682 * 65536 + 1), so this table holds
    // the low-half multipliers for Montgomery products with the roots. The cast compares bit
    // patterns, whatever the sign of the entry.
    EXPECT_EQ(static_cast<uint16_t>(ctru_point_roots_qinv[i]), (ctru_point_roots[i] * 12929) & 0xFFFF);
    if (i >= 64) {
      EXPECT_EQ(ctru_point_roots[i], kQ - ctru_point_roots[i - 64]);
    }
  }
}

// Each operand is six rows of 128. Column i holds the six coefficients of one small polynomial,
// and columns are multiplied independently modulo y^6 - zeta(i).
TEST(CtruPointwiseEnc, ColumnMatchesProductModuloEachFactor) {
  alignas(32) int16_t a[768], b[768], o1[768], o2[768];
  for (int round = 0; round < 20; ++round) {
    for (auto &e : a) e = rnd(-4095, 4095);
    for (auto &e : b) e = rnd(-20000, 20000);
    qlx::ctru::point_wise_mul_768_enc_ref(a, b, ctru_point_roots, ctru_point_roots_qinv, o1);
    qlx::ctru::point_wise_mul_768_enc_avx2(a, b, ctru_point_roots, ctru_point_roots_qinv, o2);
    ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1));
    for (int i = 0; i < 128; ++i) {
      // Two polynomials of degree 5 give degrees 0 to 10, so eleven slots.
      int64_t c[11] = {};
      for (int u = 0; u < 6; ++u)
        for (int v = 0; v < 6; ++v) c[u + v] += int64_t{a[128 * u + i]} * b[128 * v + i];
      for (int k = 0; k < 6; ++k) {
        // y^6 equals zeta(i), so c[k + 6] folds onto c[k]; k = 5 has no partner because there is
        // no degree 11. The factor rinv is the Montgomery factor the kernel leaves in its result.
        const int64_t want = md(c[k] + (k + 6 < 11 ? c[k + 6] % kQ * naive::zeta(i) : 0), kQ) *
                             naive::rinv(kQ) % kQ;
        ASSERT_EQ(md(o1[128 * k + i], kQ), want) << "point " << i << " k " << k;
        // 6 * 3457 = 20742 still fits 16 bits, but the result is not reduced. Callers that need
        // canonical values reduce afterwards.
        ASSERT_LT(std::abs(o1[128 * k + i]), 6 * kQ);
      }
    }
  }
}

TEST(CtruPointwiseEnc, RingProductThroughTheTransform) {
  std::vector<int64_t> a(768), b(768);
  alignas(32) int16_t A[768], B[768], P[768], c[768];
  // The 64-bit copies a and b keep the inputs for the schoolbook product, since A and B are
  // transformed in place below.
  for (int i = 0; i < 768; ++i) {
    A[i] = static_cast<int16_t>(a[i] = naive::uni(0, kQ - 1));
    B[i] = static_cast<int16_t>(b[i] = naive::uni(-1, 1));
  }
  ASSERT_EQ(qlx::ctru::ctru_poly_ntt(0, 3, 768, 0, A, A), 0);
  ASSERT_EQ(qlx::ctru::ctru_poly_ntt(0, 3, 768, 0, B, B), 0);
  int16_t f[16];
  // 3310 is 2^16 mod q, so a Montgomery multiplication by it cancels its own factor and leaves the
  // plain value reduced to [0, q). This brings A back into the small range the pointwise product
  // is tested with for its first operand.
  for (auto &e : f) e = 3310;
  _coefficient_reduce_768_asm(A, f);
  _point_wise_mul_768_enc_asm(A, B, ctru_point_roots, ctru_point_roots_qinv, P);
  // 867 is 2^32 mod q (3310 * 3310 mod 3457). Multiplying by it reduces P and also restores the
  // factor 2^16 that the pointwise product removed.
  for (auto &e : f) e = 867;
  _coefficient_reduce_768_asm(P, f);
  ASSERT_EQ(qlx::ctru::ctru_poly_invntt(0, 3, 768, 0, P, c), 0);
  const auto want = naive::ring_reduce(naive::ring_mul(a, b));
  for (int i = 0; i < 768; ++i) ASSERT_EQ(md(c[i], kQ), md(want[i], kQ)) << i;
}

TEST(CtruPointwiseEnc, TimesOneAndReduction) {
  alignas(32) int16_t A[768], one[768] = {}, P[768];
  for (auto &e : A) e = rnd(0, kQ - 1);
  // Row 0 holds the constant coefficients, so this is the polynomial 1 in every column and the
  // product is A times the leftover Montgomery factor.
  for (int i = 0; i < 128; ++i) one[i] = 1;
  _point_wise_mul_768_enc_asm(A, one, ctru_point_roots, ctru_point_roots_qinv, P);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(md(P[i], kQ), A[i] * naive::rinv(kQ) % kQ);
  int16_t f[16];
  for (auto &e : f) e = 867;
  _coefficient_reduce_768_asm(P, f);
  // An exact byte comparison works because the reduction returns the canonical value in [0, q),
  // the range A was drawn from.
  ASSERT_EQ(0, std::memcmp(P, A, sizeof A));
  /* edge values of the reduction by 3310 */
  alignas(32) int16_t x[768];
  // -1 + 3457 = 3456, 32767 - 9 * 3457 = 1654 and -32768 + 10 * 3457 = 1802: the whole 16-bit
  // range is accepted.
  const int16_t in[3] = {-1, 32767, -32768}, out[3] = {3456, 1654, 1802};
  for (int i = 0; i < 768; ++i) x[i] = in[i % 3];
  for (auto &e : f) e = 3310;
  _coefficient_reduce_768_asm(x, f);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(x[i], out[i % 3]);
}

/* ---------------- rounding and packing ---------------- */

TEST(CtruRound, SinglePrecisionTwoRoundings) {
  float scale[8], bias[8];
  for (auto &s : scale) s = std::bit_cast<float>(0x3E97A787u);
  for (auto &b : bias) b = 0.5f;
  alignas(32) int16_t x[768], t[768];
  for (int i = 0; i < 768; ++i) x[i] = static_cast<int16_t>(i < 3457 ? (i * 5) % 3457 : 0);
  // The entry 211 pins the scale constant: the exact ratio 1024 / 3457 would give 62.5004 and
  // round up to 63, while 62 is required. The last entry shows that the result can reach 1024, one
  // more than ten bits hold.
  const int16_t edges[5][2] = {{0, 0}, {211, 62}, {579, 171}, {3455, 1023}, {3456, 1024}};
  for (int e = 0; e < 5; ++e) x[e] = edges[e][0];
  _scalar_mul_768_asm(x, scale, bias, t);
  for (int e = 0; e < 5; ++e) EXPECT_EQ(t[e], edges[e][1]) << edges[e][0];
  for (int i = 0; i < 768; ++i) {
    /* exact double arithmetic rounded to float after each step */
    const float p = static_cast<float>(static_cast<double>(x[i]) * static_cast<double>(scale[0]));
    // A 16-bit integer times a float is exact in double, so each cast rounds exactly once. A fused
    // multiply-add in the kernel would skip the first rounding and could differ.
    const float s = static_cast<float>(static_cast<double>(p) + 0.5);
    ASSERT_EQ(t[i], static_cast<int16_t>(static_cast<int32_t>(s))) << x[i];
  }
  /* in place, and the full range [0, q) maps into [0, 1024] */
  for (int start = 0; start < 3457; start += 768) {
    // Five blocks cover 0 to 3456; the clamp fills the tail of the last one with q - 1.
    for (int i = 0; i < 768; ++i) x[i] = static_cast<int16_t>(std::min(start + i, 3456));
    _scalar_mul_768_asm(x, scale, bias, x);
    for (int i = 0; i < 768; ++i) ASSERT_TRUE(x[i] >= 0 && x[i] <= 1024);
  }
}

TEST(CtruPack, PlanarGroupsAndCiphertextBytes) {
  alignas(32) int16_t rows[768];
  uint8_t out[960];
  for (auto &r : rows) r = 1023;
  _sub_ciphertext_encode_case_11_asm(rows, 192, out);
  for (auto b : out) ASSERT_EQ(b, 0xFF);
  std::memset(rows, 0, sizeof rows);
  // Four 10-bit values, one from each row, share five bytes. r1 starts at bit 2 of the second
  // byte, and that byte lies in the second 16-byte plane, hence 0x04 at offset 16.
  rows[192] = 1; /* r1[0] */
  _sub_ciphertext_encode_case_11_asm(rows, 192, out);
  for (int i = 0; i < 960; ++i) ASSERT_EQ(out[i], i == 16 ? 0x04 : 0) << i;
  std::memset(rows, 0, sizeof rows);
  // Column 17 is lane 1 of the second 80-byte group. The low two bits of r3 go to the top of plane
  // 3 (80 + 48 + 1 = 129), the high eight to plane 4 (80 + 64 + 1 = 145).
  rows[3 * 192 + 17] = 1023; /* r3[17] */
  _sub_ciphertext_encode_case_11_asm(rows, 192, out);
  for (int i = 0; i < 960; ++i) ASSERT_EQ(out[i], i == 129 ? 0xC0 : i == 145 ? 0xFF : 0) << i;
  /* ciphertext format: the byte formulas, and the decoder inverts them */
  alignas(32) int16_t t[768], back[768];
  for (auto &e : t) e = rnd(0, 1023);
  size_t len = 0;
  qlx::ctru::ctru_encode_ciphertext(t, 768, out, &len);
  ASSERT_EQ(len, 960u);
  // Here the five bytes of each group of four coefficients are consecutive, not planar: 192 groups
  // of 5 bytes make 960.
  for (int k = 0; k < 192; ++k) {
    const int t0 = t[4 * k], t1 = t[4 * k + 1], t2 = t[4 * k + 2], t3 = t[4 * k + 3];
    ASSERT_EQ(out[5 * k], t0 & 0xFF);
    ASSERT_EQ(out[5 * k + 1], ((t0 >> 8) | ((t1 & 0x3F) << 2)) & 0xFF);
    ASSERT_EQ(out[5 * k + 2], ((t1 >> 6) | ((t2 & 0x0F) << 4)) & 0xFF);
    ASSERT_EQ(out[5 * k + 3], ((t2 >> 4) | ((t3 & 0x03) << 6)) & 0xFF);
    ASSERT_EQ(out[5 * k + 4], t3 >> 2);
  }
  qlx::ctru::ctru_decode_ciphertext(out, back);
  ASSERT_EQ(0, std::memcmp(t, back, sizeof t));
}

/* ---------------- decryption transform ---------------- */

const int kPrimes[2] = {26113, 32257};

TEST(CtruNttDec, EvaluatesAtTheBlockPoints) {
  for (int p : kPrimes) {
    int16_t in[512] = {}, out[512];
    // Four polynomials are interleaved, coefficient m of polynomial t at 4 * m + t. The upper half
    // stays zero, like an operand padded to make room for a full-length product.
    for (int i = 0; i < 256; ++i) in[i] = rnd(-8191, 8191);
    _ntt_dec_asm(p, in, out);
    for (int k = 0; k < 128; ++k)
      for (int t = 0; t < 4; ++t) {
        int64_t v = 0, zp = 1;
        for (int m = 0; m < 128; ++m) {
          v = md(v + in[4 * m + t] * zp, p);
          zp = zp * naive::zeta_dec(k, p) % p;
        }
        const int16_t got = out[4 * k + t];
        ASSERT_EQ(md(got, p), v);
        // Outputs are fully centred and therefore unique, which lets the later round trips compare
        // bytes.
        ASSERT_LE(std::abs(got), (p - 1) / 2);
      }
  }
}

TEST(CtruNttDec, EdgeValuesPrimeSelectionAndInverse) {
  int16_t in[512] = {}, out[512], out2[512];
  in[0] = 1;
  _ntt_dec_asm(26113, in, out);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(out[i], i % 4 == 0 ? 1 : 0);
  in[0] = 0;
  // This is x in polynomial 0, so out[4 * k] is point k itself; points 63 and 62 are 1 and -1.
  in[4] = 1;
  _ntt_dec_asm(26113, in, out);
  EXPECT_EQ(out[252], 1);
  EXPECT_EQ(out[248], -1);
  EXPECT_EQ(md(out[0], 26113), 12314);
  _ntt_dec_asm(32257, in, out);
  EXPECT_EQ(out[0], -1779);
  // A modulus other than the two primes behaves as 32257.
  _ntt_dec_asm(12345, in, out2);
  EXPECT_EQ(0, std::memcmp(out, out2, sizeof out));
  for (int p : kPrimes) {
    int16_t x[512], y[512], z[512];
    for (auto &e : x) e = rnd(-1000, 1000);
    _ntt_dec_asm(p, x, y);
    _intt_dec_asm(p, y, z);
    ASSERT_EQ(0, std::memcmp(x, z, sizeof x));
    std::memcpy(z, y, sizeof z);
    _intt_dec_asm(p, z, z);
    ASSERT_EQ(0, std::memcmp(x, z, sizeof x));
    // The fallback inverse works modulo 32257, so it can restore x only when y was made with that
    // prime; for 26113 the result is not checked.
    _intt_dec_asm(12345 + (p == 26113 ? 0 : 1), y, z);
    if (p == 32257) {
      ASSERT_EQ(0, std::memcmp(x, z, sizeof x));
    }
  }
}

TEST(CtruNttDec, TransposesAreInverse) {
  int16_t a[1536], b[1536], c[1536];
  for (auto &e : a) e = rnd(-32768, 32767);
  _ntt_transpose_768_asm(a, b);
  // Row 3 * t + s collects coefficient 3 * t + s of all 128 columns. For s = 2, k = 5, t = 1,
  // a[1045] moves to b[645].
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 128; ++k)
      for (int t = 0; t < 4; ++t) ASSERT_EQ(b[128 * (3 * t + s) + k], a[512 * s + 4 * k + t]);
  _intt_transpose_768_asm(b, c);
  ASSERT_EQ(0, std::memcmp(a, c, sizeof a));
}

TEST(CtruPointwiseDec, ProductModuloEachFactor) {
  for (int p : kPrimes) {
    int16_t a[1536], b[1536], out[1536];
    for (auto &e : a) e = rnd(-(p - 1) / 2, (p - 1) / 2);
    for (auto &e : b) e = rnd(-(p - 1) / 2, (p - 1) / 2);
    _point_wise_mul_768_dec_asm(p, a, b, out);
    for (int k = 0; k < 128; ++k) {
      int64_t c[23] = {};
      for (int u = 0; u < 12; ++u)
        for (int v = 0; v < 12; ++v) c[u + v] = md(c[u + v] + int64_t{a[128 * u + k]} * b[128 * v + k], p);
      for (int j = 0; j < 12; ++j) {
        // Folding is by y^12 = zeta_dec(k), and j = 11 has no partner. Unlike the modulus-q
        // product, no Montgomery factor remains.
        const int64_t want = md(c[j] + (j + 12 < 23 ? c[j + 12] * naive::zeta_dec(k, p) : 0), p);
        const int16_t got = out[128 * j + k];
        ASSERT_EQ(md(got, p), want);
        ASSERT_LE(std::abs(got), (p - 1) / 2);
      }
    }
  }
}

TEST(CtruCrt, RecombinesModulo1024) {
  int16_t p1v[16], p2v[16];
  for (int j = 0; j < 16; ++j) {
    p1v[j] = 26113;
    p2v[j] = static_cast<int16_t>(32257);
  }
  // Both (-1, -1) and (26112, 32256) represent -1, so the result must not depend on the
  // representative chosen; -1 mod 1024 is 1023.
  struct Case {
    int16_t x1, x2, out;
  } edges[] = {{-1, -1, 1023}, {26112, 32256, 1023}, {0, 0, 0}, {5, 5, 5}, {-26112, -32256, 1}};
  int16_t x1[1536], x2[1536], out[1536];
  for (int i = 0; i < 1536; ++i) {
    x1[i] = edges[i % 5].x1;
    x2[i] = edges[i % 5].x2;
  }
  _ctru_crt_asm(x1, x2, p1v, p2v, out);
  for (int i = 0; i < 1536; ++i) ASSERT_EQ(out[i], edges[i % 5].out) << i;
  std::vector<int64_t> v(1536);
  for (int i = 0; i < 1536; ++i) {
    // The primes multiply to 842327041, so a signed value is determined by its two residues while
    // its magnitude stays below half of that; 2^28 does.
    v[i] = naive::uni(-(int64_t{1} << 28) + 1, (int64_t{1} << 28) - 1);
    const int64_t r1 = md(v[i], 26113), r2 = md(v[i], 32257);
    x1[i] = static_cast<int16_t>(naive::uni(0, 1) ? r1 : r1 - 26113); /* any representative in (-p, p) */
    x2[i] = static_cast<int16_t>(naive::uni(0, 1) ? r2 : r2 - 32257);
    // A residue of 0 minus the prime would land on -p, outside the open interval, so it goes back
    // to 0.
    if (x1[i] == -26113) x1[i] = 0;
    if (x2[i] == -32257) x2[i] = 0;
  }
  _ctru_crt_asm(x1, x2, p1v, p2v, x1); /* out may be x1 */
  for (int i = 0; i < 1536; ++i) ASSERT_EQ(x1[i], md(v[i], 1024)) << v[i];
}

TEST(CtruDecProduct, ExactProductModulo1024) {
  /* secret-like {0, 2, 1022} and ciphertext-like [0, 1023]: every
   * coefficient of the unreduced integer product, through both primes */
  std::vector<int64_t> s(768), t(768);
  alignas(32) int16_t S[768], T[768];
  const int16_t secret_vals[3] = {0, 2, 1022};
  for (int i = 0; i < 768; ++i) {
    S[i] = secret_vals[naive::uni(0, 2)];
    s[i] = S[i];
    T[i] = static_cast<int16_t>(t[i] = naive::uni(0, 1023));
  }
  const auto exact = naive::ring_mul(s, t);
  int16_t p1v[16], p2v[16];
  for (int j = 0; j < 16; ++j) {
    p1v[j] = 26113;
    p2v[j] = static_cast<int16_t>(32257);
  }
  alignas(32) int16_t Z[2][1536], A[1536], B[1536], A2[1536], B2[1536], P[1536], Q[1536];
  for (int i = 0; i < 2; ++i) {
    const int p = kPrimes[i];
    ASSERT_EQ(qlx::ctru::ctru_poly_ntt(1, 3, 768, p, S, A), 0);
    ASSERT_EQ(qlx::ctru::ctru_poly_ntt(1, 3, 768, p, T, B), 0);
    _ntt_transpose_768_asm(A, A2);
    _ntt_transpose_768_asm(B, B2);
    _point_wise_mul_768_dec_asm(p, A2, B2, P);
    _intt_transpose_768_asm(P, Q);
    ASSERT_EQ(qlx::ctru::ctru_poly_invntt(1, 3, 768, p, Q, Z[i]), 0);
    // Two operands of 768 coefficients give 1535, which fit the 1536 slots without wrapping. The
    // last slot is not checked.
    for (int k = 0; k < 1535; ++k) ASSERT_EQ(md(Z[i][k], p), md(exact[k], p)) << k;
  }
  _ctru_crt_asm(Z[0], Z[1], p1v, p2v, A);
  for (int k = 0; k < 1535; ++k) ASSERT_EQ(A[k], md(exact[k], 1024)) << k;
}

TEST(CtruDecProduct, RingProductForAnyLoadableSecret) {
  /* the decryption product (centred secret) is exact even for the largest
   * ciphertext coefficients and secrets of the extreme nibble values */
  struct Case {
    int lo, hi, tval;
  } cases[] = {{-3, 2, -1}, {-5, 10, 1023}, {-2, -2, 1023}, {-5, -5, 1023}};
  // A negative tval asks for random ciphertext coefficients; otherwise all of them take that
  // value.
  for (const auto &c : cases) {
    std::vector<int64_t> s(768), t(768);
    alignas(32) int16_t S[768], T[768], v[768];
    for (int i = 0; i < 768; ++i) {
      S[i] = static_cast<int16_t>(s[i] = naive::uni(c.lo, c.hi));
      T[i] = static_cast<int16_t>(t[i] = c.tval < 0 ? naive::uni(0, 1023) : c.tval);
    }
    qlx::ctru::ctru_dec_product(S, T, v);
    const auto want = naive::ring_reduce(naive::ring_mul(s, t));
    for (int k = 0; k < 768; ++k) {
      const int64_t m = md(want[k], 1024);
      // The result is centred in (-512, 512]: 512 stays as it is and 513 becomes -511.
      ASSERT_EQ(v[k], m > 512 ? m - 1024 : m) << k;
    }
  }
}

TEST(CtruWrappers, RefuseOtherShapes) {
  alignas(32) int16_t a[1536] = {}, b[1536];
  // Each call spoils one shape argument and keeps the others valid, so each check is exercised on
  // its own.
  EXPECT_EQ(qlx::ctru::ctru_poly_ntt(0, 2, 768, 0, a, b), -22);
  EXPECT_EQ(qlx::ctru::ctru_poly_ntt(1, 3, 512, 26113, a, b), -22);
  EXPECT_EQ(qlx::ctru::ctru_poly_invntt(0, 3, 767, 0, a, b), -22);
}

}  // namespace
