/* import_crypt_internal.h - the session key an import-and-crypt request
 * carries wrapped, as the firmware reads it (zor_enc_key_blob, 3,112
 * bytes: kind, length, data).
 *
 * Kinds (low byte of the first word): 2 SM4 (128 bits), 4 AES-128, 5
 * AES-192, 6 AES-256. A KEK-wrapped key is the caller's bytes as they
 * are; an SM2-wrapped one is the GM/T 0018 ECCCipher turned into
 * 0x04 || x || y || M || C (C1 C3 C2, L + 97 bytes). The blob bounds the
 * wrapped key: at most 3,072 bytes for a KEK (the blob's last 32 bytes
 * stay zero), at most 3,007 bytes of C for SM2. */
#ifndef QLX_SDF_IMPORT_CRYPT_IMPORT_CRYPT_INTERNAL_H
#define QLX_SDF_IMPORT_CRYPT_IMPORT_CRYPT_INTERNAL_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "qlx_zor_batch.h"

typedef zor_key_cipher zor_enc_key_blob;

#define SDF_ENC_KEY_KEK_MAX 3072u /* bytes of a KEK-wrapped key */
#define SDF_ENC_KEY_SM2_C_MAX 3007u /* bytes of C of an SM2-wrapped key */
#define SDF_ENC_KEY_SM2_HEAD 97u  /* 0x04, x, y, M */

/* sdf_enc_key_blob_fill: |blob| zeroed and filled with |kind| and the
 * wrapped key: |sm2| 0: |len| bytes at |key|; |sm2| 1: the ECCCipher at
 * |key| (|len| not used; its fixed part read once). A key the blob cannot
 * hold, or an ECCCipher whose C1 is not a point of the curve
 * (sdf_sm2_c1_check), is refused with SDR_INARGERR (logged) before
 * anything is written to |blob|. */
int sdf_enc_key_blob_fill(zor_enc_key_blob *blob, uint32_t kind, int sm2, const uint8_t *key, uint32_t len);

#endif
