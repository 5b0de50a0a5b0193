/* sdf_authcode.h - passwords to authorisation codes.
 *
 * An authorisation code is 4 opaque bytes that the firmware checks for a
 * key (type, index) or, at index 0, for the system (key-manager) role.
 * Codes are secrets: compared in constant time, wiped after use, never
 * logged.
 *
 * calculate_digest: the SM3 digest of |len| bytes at |data| into the 32
 *   bytes at |out|. 0, or SDR_UNKNOWERR (logged "ccp_sm3_batch failed
 *   %d, return_code %d") with |out| untouched.
 * calculate_authcode_from_password: the code for key |key_type| at
 *   |index|, into the 4 bytes at |code|:
 *   - index 0 names only types 10 and 11 (else SDR_KEYNOTEXIST, logged);
 *   - a NULL password gives g_default_key_auth (any index);
 *   - at index 0 the default system password (same length and bytes) gives
 *     g_default_sys_auth, unhashed;
 *   - otherwise the first 4 bytes of SM3 over exactly |length| bytes; an
 *     SM3 failure gives SDR_PRKRERR (logged) with |code| untouched.
 *   No lower bound on |length| here; callers set theirs. Thread-safe. */
#ifndef QLX_SDF_SDF_AUTHCODE_H
#define QLX_SDF_SDF_AUTHCODE_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

QLX_EXPORT int calculate_digest(const uint8_t *data, uint32_t len, uint8_t *out);
QLX_EXPORT int calculate_authcode_from_password(const uint8_t *password, uint32_t length, uint8_t *code,
                                                uint32_t index, uint32_t key_type);

QLX_END_DECLS

/* sdf_digest_test_fail: NULL in production; when a test sets it and it
 * returns non-zero, calculate_digest takes that as the digest's failure. */
extern int (*sdf_digest_test_fail)(void);

#endif
