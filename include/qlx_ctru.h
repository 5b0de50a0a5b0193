/* qlx_ctru.h - CTRU-768 lattice public-key encryption (software).
 *
 * Ring Z_q[x]/(x^768 - x^384 + 1), q = 3457; ciphertext modulus 1024.
 * This is the passively secure encryption core: decryption performs no
 * re-encryption check, so it is not secure against chosen ciphertexts, and
 * it returns 48 bytes for every well-formed ciphertext.
 *
 * Byte sizes: secret key 384, public key 1152, message 48, ciphertext 960.
 * Output buffers carry no capacity: the caller provides those sizes and the
 * functions write exactly that many bytes and store the count through the
 * length pointer.
 *
 * Results are 0 on success, -22 for a bad argument or missing state, -12
 * when memory cannot be had, and 1 when the random sampler fails (no
 * randomness from the processor, or the keystream could not be made).
 *
 * Life of a context: zero the record or call init before anything else.
 * set_key, encrypt and decrypt trust the array pointers they find (a null
 * pointer gives -22, a stale or uninitialised one is undefined behaviour),
 * so never pass a record that is neither zeroed nor initialised. init writes
 * every field without reading them; calling it again without cleanup loses
 * the arrays. cleanup frees the arrays and nulls the pointers (later calls
 * give -22 until the next init). encrypt and decrypt only read the context
 * and may run concurrently on one context; init, set_key and cleanup need
 * exclusive use.
 *
 * Below the scheme functions, the arithmetic kernels are exported too. They
 * take raw pointers to int16 arrays (or 32-byte constant vectors of sixteen
 * equal int16 lanes, or eight float lanes where said), check nothing,
 * allocate nothing, keep no state and never fail; 16-bit arithmetic wraps. */
#ifndef QLX_CTRU_H
#define QLX_CTRU_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

#define CTRU_PKEY_MAGIC 0x657A21AB3EAB3328ULL
#define CTRU_N 768
#define CTRU_Q 3457
#define CTRU_SK_BYTES 384
#define CTRU_PK_BYTES 1152
#define CTRU_MSG_BYTES 48
#define CTRU_CT_BYTES 960

/* CTRU_PKEY_CTX: caller-owned key context. The arrays belong to the record
 * (made by init, freed by cleanup); each array carries its capacity in a
 * hidden header in front of it, so loading never writes past it. After
 * set_key, sk holds the negated secret polynomial -f. */
typedef struct CTRU_PKEY_CTX {
  int16_t *pk;   /* public-key values (transform form), heap array */
  uint64_t pk_n; /* number of public-key values loaded */
  int16_t *sk;   /* secret-key coefficients, heap array */
  uint64_t sk_n; /* number of secret-key coefficients loaded */
  uint64_t magic; /* CTRU_PKEY_MAGIC once initialised */
} CTRU_PKEY_CTX;

/* ctru_seed_t: caller seed for deterministic encryption (read only). Both
 * words must be non-zero; a null record or a zero word gives randomised
 * encryption. The SM4 key of the sampler is word0 then word1, each as 8
 * little-endian bytes. */
typedef struct ctru_seed_t {
  uint64_t word0;
  uint64_t word1;
} ctru_seed_t;

/* qlx_sw_ctru_akcipher_init: allocates both arrays with n int16 each
 * (zeroed), sets pk_n = sk_n = n and the magic. 0; -22 for a null context
 * or n outside 1..1024; -12 when an array cannot be allocated (nothing is
 * left allocated). */
QLX_EXPORT int qlx_sw_ctru_akcipher_init(CTRU_PKEY_CTX *ctx, uint16_t n);

/* qlx_sw_ctru_akcipher_cleanup: wipes and frees the arrays, sets the
 * pointers to null (magic and counts stay). 0; -22 for a null context or a
 * wrong magic (nothing freed). */
QLX_EXPORT int qlx_sw_ctru_akcipher_cleanup(CTRU_PKEY_CTX *ctx);

/* qlx_sw_ctru_set_key: loads the secret key (L bytes give 2L coefficients,
 * sk_n = 2L), the public key (L bytes give floor(2L/3) values, pk_n), or
 * both. A null key pointer leaves that half untouched; a given pointer with
 * length 0 sets its count to 0. -22 for a null context, both arrays null,
 * both lengths 0, a given key whose array is missing, or a key larger than
 * its array's capacity; nothing is loaded then. */
QLX_EXPORT int qlx_sw_ctru_set_key(CTRU_PKEY_CTX *ctx, const uint8_t *sk, size_t sk_len,
                                   const uint8_t *pk, size_t pk_len);

/* qlx_sw_ctru_gen_keypair: makes a key pair for n = 768 and writes 384
 * secret-key and 1152 public-key bytes. -22 for a null output pointer or
 * any other n (nothing written); 1 when the sampler fails; -12. */
QLX_EXPORT int qlx_sw_ctru_gen_keypair(uint16_t n, uint8_t *sk, size_t *sk_len, uint8_t *pk,
                                       size_t *pk_len);

/* qlx_sw_ctru_akcipher_encrypt: randomised encryption of a 48-byte message
 * under the loaded public key into 960 bytes. -22 for a null argument or
 * public key, msg_len != pk_n / 16, or pk_n other than 768; 1 when the
 * sampler fails; -12. */
QLX_EXPORT int qlx_sw_ctru_akcipher_encrypt(CTRU_PKEY_CTX *ctx, const uint8_t *msg,
                                            size_t msg_len, uint8_t *ct, size_t *ct_len);

/* qlx_sw_ctru_akcipher_encrypt_with_seed: as encrypt; with a seed record
 * whose two words are non-zero the ciphertext is a function of the seed,
 * key and message (the whole 128-bit seed is used). */
QLX_EXPORT int qlx_sw_ctru_akcipher_encrypt_with_seed(CTRU_PKEY_CTX *ctx, const uint8_t *msg,
                                                      size_t msg_len, uint8_t *ct, size_t *ct_len,
                                                      const ctru_seed_t *seed);

/* qlx_sw_ctru_akcipher_decrypt: 960 (or 961, the last byte unused)
 * ciphertext bytes to the 48-byte message under the loaded secret key.
 * -22 for a null argument or secret key, a length whose floor(8L/10)
 * differs from sk_n, or sk_n other than 768; -12. */
QLX_EXPORT int qlx_sw_ctru_akcipher_decrypt(CTRU_PKEY_CTX *ctx, const uint8_t *ct, size_t ct_len,
                                            uint8_t *msg, size_t *msg_len);

/* ---- point tables of the modulus-q transform ---- */
/* ctru_point_roots[i]: Montgomery form (2^16 mod q) of the root zeta_i of
 * transform point i, in [0, q); ctru_point_roots_qinv[i]: that value times
 * q^-1 mod 2^16 (12929), as a signed 16-bit value. */
QLX_EXPORT extern const int16_t ctru_point_roots[128];
QLX_EXPORT extern const int16_t ctru_point_roots_qinv[128];

/* ---- polynomial, matrix and Montgomery kernels ---- */
/* out[i] = a[i] + b[i] (wrapping), 768 values; out may be a or b. */
QLX_EXPORT void _poly_768_add_asm(const int16_t *a, const int16_t *b, int16_t *out);
/* p[i] &= mask, 768 values (the modulus vector is not used). */
QLX_EXPORT void _poly_768_coefficient_mod_asm(int16_t *p, const int16_t *mask, const int16_t *modulus);
/* p[i] = centred residue of p[i] & mask modulo m: v when v <= m/2, else v - m. */
QLX_EXPORT void _poly_768_coefficient_mod_pm_asm(int16_t *p, const int16_t *mask, const int16_t *modulus);
/* in: 1536 product coefficients; out: 768 values reduced modulo
 * x^768 - x^384 + 1 and 1024, centred in [-511, 512]. Distinct buffers. */
QLX_EXPORT void _poly_mod_asm(const int16_t *in, int16_t *out);
/* out = Montgomery product (R = 2^16) of the 16 lanes of a and b. */
QLX_EXPORT void _ctru_mul_asm(const int16_t *a, const int16_t *b, const int16_t *q, const int16_t *qinv,
                              int16_t *out);
/* 16 determinants of the 6x6 matrix of lane vectors (36 vectors, row
 * major) into the first vector of the 1600-byte work area; returns a
 * non-zero lane mask when any lane's determinant is exactly 0. */
QLX_EXPORT uint64_t _determinant_order_6_asm(const int16_t *matrix, const int16_t *q, const int16_t *qinv,
                                             int16_t *work);
/* out = x^(q-2) lane by lane with Montgomery products. */
QLX_EXPORT void _det_inv_asm(const int16_t *x, const int16_t *q, const int16_t *qinv, int16_t *out);
/* the 6x6 matrix of multiplication by F's group w (points 16w..16w+15) in
 * Z_q[X]/(X^6 - zeta), entries in Montgomery form; 36 vectors out. */
QLX_EXPORT void _construct_denominator_matrix_6_asm(const int16_t *q, const int16_t *F, int w,
                                                    const int16_t *roots, const int16_t *roots_qinv,
                                                    int16_t *matrix);

/* ---- modulus-q transform, products and packing ---- */
/* forward/inverse transform of one block of 128; in and out may be equal. */
QLX_EXPORT void _ntt_enc_asm(const int16_t *in, int16_t *out);
QLX_EXPORT void _intt_enc_asm(const int16_t *in, int16_t *out);
/* point-wise product of two transform forms (768 values), times 2^-16;
 * out must not overlap a or b. */
QLX_EXPORT void _point_wise_mul_768_enc_asm(const int16_t *a, const int16_t *b, const int16_t *roots,
                                            const int16_t *roots_qinv, int16_t *out);
/* in place: x <- x * f * 2^-16 mod q in [0, q), 768 values. */
QLX_EXPORT void _coefficient_reduce_768_asm(int16_t *poly, const int16_t *factor);
/* out = trunc(float(in) * scale + bias), two single-precision roundings. */
QLX_EXPORT void _scalar_mul_768_asm(const int16_t *in, const float *scale, const float *bias, int16_t *out);
/* packs four rows of m 10-bit values into 5m bytes in planar groups. */
QLX_EXPORT void _sub_ciphertext_encode_case_11_asm(const int16_t *rows, size_t m, uint8_t *out);

/* ---- exact product kernels of decryption (p = 26113 or 32257) ---- */
QLX_EXPORT void _ntt_dec_asm(int p, const int16_t *in, int16_t *out);
QLX_EXPORT void _intt_dec_asm(int p, const int16_t *in, int16_t *out);
QLX_EXPORT void _ntt_transpose_768_asm(const int16_t *in, int16_t *out);
QLX_EXPORT void _point_wise_mul_768_dec_asm(int p, const int16_t *a, const int16_t *b, int16_t *out);
QLX_EXPORT void _intt_transpose_768_asm(const int16_t *in, int16_t *out);
QLX_EXPORT void _ctru_crt_asm(const int16_t *x1, const int16_t *x2, const int16_t *p1vec,
                              const int16_t *p2vec, int16_t *out);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(CTRU_PKEY_CTX, pk_n) == 8, "CTRU_PKEY_CTX layout");
static_assert(offsetof(CTRU_PKEY_CTX, sk) == 16, "CTRU_PKEY_CTX layout");
static_assert(offsetof(CTRU_PKEY_CTX, magic) == 32, "CTRU_PKEY_CTX layout");
static_assert(sizeof(CTRU_PKEY_CTX) == 40, "CTRU_PKEY_CTX size");
static_assert(sizeof(ctru_seed_t) == 16, "ctru_seed_t size");
#endif

#endif
