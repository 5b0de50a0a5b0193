/* ecc_data.h - the fixed P-256 key pair, digest and signature of the
 * ECDSA test: the signature is a valid DER ECDSA signature of the digest
 * under the key (benchmark data, not a secret). */
#ifndef QLX_TOOLS_BENCHRUN_ECC_DATA_H
#define QLX_TOOLS_BENCHRUN_ECC_DATA_H

extern const unsigned char ecc_pkey_data[32];
extern const unsigned char ecc_key_data[65];
extern const unsigned char ecc_msg_sha256_digest_data[32];
extern const unsigned char ecc_msg_sign_data_der[71];

#endif
