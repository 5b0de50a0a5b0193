/* qlx_zor_helpers.h - helpers of the key-management layer that run in the
 * library itself (no firmware command), for the SDF layer beside the
 * firmware batches.
 *
 * ccp_rand_get: fills |buf| with |len| random bytes from the processor's
 *   RDRAND instruction, one 32-bit word per draw, stored in little-endian
 *   byte order; the last draw gives only the bytes still needed (a length
 *   that is a multiple of 4, and a length of 0, take one draw more whose
 *   bytes are unused). No retry: the first failing draw ends the call with
 *   the error "TRNG generate abnormal" and -9, the bytes stored so far stay.
 *   Returns 0 or -9; a NULL |buf| with a non-zero length is -22 (logged).
 *   Thread-safe, never blocks.
 *
 * zor_nc_init: starts the co-processor layer (qlx_ccp_init with the default
 *   DMA size) and returns its result. zor_nc_destroy: stops it; always 0.
 *
 * The batch helpers below take an array of records and a count from 1 to
 * 128: a NULL array ("reqs is NULL") or a count outside that range ("batch
 * num %d illegal") is -22 before any record is touched. They run on the
 * caller's thread; two calls may run at once unless they share a record
 * or a ccp_sm3_state.
 *
 * ccp_sm2_keypair_gen_batch: a software SM2 key pair per record; a record
 *   whose generation fails gets a negative status, the others go on; 0.
 * ccp_sm3_init_batch: a fresh state per record (status 0), or status -22
 *   for a NULL state; 0.
 * ccp_sm3_update_batch: absorbs |len| bytes of |data| into each record's
 *   state (status is not written). Stops at the first failing record and
 *   returns its result, that record's state unchanged and later records
 *   untouched: -22 for a NULL state ("ctx is NULL"), a state whose pending
 *   count is above 63, or no data / a length of 0; -12 without memory.
 * ccp_sm3_final_batch: status 0, then the digest of the state plus the
 *   optional last piece (|len| 0: |data| may be NULL) into |md|. The state
 *   is spent, not written. Stops as the update does.
 * ccp_sm3_batch: status 0 and the complete digest of |data| into |md| per
 *   record, through the SM3 front end (co-processor or software); the first
 *   failing step's result ends the call. */
#ifndef QLX_ZOR_HELPERS_H
#define QLX_ZOR_HELPERS_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

QLX_EXPORT int ccp_rand_get(uint8_t *buf, uint32_t len);

#pragma pack(push, 1)
typedef struct ccp_sm2_keypair_req {
  int32_t status;
  uint8_t priv_key[32]; /* d, big-endian */
  uint8_t pub_key[64];  /* x || y, big-endian, no prefix */
} ccp_sm2_keypair_req;

/* ccp_sm3_state: an SM3 stream kept in the caller's memory. digest in host
 * order; total counts every byte absorbed (pending ones too); num pending
 * bytes (0..63) at the start of block. */
typedef struct ccp_sm3_state {
  uint32_t digest[8];
  uint64_t total;
  uint32_t num;
  uint8_t block[64];
  uint8_t reserved[68];
} ccp_sm3_state;

typedef struct ccp_sm3_init_req {
  int32_t status;
  uint8_t reserved[4];
  ccp_sm3_state *state;
} ccp_sm3_init_req;

typedef struct ccp_sm3_update_req {
  int32_t status;
  uint8_t reserved[4];
  ccp_sm3_state *state;
  const uint8_t *data;
  uint32_t len;
  uint8_t reserved2[4];
} ccp_sm3_update_req;

typedef struct ccp_sm3_final_req {
  int32_t status;
  uint8_t reserved[4];
  ccp_sm3_state *state;
  const uint8_t *data;
  uint32_t len;
  uint8_t md[32];
  uint8_t reserved2[4];
} ccp_sm3_final_req;

typedef struct ccp_sm3_req {
  int32_t status;
  uint8_t md[32];
  uint8_t reserved[4];
  const uint8_t *data;
  uint32_t len;
  uint8_t reserved2[4];
} ccp_sm3_req;
#pragma pack(pop)

QLX_EXPORT int zor_nc_init(void);
QLX_EXPORT int zor_nc_destroy(void);
QLX_EXPORT int ccp_sm2_keypair_gen_batch(ccp_sm2_keypair_req *reqs, uint32_t num);
QLX_EXPORT int ccp_sm3_init_batch(ccp_sm3_init_req *reqs, uint32_t num);
QLX_EXPORT int ccp_sm3_update_batch(ccp_sm3_update_req *reqs, uint32_t num);
QLX_EXPORT int ccp_sm3_final_batch(ccp_sm3_final_req *reqs, uint32_t num);
QLX_EXPORT int ccp_sm3_batch(ccp_sm3_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(ccp_sm2_keypair_req) == 100, "ccp_sm2_keypair_req size");
static_assert(offsetof(ccp_sm3_state, num) == 40 && offsetof(ccp_sm3_state, block) == 44, "ccp_sm3_state layout");
static_assert(sizeof(ccp_sm3_state) == 176, "ccp_sm3_state size");
static_assert(sizeof(ccp_sm3_init_req) == 16, "ccp_sm3_init_req size");
static_assert(offsetof(ccp_sm3_update_req, len) == 24 && sizeof(ccp_sm3_update_req) == 32, "ccp_sm3_update_req");
static_assert(offsetof(ccp_sm3_final_req, md) == 28 && sizeof(ccp_sm3_final_req) == 64, "ccp_sm3_final_req");
static_assert(offsetof(ccp_sm3_req, data) == 40 && sizeof(ccp_sm3_req) == 56, "ccp_sm3_req");
#endif

#endif
