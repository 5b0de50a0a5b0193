/* sdf_key_transfer.h - key values across the firmware boundary, never in
 * the clear: into a device key slot SM2-encrypted to the device's own
 * encryption key, out of a slot SM2-encrypted to a key pair made for that
 * one read. The exported key-pair functions built on them are in
 * qlx_sdf.h.
 *
 * zor_import_internalkey_with_plaintext: loads |plain| (|plain_len| bytes,
 *   at most SDF_PLAIN_KEY_MAX) into the device slot (|type|, |index|) under
 *   the code of |pwd| (a KEK may come without one while unified_kek_auth is
 *   off: the default key code), authorised by the system password. SDR
 *   code: SDR_KEYTYPEERR for a type that is no device key type,
 *   SDR_INARGERR for index 0, NULL passwords or key, or a key too long
 *   (before anything is copied), SDR_PRKRERR when a code cannot be
 *   derived, else the export, encryption or firmware result.
 * read_zor_key_by_ecc: the value of a key into |out| (capacity *len on
 *   entry, the key's length on return): the key of |key| (a handle of the
 *   session) or, for a NULL |key|, the device key (|type|, |index|) under
 *   the session's grant (none: SDR_PARDENY). A firmware answer whose length
 *   lies outside 97..97 + capacity gives SDR_UNKNOWERR with nothing
 *   written. Runs in the SDF entry-point frame.
 * sdf_read_key_value: the same for a slot named by |key_id| and |code|
 *   (the session already checked; the handle need not be listed yet). */
#ifndef QLX_SDF_SDF_KEY_TRANSFER_H
#define QLX_SDF_SDF_KEY_TRANSFER_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "sdf/sdf_records.h"

/* The longest plain key an SM2-wrapped blob holds: 3112 - 105 bytes. */
#define SDF_PLAIN_KEY_MAX 3007u

int zor_import_internalkey_with_plaintext(void *session, uint32_t index, uint32_t type, const uint8_t *pwd,
                                          uint32_t pwd_len, const uint8_t *plain, uint32_t plain_len,
                                          const uint8_t *sys_pwd, uint32_t sys_pwd_len);
int read_zor_key_by_ecc(void *session, void *key, uint32_t index, uint32_t type, uint8_t *out, uint32_t *len);
int sdf_read_key_value(uint32_t key_id, const uint8_t *code, uint8_t *out, uint32_t *len);

/* i2d_RSArefPrivateKey: PKCS#8 PrivateKeyInfo DER of |key| into a new
 *   buffer (*der, *der_len; the caller wipes and frees it). SDR_OK,
 *   SDR_UNKNOWERR (memory BIO), SDR_NOBUFFER, else SDR_KEYERR (OpenSSL's
 *   error queue logged).
 * d2i_RSArefPrivateKey: the record of a DER private key (PKCS#8 or
 *   PKCS#1). SDR_OK or SDR_KEYERR; *key is written only on success. */
int i2d_RSArefPrivateKey(const RSArefPrivateKey *key, uint8_t **der, uint32_t *der_len);
int d2i_RSArefPrivateKey(const uint8_t *der, uint32_t der_len, RSArefPrivateKey *key);

#endif
