/* qlx_zor_sm2.h - SM2 signatures, verification, encryption and decryption
 * in batches of up to 128 requests.
 *
 * zor_ecc_sign_batch: 32-byte digests (Z already included) signed with
 *   firmware keys of type 0x0A or 0x89 (the same type in one call), one
 *   command for the batch (0x110A). r and s are written only for a request
 *   whose status is 0; a request whose engine reported a failure reads -22
 *   and its signature area is untouched.
 * zor_ecc_verify_batch: the firmware (0x1121, zor_ecc_verify_psp_batch)
 *   when the optimize_nc switch is off and the firmware build is above
 *   2263, else the library (ccp_sm2_verify_batch). A bad signature is a
 *   request status (the firmware's code or -22; -7 in the library), not a
 *   failure of the call.
 * zor_ecc_encrypt_batch: the firmware (0x1118, zor_ecc_encrypt_psp_batch)
 *   when the firmware build is above 2118 and optimize_nc is off, else the
 *   library (ccp_sm2_encrypt_batch). enc_data's L is the room of C on entry
 *   and the length of C on return: a request whose room is too small reads
 *   -5 and the call returns -5 (the firmware way delivers nothing from
 *   that request on, the library way still delivers the others). A length
 *   the firmware reports outside 97 .. src_len + 97 is status 60, nothing
 *   copied.
 * zor_ecc_decrypt_batch: the firmware decrypts whole ciphertexts (0x110C,
 *   zor_ecc_decrypt_legacy_batch) when the firmware build is 2152 or older
 *   or optimize_nc is off; otherwise the firmware only multiplies C1 by the
 *   key (0x1119, zor_ccp_sm2_lp_batch) and the library derives the key
 *   stream, XORs and checks C3 in constant time. A request that fails the
 *   check (or whose key stream is all zero) reads -22 with its plaintext
 *   area wiped and dest_len 0; when a point multiplication fails, its
 *   request keeps the firmware's code, the others read -42 and nothing is
 *   decrypted. The legacy way copies a plaintext only for status 0 and
 *   within dest_len (a longer one is status 60).
 * zor_ccp_sm2_lp_batch: d * P with firmware keys of type 0x0A, 0x0B or
 *   0x89 (another type: -10); an engine failure reads -22.
 *
 * Frame results of the zor_* calls: -2 null array or pointer, -13 count 0,
 * -6 count above 128, -10 no DMA memory; ccp_* calls: -22 for a null array
 * or a count outside 1..128. Records are packed little-endian (the ccp_*
 * records are ordinary structures); pointers are process addresses. The
 * caller's records and buffers stay the caller's; calls are thread-safe. */
#ifndef QLX_ZOR_SM2_H
#define QLX_ZOR_SM2_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor_batch.h"

QLX_BEGIN_DECLS

/* zor_ecc_sig: r and s, big-endian in the first 32 bytes of each field. */
typedef struct __attribute__((packed)) zor_ecc_sig {
  uint8_t r[64];
  uint8_t s[64];
} zor_ecc_sig;

/* zor_ecc_cipher: C1 = (x, y) in the first 32 bytes of each field, C3 in
 * M, L bytes of C2 in C (the record continues past its declared size). */
typedef struct __attribute__((packed)) zor_ecc_cipher {
  uint8_t x[64];
  uint8_t y[64];
  uint8_t M[32];
  uint32_t L;
  uint8_t C[1];
} zor_ecc_cipher;

typedef struct __attribute__((packed)) zor_ecc_sign_req {
  int32_t status;
  uint32_t key;
  zor_auth_info auth;
  const uint8_t *digest;
  uint32_t digest_len; /* 32 */
  zor_ecc_sig *sig;
} zor_ecc_sign_req;

typedef struct __attribute__((packed)) zor_ecc_verify_req {
  int32_t status;
  uint32_t ecckey_type; /* 0x0A or 0x89 */
  const zor_ecc_pubkey *ecc_pub;
  const uint8_t *digest;
  uint32_t digest_len; /* 32 */
  const zor_ecc_sig *sig;
} zor_ecc_verify_req;

typedef struct ccp_sm2_verify_req {
  int32_t status; /* 0 valid, -7 not */
  uint8_t pub_key[64];
  uint8_t digest[32];
  uint8_t sig[64];
} ccp_sm2_verify_req;

typedef struct __attribute__((packed)) zor_ecc_encrypt_req {
  int32_t status;
  uint32_t ecckey_type; /* handed to the firmware unchanged */
  const zor_ecc_pubkey *ecc_pub;
  const uint8_t *src;
  uint32_t src_len;
  zor_ecc_cipher *enc_data; /* room for 164 + src_len bytes */
} zor_ecc_encrypt_req;

typedef struct ccp_sm2_encrypt_req {
  int32_t status;
  uint8_t pub_key[64];
  const uint8_t *src;
  int32_t src_len;
  uint8_t *dest;    /* C1 (x || y) || C3 || C2 */
  int32_t dest_len; /* room (>= src_len + 96) in, length out */
} ccp_sm2_encrypt_req;

typedef struct __attribute__((packed)) zor_ecc_decrypt_req {
  int32_t status;
  uint32_t key;
  zor_auth_info auth;
  const zor_ecc_cipher *enc_data;
  uint8_t *dest_data;
  uint32_t dest_len; /* room in, plaintext length out */
} zor_ecc_decrypt_req;

typedef struct __attribute__((packed)) zor_ccp_sm2_lp_req {
  int32_t status;
  uint32_t key; /* type 0x0A, 0x0B or 0x89 */
  zor_auth_info auth;
  uint8_t point[64];  /* P = x || y */
  uint8_t result[64]; /* d * P, written for status 0 */
} zor_ccp_sm2_lp_req;

QLX_EXPORT int zor_ecc_sign_batch(zor_ecc_sign_req *reqs, uint32_t num);
QLX_EXPORT int zor_ecc_verify_batch(zor_ecc_verify_req *reqs, uint32_t num);
QLX_EXPORT int zor_ecc_verify_psp_batch(zor_ecc_verify_req *reqs, uint32_t num);
QLX_EXPORT int ccp_sm2_verify_batch(ccp_sm2_verify_req *reqs, uint32_t num);
QLX_EXPORT int zor_ecc_encrypt_batch(zor_ecc_encrypt_req *reqs, uint32_t num);
QLX_EXPORT int zor_ecc_encrypt_psp_batch(zor_ecc_encrypt_req *reqs, uint32_t num);
QLX_EXPORT int ccp_sm2_encrypt_batch(ccp_sm2_encrypt_req *reqs, uint32_t num);
QLX_EXPORT int zor_ecc_decrypt_batch(zor_ecc_decrypt_req *reqs, uint32_t num);
QLX_EXPORT int zor_ecc_decrypt_legacy_batch(zor_ecc_decrypt_req *reqs, uint32_t num);
QLX_EXPORT int zor_ccp_sm2_lp_batch(zor_ccp_sm2_lp_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(zor_ecc_sig) == 128);
static_assert(offsetof(zor_ecc_cipher, L) == 160 && offsetof(zor_ecc_cipher, C) == 164);
static_assert(sizeof(zor_ecc_sign_req) == 64 && offsetof(zor_ecc_sign_req, digest) == 44 &&
              offsetof(zor_ecc_sign_req, sig) == 56);
static_assert(sizeof(zor_ecc_verify_req) == 36 && offsetof(zor_ecc_verify_req, sig) == 28);
static_assert(sizeof(ccp_sm2_verify_req) == 164);
static_assert(sizeof(zor_ecc_encrypt_req) == 36 && offsetof(zor_ecc_encrypt_req, enc_data) == 28);
static_assert(offsetof(ccp_sm2_encrypt_req, src) == 72 && offsetof(ccp_sm2_encrypt_req, dest) == 88);
static_assert(sizeof(zor_ecc_decrypt_req) == 64 && offsetof(zor_ecc_decrypt_req, dest_len) == 60);
static_assert(sizeof(zor_ccp_sm2_lp_req) == 172 && offsetof(zor_ccp_sm2_lp_req, result) == 108);
#endif

#endif
