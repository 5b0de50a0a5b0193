/* qlx_zor_rsa.h - RSA batches of firmware-held keys: signatures, private-
 * key operations and public-key export.
 *
 * Results and records follow qlx_zor_batch.h: 0 when every command ran
 * (each request's outcome is its status), or the first failing request's
 * negative code. Signing and the private-key operation send one command
 * per request and stop at the first failing request (later requests stay
 * untouched); the export sends one command for the batch. Records are
 * packed little-endian; pointers are 8-byte process addresses. */
#ifndef QLX_ZOR_RSA_H
#define QLX_ZOR_RSA_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor_batch.h"

/* hash_alg */
#define ZOR_RSA_HASH_SHA1 2u
#define ZOR_RSA_HASH_SHA256 4u
#define ZOR_RSA_HASH_SHA224 8u
#define ZOR_RSA_HASH_SHA384 16u
#define ZOR_RSA_HASH_SHA512 32u
/* padding (OpenSSL's numbering) */
#define ZOR_RSA_PKCS1 1u
#define ZOR_RSA_NO_PADDING 3u
#define ZOR_RSA_X931 5u
#define ZOR_RSA_PSS 6u
/* salt_len for PSS: the digest length, the largest that fits */
#define ZOR_RSA_SALT_DIGEST (-1)
#define ZOR_RSA_SALT_MAX (-2)

QLX_BEGIN_DECLS

/* zor_rsa_sign_req: the message is hashed and encoded (PKCS#1 v1.5, PSS)
 * in the library, or its digest sent with the X9.31 hash identifier.
 * sign_data_len: room on entry (at least the modulus length), the
 * signature's length on success. */
typedef struct __attribute__((packed)) zor_rsa_sign_req {
  int32_t status;
  uint32_t key; /* types 0x1A, 0x1B, 0x8F, 0x90, 0x91 */
  uint32_t hash_alg;
  uint32_t padding; /* 1, 5 or 6 */
  int32_t salt_len; /* PSS only */
  zor_auth_info auth;
  const uint8_t *src;
  uint32_t src_len;
  uint8_t *sign_data;
  uint32_t sign_data_len;
} zor_rsa_sign_req;

/* zor_rsa_decrypt_req: the private-key operation of |key| on src with the
 * firmware padding |padding| (3: raw). dest_len: room on entry, the
 * result's length on success. */
typedef struct __attribute__((packed)) zor_rsa_decrypt_req {
  int32_t status;
  uint32_t key;
  uint32_t padding;
  zor_auth_info auth;
  const uint8_t *src;
  uint32_t src_len;
  uint8_t *dest;
  uint32_t dest_len;
} zor_rsa_decrypt_req;

typedef struct __attribute__((packed)) zor_rsa_pubkey_export_req {
  int32_t status;
  uint32_t key;
  zor_rsa_pubkey *rsa_pub; /* out: written for status 0 */
} zor_rsa_pubkey_export_req;

/* 0x110B. A signature the firmware reports longer than the modulus gives
 * that request status 60 and nothing copied. */
QLX_EXPORT int zor_rsa_sign_batch(zor_rsa_sign_req *reqs, uint32_t num);
/* 0x110D. An src_len whose command exceeds one DMA block: -10. A result
 * the firmware reports longer than 512 bytes gives status 60; one longer
 * than dest_len -5 (status 0, nothing copied). */
QLX_EXPORT int zor_rsa_decrypt_batch(zor_rsa_decrypt_req *reqs, uint32_t num);
/* 0x1111 */
QLX_EXPORT int zor_rsa_pubkey_export_batch(zor_rsa_pubkey_export_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(zor_rsa_sign_req) == 80 && offsetof(zor_rsa_sign_req, salt_len) == 16 &&
              offsetof(zor_rsa_sign_req, auth) == 20 && offsetof(zor_rsa_sign_req, src) == 56 &&
              offsetof(zor_rsa_sign_req, src_len) == 64 && offsetof(zor_rsa_sign_req, sign_data) == 68 &&
              offsetof(zor_rsa_sign_req, sign_data_len) == 76);
static_assert(sizeof(zor_rsa_decrypt_req) == 72 && offsetof(zor_rsa_decrypt_req, auth) == 12 &&
              offsetof(zor_rsa_decrypt_req, src) == 48 && offsetof(zor_rsa_decrypt_req, src_len) == 56 &&
              offsetof(zor_rsa_decrypt_req, dest) == 60 && offsetof(zor_rsa_decrypt_req, dest_len) == 68);
static_assert(sizeof(zor_rsa_pubkey_export_req) == 16 && offsetof(zor_rsa_pubkey_export_req, rsa_pub) == 8);
#endif

#endif
