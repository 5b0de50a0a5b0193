/* sdf_authcheck.h - whether an authorisation code opens the keys of an
 * index: against the session's own grants, and by the firmware.
 *
 * Codes (4 bytes) are compared in constant time and never logged. Every
 * check returns 0 at once while global_auth_check_runtime is on (the
 * firmware then checks each use). Results are SDR codes.
 *
 * check_authcode_valid_by_type_fast: against the session's grant of
 *   (key_type, index) only, no firmware request. NULL code: SDR_INARGERR
 *   ("authcode is null"); index above 4096: SDR_KEYERR; a type without
 *   grants: SDR_KEYTYPEERR; no grant: SDR_NOTSUPPORT. A granted code that
 *   differs clears the grant and gives SDR_PRKRERR.
 * check_authcode_valid_slow: the firmware's key-authorisation check for
 *   the key types 10, 11, 26, 27, 30 of |index| (and 2 while
 *   unified_kek_auth is on), in that order: one type at a time until the
 *   first present key answers (a wrong code costs the firmware's bad-code
 *   count once, not once per key), then the remaining types in one batch.
 *   0 when no key refuses the code and at least one is present;
 *   SDR_KEYNOTEXIST when all are absent (or beyond their type's range);
 *   the first refusal's mapped status otherwise (logged with its type). The
 *   session is not used.
 * Trial checkers (each key type's firmware operation with the code):
 *   check_isk_sign_authcode_valid: an SM2 signature of 32 random bytes;
 *   check_isk_encrypt_authcode_valid: an SM2 decryption of a dummy
 *   ciphertext, whose refusal (-22) means the key opened (0);
 *   check_kek_authcode_valid: an SM4 CMAC of 16 random bytes under the KEK
 *   of |index|; the mapped result (SDR_KEYNOTEXIST for an empty slot,
 *   SDR_PRKRERR for a refused code). The RSA and Aigis checkers pass every
 *   code (the firmware refuses a wrong one when the key is used).
 *   check_isk_sign_authcode_valid: an SM2 signature of 32 random bytes
 *   with the signing key of |index|; the mapped result.
 *   check_isk_encrypt_authcode_valid: an SM2 decryption of a dummy record
 *   (every byte 0x01, C2 of 32 bytes) with the encryption key of |index|.
 *   The record is no ciphertext, so an opened key refuses it: a request
 *   status of 22 (either sign) or 28 counts as opened; a call that failed
 *   as a whole never does (its mapped result). No memory for the record:
 *   SDR_INARGERR ("malloc for enc_data failed").
 * check_authcode_valid: the per-type check of older firmware. NULL code:
 *   SDR_INARGERR; index above 4096: SDR_KEYERR; auth_check_runtime on: 0;
 *   an unknown type: SDR_KEYTYPEERR. A grant of (key_type, index) with the
 *   same code answers 0 with no firmware request; one with another code is
 *   cleared; then the type's trial checker decides. |session| may be NULL
 *   (no grants).
 * All are thread-safe; a check changes nothing but the grant bit above. */
#ifndef QLX_SDF_SDF_AUTHCHECK_H
#define QLX_SDF_SDF_AUTHCHECK_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

QLX_EXPORT int check_authcode_valid_by_type_fast(void *session, uint32_t key_type, uint32_t index,
                                                 const uint8_t *code);
QLX_EXPORT int check_authcode_valid_slow(void *session, uint32_t index, const uint8_t *code);

QLX_END_DECLS

int check_authcode_valid(void *session, uint32_t key_type, uint32_t index, const uint8_t *code);
int check_kek_authcode_valid(uint32_t index, const uint8_t *code);
int check_isk_sign_authcode_valid(uint32_t index, const uint8_t *code);
int check_isk_encrypt_authcode_valid(uint32_t index, const uint8_t *code);
int check_rsa2048_sign_authcode_valid(uint32_t index, const uint8_t *code);
int check_rsa2048_encrypt_authcode_valid(uint32_t index, const uint8_t *code);
int check_aigis2_sign_authcode_valid(uint32_t index, const uint8_t *code);

#endif
