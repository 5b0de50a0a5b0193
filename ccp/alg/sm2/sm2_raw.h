/* sm2_raw.h - the raw operations of the co-processor SM2 engine: a 32-byte
 * scalar the engine draws, k*G with the caller's k, l*P with the point in
 * the context's p_data, and a fresh SM2 key pair.
 *
 * The three context operations take a context made by
 * qlx_ccp_sm2_akcipher_init. With async 0 they run on a whole hardware
 * queue (blocking until one is free; 5-second watchdog). With async 1 or 2
 * they return 0 once the request is queued; the caller keeps the input,
 * out and the length valid until the operation's finish routine (called
 * with ccp_async_ctx_idx) has delivered the result. A K_INVALID report
 * repeats the command up to 11 times (12 submissions; the finish routines
 * queue the request again up to 11 times), then the call fails with -5.
 *
 * Results: 0; -22 bad argument, length not 32, wrong context, a refused
 * enqueue; -12 the queue's DMA area below 128 (random) or 160 bytes; -110
 * completion wait timed out; -5 engine status, retries used up, no
 * asynchronous context; -1 l*P status error (*out_len = 0). No statistics. */
#ifndef QLX_CCP_ALG_SM2_SM2_RAW_H
#define QLX_CCP_ALG_SM2_SM2_RAW_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "ccp/async/ccp_async.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* rand gets 32 bytes, *rand_len 32. */
QLX_EXPORT int qlx_ccp_sm2_akcipher_generate_rand(QLX_SM2_AKCIPHER_CTX *ctx, uint8_t *rand,
                                                  size_t *rand_len);
/* out gets k*G (x || y, 64 bytes), *out_len 64. */
QLX_EXPORT int qlx_ccp_sm2_akcipher_get_kg(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *k, size_t k_len,
                                           uint8_t *out, size_t *out_len);
/* out gets l*P with P = ctx->p_data, *out_len 64. */
QLX_EXPORT int qlx_ccp_sm2_akcipher_get_lp(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *l, size_t l_len,
                                           uint8_t *out, size_t *out_len);
QLX_EXPORT int qlx_ccp_sm2_akcipher_generate_rand_finish(int idx);
QLX_EXPORT int qlx_ccp_sm2_akcipher_get_kg_finish(int idx);
QLX_EXPORT int qlx_ccp_sm2_akcipher_get_lp_finish(int idx);
QLX_EXPORT int ccp_submit_sm2_rand_cmd(ccp_async_ctx *actx, int dma_off);
QLX_EXPORT int ccp_submit_sm2_kg_cmd(ccp_async_ctx *actx, int dma_off);
QLX_EXPORT int ccp_submit_sm2_lp_cmd(ccp_async_ctx *actx, int dma_off);
/* A fresh key pair (one request of the kG batch, sm2_burst.h): priv gets
 * d (32 bytes), pub d*G (64 bytes). priv_len must be at least 32 and
 * pub_len at least 64 (-22); exactly 32 and 64 bytes are written, and only
 * on success. Otherwise the batch's result. */
QLX_EXPORT int qlx_ccp_sm2_gen_keypair(uint8_t *priv, size_t priv_len, uint8_t *pub, size_t pub_len);

#ifdef __cplusplus
}
#endif

#endif
