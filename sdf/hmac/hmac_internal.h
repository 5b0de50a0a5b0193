/* hmac_internal.h - what the SDF HMAC calls share: the algorithm ids they
 * take, and the firmware key a key handle stands for in an HMAC request. */
#ifndef QLX_SDF_HMAC_HMAC_INTERNAL_H
#define QLX_SDF_HMAC_HMAC_INTERNAL_H

#include <stdint.h>

#include "sdf/sdf_key_handle.h"
#include "sdf/session_ctx.h"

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

/* The steps of a streamed HMAC on one step record |st| (the running state
 * stays in it from step to step). Each returns 0 or the failure (the call
 * result when non-zero, else the request's status; logged with the batch
 * name); the key's code is wiped from the record after each request.
 * sdf_hmac_step_init: a fresh stream under |key| with HMAC word |word|.
 * sdf_hmac_step_update: absorbs |len| bytes (at least 1) of |data|, in
 *   requests of at most SDF_HMAC_CHUNK bytes; a failure after the first
 *   request leaves the state of no message.
 * sdf_hmac_step_final: the HMAC into |out| (32 bytes; nothing written on
 *   failure). */
#define SDF_HMAC_CHUNK 0x100000u
int sdf_hmac_step_init(sdf_hmac_step *st, const sdf_key_handle *key, uint32_t word);
int sdf_hmac_step_update(sdf_hmac_step *st, const uint8_t *data, uint32_t len);
int sdf_hmac_step_final(sdf_hmac_step *st, const sdf_key_handle *key, uint8_t *out);

#endif
