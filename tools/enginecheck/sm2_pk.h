/* sm2_pk.h - the public-key pieces of the engine verification program:
 * the SM2 ciphertext's ASN.1 type and the digests the SM2 and P-256
 * signature checks sign. None of it touches the engine.
 *
 * All names have external linkage and are exported by the program. */
#ifndef QLX_TOOLS_ENGINECHECK_SM2_PK_H
#define QLX_TOOLS_ENGINECHECK_SM2_PK_H

#include "tools/test_util/ossl_compat.h"

#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SM2_CCP_Ciphertext: SEQUENCE { C1x INTEGER, C1y INTEGER, C3 OCTET STRING,
 * C2 OCTET STRING }, the GM/T 0009 ciphertext that OpenSSL's SM2
 * encryption reads and writes (C1, C3, C2). The record owns its members. */
typedef struct SM2_CCP_Ciphertext_st {
  BIGNUM *C1x;
  BIGNUM *C1y;
  ASN1_OCTET_STRING *C3;
  ASN1_OCTET_STRING *C2;
} SM2_CCP_Ciphertext;

/* SM2_CCP_Ciphertext_it (the item, a function in both builds: OpenSSL 3
 * has no constant-object form), d2i_, i2d_, _new and _free as OpenSSL's
 * ASN1_item_* calls make them. */
DECLARE_ASN1_FUNCTIONS(SM2_CCP_Ciphertext)

/* sm2_compute_z_digest: the GM/T 0003.2 user hash Z of |key| (curve and
 * public point) and the identity |id| (|id_len| bytes, at most 8190) into
 * |out| (32 bytes). Z is always SM3: |digest| does not change it. 1, or 0
 * without a message. */
int sm2_compute_z_digest(uint8_t *out, const EVP_MD *digest, const uint8_t *id, size_t id_len, const EC_KEY *key);

/* sm2_compute_msg_hash: e = digest(Z || msg) into |dgst| (32 bytes), with
 * *dgst_len set to 32. A digest longer than 32 bytes does not fit |dgst|
 * and is refused (0, logged); Z is hashed as its 32 bytes. 1 or 0. */
int sm2_compute_msg_hash(const EVP_MD *digest, const EC_KEY *key, const uint8_t *id, size_t id_len,
                         const uint8_t *msg, size_t msg_len, uint8_t *dgst, size_t *dgst_len);

/* ecc_compute_msg_hash: e = digest(msg) into |dgst| (32 bytes), *dgst_len
 * set to 32; |key| is not read. A digest longer than 32 bytes is refused.
 * 1, or 0 with an error line. */
int ecc_compute_msg_hash(const EVP_MD *digest, const EC_KEY *key, const uint8_t *msg, size_t msg_len, uint8_t *dgst,
                         size_t *dgst_len);

#ifdef __cplusplus
}
#endif

#endif
