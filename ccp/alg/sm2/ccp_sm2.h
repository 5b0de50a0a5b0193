/* ccp_sm2.h - the co-processor SM2 driver: context, sign, verify,
 * encryption and decryption on the SM2/ECC engine, synchronous and
 * asynchronous.
 *
 * Contexts: the caller owns its QLX_SM2_AKCIPHER_CTX (azn.h); init makes
 * the 64-byte driver context (__sm2_ccp_pkey_ctx, from the 64-byte object
 * pool) in ccp_ctx, cleanup frees it. One context is used by one thread at
 * a time; an asynchronous request is finished on the thread that made it.
 *
 * Results: 0; -22 bad argument, wrong context, a refused enqueue or a
 * failed submission; -11 no free queue while the thread's balancer is on,
 * or (encryption, decryption) an engine failure or C3 mismatch, or an
 * asynchronous request too large for every vq DMA slot - the front end then
 * runs the request in software; -12 DMA area too small; -5 engine status
 * error, retries used up, no asynchronous context; -74 signature invalid;
 * -110 sign/verify completion wait timed out.
 *
 * Synchronous calls block on the co-processor (5-second watchdog) and
 * allocate nothing. Ciphertexts are C1 || C3 || C2 with C1 = x1 || y1 (no
 * format byte); signatures r || s, 64 bytes. */
#ifndef QLX_CCP_ALG_SM2_CCP_SM2_H
#define QLX_CCP_ALG_SM2_CCP_SM2_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "ccp/async/ccp_async.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Type tag of a live SM2/ECC driver context. */
#define QLX_SM2_CCP_MAGIC 0xf6284064a8b2d4a2ULL
/* The engine has not written the status word yet. */
#define CCP_STATUS_PENDING 0xde00deadu

/* __sm2_ccp_pkey_ctx: the driver context (one 64-byte pool object). */
typedef struct __sm2_ccp_pkey_ctx {
  uint64_t magic;            /* QLX_SM2_CCP_MAGIC */
  ccp_async_ctx *actx;       /* kept for every asynchronous request; NULL until one */
  uint8_t reserved[48];
} __sm2_ccp_pkey_ctx;

/* sm2enc_async_ctx: the request record of encryption (algo 1) and
 * decryption (algo 2) in a ccp_async_ctx's algorithm area. */
typedef struct sm2enc_async_ctx {
  uint32_t state;            /* encryption: next command, 1 kG, 2 lP */
  QLX_SM2_AKCIPHER_CTX *ctx; /* the caller's context */
  const uint8_t *in;         /* message (decryption: ciphertext) */
  size_t inlen;
  uint8_t *encrypt;          /* output buffer */
  size_t *elen;              /* receives the output length */
  uint8_t c1[64];            /* x1 || y1 after the kG command */
  uint8_t k[32];             /* the engine-drawn k */
} sm2enc_async_ctx;

/* sm2sign_async_ctx: the request record of sign (3) and verify (4). The
 * leading word counts the K_INVALID re-queues of one signature. */
typedef struct sm2sign_async_ctx {
  uint32_t state;
  QLX_SM2_AKCIPHER_CTX *ctx;
  const uint8_t *in;         /* e */
  size_t inlen;              /* 32 */
  uint8_t *out;              /* sign: signature out; verify: signature in */
  size_t outlen;             /* sign: (size_t *) of the caller; verify: 64 */
} sm2sign_async_ctx;

QLX_EXPORT int qlx_ccp_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx);
QLX_EXPORT int qlx_ccp_sm2_akcipher_cleanup(QLX_SM2_AKCIPHER_CTX *ctx);

/* Sign digest e (32 bytes) with d_key: sig gets r || s, *siglen 64
 * (*siglen is sig's size on entry: below 64 gives -22 and 64 in it). */
QLX_EXPORT int qlx_ccp_sm2_akcipher_sign(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e, size_t elen,
                                         uint8_t *sig, size_t *siglen);
/* Verify r || s on digest e with e_key: 0 valid, -74 invalid. */
QLX_EXPORT int qlx_ccp_sm2_akcipher_verify(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e,
                                           size_t elen, const uint8_t *sig, size_t siglen);
/* Encrypt msg to e_key: out needs msglen + 96 bytes. */
QLX_EXPORT int qlx_ccp_sm2_akcipher_encrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *msg,
                                            size_t msglen, uint8_t *out, size_t *outlen);
/* Decrypt a ciphertext of inlen >= 97 bytes: out needs inlen - 96. */
QLX_EXPORT int qlx_ccp_sm2_akcipher_decrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *in,
                                            size_t inlen, uint8_t *out, size_t *outlen);

/* Finish routines: the front end calls them with ccp_async_ctx_idx while
 * task_pause is set. */
QLX_EXPORT int qlx_ccp_sm2_akcipher_sign_finish(int idx);
QLX_EXPORT int qlx_ccp_sm2_akcipher_verify_finish(int idx);
QLX_EXPORT int qlx_ccp_sm2_akcipher_encrypt_finish(int idx);
QLX_EXPORT int qlx_ccp_sm2_akcipher_decrypt_finish(int idx);

/* Submit routines (the scheduler's ccp_submit_cmd only): stage and write
 * one descriptor at dma_off of the vq's DMA area. 0, or -22 when nothing
 * was written (the scheduler marks the request failed). */
QLX_EXPORT int ccp_submit_sm2_enc_cmd(ccp_async_ctx *actx, int dma_off);
QLX_EXPORT int ccp_submit_sm2_dec_cmd(ccp_async_ctx *actx, int dma_off);
QLX_EXPORT int ccp_submit_sm2_sign_cmd(ccp_async_ctx *actx, int dma_off);
QLX_EXPORT int ccp_submit_sm2_verify_cmd(ccp_async_ctx *actx, int dma_off);

/* Shared routines of encryption and decryption. */
/* dst[i] = src[i] ^ t[i], i < n. */
QLX_EXPORT void ccp_sm2_msg_xor_t(uint8_t *dst, const uint8_t *src, const uint8_t *t, uint32_t n);
/* c2 = m xor KDF(x2 || y2, len): z holds x2 || y2 and 4 bytes of room for
 * the counter; t (32 bytes) holds the last block on return. 0. */
QLX_EXPORT int ccp_sm2_kdf_and_xor_c2(uint8_t *c2, const uint8_t *m, uint32_t len, uint8_t *z,
                                      uint8_t *t);
/* c3 = SM3(x2 || m || y2). buf (len + 64 bytes) is scratch the routine may
 * leave untouched. 0. */
QLX_EXPORT int ccp_sm2_compute_c3(uint8_t *c3, const uint8_t *m, uint32_t len, const uint8_t *x2,
                                  const uint8_t *y2, uint8_t *buf);

#ifdef __cplusplus
}
static_assert(sizeof(__sm2_ccp_pkey_ctx) == 64, "driver context is one 64-byte pool object");
static_assert(sizeof(sm2enc_async_ctx) == 144, "record fills the algorithm area");
static_assert(sizeof(sm2enc_async_ctx) <= CCP_ACTX_ALGO_CTX_SIZE, "record fits");
static_assert(offsetof(sm2sign_async_ctx, ctx) == offsetof(sm2enc_async_ctx, ctx), "shared head");
#endif

#endif
