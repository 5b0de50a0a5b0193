/* hash_internal.h - the SM2 identity digest Z that the SDF hash calls
 * absorb before the data when the caller names a signer.
 *
 * Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) (GM/T 0003): ENTL
 * is the identity's length in bits in two big-endian bytes, so an identity
 * holds at most SDF_HASH_ID_MAX bytes; a, b, xG, yG are the SM2 curve's;
 * xA, yA the signer's 32-byte coordinates. */
#ifndef QLX_SDF_HASH_HASH_INTERNAL_H
#define QLX_SDF_HASH_HASH_INTERNAL_H

#include <stdint.h>

#include "qlx_sdf.h"

#define SDF_HASH_ID_MAX 8191u

/* sdf_hash_wants_z: a public key, an ID and a non-zero ID length are all
 * given (anything missing: a plain SM3 of the data). */
static inline bool sdf_hash_wants_z(const ECCrefPublicKey *pub, const uint8_t *id, uint32_t id_len) {
  return pub != nullptr && id != nullptr && id_len != 0;
}

/* sdf_hash_check_id: SDR_OK, or SDR_INARGERR (logged) for an ID longer
 * than SDF_HASH_ID_MAX bytes, whose bit length ENTL cannot hold. */
int sdf_hash_check_id(uint32_t id_len);

/* sdf_compute_z_digest: Z of |id| (1 to SDF_HASH_ID_MAX bytes) and the
 * coordinates |x|, |y| (32 bytes each) into |z| (32 bytes). 0, or the
 * failing SM3 step's result (negative; nothing written). Call-local state
 * only; reentrant. */
int sdf_compute_z_digest(const uint8_t *id, uint32_t id_len, const uint8_t *x, const uint8_t *y, uint8_t *z);

#endif
