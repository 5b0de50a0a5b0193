/* sdf_keypair.h - the session-less bodies of the key-pair generators
 * (SDF_GenerateKeyPair_RSA and _ECC check the session, then call these).
 *
 * sdf_generate_keypair_rsa: an RSA pair of |bits| (1024 or 2048; else
 *   SDR_INARGERR) with OpenSSL's default public exponent, every value
 *   big-endian and right-aligned in its field, into the caller's records.
 *   NULL record: SDR_OUTARGERR; an OpenSSL failure: SDR_UNKNOWERR.
 * sdf_generate_keypair_ecc: an SM2 pair (|alg_id| SGD_SM2 or one of its
 *   three sub-identifiers, else SDR_ALGNOTSUPPORT; |bits| 256, else
 *   SDR_INARGERR); d, x and y in the last 32 bytes of their fields. NULL
 *   record: SDR_OUTARGERR; a generation failure: SDR_UNKNOWERR.
 * Both keep no state and are thread-safe; the caller owns the records. */
#ifndef QLX_SDF_SDF_KEYPAIR_H
#define QLX_SDF_SDF_KEYPAIR_H

#include <stdint.h>

#include "qlx_sdf.h"

int sdf_generate_keypair_rsa(uint32_t bits, RSArefPublicKey *pub, RSArefPrivateKey *priv);
int sdf_generate_keypair_ecc(uint32_t alg_id, uint32_t bits, ECCrefPublicKey *pub, ECCrefPrivateKey *priv);

#endif
