/* sm3_burst.h - the co-processor SM3 and SM3-HMAC batched digests: many
 * independent streams advanced by one step each (a piece of message that
 * may start the stream, finish it, or both), spread over up to 80 hardware
 * queues (the batch engine, ccp/batch/ccp_batch.h). No context is needed:
 * each request carries its stream's running state in the last 128 bytes
 * of its sm3_burst_req (qlx_sm3.h), laid out as sm3_burst_ccp_state.
 *
 * Request fields: data/len the new bytes (data may be NULL when len is 0);
 * first non-zero starts a new message; final non-zero finishes it (the
 * 32-byte digest goes to md, which must then be set); key NULL for plain
 * SM3, otherwise SM3-HMAC with this key (at most 64 bytes, the same key in
 * every request of the stream; a non-NULL key of length 0 is the empty
 * key). A record that finished a message may start the next one with or
 * without the first flag. ctx is not read. A record must not be in two
 * calls at once.
 *
 * Results: 0 every pass ran (n = 0 too); -1 library not ready, or a group
 * did not complete within the 5-second watchdog (the records of that group
 * and of every later request keep their old state); -22 NULL array, or a
 * request that fails its checks: a NULL data pointer with a length, final
 * without md, a continuing request on a record never started, a key longer
 * than 64 bytes (the records of that pass and of every later request keep
 * their old state; earlier passes stay done); -12 no burst DMA buffer or
 * private memory, or a request whose data do not fit one burst buffer
 * (DMA_MEM_SIZE - 256 bytes). The plain form sets every key pointer to
 * NULL first and returns -22 for n = 0. */
#ifndef QLX_CCP_ALG_SM3_SM3_BURST_H
#define QLX_CCP_ALG_SM3_SM3_BURST_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"
#include "qlx_sm3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stream state inside sm3_burst_req.state. */
typedef struct sm3_burst_ccp_state {
  uint8_t state[32];    /* chaining value as the engine's LSB image */
  uint8_t pending[64];  /* message bytes not yet hashed */
  uint32_t buffered;    /* bytes in pending (below 64) */
  uint32_t state_valid; /* 1 once a device run stored state */
  uint64_t total_bits;  /* bits handed to the engine (HMAC: with the key block) */
  uint64_t magic;       /* SM3_BURST_MAGIC once a first request ran */
  uint8_t reserved[8];
} sm3_burst_ccp_state;

#define SM3_BURST_MAGIC 0xf6284064a8b2d4a3ULL

QLX_EXPORT int qlx_ccp_sm3_hmac_digest_burst(sm3_burst_req *reqs, uint32_t n);
QLX_EXPORT int qlx_ccp_sm3_digest_burst(sm3_burst_req *reqs, uint32_t n);

#ifdef __cplusplus
}
static_assert(sizeof(sm3_burst_ccp_state) == sizeof(((sm3_burst_req *)nullptr)->state), "state area size");
static_assert(offsetof(sm3_burst_req, state) + 128 == sizeof(sm3_burst_req), "state area is the record's end");
static_assert(offsetof(sm3_burst_ccp_state, pending) == 32, "state area layout");
static_assert(offsetof(sm3_burst_ccp_state, buffered) == 96, "state area layout");
static_assert(offsetof(sm3_burst_ccp_state, state_valid) == 100, "state area layout");
static_assert(offsetof(sm3_burst_ccp_state, total_bits) == 104, "state area layout");
static_assert(offsetof(sm3_burst_ccp_state, magic) == 112, "state area layout");
#endif

#endif
