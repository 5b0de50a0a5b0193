/* ctru_internal.h - private declarations of the CTRU-768 code.
 *
 * Lane arithmetic helpers (explicit 16-bit wrapping, so nothing relies on
 * signed overflow), the scalar reference kernels that are always built, the
 * vector variants and the scheme's internal operations. */
#ifndef QLX_SOFT_PK_CTRU_INTERNAL_H
#define QLX_SOFT_PK_CTRU_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "qlx_ctru.h"

#ifdef __AVX2__
#include <immintrin.h>
/* exported register forms of the lane Montgomery products, for vector code
 * (visible only where AVX2 is enabled) */
extern "C" QLX_EXPORT __m256i _ctru_mont_mul_asm(__m256i a, __m256i b, __m256i q, __m256i qinv);
extern "C" QLX_EXPORT __m256i _ctru_mont_mul_fast_asm(__m256i a, __m256i b, __m256i bq, __m256i q);
#endif

namespace qlx::ctru {

inline constexpr int kN = 768;
inline constexpr int16_t kQ = 3457;
inline constexpr int16_t kQinv = 12929;  /* q^-1 mod 2^16 */
inline constexpr int16_t kMontOne = 3310; /* 2^16 mod q */
inline constexpr int16_t kMontR2 = 867;   /* 2^32 mod q */
inline constexpr int kP1 = 26113;
inline constexpr int kP2 = 32257;
inline constexpr int16_t kP1inv = -26111; /* p1^-1 mod 2^16, signed */
inline constexpr int16_t kP2inv = -32255; /* p2^-1 mod 2^16, signed */

/* ---- lane arithmetic: every result wraps to 16 bits ---- */
constexpr int16_t w16(int32_t x) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(x))); }
constexpr int16_t add16(int16_t a, int16_t b) { return w16(static_cast<int32_t>(a) + b); }
constexpr int16_t sub16(int16_t a, int16_t b) { return w16(static_cast<int32_t>(a) - b); }
/* upper half of the exact signed product of two 16-bit values */
constexpr int16_t mulhi16(int16_t a, int16_t b) {
  return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16);
}
constexpr int16_t mullo16(int16_t a, int16_t b) { return w16(static_cast<int32_t>(a) * b); }

/* mont: signed Montgomery product (a*b - m*q) / 2^16, m = a*(b*qinv) mod 2^16. */
constexpr int16_t mont(int16_t a, int16_t b, int16_t q, int16_t qinv) {
  const int16_t m = mullo16(a, mullo16(b, qinv));
  return sub16(mulhi16(a, b), mulhi16(m, q));
}
/* mont_fast: the same with bq = b*qinv mod 2^16 precomputed. */
constexpr int16_t mont_fast(int16_t a, int16_t b, int16_t bq, int16_t q) {
  return sub16(mulhi16(b, a), mulhi16(q, mullo16(bq, a)));
}
constexpr int16_t montq(int16_t a, int16_t b) { return mont(a, b, kQ, kQinv); }

/* exact modular helpers for table generation and reference arithmetic */
constexpr uint32_t modpow(uint64_t b, uint64_t e, uint32_t m) {
  uint64_t r = 1 % m;
  b %= m;
  while (e != 0) {
    if (e & 1u) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return static_cast<uint32_t>(r);
}
constexpr uint32_t modred(int64_t x, uint32_t m) {
  int64_t r = x % static_cast<int64_t>(m);
  return static_cast<uint32_t>(r < 0 ? r + m : r);
}
constexpr int16_t centred(uint32_t r, uint32_t m) {
  return static_cast<int16_t>(r > (m - 1) / 2 ? static_cast<int32_t>(r) - static_cast<int32_t>(m)
                                              : static_cast<int32_t>(r));
}

/* ---- scalar reference kernels (the portable variants) ---- */
void ntt_enc_ref(const int16_t *in, int16_t *out);
void intt_enc_ref(const int16_t *in, int16_t *out);
void point_wise_mul_768_enc_column_ref(const int16_t *a, const int16_t *b, int16_t *out,
                                       const int16_t *roots, const int16_t *roots_qinv, int w);
void point_wise_mul_768_enc_ref(const int16_t *a, const int16_t *b, const int16_t *roots,
                                const int16_t *roots_qinv, int16_t *out);
uint64_t determinant_order_6_ref(const int16_t *matrix, const int16_t *q, const int16_t *qinv, int16_t *work);
void ntt_dec_ref(int p, const int16_t *in, int16_t *out);
void intt_dec_ref(int p, const int16_t *in, int16_t *out);
void point_wise_mul_768_dec_ref(int p, const int16_t *a, const int16_t *b, int16_t *out);

/* ---- AVX2 variants (same contracts, same results) ---- */
void point_wise_mul_768_enc_avx2(const int16_t *a, const int16_t *b, const int16_t *roots,
                                 const int16_t *roots_qinv, int16_t *out);
uint64_t determinant_order_6_avx2(const int16_t *matrix, const int16_t *q, const int16_t *qinv, int16_t *work);
void ntt_enc_avx2(const int16_t *in, int16_t *out);
void intt_enc_avx2(const int16_t *in, int16_t *out);
void ntt_dec_avx2(int p, const int16_t *in, int16_t *out);
void intt_dec_avx2(int p, const int16_t *in, int16_t *out);
void point_wise_mul_768_dec_avx2(int p, const int16_t *a, const int16_t *b, int16_t *out);
void ctru_crt_avx2(const int16_t *x1, const int16_t *x2, const int16_t *p1vec, const int16_t *p2vec, int16_t *out);
void ctru_crt_ref(const int16_t *x1, const int16_t *x2, const int16_t *p1vec, const int16_t *p2vec, int16_t *out);

/* use_avx2: 1 when the AVX2 variants run (probed once through the seam). */
bool use_avx2();

/* ---- scheme operations ---- */
/* bit 8i+j = (in[i] >> j) & 1, one byte per bit; *nbits = 8 len. */
void ctru_bytes_to_bits(const uint8_t *in, size_t len, uint8_t *bits, size_t *nbits);
/* four bits give eight coefficients of the [8,4,4] code times 1729. */
void ctru_e8_encode(const uint8_t *bits, size_t nbits, int16_t *coeffs, size_t *ncoeffs);
/* decodes one block of eight centred values against the half-modulus h:
 * pair bits into bits[0..3], squared distance into *dist. */
void ctru_e8_decode_coset(int32_t h, const int16_t *block, uint8_t bits[4], int32_t *dist);
/* decodes one block of eight values of [-511, 512] (the product modulo
 * 1024) to four message bits: the nearer of the E8 code and its coset with
 * the odd positions shifted by 512 (ties choose the coset). */
void ctru_e8_decode_block(const int16_t *blk, uint8_t *bits);
/* packs 768 values of [0, 1024) into 960 bytes; *len = 960. */
void ctru_encode_ciphertext(const int16_t *t, size_t count, uint8_t *out, size_t *len);
/* inverse of the above: 960 bytes to 768 values of [0, 1024). */
void ctru_decode_ciphertext(const uint8_t *in, int16_t *t);

/* ctru_sample_poly: 768 coefficients in {-1, 0, 1} from an SM4-CTR
 * keystream. With a seed record whose words are both non-zero the key is
 * word0 || word1 (little-endian each), else 128 bits from the processor's
 * random source (bounded retries). block0 is the first counter block used
 * (0 gives keystream bytes 0..383, 24 gives bytes 384..767). 0 on success;
 * 1 on failure (count other than 768, no randomness, SM4 failure). */
int ctru_sample_poly_at(uint16_t count, int16_t *out, const ctru_seed_t *seed, uint32_t block0);
int ctru_sample_poly(uint16_t count, int16_t *out, const ctru_seed_t *seed);

/* transform wrappers: dec 0 = modulus-q transform (768 -> 6 x 128), dec 1 =
 * decryption transform for prime p (768 -> 3 x 512; inverse 3 x 512 ->
 * 1536). k must be 3 and count 768. 0 or -22. */
int ctru_poly_ntt(int dec, int k, int count, int p, const int16_t *in, int16_t *out);
int ctru_poly_invntt(int dec, int k, int count, int p, const int16_t *in, int16_t *out);

/* ctru_dec_product: v = s * t reduced modulo x^768 - x^384 + 1 and 1024,
 * centred in [-511, 512], for s, t of 768 values (s centred small, t in
 * [0, 1024)), through both primes and the recombination. */
void ctru_dec_product(const int16_t *s, const int16_t *t, int16_t *v);

/* ctru_array_capacity: the number of int16 entries of a context array, kept
 * in the hidden header in front of it (0 for null). */
uint64_t ctru_array_capacity(const int16_t *a);

/* ctru_det_zero_mod_q: lane mask of the determinants (16 lanes) that are
 * congruent to 0 modulo q. */
uint32_t ctru_det_zero_mod_q(const int16_t *det);

}  // namespace qlx::ctru

#endif
