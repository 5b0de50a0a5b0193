/* qlx_zor_gcm.h - GCM (NIST SP 800-38D) with firmware-held SM4 and AES
 * keys: a one-shot batch and the streaming init, update and final batches.
 *
 * Keys: type 0x02 (KEK) and 0x82 SM4, 0x84/0x85/0x86 AES-128/192/256; any
 * other type ends the call with -10 after "reqs[%d] gcm algorithm is
 * unsupported". The IV is 12 bytes; tags are 4, 8 or 12-16 bytes (a shorter
 * tag is the full tag's first bytes). Flags bit 0: 0 encrypt, 1 decrypt.
 *
 * Every function takes 1..128 records (-2 null array, -13 count 0, -6 count
 * above 128) and returns 0 when its commands ran, -63 when a decryption tag
 * did not match (that record's status is -63 and its output is not
 * delivered; the other records are), or the first failing slice's result:
 * -2 a null pointer, -5 an output buffer too small, -13 a bad length, -10
 * no DMA memory, or the transport's (a negated firmware status, -4099
 * time-out). Per-request firmware failures show only in the records'
 * status. Tags are compared in constant time; every DMA block that held
 * data is wiped when given back. Thread-safe; nothing kept between calls;
 * the caller must not touch the records or their buffers until the call
 * returns. */
#ifndef QLX_ZOR_GCM_H
#define QLX_ZOR_GCM_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor.h"

#define ZOR_GCM_IV_LEN 12u
#define ZOR_GCM_TAG_MAX 16u
#define ZOR_GCM_DECRYPT 1u
#define ZOR_ERR_GCM_TAG 63

QLX_BEGIN_DECLS

/* zor_gcm_crypt_req: one message (packed, 108 bytes). dest_len: room on
 * entry (at least src_len), src_len on success. Encryption writes tag_len
 * tag bytes to tag; decryption compares them with the computed tag. */
typedef struct __attribute__((packed)) zor_gcm_crypt_req {
  int32_t status;
  uint32_t flags;
  uint32_t key;
  zor_auth_info auth;
  const uint8_t *iv;
  uint32_t iv_len;
  const uint8_t *aad;
  uint32_t aad_len;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
  uint8_t *tag;
  uint32_t tag_len;
} zor_gcm_crypt_req;

/* zor_gcm_ctx: the caller-held state of one streaming message, kept
 * unchanged between its calls. pending holds the pending_len (0..15) input
 * bytes not yet processed; the state words are the firmware's sealed
 * running state (no GCM secret in the clear). */
typedef struct zor_gcm_ctx {
  uint32_t state_word;
  uint32_t reserved0;
  uint32_t pending_len;
  uint8_t pending[16];
  uint8_t state_lo[16];
  uint32_t reserved1;
  uint8_t state_hi[48];
} zor_gcm_ctx;

/* The streaming records (natural alignment) share their first 144 bytes. */
typedef struct zor_gcm_crypt_init_req {
  zor_gcm_ctx ctx;
  int32_t status;
  uint32_t flags;
  uint32_t key;
  zor_auth_info auth;
  uint32_t iv_len;
  const uint8_t *iv;
  uint32_t aad_len;
  const uint8_t *aad;
  uint32_t src_len;
  const uint8_t *src_data;
  uint32_t dest_len; /* room: at least src_len rounded down to 16; out: bytes written */
  uint8_t *dest_data;
} zor_gcm_crypt_init_req;

typedef struct zor_gcm_crypt_update_req {
  zor_gcm_ctx ctx;
  int32_t status;
  uint32_t flags;
  uint32_t key;
  zor_auth_info auth;
  uint32_t src_len; /* at least 1 */
  const uint8_t *src_data;
  uint32_t dest_len; /* room: at least (pending_len + src_len) rounded down to 16 */
  uint8_t *dest_data;
} zor_gcm_crypt_update_req;

typedef struct zor_gcm_crypt_final_req {
  zor_gcm_ctx ctx;
  int32_t status;
  uint32_t flags;
  uint32_t key;
  zor_auth_info auth;
  uint32_t src_len;
  const uint8_t *src_data;
  uint32_t dest_len; /* room: at least pending_len + src_len */
  uint8_t *dest_data;
  uint8_t *tag;
  uint32_t tag_len;
} zor_gcm_crypt_final_req;

/* 0x111A: GCM over aad || src_data with the 12-byte IV. */
QLX_EXPORT int zor_gcm_crypt_batch(zor_gcm_crypt_req *reqs, uint32_t num);
/* 0x111B: starts each message (all its AAD, whole blocks of the first
 * piece); the context is cleared, then filled on status 0. */
QLX_EXPORT int zor_gcm_crypt_init_batch(zor_gcm_crypt_init_req *reqs, uint32_t num);
/* 0x111C: the next piece (whole blocks out, the rest held back). A
 * pending_len above 15: -13 before anything is sent. */
QLX_EXPORT int zor_gcm_crypt_update_batch(zor_gcm_crypt_update_req *reqs, uint32_t num);
/* 0x111D: the last piece (any length), then the tag. */
QLX_EXPORT int zor_gcm_crypt_final_batch(zor_gcm_crypt_final_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(zor_gcm_crypt_req) == 108 && offsetof(zor_gcm_crypt_req, flags) == 4 &&
              offsetof(zor_gcm_crypt_req, key) == 8 && offsetof(zor_gcm_crypt_req, auth) == 12 &&
              offsetof(zor_gcm_crypt_req, iv) == 48 && offsetof(zor_gcm_crypt_req, iv_len) == 56 &&
              offsetof(zor_gcm_crypt_req, aad) == 60 && offsetof(zor_gcm_crypt_req, aad_len) == 68 &&
              offsetof(zor_gcm_crypt_req, src_data) == 72 && offsetof(zor_gcm_crypt_req, src_len) == 80 &&
              offsetof(zor_gcm_crypt_req, dest_data) == 84 && offsetof(zor_gcm_crypt_req, dest_len) == 92 &&
              offsetof(zor_gcm_crypt_req, tag) == 96 && offsetof(zor_gcm_crypt_req, tag_len) == 104);
static_assert(sizeof(zor_gcm_ctx) == 96 && offsetof(zor_gcm_ctx, pending_len) == 8 &&
              offsetof(zor_gcm_ctx, pending) == 12 && offsetof(zor_gcm_ctx, state_lo) == 28 &&
              offsetof(zor_gcm_ctx, reserved1) == 44 && offsetof(zor_gcm_ctx, state_hi) == 48);
static_assert(sizeof(zor_gcm_crypt_init_req) == 208 && offsetof(zor_gcm_crypt_init_req, status) == 96 &&
              offsetof(zor_gcm_crypt_init_req, flags) == 100 && offsetof(zor_gcm_crypt_init_req, key) == 104 &&
              offsetof(zor_gcm_crypt_init_req, auth) == 108 && offsetof(zor_gcm_crypt_init_req, iv_len) == 144 &&
              offsetof(zor_gcm_crypt_init_req, iv) == 152 && offsetof(zor_gcm_crypt_init_req, aad_len) == 160 &&
              offsetof(zor_gcm_crypt_init_req, aad) == 168 && offsetof(zor_gcm_crypt_init_req, src_len) == 176 &&
              offsetof(zor_gcm_crypt_init_req, src_data) == 184 && offsetof(zor_gcm_crypt_init_req, dest_len) == 192 &&
              offsetof(zor_gcm_crypt_init_req, dest_data) == 200);
static_assert(sizeof(zor_gcm_crypt_update_req) == 176 && offsetof(zor_gcm_crypt_update_req, src_len) == 144 &&
              offsetof(zor_gcm_crypt_update_req, src_data) == 152 &&
              offsetof(zor_gcm_crypt_update_req, dest_len) == 160 &&
              offsetof(zor_gcm_crypt_update_req, dest_data) == 168);
static_assert(sizeof(zor_gcm_crypt_final_req) == 192 && offsetof(zor_gcm_crypt_final_req, src_len) == 144 &&
              offsetof(zor_gcm_crypt_final_req, src_data) == 152 && offsetof(zor_gcm_crypt_final_req, dest_len) == 160 &&
              offsetof(zor_gcm_crypt_final_req, dest_data) == 168 && offsetof(zor_gcm_crypt_final_req, tag) == 176 &&
              offsetof(zor_gcm_crypt_final_req, tag_len) == 184);
#endif

#endif
