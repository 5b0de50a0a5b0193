/* sha2_ccp.h - the co-processor SHA-2 driver: SHA-256 and SHA-512 on the
 * SHA engine, synchronous only, over the caller's QLX_SHA2_DIGEST_CTX
 * (azn.h), whose ctx holds the driver context below.
 *
 * A call that needs the engine takes a whole hardware queue (waiting until
 * one is free), loads the chaining value into the queue's hash LSB slot,
 * hashes data staged in the queue's own DMA area, saves the chaining value
 * and gives the queue back before it returns, whatever the caller's async
 * field holds. Up to 4096 bytes are gathered in host memory first; a run
 * hashes whole 512-byte units and keeps the rest (below 512 bytes).
 *
 * Results: 0; -22 bad argument, unknown type, missing capability or a
 * context without the SHA-2 tag; -1 library not ready (init) or a run that
 * did not complete within the 5-second watchdog; -12 no memory, or a queue
 * DMA area too small for the run. After a failed run the context's digest
 * is lost: counters and chaining value no longer agree, and only init (or
 * cleanup) makes the context usable again.
 *
 * A context is used by one thread at a time. Messages are limited to
 * 2^48 - 1 bits (the engine's length field); longer ones get -22. */
#ifndef QLX_CCP_ALG_SHA2_SHA2_CCP_H
#define QLX_CCP_ALG_SHA2_SHA2_CCP_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"

#define QLX_SHA2_CCP_MAGIC 0xf6284064a8b2d4a6ULL
#define QLX_SHA2_CCP_BUFFER_SIZE 4096u
#define QLX_SHA2_CCP_ACTX_SLOTS 32

#ifdef __cplusplus
extern "C" {
#endif

struct ccp_async_ctx;

/* __sha2_ccp_digest_ctx: the driver context (heap). state is the engine's
 * LSB image of the chaining value (SHA-256 uses its first 32 bytes);
 * total_bits counts the message bits handed to the engine; buffered bytes
 * wait in buffer. The asynchronous slots are never filled by this driver;
 * cleanup releases any that is set. */
typedef struct __sha2_ccp_digest_ctx {
  uint64_t magic;
  uint64_t total_bits;
  uint32_t buffered;
  uint32_t first_block;
  uint8_t state[64];
  uint32_t type; /* ccp_sha2_type */
  uint8_t *buffer;
  struct ccp_async_ctx *actx[QLX_SHA2_CCP_ACTX_SLOTS];
} __sha2_ccp_digest_ctx;

/* qlx_ccp_sha2_digest_init: checks |type| (2 or 4) and the co-processor's
 * support, creates the driver context when ctx->ctx is NULL (or resets the
 * existing one, keeping its buffer) and starts a new message. */
QLX_EXPORT int qlx_ccp_sha2_digest_init(QLX_SHA2_DIGEST_CTX *ctx, ccp_sha2_type type);
/* qlx_ccp_sha2_digest_update: adds |len| (> 0) bytes. */
QLX_EXPORT int qlx_ccp_sha2_digest_update(QLX_SHA2_DIGEST_CTX *ctx, const uint8_t *data, size_t len);
/* qlx_ccp_sha2_digest_final: writes the digest (32 bytes for type 2, 64
 * for type 4) to |md|; the context then takes a new message. */
QLX_EXPORT int qlx_ccp_sha2_digest_final(QLX_SHA2_DIGEST_CTX *ctx, uint8_t *md);
/* qlx_ccp_sha2_digest_dupctx: gives |dst| (holding no driver context) an
 * independent copy of |src|'s driver context. */
QLX_EXPORT int qlx_ccp_sha2_digest_dupctx(QLX_SHA2_DIGEST_CTX *dst, const QLX_SHA2_DIGEST_CTX *src);
/* qlx_ccp_sha2_digest_cleanup: frees the driver context. */
QLX_EXPORT int qlx_ccp_sha2_digest_cleanup(QLX_SHA2_DIGEST_CTX *ctx);

#ifdef __cplusplus
}
static_assert(offsetof(__sha2_ccp_digest_ctx, state) == 24, "__sha2_ccp_digest_ctx layout");
static_assert(offsetof(__sha2_ccp_digest_ctx, buffer) == 96, "__sha2_ccp_digest_ctx layout");
static_assert(sizeof(__sha2_ccp_digest_ctx) == 360, "__sha2_ccp_digest_ctx size");
#endif

#endif
