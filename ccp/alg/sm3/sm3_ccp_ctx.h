/* sm3_ccp_ctx.h - the co-processor SM3 driver context, held by a front-end
 * SM3 context in its ccp_ctx field. Heap record made by the driver's init
 * and freed by its cleanup; the software engine reads and writes it only
 * through qlx_sm3_switch_ctx when a stream changes engine.
 *
 * Units: total_bits is message bits already hashed into state (a multiple
 * of 512 between calls); buffered is the byte count waiting in buffer
 * (0..QLX_SM3_CCP_BUFFER_SIZE); state holds the chaining value as eight
 * 32-bit words, each big-endian (the engine's own image). */
#ifndef QLX_CCP_ALG_SM3_CCP_CTX_H
#define QLX_CCP_ALG_SM3_CCP_CTX_H

#include <stddef.h>
#include <stdint.h>

/* Type tag of a live driver context. */
#define QLX_SM3_CCP_MAGIC 0xf6284064a8b2d4a3ULL
/* Size of the gather buffer that buffer points to. */
#define QLX_SM3_CCP_BUFFER_SIZE 4096u

struct ccp_async_ctx;

typedef struct __sm3_ccp_digest_ctx {
  uint64_t magic;       /* QLX_SM3_CCP_MAGIC */
  uint64_t total_bits;  /* bits hashed into state; 0 after init and final */
  uint32_t buffered;    /* bytes waiting in buffer */
  uint32_t first_block; /* 1 until a device run of the message completed */
  uint8_t state[32];    /* chaining value, big-endian words */
  uint8_t *buffer;      /* QLX_SM3_CCP_BUFFER_SIZE-byte gather buffer */
  struct ccp_async_ctx *actx; /* asynchronous context, NULL until used */
} __sm3_ccp_digest_ctx;

#ifdef __cplusplus
static_assert(offsetof(__sm3_ccp_digest_ctx, buffered) == 16, "__sm3_ccp_digest_ctx layout");
static_assert(offsetof(__sm3_ccp_digest_ctx, state) == 24, "__sm3_ccp_digest_ctx layout");
static_assert(offsetof(__sm3_ccp_digest_ctx, buffer) == 56, "__sm3_ccp_digest_ctx layout");
static_assert(sizeof(__sm3_ccp_digest_ctx) == 72, "__sm3_ccp_digest_ctx size");
#endif

#endif
