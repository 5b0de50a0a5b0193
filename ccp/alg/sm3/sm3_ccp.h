/* sm3_ccp.h - the co-processor SM3 driver: streaming SM3 (GM/T 0004) on the
 * SM3 engine, synchronous and through the asynchronous engine, over the
 * caller's QLX_SM3_DIGEST_CTX (its ccp_ctx holds __sm3_ccp_digest_ctx,
 * sm3_ccp_ctx.h).
 *
 * Results: 0; -1 library not ready (init); -22 bad argument, wrong context
 * tag or a refused request; -12 no memory or a DMA area too small for the
 * request; -11 load balancing on and no free queue (the front end then runs
 * the request in software, the context unchanged); -16 cleanup while an
 * asynchronous request is outstanding; -110 a device run did not complete
 * within the 5-second watchdog.
 *
 * After -110 (or a failed asynchronous finish) the stream is lost: the
 * context's counters have moved while its chaining value has not, so the
 * stream must restart with init before its next update or final.
 *
 * Synchronous calls block until their device run completed; they claim a
 * hardware queue (queue mode) or one of the 16 DMA slots of the thread's
 * preferred vq (slot mode, mediated devices, short runs) and give it back
 * before they return. A context is used by one thread at a time; different
 * contexts are independent.
 *
 * Asynchronous (ctx->async non-zero): update and final queue one request on
 * the calling thread's preparing ring and set task_pause; the caller's
 * data stay in use until the request's finish returned with task_pause 0.
 * While task_pause is set the caller calls the matching finish with
 * ctx->ccp_async_ctx_idx, on the thread that queued the request. An update
 * whose whole blocks exceed one DMA chunk runs as a chain of pieces: its
 * finish queues the next piece, leaves task_pause set and returns 0, and
 * the caller calls it again after the next piece completed. With async 2
 * the queue's completion notification is requested before the request's
 * commands, and its state save asks for an interrupt. */
#ifndef QLX_CCP_ALG_SM3_SM3_CCP_H
#define QLX_CCP_ALG_SM3_SM3_CCP_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ccp_async_ctx;

/* qlx_ccp_sm3_digest_init: creates the driver context when ccp_ctx is NULL
 * (record and 4096-byte buffer) and starts a new message; async 0, vq_idx
 * -1. 0, -1, -22, -12. */
QLX_EXPORT int qlx_ccp_sm3_digest_init(QLX_SM3_DIGEST_CTX *ctx);
/* qlx_ccp_sm3_digest_update: adds |count| bytes; runs the device only
 * when the 4096-byte buffer would overflow. Count 0 is a no-op (0) that
 * leaves the stream where it is (data may then be NULL). */
QLX_EXPORT int qlx_ccp_sm3_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t count);
/* qlx_ccp_sm3_digest_final: writes the 32-byte digest to |md| and readies
 * the context for a new message. */
QLX_EXPORT int qlx_ccp_sm3_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md);
/* qlx_ccp_sm3_digest_cleanup: frees the driver context (and its
 * asynchronous context); -22 without one, -16 while task_pause is set. */
QLX_EXPORT int qlx_ccp_sm3_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx);
/* qlx_ccp_sm3_digest_dupctx: gives |dst| an independent copy of |src|'s
 * driver context (without an asynchronous context). 0, -22, -12. */
QLX_EXPORT int qlx_ccp_sm3_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src);

/* Submit routines of the asynchronous engine (algo 8 and 9): stage the
 * request at byte |dma_off| of its vq's DMA area and write its commands
 * (no doorbell, no wait). 0, or the failing step's negative result (the
 * engine then marks the request failed and its finish reports -22). */
QLX_EXPORT int ccp_submit_sm3_update_cmd(struct ccp_async_ctx *actx, int dma_off);
QLX_EXPORT int ccp_submit_sm3_final_cmd(struct ccp_async_ctx *actx, int dma_off);
/* Finish routines: take the new chaining value (update) or the digest
 * (final) and give the request's DMA chunk back. 0 or -22. */
QLX_EXPORT int qlx_ccp_sm3_digest_update_finish(int ccp_async_ctx_idx);
QLX_EXPORT int qlx_ccp_sm3_digest_final_finish(int ccp_async_ctx_idx);

#ifdef __cplusplus
}
#endif

#endif
