/* qlx_zor_helpers.h - helpers of the key-management layer that run in the
 * library itself (no firmware command), for the SDF layer beside the
 * firmware batches.
 *
 * ccp_rand_get: fills |buf| with |len| random bytes from the processor's
 *   RDRAND instruction, one 32-bit word per draw, stored in little-endian
 *   byte order; the last draw gives only the bytes still needed (a length
 *   that is a multiple of 4, and a length of 0, take one draw more whose
 *   bytes are unused). No retry: the first failing draw ends the call with
 *   the error "TRNG generate abnormal" and -9, the bytes stored so far stay.
 *   Returns 0 or -9; a NULL |buf| with a non-zero length is -22 (logged).
 *   Thread-safe, never blocks. */
#ifndef QLX_ZOR_HELPERS_H
#define QLX_ZOR_HELPERS_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

QLX_EXPORT int ccp_rand_get(uint8_t *buf, uint32_t len);

QLX_END_DECLS

#endif
