/* qlx_zor_hmac.h - HMAC (RFC 2104) with keys the PSP firmware holds: one
 * MAC per request (0x110E), one under a key the firmware first derives
 * from a KDF key and the request's KDF data (0x1117), and a MAC over a
 * message that arrives in pieces: start (0x111E), update (0x111F), end
 * (0x1120) over a 208-byte context the caller keeps between the calls.
 *
 * Results and records follow qlx_zor_batch.h: 0, or the negative result of
 * the first failing command; per-request firmware results in `status`.
 * Records are packed little-endian; pointers are 8-byte process addresses.
 * Thread-safe; nothing is kept between calls. A context must not be used
 * by two calls at once. */
#ifndef QLX_ZOR_HMAC_H
#define QLX_ZOR_HMAC_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor_batch.h"

/* HMAC algorithm ids and their MAC lengths (SM3 32, SHA-256 32, SHA-1 20). */
#define ZOR_HMAC_SM3 0x20211u
#define ZOR_HMAC_SHA256 0x10014u
#define ZOR_HMAC_SHA1 0x10012u
#define ZOR_HMAC_MAC_MAX 32u
#define ZOR_HMAC_BLOCK 64u

QLX_BEGIN_DECLS

/* zor_hmac_req: the MAC of src_data under key_id into dest_data; dest_len
 * is the room on entry and the MAC length after success. flags goes to the
 * firmware unchanged. */
typedef struct __attribute__((packed)) zor_hmac_req {
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  uint32_t alg;
  zor_auth_info auth;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
} zor_hmac_req;

/* zor_hmac_kdf_req: the firmware derives a key of key_bits (type alg_id)
 * from kdf_key_id and kdf_data with the KDF word kdf_alg (kdf_mode 0, the
 * only form sent), then the MAC of src_data under it. */
typedef struct __attribute__((packed)) zor_hmac_kdf_req {
  int32_t status;
  uint32_t flags;
  uint32_t alg_id;
  uint32_t key_bits;
  uint32_t kdf_mode;
  uint32_t kdf_alg;
  uint32_t kdf_key_id;
  zor_auth_info kdf_auth;
  const uint8_t *kdf_data;
  uint32_t kdf_len;
  uint32_t alg;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
} zor_hmac_kdf_req;

/* zor_hmac_ctx: the running state of one streamed MAC. processed_len
 * counts the bytes the inner hash absorbed (its key block included);
 * partial holds the partial_len (0..63) bytes not sent yet; inner_state
 * is the firmware's state word block, opaque to the caller. */
typedef struct __attribute__((packed)) zor_hmac_ctx {
  uint32_t reserved0;
  uint32_t alg;
  uint32_t processed_len;
  uint32_t partial_len;
  uint8_t partial[64];
  uint8_t reserved1[64];
  uint8_t inner_state[32];
  uint8_t reserved2[32];
} zor_hmac_ctx;

typedef struct __attribute__((packed)) zor_hmac_init_req {
  zor_hmac_ctx ctx; /* reset by the start */
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  uint32_t alg;
  zor_auth_info auth;
  uint32_t src_len; /* 0 allowed */
  const uint8_t *src_data;
} zor_hmac_init_req;

typedef struct __attribute__((packed)) zor_hmac_update_req {
  zor_hmac_ctx ctx;
  int32_t status;
  uint32_t src_len; /* never 0 */
  const uint8_t *src_data;
} zor_hmac_update_req;

typedef struct __attribute__((packed)) zor_hmac_final_req {
  zor_hmac_ctx ctx;
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  zor_auth_info auth;
  const uint8_t *src_data; /* may be null when src_len is 0 */
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
} zor_hmac_final_req;

/* 0x110E */
QLX_EXPORT int zor_hmac_batch(zor_hmac_req *reqs, uint32_t num);
/* 0x1117 */
QLX_EXPORT int zor_hmac_with_kdf_batch(zor_hmac_kdf_req *reqs, uint32_t num);
/* 0x111E, 0x111F, 0x1120: a request whose status is not 0 keeps its
 * context as it was (a start's holds only alg). */
QLX_EXPORT int zor_hmac_init_batch(zor_hmac_init_req *reqs, uint32_t num);
QLX_EXPORT int zor_hmac_update_batch(zor_hmac_update_req *reqs, uint32_t num);
QLX_EXPORT int zor_hmac_final_batch(zor_hmac_final_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(zor_hmac_req) == 76 && offsetof(zor_hmac_req, alg) == 12 && offsetof(zor_hmac_req, auth) == 16 &&
              offsetof(zor_hmac_req, src_data) == 52 && offsetof(zor_hmac_req, src_len) == 60 &&
              offsetof(zor_hmac_req, dest_data) == 64 && offsetof(zor_hmac_req, dest_len) == 72);
static_assert(sizeof(zor_hmac_kdf_req) == 104 && offsetof(zor_hmac_kdf_req, kdf_mode) == 16 &&
              offsetof(zor_hmac_kdf_req, kdf_auth) == 28 && offsetof(zor_hmac_kdf_req, kdf_data) == 64 &&
              offsetof(zor_hmac_kdf_req, kdf_len) == 72 && offsetof(zor_hmac_kdf_req, alg) == 76 &&
              offsetof(zor_hmac_kdf_req, src_data) == 80 && offsetof(zor_hmac_kdf_req, src_len) == 88 &&
              offsetof(zor_hmac_kdf_req, dest_data) == 92 && offsetof(zor_hmac_kdf_req, dest_len) == 100);
static_assert(sizeof(zor_hmac_ctx) == 208 && offsetof(zor_hmac_ctx, processed_len) == 8 &&
              offsetof(zor_hmac_ctx, partial) == 16 && offsetof(zor_hmac_ctx, inner_state) == 144);
static_assert(sizeof(zor_hmac_init_req) == 272 && offsetof(zor_hmac_init_req, status) == 208 &&
              offsetof(zor_hmac_init_req, auth) == 224 && offsetof(zor_hmac_init_req, src_len) == 260 &&
              offsetof(zor_hmac_init_req, src_data) == 264);
static_assert(sizeof(zor_hmac_update_req) == 224 && offsetof(zor_hmac_update_req, src_len) == 212 &&
              offsetof(zor_hmac_update_req, src_data) == 216);
static_assert(sizeof(zor_hmac_final_req) == 280 && offsetof(zor_hmac_final_req, auth) == 220 &&
              offsetof(zor_hmac_final_req, src_data) == 256 && offsetof(zor_hmac_final_req, src_len) == 264 &&
              offsetof(zor_hmac_final_req, dest_data) == 268 && offsetof(zor_hmac_final_req, dest_len) == 276);
#endif

#endif
