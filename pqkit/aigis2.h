/* aigis2.h - the in-house Aigis-sig level-2 kit: polynomial arithmetic
 * modulo q = 3870721 over Z_q[x]/(x^256 + 1), samplers, rounding, hints and
 * the byte packing of keys and signatures.
 *
 * Every name here is hidden (the kit is built with hidden visibility and
 * linked into libqlx.so privately); nothing is exported from the library.
 * The kit takes its SM3 output expansion `sm3_extended` at link time from
 * whoever links it (libqlx, or the simulated firmware), and supplies the
 * `randombytes` used for key generation.
 *
 * Representation: a coefficient is a uint32_t holding a residue modulo q.
 * "Canonical" means 0 <= a < q. Unless a function says otherwise it accepts
 * any value below 2^32 (it reduces what it reads) and writes canonical
 * values. Small signed values v are held as v mod q (q + v when negative).
 *
 * Parameters (see pqkit/README.md for the reasoning):
 *   q = 3870721, n = 256, k = 5 rows, l = 4 columns, d = 14,
 *   eta1 = 2 (s1), eta2 = 4 (s2), gamma1 = 2^17 (mask range),
 *   gamma2 = (q - 1) / 12 = 322560 (decomposition), tau = 60, omega = 96.
 *
 * Transform: negacyclic NTT with zeta = 41^((q-1)/512) mod q = 3221416, a
 * primitive 512th root of unity (41 is the least generator of Z_q^*).
 * Output index i holds the value at zeta^(2*brv8(i)+1). The forward
 * transform is exact (no Montgomery factor); pointwise products carry a
 * factor 2^-32 (Montgomery radix R = 2^32) which the inverse transform
 * removes (it multiplies by R / 256 as part of the inverse). Hence
 * invntt_montgomery(pointwise_invmontgomery(a, ntt(b))) is the exact
 * negacyclic product when a holds plain NTT-domain values.
 *
 * Threads: every function works on its arguments only; all are reentrant. */
#ifndef QLX_PQKIT_AIGIS2_H
#define QLX_PQKIT_AIGIS2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AIGIS2_N 256
#define AIGIS2_Q 3870721u
#define AIGIS2_K 5
#define AIGIS2_L 4
#define AIGIS2_D 14
#define AIGIS2_ETA1 2
#define AIGIS2_ETA2 4
#define AIGIS2_GAMMA1 131072u
#define AIGIS2_GAMMA2 322560u
#define AIGIS2_BETA1 120u
#define AIGIS2_BETA2 275u
#define AIGIS2_TAU 60
#define AIGIS2_OMEGA 96

#define AIGIS2_SEEDBYTES 32
#define AIGIS2_CRHBYTES 48
#define AIGIS2_SKSEEDBYTES 112 /* rho || key || tr */
#define AIGIS2_POLT1_BYTES 256
#define AIGIS2_POLT0_BYTES 448
#define AIGIS2_POLETA1_BYTES 96
#define AIGIS2_POLETA2_BYTES 128
#define AIGIS2_POLZ_BYTES 576
#define AIGIS2_POLW1_BYTES 96
#define AIGIS2_PUBLICKEYBYTES 1312
#define AIGIS2_SECRETKEYBYTES 3376
#define AIGIS2_SIGBYTES 2445

/* Polynomial types, shared word for word with include/qlx_aigis.h. */
#ifndef QLX_AIGIS_POLY_TYPES
#define QLX_AIGIS_POLY_TYPES
typedef struct aigis_poly {
  uint32_t coeffs[256];
} aigis_poly;
typedef struct aigis_polyvecl {
  aigis_poly vec[4];
} aigis_polyvecl;
typedef struct aigis_polyveck {
  aigis_poly vec[5];
} aigis_polyveck;
#endif

/* sm3_extended: supplied by the program that links the kit. out = first
 * outlen bytes of SM3(be32(0) || in) || SM3(be32(1) || in) || ...; out may
 * overlap in. */
void sm3_extended(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen);

/* randombytes: fills out with outlen bytes from OpenSSL's DRBG (seeded by
 * the operating system). 0 on success, -1 when the source fails (out is
 * then zero-filled). */
int randombytes(uint8_t *out, size_t outlen);

/* ---- samplers (random streams from sm3_extended) ------------------------
 * eta1: coefficients in [-2, 2] from sm3_extended(seed || nonce || 0, 272).
 * eta2: coefficients in [-4, 4] from sm3_extended(seed || nonce || 0, 272),
 *       plus sm3_extended(seed || nonce || 1, 136) when at most 84 bytes
 *       remain after the first 223 coefficients.
 * gamma1m1: coefficients in [-(gamma1-1), gamma1-1] from
 *       sm3_extended(seed80 || le16(nonce), 680).
 * Should a stream ever run dry (probability below 2^-40 for eta2's first
 * stream, far smaller elsewhere) it continues with the next bytes of the
 * second stream (for gamma1m1: of the same stream). */
void pqmagic_aigis_sig2_std_poly_uniform_eta1(aigis_poly *a, const uint8_t seed[32], uint8_t nonce);
void pqmagic_aigis_sig2_std_poly_uniform_eta2(aigis_poly *a, const uint8_t seed[32], uint8_t nonce);
void pqmagic_aigis_sig2_std_poly_uniform_gamma1m1(aigis_poly *a, const uint8_t seed[80], uint16_t nonce);

/* ---- transforms and products -------------------------------------------- */
void pqmagic_aigis_sig2_std_poly_ntt(aigis_poly *a);
void pqmagic_aigis_sig2_std_poly_invntt_montgomery(aigis_poly *a);
/* c = a * b * 2^-32 coefficient-wise. */
void pqmagic_aigis_sig2_std_poly_pointwise_invmontgomery(aigis_poly *c, const aigis_poly *a, const aigis_poly *b);
/* w = sum over i of u[i] * v[i] * 2^-32 coefficient-wise. */
void pqmagic_aigis_sig2_std_polyvecl_pointwise_acc_invmontgomery(aigis_poly *w, const aigis_polyvecl *u,
                                                                 const aigis_polyvecl *v);
void pqmagic_aigis_sig2_std_polyvecl_ntt(aigis_polyvecl *v);
void pqmagic_aigis_sig2_std_polyveck_ntt(aigis_polyveck *v);
void pqmagic_aigis_sig2_std_polyveck_invntt_montgomery(aigis_polyveck *v);

/* ---- vector arithmetic (results canonical) ------------------------------ */
void pqmagic_aigis_sig2_std_polyvecl_add(aigis_polyvecl *w, const aigis_polyvecl *u, const aigis_polyvecl *v);
void pqmagic_aigis_sig2_std_polyveck_add(aigis_polyveck *w, const aigis_polyveck *u, const aigis_polyveck *v);
void pqmagic_aigis_sig2_std_polyveck_sub(aigis_polyveck *w, const aigis_polyveck *u, const aigis_polyveck *v);
void pqmagic_aigis_sig2_std_polyveck_neg(aigis_polyveck *v);
/* v = v * 2^k mod q. */
void pqmagic_aigis_sig2_std_polyveck_shiftl(aigis_polyveck *v, unsigned k);
/* Full reduction to canonical form (any input). */
void pqmagic_aigis_sig2_std_polyveck_freeze2q(aigis_polyveck *v);
void pqmagic_aigis_sig2_std_polyveck_freeze4q(aigis_polyveck *v);
void pqmagic_aigis_sig2_std_polyvecl_freeze4q(aigis_polyvecl *v);
/* chknorm: 1 when some coefficient, read as a centred value in
 * (-(q-1)/2, (q-1)/2], has absolute value >= bound; else 0. */
int pqmagic_aigis_sig2_std_polyvecl_chknorm(const aigis_polyvecl *v, uint32_t bound);
int pqmagic_aigis_sig2_std_polyveck_chknorm(const aigis_polyveck *v, uint32_t bound);

/* ---- rounding and hints ------------------------------------------------- */
/* a = a1 * 2^14 + a0 with a0 in (-2^13, 2^13]; a1 in [0, 236]. */
void pqmagic_aigis_sig2_std_polyveck_power2round(aigis_polyveck *a1, aigis_polyveck *a0, const aigis_polyveck *a);
/* a = a1 * 2*gamma2 + a0 with a0 in (-gamma2, gamma2] and a1 in [0, 5],
 * except that a1 = 6 folds to 0 with a0 - 1. */
void pqmagic_aigis_sig2_std_polyveck_decompose(aigis_polyveck *a1, aigis_polyveck *a0, const aigis_polyveck *a);
/* h[i] = 1 when the high part of a differs from that of a + b; returns the
 * number of ones. */
unsigned pqmagic_aigis_sig2_std_polyveck_make_hint(aigis_polyveck *h, const aigis_polyveck *a, const aigis_polyveck *b);
/* w1 = high part of a corrected by the hint bits h. */
void pqmagic_aigis_sig2_std_polyveck_use_hint(aigis_polyveck *w1, const aigis_polyveck *a, const aigis_polyveck *h);

/* ---- packing ------------------------------------------------------------
 * Public key: rho (32) || t1 (5 x 256, one byte each).
 * Secret key: rho || key || tr (112) || s1 (4 x 96, 3 bits, 2 - s)
 *             || s2 (5 x 128, 4 bits, 4 - s) || t0 (5 x 448, 14 bits, 2^13 - t0).
 * Signature:  z (4 x 576, 18 bits, gamma1 - 1 - z) || h (omega + k) || c (40).
 * Bit fields are little-endian throughout. The unpackers are strict: they
 * return -1 (and leave the outputs unspecified) for any encoding the packers
 * cannot produce, else 0. */
void pqmagic_aigis_sig2_std_polyw1_pack(uint8_t r[96], const aigis_poly *a);
void pqmagic_aigis_sig2_std_pack_pk(uint8_t pk[1312], const uint8_t rho[32], const aigis_polyveck *t1);
int pqmagic_aigis_sig2_std_unpack_pk(uint8_t rho[32], aigis_polyveck *t1, const uint8_t pk[1312]);
void pqmagic_aigis_sig2_std_pack_sk(uint8_t sk[3376], const uint8_t seeds[112], const aigis_polyvecl *s1,
                                    const aigis_polyveck *s2, const aigis_polyveck *t0);
int pqmagic_aigis_sig2_std_unpack_sk(uint8_t seeds[112], aigis_polyvecl *s1, aigis_polyveck *s2,
                                     aigis_polyveck *t0, const uint8_t sk[3376]);
void pqmagic_aigis_sig2_std_pack_sig(uint8_t sig[2445], const aigis_polyvecl *z, const aigis_polyveck *h,
                                     const aigis_poly *c);
int pqmagic_aigis_sig2_std_unpack_sig(aigis_polyvecl *z, aigis_polyveck *h, aigis_poly *c, const uint8_t sig[2445]);

#ifdef __cplusplus
}
#endif

#endif
