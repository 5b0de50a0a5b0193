/* sdf_sesskey.h - pieces shared by the entry points that put a symmetric
 * session key into firmware slots (plain import, keys wrapped by a KEK,
 * keys in envelopes).
 *
 * A call makes its key K (type 0x84, 0x85, 0x86 or 0x9F) and, for a
 * 128-bit key, its SM4 twin C (type 0x82), both under one random 4-byte
 * code drawn for the call; a handle of the session then names them. A
 * call that fails after it made a slot destroys what it made. */
#ifndef QLX_SDF_SDF_SESSKEY_H
#define QLX_SDF_SDF_SESSKEY_H

#include <stdint.h>

#include "qlx_zor_batch.h"
#include "sdf/sdf_records.h"

/* The data bytes of a zor_key_blob. */
#define SDF_BLOB_DATA_MAX ((uint32_t)sizeof(((zor_key_blob *)0)->cipher))

/* sdf_sesskey_drop: destroys K (its own type) and C (type 0x82) when
 * non-zero, with |code|; failures are logged, not returned. */
void sdf_sesskey_drop(uint32_t k, uint32_t c, const uint8_t code[4]);

/* sdf_sesskey_handle: a handle of |s| for K and C (0: none) with |bits|
 * and |code| into *out; when none can be made ("new_KeyHandle failed")
 * the slots are destroyed and the result is SDR_NOBUFFER. */
int sdf_sesskey_handle(sdf_session_handle *s, uint32_t k, uint32_t c, uint32_t bits, const uint8_t code[4],
                       void **out);

/* sdf_sesskey_pair_result: the result of a batch of one or two requests
 * whose statuses are |st0| and |st1| (|n| requests), logged under |fn|
 * when it failed: the batch result, else the first non-zero status. */
int sdf_sesskey_pair_result(const char *fn, int rc, int32_t st0, int32_t st1, uint32_t n);

#endif
