/* kdf_crypt_internal.h - what the KDF-and-crypt and KDF-and-HMAC calls
 * share: the firmware's digest words and the check of the KDF key's
 * grant.
 *
 * The firmware derives the key from a key it holds (the KDF key: a key
 * type for which a session can hold a grant, and an index) over the
 * caller's KDF data with SM3 (mode 0 of its KDF), then uses it at once. */
#ifndef QLX_SDF_KDF_CRYPT_KDF_CRYPT_INTERNAL_H
#define QLX_SDF_KDF_CRYPT_KDF_CRYPT_INTERNAL_H

#include <stdint.h>

#include "qlx_zor_hmac.h"

#ifndef ZOR_DIGEST_SM3
#define ZOR_DIGEST_SM3 ZOR_HMAC_SM3       /* 0x00020211 */
#define ZOR_DIGEST_SHA256 ZOR_HMAC_SHA256 /* 0x00010014 */
#endif

/* sdf_kdf_session: the session's checks (its messages, SDR_INARGERR),
 * then the KDF data (NULL "pucKdfData is null", length 0 "uiKdfDataLength
 * is zero", SDR_INARGERR). 0 when all pass. */
int sdf_kdf_session(void *session, const uint8_t *kdf_data, uint32_t kdf_len);

/* sdf_kdf_grant: the code the session holds for the KDF key (|type|,
 * |index|), or NULL with "uiKdfIndex Permission denied" logged. */
const uint8_t *sdf_kdf_grant(void *session, uint32_t index, uint32_t type);

/* The key-length check is the key derivations' (sdf/kekwrap/kekwrap_internal.h). */

#endif
