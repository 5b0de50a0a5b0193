/* qlx_ukey.h - the USB-key commands of the firmware's key-management
 * service: authentication nonce, certificate import with the USB-key
 * password, login-token verification, key agreement, cipher-data transfer
 * (to the TCM or into the key store) and clearing of the USB-key data.
 *
 * The library computes nothing of the protocol: every byte is the caller's
 * or the firmware's, copied unchanged. Every command needs a firmware build
 * above 2250 (else -1). Results as in qlx_zor.h; a failed call writes
 * nothing into the caller's buffers. Passwords and cipher data copied into
 * command memory are wiped when it is released. Thread-safe. */
#ifndef QLX_UKEY_H
#define QLX_UKEY_H

#include <stdint.h>

#include "qlx_export.h"

#define UK_NONCE_MAX 128u
#define UK_PASS_MAX 32u
#define UK_CERT_MAX 8192u
#define UK_TOKEN_MAX 1024u
#define UK_ID_MAX 64u
#define UK_PUBKEY_LEN 64u
#define UK_IV_LEN 16u
#define UK_HASH_LEN 32u

QLX_BEGIN_DECLS

/* uk_get_auth_nonce: len 1..128; on 0 the nonce's bytes (at most len). */
QLX_EXPORT int uk_get_auth_nonce(void *nonce, uint32_t len);
QLX_EXPORT int uk_import_cert_with_auth_password(const void *cert, uint32_t cert_len, const void *auth_pass,
                                                 uint32_t auth_pass_len, const void *new_auth_pass,
                                                 uint32_t new_auth_pass_len);
QLX_EXPORT int uk_verify_login_token(const void *token_data, uint32_t token_len, const void *uid, uint32_t uid_len,
                                     const void *auth_pass, uint32_t auth_pass_len);
/* uk_generate_agreement_data: capacities at least 64; on 0 both keys (64
 * bytes each) and both lengths 64. */
QLX_EXPORT int uk_generate_agreement_data(void *pub_key, uint32_t *pub_key_len, void *e_pub_key,
                                          uint32_t *e_pub_key_len, const void *auth_pass, uint32_t auth_pass_len);
QLX_EXPORT int uk_generate_agreement_key(const void *pub_key, uint32_t pub_key_len, const void *e_pub_key,
                                         uint32_t e_pub_key_len, const void *reqs_id, uint32_t reqs_id_len,
                                         const void *resp_id, uint32_t resp_id_len, const void *auth_pass,
                                         uint32_t auth_pass_len);
/* Cipher data (1..255 bytes) with a 16-byte IV and a 32-byte data hash:
 * to the TCM, or into the key store (the root-key image is then saved). */
QLX_EXPORT int uk_transmit_tcm_cipher_data(const void *cipher_data, uint8_t cipher_len, const void *iv,
                                           const void *data_hash, const void *auth_pass, uint32_t auth_pass_len);
QLX_EXPORT int uk_transmit_zor_cipher_data(const void *cipher_data, uint8_t cipher_len, const void *iv,
                                           const void *data_hash, const void *auth_pass, uint32_t auth_pass_len);
QLX_EXPORT int uk_clear_ukey_data(const void *auth_pass, uint32_t auth_pass_len);

QLX_END_DECLS

#endif
