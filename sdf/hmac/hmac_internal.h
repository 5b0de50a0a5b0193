/* hmac_internal.h - what the SDF HMAC calls share: the algorithm ids they
 * take, and the firmware key a key handle stands for in an HMAC request. */
#ifndef QLX_SDF_HMAC_HMAC_INTERNAL_H
#define QLX_SDF_HMAC_HMAC_INTERNAL_H

#include <stdint.h>

#include "sdf/sdf_key_handle.h"

#define SDF_HMAC_SM3 8u
#define SDF_HMAC_SHA256 16u
#define SDF_HMAC_LEN 32u

/* sdf_hmac_alg_word: the firmware's HMAC word of |alg| (8 HMAC-SM3, 16
 * HMAC-SHA-256), 0 for any other id. */
uint32_t sdf_hmac_alg_word(uint32_t alg);

/* sdf_hmac_key_id: a 128-bit handle names its SM4 slot (type 0x02 for a
 * KEK handle, else 0x82), any other the slot of its key id under the type
 * of its length (get_symkey_type: 0x85 for 192 bits, 0x86 for 256, 0x9F
 * for other lengths), the type it was loaded with. */
uint32_t sdf_hmac_key_id(const sdf_key_handle *key);

#endif
