/* qlx_ccp_rng.h - raw words of a co-processor's true random number
 * generator (TRNG), read straight from its output register.
 *
 * No statistical check happens here (the random-number service does that);
 * the only rule is that a call accepts at most 33 zero words. */
#ifndef QLX_CCP_RNG_H
#define QLX_CCP_RNG_H

#include <stdint.h>

#include "qlx_export.h"

QLX_BEGIN_DECLS

/* qlx_ccp_read_hwrng: fills |buffer| with |length| bytes, one 32-bit
 * register read per 4 bytes (stored little-endian) and one more for a tail
 * of 1 to 3 bytes (its low bytes). The device is that of a queue taken and
 * released at once (no descriptor; the reads follow the release). Returns
 * 0; -12 with "TRNG generate abnormal" when a 34th zero word comes among
 * the whole words of the call (the buffer then holds the words up to and
 * including it); -19 at once when there is no co-processor; -22 for a NULL
 * buffer with a non-zero length. May wait for a free queue; takes no lock
 * of its own. */
QLX_EXPORT int qlx_ccp_read_hwrng(char *buffer, uint32_t length);

QLX_END_DECLS

#endif
