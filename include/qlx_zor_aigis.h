/* qlx_zor_aigis.h - Aigis (level 2) signatures with firmware keys of type
 * ISK_PQC_AIGIS2_SIGN (0x1E): public-key export (0x1125) and signing
 * (0x1126), each one command for the batch, and verification in the
 * library with the software Aigis (no command).
 *
 * Results and records follow qlx_zor_batch.h. Records are packed
 * little-endian; pointers are 8-byte process addresses. */
#ifndef QLX_ZOR_AIGIS_H
#define QLX_ZOR_AIGIS_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor_batch.h"

#define ZOR_AIGIS_KEY_FIELD 1568u
#define ZOR_AIGIS_SIG_MAX 3046u /* the firmware's signature area */
#define ZOR_AIGIS_MSG_MAX 64u
#define ZOR_ERR_AIGIS_VERIFY 71

QLX_BEGIN_DECLS

/* zor_aigis_pubkey: a public key in the firmware's layout: a word the
 * firmware fills (0 in keys a caller builds), bits (10,496 for level 2),
 * the key's bits / 8 bytes. */
typedef struct __attribute__((packed)) zor_aigis_pubkey {
  uint32_t reserved;
  uint32_t bits;
  uint8_t key[ZOR_AIGIS_KEY_FIELD];
} zor_aigis_pubkey;

/* zor_aigis_sig: bits of the signature, then its bytes; a record that
 * receives one needs 4 + 3,046 bytes (a level-2 signature is 2,445). */
typedef struct __attribute__((packed)) zor_aigis_sig {
  uint32_t bits;
  uint8_t sig[ZOR_AIGIS_SIG_MAX];
} zor_aigis_sig;

typedef struct __attribute__((packed)) zor_aigis_pubkey_export_req {
  int32_t status;
  uint32_t key;
  zor_aigis_pubkey *aigis_pub; /* out: written for status 0 */
} zor_aigis_pubkey_export_req;

typedef struct __attribute__((packed)) zor_aigis_sign_req {
  int32_t status;
  uint32_t key;
  zor_auth_info auth;
  const uint8_t *msg;
  uint32_t msg_len; /* 1..64 */
  zor_aigis_sig *sign_data; /* out: written for status 0 */
} zor_aigis_sign_req;

/* zor_aigis_verify_req: status 0 valid, -71 not verified. */
typedef struct __attribute__((packed)) zor_aigis_verify_req {
  int32_t status;
  const zor_aigis_pubkey *aigis_pub;
  const uint8_t *msg;
  uint32_t msg_len; /* 1..64 */
  const zor_aigis_sig *sig;
} zor_aigis_verify_req;

/* 0x1125 */
QLX_EXPORT int zor_aigis_pubkey_export_batch(zor_aigis_pubkey_export_req *reqs, uint32_t num);
/* 0x1126. A signature the firmware reports longer than 3,046 bytes gives
 * that request status 60 and nothing copied. */
QLX_EXPORT int zor_aigis_sign_batch(zor_aigis_sign_req *reqs, uint32_t num);
/* Verification in the library: a key of other than 1,312 bytes or a
 * signature length outside 1..3,046 bytes is -71 for that request and
 * the batch goes on; argument errors stop it (-2, -13, -6). */
QLX_EXPORT int zor_aigis_verify_batch(zor_aigis_verify_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(zor_aigis_pubkey) == 1576 && offsetof(zor_aigis_pubkey, key) == 8);
static_assert(sizeof(zor_aigis_sig) == 3050);
static_assert(sizeof(zor_aigis_pubkey_export_req) == 16);
static_assert(sizeof(zor_aigis_sign_req) == 64 && offsetof(zor_aigis_sign_req, msg) == 44 &&
              offsetof(zor_aigis_sign_req, msg_len) == 52 && offsetof(zor_aigis_sign_req, sign_data) == 56);
static_assert(sizeof(zor_aigis_verify_req) == 32 && offsetof(zor_aigis_verify_req, msg) == 12 &&
              offsetof(zor_aigis_verify_req, msg_len) == 20 && offsetof(zor_aigis_verify_req, sig) == 24);
#endif

#endif
