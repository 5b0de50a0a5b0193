/* qlx_aigis.h - Aigis-sig level-2 signatures in software, and the SM3
 * output expansion they are built on.
 *
 * Level 2 (the only parameter set): q = 3870721, polynomials of 256
 * coefficients, matrix A of 5 x 4 polynomials; public key 1312 bytes,
 * secret key 3376 bytes, signature 2445 bytes. Contexts of any other level
 * are refused (-22).
 *
 * Results: 0 success; -22 bad argument or context (NULL, not initialised,
 * level other than 2, key missing, too long or malformed); -12 out of
 * memory (init); -5 no randomness (key generation); -1 signing could not
 * allocate its message block, or verification rejected the signature.
 *
 * Ownership: the caller owns AIGIS_PKEY_CTX; init allocates its key
 * buffers and only cleanup frees them (the secret key is wiped first).
 * Signing and verification only read the context and may run concurrently
 * on one context; init, set_key and cleanup need exclusive use.
 *
 * Life of a context: init first (it writes every field and reads none, so
 * the record need not be zeroed); every other call refuses a record whose
 * magic is not QLX_AIGIS_MAGIC with -22 (a zeroed record is always
 * refused). init on a context that is still initialised loses its buffers:
 * call cleanup first. After cleanup the record may be initialised again.
 *
 * What is signed: the message itself (inside, mu = the SM3 output expansion
 * of the key's tr and the message); the caller applies no digest. Keys and
 * signatures are this library's own level-2 encoding (pqkit/README.md). */
#ifndef QLX_AIGIS_H
#define QLX_AIGIS_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

#define QLX_AIGIS_MAGIC 0x67D33BB1012ABF7EULL
#define QLX_AIGIS2_PK_BYTES 1312
#define QLX_AIGIS2_SK_BYTES 3376
#define QLX_AIGIS2_SIG_BYTES 2445

/* AIGIS_PKEY_CTX: type is the level the context was initialised for; pk/sk
 * are heap buffers of 1312/3376 bytes holding pk_len/sk_len key bytes;
 * magic is QLX_AIGIS_MAGIC while initialised, 0 after cleanup. */
typedef struct AIGIS_PKEY_CTX {
  int type;
  uint8_t *pk;
  uint64_t pk_len;
  uint8_t *sk;
  uint64_t sk_len;
  uint64_t magic;
} AIGIS_PKEY_CTX;

/* Polynomials: 256 residues modulo q, 32 bits each (vectors of 4 and 5). */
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

/* sm3: md = SM3(data[0..size)) (32 bytes); an empty message is valid.
 * Always returns 32. */
QLX_EXPORT int sm3(const uint8_t *data, uint64_t size, uint8_t *md);

/* sm3_extended: out = the first outlen bytes of B_0 || B_1 || ... with
 * B_i = SM3(be32(i) || in). outlen 0 writes nothing. out may overlap in
 * (every block reads all of in before any overlapping byte is written).
 * Allocates nothing, except for overlapping calls with outlen above 2048,
 * which copy in first; should that copy fail, out is zero-filled and an
 * error is logged. */
QLX_EXPORT void sm3_extended(uint8_t *out, uint64_t outlen, const uint8_t *in, uint64_t inlen);

/* expand_mat: the public matrix A (5 rows of 4 polynomials, plain values
 * below q in the transform domain) from the 32-byte seed rho. */
QLX_EXPORT void expand_mat(aigis_polyvecl mat[5], const uint8_t rho[32]);

/* challenge: the challenge polynomial (60 coefficients 1 or q - 1, the rest
 * 0) from mu (48 bytes) and the high parts w1 (values 0..5). */
QLX_EXPORT void challenge(aigis_poly *c, const uint8_t mu[48], const aigis_polyveck *w1);

/* qlx_sw_aigis_akcipher_init: stores type; flag must be 0 and type 2 (else
 * -22, nothing allocated); allocates the key buffers (-12 on failure, none
 * left allocated) and sets the magic. An earlier initialisation of the same
 * context is not released. */
QLX_EXPORT int qlx_sw_aigis_akcipher_init(AIGIS_PKEY_CTX *ctx, int flag, int type);

/* qlx_sw_aigis_akcipher_cleanup: wipes and frees the buffers, clears the
 * lengths and the magic (type stays). -22 for NULL or uninitialised. */
QLX_EXPORT int qlx_sw_aigis_akcipher_cleanup(AIGIS_PKEY_CTX *ctx);

/* qlx_sw_aigis_akcipher_set_key: copies each non-NULL key into the
 * context's buffer and records its length. -22 (nothing changed) for an
 * uninitialised or non-level-2 context, or a key longer than its buffer
 * (3376 / 1312 bytes). */
QLX_EXPORT int qlx_sw_aigis_akcipher_set_key(AIGIS_PKEY_CTX *ctx, const uint8_t *sk, uint64_t sklen,
                                             const uint8_t *pk, uint64_t pklen);

/* qlx_sw_aigis_akcipher_gen_keypair: a fresh key pair into sk (3376 bytes)
 * and pk (1312 bytes); *sklen = 3376, *pklen = 1312. flag is not used.
 * -22 (nothing written) for a type other than 2 or a NULL pointer; -5
 * (nothing written) when the random source fails. */
QLX_EXPORT int qlx_sw_aigis_akcipher_gen_keypair(int flag, int type, uint8_t *sk, uint64_t *sklen, uint8_t *pk,
                                                 uint64_t *pklen);

/* qlx_sw_aigis_akcipher_sign: deterministic signature of msg into sig
 * (2445 bytes); *siglen = 2445 (set before the work starts). -22 for a
 * bad context (siglen untouched), a missing or malformed secret key; -1
 * when the message block cannot be allocated or no attempt succeeds within
 * the 16384 distinct mask nonces (only possible for an inconsistent key). */
QLX_EXPORT int qlx_sw_aigis_akcipher_sign(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen, uint8_t *sig,
                                          uint64_t *siglen);

/* qlx_sw_aigis_akcipher_verify: 0 when sig (its first 2445 bytes) is a
 * valid signature of msg under the context's public key; -1 otherwise
 * (siglen 2444 or less, malformed encoding, bound exceeded, no memory,
 * mismatch); -22 for a bad context or a missing public key. */
QLX_EXPORT int qlx_sw_aigis_akcipher_verify(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen,
                                            const uint8_t *sig, uint64_t siglen);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(AIGIS_PKEY_CTX, pk) == 8, "AIGIS_PKEY_CTX layout");
static_assert(offsetof(AIGIS_PKEY_CTX, magic) == 40, "AIGIS_PKEY_CTX layout");
static_assert(sizeof(AIGIS_PKEY_CTX) == 48, "AIGIS_PKEY_CTX size");
static_assert(sizeof(aigis_poly) == 1024, "aigis_poly size");
#endif

#endif
