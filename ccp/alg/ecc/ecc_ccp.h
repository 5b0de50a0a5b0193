/* ecc_ccp.h - the co-processor ECC driver: NIST P-256 key pairs, ECDSA
 * signature and verification of a 32-byte digest, k*G and l*P on the
 * SM2/ECC engine (curve selector 1; the engine holds the curve).
 *
 * Synchronous only: every call takes a whole hardware queue (blocking until
 * one is free), stages its operands in the queue's own DMA area, waits for
 * the queue to drain (5-second watchdog) and wipes the area before giving
 * the queue back. The context (ECC_CCP_PKEY_CTX, azn.h) is the caller's;
 * init makes the 64-byte driver context in ctx->ctx, cleanup frees it.
 * Outputs are written only on success (l*P also sets *out_len = 0 on a
 * status error).
 *
 * Results: 0; -1 library not ready (init), completion wait timed out, l*P
 * status error; -5 engine status error, K_INVALID still after 11 retries;
 * -12 no driver context, queue DMA area below 160 (key pair, k*G, l*P) or
 * 288 bytes (sign, verify); -22 bad argument, wrong context, async set,
 * P-256 not offered by the devices; -74 the signature does not verify.
 * Points and signatures are x || y and r || s, 32-byte big-endian each. */
#ifndef QLX_CCP_ALG_ECC_ECC_CCP_H
#define QLX_CCP_ALG_ECC_ECC_CCP_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECC_OPERAND_LEN 32

QLX_EXPORT int qlx_ccp_ecc_akcipher_init(ECC_CCP_PKEY_CTX *ctx);
QLX_EXPORT int qlx_ccp_ecc_akcipher_cleanup(ECC_CCP_PKEY_CTX *ctx);
/* priv_len must be 32; priv gets d, pub d*G, *pub_len 64. */
QLX_EXPORT int qlx_ccp_ecc_gen_keypair(ECC_CCP_PKEY_CTX *ctx, uint8_t *priv, size_t priv_len,
                                       uint8_t *pub, size_t *pub_len);
/* ECDSA with d_key on digest e (32 bytes): sig gets r || s, *sig_len 64. */
QLX_EXPORT int qlx_ccp_ecc_akcipher_sign(ECC_CCP_PKEY_CTX *ctx, const uint8_t *e, size_t e_len,
                                         uint8_t *sig, size_t *sig_len);
/* Checks r || s on digest e against e_key: 0 valid, -74 invalid. */
QLX_EXPORT int qlx_ccp_ecc_akcipher_verify(ECC_CCP_PKEY_CTX *ctx, const uint8_t *e, size_t e_len,
                                           const uint8_t *sig, size_t sig_len);
QLX_EXPORT int qlx_ccp_ecc_akcipher_get_kg(ECC_CCP_PKEY_CTX *ctx, const uint8_t *k, size_t k_len,
                                           uint8_t *out, size_t *out_len);
/* l*P with P = ctx->p_data. */
QLX_EXPORT int qlx_ccp_ecc_akcipher_get_lp(ECC_CCP_PKEY_CTX *ctx, const uint8_t *l, size_t l_len,
                                           uint8_t *out, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
