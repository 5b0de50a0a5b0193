/* qlx_zor_batch.h - key-management batches of firmware-held keys: key
 * generation, import and export, and the records they share.
 *
 * Every function takes an array of request records and a count (1..128)
 * and returns 0 when its command(s) ran, or a negative code: -2 a null
 * array or pointer in a record, -13 count 0, -6 count above 128, -14 a
 * batch mixing key types it must not mix, -10 no DMA memory, or the
 * transport's result (a negated firmware status, -4099 time-out). Each
 * record's i32 status receives the firmware's result for that request (0
 * success); a call can return 0 while single requests failed. A call that
 * fails before its command is sent, or whose command the firmware refused
 * as a whole, writes nothing but the statuses it cleared (the asymmetric
 * generation hands every status back even then). Records are little-endian;
 * pointers are 8-byte process addresses. All functions are thread-safe,
 * keep nothing between calls and give back every DMA block they take; the
 * caller must not touch the records or what they point to until the call
 * returns. */
#ifndef QLX_ZOR_BATCH_H
#define QLX_ZOR_BATCH_H

#include <stdint.h>

#include "qlx_export.h"
#include "qlx_zor.h"
#include "qlx_zor_keys.h"

#define ZOR_KEY_CIPHER_LEN 3104u
#define ZOR_ASYM_ALG_RSA 1u
#define ZOR_ASYM_ALG_SM2 2u
#define ZOR_KEYGEN_KEEP 2u     /* flags bit 1: the key stays in a firmware slot */
#define ZOR_KEYGEN_GIVEN 4u    /* flags bit 2 (symmetric): the value comes in enc_key */
#define ZOR_RSA_EXPONENT_DEFAULT 65537u

QLX_BEGIN_DECLS

/* zor_key_cipher: the wrapped-key blob the firmware reads and writes: u32
 * key code (low byte: the key type), u32 length of cipher, the cipher. The
 * library copies it whole. */
typedef struct __attribute__((packed)) zor_key_cipher {
  uint32_t key_code;
  uint32_t length;
  uint8_t cipher[ZOR_KEY_CIPHER_LEN];
} zor_key_cipher;

/* zor_ecc_pubkey: bits (256 for SM2), x and y each big-endian in the first
 * bits / 8 bytes of a 64-byte field. */
typedef struct __attribute__((packed)) zor_ecc_pubkey {
  uint32_t bits;
  uint8_t x[64];
  uint8_t y[64];
} zor_ecc_pubkey;

/* zor_rsa_pubkey: bits, modulus and public exponent each big-endian at the
 * start of a 512-byte field. */
typedef struct __attribute__((packed)) zor_rsa_pubkey {
  uint32_t bits;
  uint8_t m[512];
  uint8_t e[512];
} zor_rsa_pubkey;

/* zor_ecc_pubkey_export_req: the public half of an SM2 key of a slot. */
typedef struct zor_ecc_pubkey_export_req {
  int32_t status;
  uint32_t key;
  zor_ecc_pubkey *ecc_pub; /* out: 132 bytes, written for status 0 */
} zor_ecc_pubkey_export_req;

/* zor_key_wrap_req: export (0x1107) and import (0x1104). Export: |key|
 * under |key_auth| leaves wrapped by the symmetric key |wrap_key|; import:
 * |wrap_key| unwraps enc_key and the key is loaded into the slot |key|
 * names (type << 24 | index; index 0: a free slot the firmware picks),
 * which receives the loaded key's id. */
typedef struct __attribute__((packed)) zor_key_wrap_req {
  int32_t status;
  uint32_t wrap_key;
  zor_auth_info wrap_auth;
  uint32_t key;
  zor_auth_info key_auth;
  uint32_t padding; /* ZOR_PADDING_NONE, ZOR_PADDING_PKCS7, 1 for an RSA unwrapping key */
  zor_key_cipher *enc_key;
} zor_key_wrap_req;

/* Key export to a caller's public key (0x1108 SM2, 0x1109 RSA). */
typedef struct __attribute__((packed)) zor_ecc_pubkey_encrypt_key_export_req {
  int32_t status;
  uint32_t key;
  zor_auth_info auth;
  uint32_t padding; /* passed on (the SDF layer: 11) */
  const zor_ecc_pubkey *ecc_pub;
  zor_key_cipher *enc_key;
} zor_ecc_pubkey_encrypt_key_export_req;

typedef struct __attribute__((packed)) zor_rsa_pubkey_encrypt_key_export_req {
  int32_t status;
  uint32_t key;
  zor_auth_info auth;
  uint32_t padding; /* 1: PKCS#1 v1.5 */
  const zor_rsa_pubkey *rsa_pub;
  zor_key_cipher *enc_key;
} zor_rsa_pubkey_encrypt_key_export_req;

/* zor_asym_keygen_req: an RSA (alg 1) or SM2 (alg 2) key pair, kept in a
 * slot (flags bit 1: |key| receives its id) or handed back as the private
 * key wrapped by |wrap_key| and the public key. */
typedef struct __attribute__((packed)) zor_asym_keygen_req {
  int32_t status;
  uint32_t flags;
  uint32_t wrap_key;
  uint32_t alg;
  uint32_t alg_param;
  uint32_t bits;     /* RSA modulus bits */
  uint32_t exponent; /* RSA public exponent; 0: 65537 */
  uint8_t alg_ext[40];
  zor_auth_info wrap_auth;
  uint32_t padding; /* of the wrapped private key; 0: ZOR_PADDING_NONE */
  uint32_t key;     /* out with flags bit 1 */
  zor_auth_info key_auth;
  zor_key_cipher *priv_key; /* out; required unless flags bit 1 */
  void *pub_key;            /* out: zor_ecc_pubkey (SM2) or zor_rsa_pubkey; required unless flags bit 1 */
} zor_asym_keygen_req;

/* zor_sym_keygen_req: a symmetric key of the type in |key|'s top byte (the
 * index bits are cleared before sending), kept (flags bit 1: |key| receives
 * its id) or handed back wrapped by |wrap_key| in enc_key; flags bit 2: the
 * value comes from enc_key instead of being generated. */
typedef struct __attribute__((packed)) zor_sym_keygen_req {
  int32_t status;
  uint32_t flags;
  uint32_t wrap_key;
  zor_auth_info wrap_auth;
  uint32_t key;
  zor_auth_info key_auth;
  uint32_t padding;
  zor_key_cipher *enc_key;
} zor_sym_keygen_req;

/* zor_cmac_req: a MAC of the data under a firmware symmetric key, chained
 * from the 16-byte IV (a zero IV: the standard CMAC). mac_len: the room
 * of mac (at least 1), the MAC's length on success. */
typedef struct __attribute__((packed)) zor_cmac_req {
  int32_t status;
  uint32_t key;
  uint32_t alg_id; /* passed to the firmware (the SDF layer: 1024) */
  zor_auth_info auth;
  const uint8_t *iv;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *mac;
  uint32_t mac_len;
} zor_cmac_req;

/* KDF requests (0x1105). The KDF parameters at 64 are laid out by
 * kdf_mode: 0 (the KDF word kdf_alg first, the SDF layer's 0x20211) or 1
 * (the SM3 KDF, firmware 2374 and later). */
#define ZOR_KDF_MODE_WORD 0u
#define ZOR_KDF_MODE_SM3 1u
#define ZOR_KDF_SM3_HMAC 0x20211u
#define ZOR_KDF_ALG_SM4 0x400u
#define ZOR_KDF_ALG_AES 0x10000400u
typedef union __attribute__((packed)) zor_kdf_params {
  struct __attribute__((packed)) {
    uint32_t kdf_alg;
    uint32_t kdf_key_id;
    zor_auth_info kdf_auth;
    const uint8_t *src_data;
    uint32_t src_len;
  } m0;
  struct __attribute__((packed)) {
    uint32_t kdf_key_id;
    zor_auth_info kdf_auth;
    const uint8_t *src_data;
    uint32_t src_len;
    uint8_t unused[4];
  } m1;
} zor_kdf_params;

/* zor_kdf_req: a key derived from a firmware key and the data, kept
 * (flags bit 1: new_key_id receives its id) or wrapped under kek_id into
 * enc_key (then required). */
typedef struct __attribute__((packed)) zor_kdf_req {
  int32_t status;
  uint32_t flags;
  uint32_t kek_id;
  zor_auth_info kek_auth;
  uint32_t wrap_param; /* the wrapping form; 0 is sent as 4 */
  uint32_t alg_id;     /* ZOR_KDF_ALG_SM4 or ZOR_KDF_ALG_AES */
  uint32_t key_bits;
  uint32_t kdf_mode;
  zor_kdf_params kdf;
  uint32_t new_key_id;
  zor_auth_info new_key_auth;
  zor_key_cipher *enc_key;
} zor_kdf_req;

/* zor_kdf_para: the firmware's KDF parameter entry (also carried by the
 * HMAC-with-KDF and crypt-with-KDF requests); the data by location. */
typedef union __attribute__((packed)) zor_kdf_para {
  struct __attribute__((packed)) {
    uint32_t kdf_alg;
    uint32_t kdf_key_id;
    zor_auth_info kdf_auth;
    uint64_t data_location;
    uint32_t kdf_len;
  } m0;
  struct __attribute__((packed)) {
    uint32_t kdf_key_id;
    zor_auth_info kdf_auth;
    uint64_t data_location;
    uint32_t kdf_len;
    uint8_t unused[4];
  } m1;
} zor_kdf_para;

/* The names the SDF layer uses for the same records. Field map:
 *   zor_key_blob            = zor_key_cipher
 *   zor_pubkey_export_req   = zor_ecc_pubkey_export_req
 *   zor_keyimport_req       = zor_key_wrap_req: attr = key,
 *                             import_mode = padding
 *   zor_epk_export_req      = zor_ecc_pubkey_encrypt_key_export_req: the
 *                             encrypting-key kind word = padding */
typedef zor_key_cipher zor_key_blob;
typedef zor_ecc_pubkey_export_req zor_pubkey_export_req;
typedef zor_key_wrap_req zor_keyimport_req;
typedef zor_ecc_pubkey_encrypt_key_export_req zor_epk_export_req;

/* 0x1103: one command for the batch (one per request when num > 1 and
 * one is RSA); every status copied back whatever the dispatch gave. */
QLX_EXPORT int zor_asym_keygen_sym_encrypt_batch(zor_asym_keygen_req *reqs, uint32_t num);
/* 0x1102 */
QLX_EXPORT int zor_sym_keygen_sym_encrypt_batch(zor_sym_keygen_req *reqs, uint32_t num);
/* 0x1104: one command per request when num > 1 and a wrapping key is RSA;
 * the root-key image is saved after loading an internal key. */
QLX_EXPORT int zor_keyimport_decrypt_and_load_batch(zor_key_wrap_req *reqs, uint32_t num);
/* 0x110F: sliced into commands that fit one DMA block. Statuses come back
 * whatever the dispatch gave; MACs only after a successful one. A MAC the
 * firmware reports longer than 16 bytes gives that request status 60 and
 * nothing copied; one longer than its mac_len gives that request status
 * -5 and nothing copied, the others are delivered and the call returns
 * -5. */
QLX_EXPORT int zor_cmac_batch(zor_cmac_req *reqs, uint32_t num);
/* 0x1105: sliced like the CMAC batch; statuses come back whatever the
 * dispatch gave, ids and blobs only after a successful one. kdf_mode 1 on
 * firmware before 2374: -1; a kdf_mode other than 0 and 1: -49. */
QLX_EXPORT int zor_kdf_batch(zor_kdf_req *reqs, uint32_t num);
/* 0x1101 */
QLX_EXPORT int zor_ecc_pubkey_export_batch(zor_ecc_pubkey_export_req *reqs, uint32_t num);
/* 0x1107: every request with the key type and wrapping key type of the
 * first (else -14). */
QLX_EXPORT int zor_symkey_encrypt_key_export_batch(zor_key_wrap_req *reqs, uint32_t num);
/* 0x1108 */
QLX_EXPORT int zor_ecc_pubkey_encrypt_key_export_batch(zor_ecc_pubkey_encrypt_key_export_req *reqs, uint32_t num);
/* 0x1109: one command per request, stopping at the first failure. */
QLX_EXPORT int zor_rsa_pubkey_encrypt_key_export_batch(zor_rsa_pubkey_encrypt_key_export_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(zor_key_cipher) == 3112 && offsetof(zor_key_cipher, length) == 4 &&
              offsetof(zor_key_cipher, cipher) == 8);
static_assert(sizeof(zor_ecc_pubkey) == 132 && offsetof(zor_ecc_pubkey, x) == 4 && offsetof(zor_ecc_pubkey, y) == 68);
static_assert(sizeof(zor_rsa_pubkey) == 1028 && offsetof(zor_rsa_pubkey, m) == 4 &&
              offsetof(zor_rsa_pubkey, e) == 516);
static_assert(sizeof(zor_ecc_pubkey_export_req) == 16 && offsetof(zor_ecc_pubkey_export_req, key) == 4 &&
              offsetof(zor_ecc_pubkey_export_req, ecc_pub) == 8);
static_assert(sizeof(zor_key_wrap_req) == 96 && offsetof(zor_key_wrap_req, wrap_key) == 4 &&
              offsetof(zor_key_wrap_req, wrap_auth) == 8 && offsetof(zor_key_wrap_req, key) == 44 &&
              offsetof(zor_key_wrap_req, key_auth) == 48 && offsetof(zor_key_wrap_req, padding) == 84 &&
              offsetof(zor_key_wrap_req, enc_key) == 88);
static_assert(sizeof(zor_ecc_pubkey_encrypt_key_export_req) == 64 &&
              offsetof(zor_ecc_pubkey_encrypt_key_export_req, auth) == 8 &&
              offsetof(zor_ecc_pubkey_encrypt_key_export_req, padding) == 44 &&
              offsetof(zor_ecc_pubkey_encrypt_key_export_req, ecc_pub) == 48 &&
              offsetof(zor_ecc_pubkey_encrypt_key_export_req, enc_key) == 56);
static_assert(sizeof(zor_rsa_pubkey_encrypt_key_export_req) == 64 &&
              offsetof(zor_rsa_pubkey_encrypt_key_export_req, padding) == 44 &&
              offsetof(zor_rsa_pubkey_encrypt_key_export_req, rsa_pub) == 48 &&
              offsetof(zor_rsa_pubkey_encrypt_key_export_req, enc_key) == 56);
static_assert(sizeof(zor_asym_keygen_req) == 164 && offsetof(zor_asym_keygen_req, flags) == 4 &&
              offsetof(zor_asym_keygen_req, wrap_key) == 8 && offsetof(zor_asym_keygen_req, alg) == 12 &&
              offsetof(zor_asym_keygen_req, alg_param) == 16 && offsetof(zor_asym_keygen_req, bits) == 20 &&
              offsetof(zor_asym_keygen_req, exponent) == 24 && offsetof(zor_asym_keygen_req, alg_ext) == 28 &&
              offsetof(zor_asym_keygen_req, wrap_auth) == 68 && offsetof(zor_asym_keygen_req, padding) == 104 &&
              offsetof(zor_asym_keygen_req, key) == 108 && offsetof(zor_asym_keygen_req, key_auth) == 112 &&
              offsetof(zor_asym_keygen_req, priv_key) == 148 && offsetof(zor_asym_keygen_req, pub_key) == 156);
static_assert(sizeof(zor_cmac_req) == 80 && offsetof(zor_cmac_req, alg_id) == 8 && offsetof(zor_cmac_req, auth) == 12 &&
              offsetof(zor_cmac_req, iv) == 48 && offsetof(zor_cmac_req, src_data) == 56 &&
              offsetof(zor_cmac_req, src_len) == 64 && offsetof(zor_cmac_req, mac) == 68 &&
              offsetof(zor_cmac_req, mac_len) == 76);
static_assert(sizeof(zor_kdf_params) == 56 && offsetof(zor_kdf_params, m0.src_data) == 44 &&
              offsetof(zor_kdf_params, m0.src_len) == 52 && offsetof(zor_kdf_params, m1.kdf_auth) == 4 &&
              offsetof(zor_kdf_params, m1.src_data) == 40 && offsetof(zor_kdf_params, m1.src_len) == 48);
static_assert(sizeof(zor_kdf_req) == 168 && offsetof(zor_kdf_req, kek_auth) == 12 &&
              offsetof(zor_kdf_req, wrap_param) == 48 && offsetof(zor_kdf_req, kdf_mode) == 60 &&
              offsetof(zor_kdf_req, kdf) == 64 && offsetof(zor_kdf_req, new_key_id) == 120 &&
              offsetof(zor_kdf_req, new_key_auth) == 124 && offsetof(zor_kdf_req, enc_key) == 160);
static_assert(sizeof(zor_kdf_para) == 56 && offsetof(zor_kdf_para, m0.kdf_auth) == 8 &&
              offsetof(zor_kdf_para, m0.data_location) == 44 && offsetof(zor_kdf_para, m0.kdf_len) == 52 &&
              offsetof(zor_kdf_para, m1.data_location) == 40 && offsetof(zor_kdf_para, m1.kdf_len) == 48);
static_assert(sizeof(zor_sym_keygen_req) == 100 && offsetof(zor_sym_keygen_req, flags) == 4 &&
              offsetof(zor_sym_keygen_req, wrap_key) == 8 && offsetof(zor_sym_keygen_req, wrap_auth) == 12 &&
              offsetof(zor_sym_keygen_req, key) == 48 && offsetof(zor_sym_keygen_req, key_auth) == 52 &&
              offsetof(zor_sym_keygen_req, padding) == 88 && offsetof(zor_sym_keygen_req, enc_key) == 92);
#endif

#endif
