/* qlx_single.h - the algorithm interface of the algorithms with one engine:
 * AES, ECC and SHA-2 on the co-processor, Aigis signatures in software.
 *
 * Each function checks the caller's pointers (a refusal is -22 with an
 * error log line and reaches no engine), calls its engine function with
 * the arguments unchanged and returns the engine's result unchanged,
 * logging a failure. No balancing, statistics or fallback: a busy or
 * absent co-processor is the engine's answer (for example -1 when the
 * co-processor layer is not started). The records belong to the caller and
 * pass through untouched. */
#ifndef QLX_SINGLE_H
#define QLX_SINGLE_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_aigis.h"
#include "qlx_ccp_aes.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

/* AES (co-processor): init passes alg (qlx_crypto_cipher_aes_algorithm)
 * and enc (1 encrypt, 0 decrypt) on; do_cipher returns the driver's count
 * (0 or more, not logged) or its negative failure. */
QLX_EXPORT int qlx_aes_cipher_init(QLX_AES_CIPHER_CTX *ctx, const uint8_t *key, int key_len,
                                   qlx_crypto_cipher_aes_algorithm alg, int enc);
QLX_EXPORT int qlx_aes_cipher_do_cipher(QLX_AES_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in,
                                        size_t len);
QLX_EXPORT int qlx_aes_cipher_cleanup(QLX_AES_CIPHER_CTX *ctx);
QLX_EXPORT int qlx_aes_ctrl(QLX_AES_CIPHER_CTX *ctx, int type, int arg, QLX_AES_CIPHER_CTX *out);

/* ECC (co-processor, NIST P-256): the record's e_key is x || y and d_key
 * the private key; digests are 32 bytes, signatures r || s (64 bytes).
 * verify gives -74 for a signature that does not verify. */
QLX_EXPORT int qlx_ecc_akcipher_init(ECC_CCP_PKEY_CTX *ctx);
QLX_EXPORT int qlx_ecc_akcipher_cleanup(ECC_CCP_PKEY_CTX *ctx);
QLX_EXPORT int qlx_ecc_akcipher_sign(ECC_CCP_PKEY_CTX *ctx, const uint8_t *digest, size_t digest_len, uint8_t *sig,
                                     size_t *sig_len);
QLX_EXPORT int qlx_ecc_akcipher_verify(ECC_CCP_PKEY_CTX *ctx, const uint8_t *digest, size_t digest_len,
                                       const uint8_t *sig, size_t sig_len);
QLX_EXPORT int qlx_ecc_gen_keypair(ECC_CCP_PKEY_CTX *ctx, uint8_t *priv, size_t priv_len, uint8_t *pub,
                                   size_t *pub_len);

/* SHA-2 (co-processor): type CCP_SHA2_TYPE_256 or CCP_SHA2_TYPE_512; the
 * driver judges the type and the update length. */
QLX_EXPORT int qlx_sha2_digest_init(QLX_SHA2_DIGEST_CTX *ctx, ccp_sha2_type type);
QLX_EXPORT int qlx_sha2_digest_update(QLX_SHA2_DIGEST_CTX *ctx, const uint8_t *data, size_t len);
QLX_EXPORT int qlx_sha2_digest_final(QLX_SHA2_DIGEST_CTX *ctx, uint8_t *md);
QLX_EXPORT int qlx_sha2_digest_dupctx(QLX_SHA2_DIGEST_CTX *dst, const QLX_SHA2_DIGEST_CTX *src);
QLX_EXPORT int qlx_sha2_digest_cleanup(QLX_SHA2_DIGEST_CTX *ctx);

/* Aigis (software): flag at most 1 and level at most 3 pass the front end;
 * the engine takes only flag 0 and level 2 (-22, "Software aigis init
 * failed", otherwise). gen_keypair refuses a flag above 1 or a level above
 * 3 with -22 and no log line. sign also refuses a NULL siglen. */
QLX_EXPORT int qlx_aigis_akcipher_init(AIGIS_PKEY_CTX *ctx, uint32_t flag, uint32_t level);
QLX_EXPORT int qlx_aigis_akcipher_cleanup(AIGIS_PKEY_CTX *ctx);
QLX_EXPORT int qlx_aigis_akcipher_gen_keypair(uint32_t flag, uint32_t level, uint8_t *sk, uint64_t *sklen,
                                              uint8_t *pk, uint64_t *pklen);
QLX_EXPORT int qlx_aigis_akcipher_set_key(AIGIS_PKEY_CTX *ctx, const uint8_t *sk, uint64_t sklen, const uint8_t *pk,
                                          uint64_t pklen);
QLX_EXPORT int qlx_aigis_akcipher_sign(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen, uint8_t *sig,
                                       uint64_t *siglen);
QLX_EXPORT int qlx_aigis_akcipher_verify(AIGIS_PKEY_CTX *ctx, const uint8_t *msg, uint64_t msglen,
                                         const uint8_t *sig, uint64_t siglen);

QLX_END_DECLS

#endif
