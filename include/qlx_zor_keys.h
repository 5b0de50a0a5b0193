/* qlx_zor_keys.h - key-management commands that re-encrypt and remove keys
 * and move certificates: key encryption conversion (data re-encrypted
 * inside the firmware from one SM4 key to another), the key destruction
 * batch, the clearing of whole key classes under the system authorisation,
 * and the device certificates.
 *
 * Results as in qlx_zor.h; batch requests carry their own status, so a call
 * can return 0 while single requests failed. All functions are
 * thread-safe and give back every DMA block they take. A call that fails
 * before its command is sent writes nothing into the caller's buffers. */
#ifndef QLX_ZOR_KEYS_H
#define QLX_ZOR_KEYS_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor.h"

#define ZOR_ERR_BEYOND_BOUNDARY 60
#define ZOR_PADDING_PKCS7 2
#define ZOR_PADDING_NONE 4
#define ZOR_CRYPT_MODE_ECB 0x401u /* bit 0 set: the mode takes no IV */

QLX_BEGIN_DECLS

/* zor_encrypted_blob_info: one side of a conversion. flags and padding are
 * passed to the firmware unchanged; iv (16 bytes) is needed when bit 0 of
 * crypt_mode is clear. data_len: from-side the input length; to-side the
 * output capacity, replaced by the output length on success. */
typedef struct __attribute__((packed)) zor_encrypted_blob_info {
  uint32_t flags;
  uint32_t key;
  zor_auth_info auth;
  uint32_t padding;
  uint32_t crypt_mode;
  const uint8_t *iv;
  uint32_t data_len;
  uint8_t *data;
} zor_encrypted_blob_info;

typedef struct __attribute__((packed)) zor_key_convert_req {
  int32_t status;
  zor_encrypted_blob_info from;
  zor_encrypted_blob_info to;
} zor_key_convert_req;

/* zor_key_destroy_req: status, key id (index 0xFFFFFF: every index of the
 * type), the key's own (or the system) authorisation. */
typedef zor_key_auth_req zor_key_destroy_req;

/* zor_key_encrypt_convert_batch: num 1..128 requests, sliced into commands
 * that fit one DMA block (firmware 2374 or later). Each request's status is
 * the firmware's; an output longer than the request's capacity gives status
 * 60 and nothing copied. */
QLX_EXPORT int zor_key_encrypt_convert_batch(zor_key_convert_req *reqs, uint32_t num);

/* zor_key_destroy_batch: num 1..128 requests in one command; every status
 * cleared, then the firmware's per-key status; the root-key image is saved
 * after a success that named an internal key type. */
QLX_EXPORT int zor_key_destroy_batch(zor_key_destroy_req *reqs, uint32_t num);

/* zor_clear_all_keys: flags bit 0 device keys, bit 1 internal keys, bit 2
 * application keys, cleared in that order under the system authorisation;
 * 0, negative, or the firmware's code for the first type that failed. */
#define ZOR_CLEAR_DEVICE_KEYS 1u
#define ZOR_CLEAR_INTERNAL_KEYS 2u
#define ZOR_CLEAR_APP_KEYS 4u
QLX_EXPORT int zor_clear_all_keys(const zor_auth_info *sysauth, uint32_t flags);
/* __zor_clear_keys_by_type: one destruction batch of every-index requests
 * for |all| and index-0 requests for |dev|. */
QLX_EXPORT int __zor_clear_keys_by_type(const zor_auth_info *sysauth, const uint8_t *all, uint32_t all_num,
                                        const uint8_t *dev, uint32_t dev_num);

/* zor_dev_pubkey_cert_export: cert NULL is a size query (*length gets the
 * size); otherwise *length is the buffer's capacity and becomes the
 * certificate's length. A firmware length above the capacity gives -5 and
 * nothing copied. */
QLX_EXPORT int zor_dev_pubkey_cert_export(uint32_t type, void *cert, uint32_t *length);
/* zor_tp_cert_import: a 152-byte "tp" certificate under the system
 * authorisation; the root-key image is saved after a success (firmware
 * 2095 or later). */
#define ZOR_TP_CERT_LEN 152u
QLX_EXPORT int zor_tp_cert_import(const zor_auth_info *sysauth, const void *cert);

QLX_END_DECLS

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(zor_encrypted_blob_info) == 72 && offsetof(zor_encrypted_blob_info, padding) == 44 &&
              offsetof(zor_encrypted_blob_info, iv) == 52 && offsetof(zor_encrypted_blob_info, data) == 64);
static_assert(sizeof(zor_key_convert_req) == 148 && offsetof(zor_key_convert_req, to) == 76);
#endif

#endif
