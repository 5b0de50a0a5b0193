/* qlx_zor_sym.h - one-shot symmetric encryption and decryption with keys
 * the firmware holds (sub-command 0x1110), and the helpers that decide an
 * output length, stage a request's data with its PKCS#7 padding, append a
 * request's engine descriptors and hand the result back.
 *
 * crypt_mode is a GM/T 0006 symmetric id: 0x401 ECB, 0x402 CBC, 0x404
 * CFB, 0x408 OFB, 0x420 CTR for SM4, the same with bit 28 set for AES; a
 * key of type 0x87 (8-byte blocks) takes the mode byte of either. padding
 * is ZOR_PADDING_PKCS7 (2) or ZOR_PADDING_NONE (4). Results: 0, or a
 * negative key-management code: -2 null pointer, -5 an area or buffer too
 * small, -6 a descriptor chain full, -12 bad PKCS#7 padding after
 * decryption, -13 an output too small or a partial block in ECB/CBC, -14
 * unknown or mixed key types, -25 a padding other than 2 and 4, or mixed,
 * -48 a mode that does not fit the key or the command form, -10 no DMA
 * memory, or the transport's result. All functions are thread-safe and
 * keep nothing between calls; every failure is logged once. */
#ifndef QLX_ZOR_SYM_H
#define QLX_ZOR_SYM_H

#include <stdbool.h>
#include <stdint.h>

#include "qlx_ccp_desc.h"
#include "qlx_export.h"
#include "qlx_zor.h"
#include "qlx_zor_batch.h"
#include "qlx_zor_keys.h"

#define ZOR_SYM_DECRYPT 1u /* flags bit 0: decrypt (clear: encrypt) */

QLX_BEGIN_DECLS

/* zor_sym_crypt_req: one request of zor_sym_crypt_batch (88 bytes, packed;
 * also an entry of the SDF request ring).
 *   status     cleared by the checks, then the firmware's result
 *   flags      bit 0 decrypt; the word goes to the firmware whole
 *   iv         needed when bit 0 of crypt_mode is clear (8 bytes for key
 *              type 0x87, else 16); receives the next chaining value
 *   dest_len   room of dest_data on entry; the checks replace it with the
 *              output length (after a PKCS#7 decryption: the plain
 *              length). dest_data may equal src_data.
 * A request with a non-zero status keeps dest_data, dest_len and iv as
 * the checks left them. */
typedef struct __attribute__((packed)) zor_sym_crypt_req {
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  zor_auth_info auth;
  uint32_t padding;
  uint32_t crypt_mode;
  uint8_t *iv;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
} zor_sym_crypt_req;

/* zor_sym_crypt_batch: num (1..128) requests of one key type and one
 * padding, sliced into commands that fit one DMA block. Firmware builds
 * above 2230 take every type in the general form; older builds take SM4
 * keys (0x02, 0x82; SM4 ids only, else -48) in the SM4 form and other
 * types in the no-SM4 form. A request whose padding turns out bad after a
 * decryption gets status -12 and no output; the others are delivered and
 * the call returns -12. Per-request firmware failures show only in the
 * statuses (the call returns 0). Blocks until every slice completed. */
QLX_EXPORT int zor_sym_crypt_batch(zor_sym_crypt_req *reqs, uint32_t num);

/* zor_sym_crypt_length_check: the output length of one request into
 * *dst_len (in: the room of the output buffer), written only on success:
 * a PKCS#7 encryption in ECB/CBC block_size x (src_len / block_size + 1),
 * else src_len (an upper bound for a PKCS#7 decryption). */
QLX_EXPORT int zor_sym_crypt_length_check(uint32_t *dst_len, uint32_t src_len, uint32_t padding, uint32_t crypt_mode,
                                          uint32_t block_size, bool encrypt);
/* zor_sym_crypt_pad_for_c2p_data: src (src_len > 0) and its padding into
 * c2p_data (room *c2p_len in; the staged length out); nothing written on
 * failure. */
QLX_EXPORT int zor_sym_crypt_pad_for_c2p_data(uint8_t *c2p_data, uint32_t *c2p_len, const uint8_t *src,
                                              uint32_t src_len, uint32_t padding, uint32_t crypt_mode,
                                              uint32_t block_size, bool encrypt);
/* zor_sym_crypt_pad_for_cmd_desc: the request's descriptors from slot
 * *cmd_desc_index on (ECB: the cipher; other modes: IV load, cipher, IV
 * store), the cipher's slot into *crypt_desc_index; no end-of-chain mark.
 * A full chain: -6 with the slots written so far left in place. key_size:
 * 0, 1, 2 for AES-128/192/256. */
QLX_EXPORT int zor_sym_crypt_pad_for_cmd_desc(uint32_t *cmd_desc_index, uint32_t *crypt_desc_index,
                                              ccp_desc *cmd_desc, uint32_t cmd_desc_nums, uint32_t crypt_mode,
                                              uint32_t data_len, uint32_t key_size, bool encrypt);
/* zor_sym_crypt_get_data_from_c2p_data: the firmware's output back into
 * dst. A PKCS#7 decryption in ECB/CBC checks its padding (1 to 16 pad
 * bytes, all equal; every pad byte read whatever it holds: -12) and
 * delivers the plain bytes (*dst_len in: the room; out: the plain length);
 * every other request gets *dst_len bytes (at most c2p_len, else -5). */
QLX_EXPORT int zor_sym_crypt_get_data_from_c2p_data(uint8_t *dst, uint32_t *dst_len, const uint8_t *c2p_data,
                                                    uint32_t c2p_len, uint32_t padding, uint32_t crypt_mode,
                                                    bool encrypt);

/* zor_sym_crypt_with_kdf_req: one request of zor_sym_crypt_with_kdf_batch
 * (116 bytes, packed; also an entry of the SDF request ring). The firmware
 * derives an alg_id/key_bits key from kdf_key_id and kdf_data (kdf_alg:
 * the KDF word, 0x20211), then runs crypt_mode (whose algorithm must be
 * alg_id) on the data. status is written only after a successful
 * dispatch; dest_len: the room on entry, the output length after; iv (not
 * for ECB) receives the next chaining value. */
typedef struct __attribute__((packed)) zor_sym_crypt_with_kdf_req {
  int32_t status;
  uint32_t flags;
  uint32_t alg_id;
  uint32_t key_bits;
  uint32_t reserved;
  uint32_t kdf_alg;
  uint32_t kdf_key_id;
  zor_auth_info kdf_auth;
  const uint8_t *kdf_data;
  uint32_t kdf_len;
  uint32_t padding;
  uint32_t crypt_mode;
  uint8_t *iv;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
} zor_sym_crypt_with_kdf_req;

/* zor_sym_crypt_with_enckey_req: one request of
 * zor_sym_crypt_with_enckey_batch (100 bytes, packed; also an entry of the
 * SDF request ring). enc_key is a zor_key_cipher (key code 2 SM4, 4/5/6
 * AES-128/192/256) wrapped under key_id (a KEK, ISK_SM2_ENCRYPT or an RSA
 * key); wrap_param goes to the firmware unchanged (4). Other fields as in
 * the KDF record. */
typedef struct __attribute__((packed)) zor_sym_crypt_with_enckey_req {
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  zor_auth_info auth;
  uint32_t wrap_param;
  const zor_key_cipher *enc_key;
  uint32_t padding;
  uint32_t crypt_mode;
  uint8_t *iv;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
} zor_sym_crypt_with_enckey_req;

/* zor_sym_crypt_with_kdf_batch, zor_sym_crypt_with_enckey_batch: num
 * (1..128) requests, sliced into commands that fit one DMA block (with an
 * RSA unwrapping key among the remaining requests, one request per
 * command). Each request's outcome is its status; a request whose data
 * could not be returned (a bad PKCS#7 padding: -12) gets that code, the
 * others are still delivered and the call returns the first such code.
 * Requests of a slice that was never sent keep the status the caller
 * wrote. Blocks until every slice completed. */
QLX_EXPORT int zor_sym_crypt_with_kdf_batch(zor_sym_crypt_with_kdf_req *reqs, uint32_t num);
QLX_EXPORT int zor_sym_crypt_with_enckey_batch(zor_sym_crypt_with_enckey_req *reqs, uint32_t num);

/* zor_encrypt_envelope_req: one request of zor_encrypt_envelope_batch (68
 * bytes, packed). The firmware makes a fresh alg_id/key_bits key (SM4-128,
 * AES-128/192/256), encrypts the data with it in crypt_mode and returns the
 * key SM2-encrypted to ecc_pub (a 132-byte zor_ecc_pubkey record) in
 * enc_key: key code, 97 + key length, 0x04 || x || y || C3 || C2, zeros
 * beyond. Always encrypts; other fields as in the KDF record. */
typedef struct __attribute__((packed)) zor_encrypt_envelope_req {
  int32_t status;
  const zor_ecc_pubkey *ecc_pub;
  uint32_t alg_id;
  uint32_t key_bits;
  zor_key_cipher *enc_key;
  uint32_t padding;
  uint32_t crypt_mode;
  uint8_t *iv;
  const uint8_t *src_data;
  uint32_t src_len;
  uint8_t *dest_data;
  uint32_t dest_len;
} zor_encrypt_envelope_req;

/* zor_encrypt_envelope_batch and its second name
 * zor_encrypt_envelope_with_pubkey_batch: num (1..128) envelopes, results
 * as the KDF batch's. */
QLX_EXPORT int zor_encrypt_envelope_batch(zor_encrypt_envelope_req *reqs, uint32_t num);
QLX_EXPORT int zor_encrypt_envelope_with_pubkey_batch(zor_encrypt_envelope_req *reqs, uint32_t num);

/* zor_sym_crypt_ctx: the caller-held state of one stream (72 bytes,
 * natural alignment), written by the library only: the unsent bytes of an
 * unfinished block, a decrypted block held back for the PKCS#7 check of a
 * block-mode decryption, and the firmware's chaining value. A context
 * whose partial_len is above 15, held above 1 (-13), mode (-48) or padding
 * (-25) is not one the library wrote is refused before anything is
 * copied. */
typedef struct zor_sym_crypt_ctx {
  uint32_t zero0;
  uint32_t padding;
  uint32_t crypt_mode;
  uint32_t zero1;
  uint32_t partial_len;
  uint8_t partial[16];
  uint32_t held;
  uint8_t held_block[16];
  uint8_t chain_iv[16];
} zor_sym_crypt_ctx;

/* zor_sym_crypt_init_req: the start of a stream (168 bytes). iv is needed
 * unless ECB; dest_len: the room in, the bytes written out. */
typedef struct zor_sym_crypt_init_req {
  zor_sym_crypt_ctx ctx;
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  zor_auth_info auth;
  uint32_t padding;
  uint32_t crypt_mode;
  const uint8_t *iv;
  uint32_t src_len;
  const uint8_t *src_data;
  uint32_t dest_len;
  uint8_t *dest_data;
} zor_sym_crypt_init_req;

/* zor_sym_crypt_update_req: a later piece of a stream, and its end (152
 * bytes); flags, key_id and auth repeated from the start. */
typedef struct zor_sym_crypt_update_req {
  zor_sym_crypt_ctx ctx;
  int32_t status;
  uint32_t flags;
  uint32_t key_id;
  zor_auth_info auth;
  uint32_t src_len;
  const uint8_t *src_data;
  uint32_t dest_len;
  uint8_t *dest_data;
} zor_sym_crypt_update_req;

/* The streaming batches (0x1122, 0x1123, 0x1124): num (1..128)
 * independent streams per call; only whole blocks go to the firmware. An
 * update's src_len must not be 0; the final's may. A final whose padding
 * (-12) or room (-5) fails at the data return gets that status, the other
 * requests are still delivered and the call returns the first such code.
 * A request whose firmware status is not 0 keeps its context. */
QLX_EXPORT int zor_sym_crypt_init_batch(zor_sym_crypt_init_req *reqs, uint32_t num);
QLX_EXPORT int zor_sym_crypt_update_batch(zor_sym_crypt_update_req *reqs, uint32_t num);
QLX_EXPORT int zor_sym_crypt_final_batch(zor_sym_crypt_update_req *reqs, uint32_t num);

QLX_END_DECLS

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(zor_sym_crypt_req) == 88 && offsetof(zor_sym_crypt_req, flags) == 4 &&
              offsetof(zor_sym_crypt_req, key_id) == 8 && offsetof(zor_sym_crypt_req, auth) == 12 &&
              offsetof(zor_sym_crypt_req, padding) == 48 && offsetof(zor_sym_crypt_req, crypt_mode) == 52 &&
              offsetof(zor_sym_crypt_req, iv) == 56 && offsetof(zor_sym_crypt_req, src_data) == 64 &&
              offsetof(zor_sym_crypt_req, src_len) == 72 && offsetof(zor_sym_crypt_req, dest_data) == 76 &&
              offsetof(zor_sym_crypt_req, dest_len) == 84);
static_assert(sizeof(zor_sym_crypt_with_kdf_req) == 116 && offsetof(zor_sym_crypt_with_kdf_req, kdf_data) == 64 &&
              offsetof(zor_sym_crypt_with_kdf_req, padding) == 76 && offsetof(zor_sym_crypt_with_kdf_req, iv) == 84 &&
              offsetof(zor_sym_crypt_with_kdf_req, src_len) == 100 &&
              offsetof(zor_sym_crypt_with_kdf_req, dest_len) == 112);
static_assert(sizeof(zor_sym_crypt_with_enckey_req) == 100 && offsetof(zor_sym_crypt_with_enckey_req, wrap_param) == 48 &&
              offsetof(zor_sym_crypt_with_enckey_req, enc_key) == 52 &&
              offsetof(zor_sym_crypt_with_enckey_req, crypt_mode) == 64 &&
              offsetof(zor_sym_crypt_with_enckey_req, src_len) == 84 &&
              offsetof(zor_sym_crypt_with_enckey_req, dest_len) == 96);
static_assert(sizeof(zor_encrypt_envelope_req) == 68 && offsetof(zor_encrypt_envelope_req, alg_id) == 12 &&
              offsetof(zor_encrypt_envelope_req, enc_key) == 20 && offsetof(zor_encrypt_envelope_req, iv) == 36 &&
              offsetof(zor_encrypt_envelope_req, src_len) == 52 && offsetof(zor_encrypt_envelope_req, dest_len) == 64);
static_assert(sizeof(zor_sym_crypt_ctx) == 72 && offsetof(zor_sym_crypt_ctx, partial) == 20 &&
              offsetof(zor_sym_crypt_ctx, held) == 36 && offsetof(zor_sym_crypt_ctx, chain_iv) == 56);
static_assert(sizeof(zor_sym_crypt_init_req) == 168 && offsetof(zor_sym_crypt_init_req, padding) == 120 &&
              offsetof(zor_sym_crypt_init_req, iv) == 128 && offsetof(zor_sym_crypt_init_req, src_data) == 144 &&
              offsetof(zor_sym_crypt_init_req, dest_data) == 160);
static_assert(sizeof(zor_sym_crypt_update_req) == 152 && offsetof(zor_sym_crypt_update_req, src_len) == 120 &&
              offsetof(zor_sym_crypt_update_req, src_data) == 128 && offsetof(zor_sym_crypt_update_req, dest_data) == 144);
#endif

#endif
