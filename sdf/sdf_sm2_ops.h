/* sdf_sm2_ops.h - what the SM2 and RSA entry points share inside the SDF
 * layer: the software bodies with a caller's plain key (no session), the
 * session key-cache look-up of the firmware-key paths, the ciphertext
 * length bound and the exit bookkeeping.
 *
 * sdf_sm2sign_use_ekey: signs the 32-byte |digest| with the private value
 *   in the last 32 bytes of key->K through the algorithm interface; |out|
 *   in api_layout (first halves of r and s zero). 0 or SDR_SIGNERR.
 * sdf_sm2decrypt_use_ekey: decrypts |in| (api_layout, L bytes of C) into
 *   |out| (room for L bytes) with key->K; *out_len the plaintext length.
 *   0, SDR_SKOPERR, SDR_NOBUFFER, or SDR_INARGERR for an L above
 *   SDF_SM2_MAX_CIPHER_LEN (nothing allocated). The staging buffer is wiped.
 *
 * sdf_external_sign_ecc / sdf_external_decrypt_ecc /
 * sdf_external_prikey_op_rsa: the session-less bodies of
 * SDF_ExternalSign_ECC, SDF_ExternalDecrypt_ECC and
 * SDF_ExternalPrivateKeyOperation_RSA (argument checks in the exported
 * functions' order, statistics, the result through convert_to_sdf_err).
 * The device warm-up and the key-import helpers call these; an outside
 * client calls the exported GM/T 0018 forms, which check the session.
 *
 * sdf_sm2_cached_prikey: copies the session's cached plain SM2 private
 *   key of |index| (|sign|: the signing pair, else the encryption pair)
 *   into *out and returns true, or false when the firmware must do the
 *   work (cache off, index 0, not cached). The copy is taken under the
 *   session's key_lock, whole; the caller wipes *out.
 *
 * All are reentrant and thread-safe. */
#ifndef QLX_SDF_SDF_SM2_OPS_H
#define QLX_SDF_SDF_SM2_OPS_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "sdf/sdf_records.h"

/* The largest C of an SM2 ciphertext: one key-management request holds
 * the record's 168 bytes and C; a longer L is refused before any
 * allocation (and every size derived from L is a 64-bit sum). */
uint32_t sdf_sm2_max_cipher_len(void);
#define SDF_SM2_MAX_CIPHER_LEN (sdf_sm2_max_cipher_len())

int sdf_sm2sign_use_ekey(const ECCrefPrivateKey *key, const uint8_t *digest, ECCSignature *out);
int sdf_sm2decrypt_use_ekey(const ECCrefPrivateKey *key, const ECCCipher *in, uint8_t *out, uint32_t *out_len);
/* sdf_sm2decrypt_use_ekey_len: the same with the record's length |L| as the
 * caller read it (once); the record's own L field is not read. */
int sdf_sm2decrypt_use_ekey_len(const ECCrefPrivateKey *key, const ECCCipher *in, uint32_t L, uint8_t *out,
                                uint32_t *out_len);

int sdf_external_sign_ecc(uint32_t uiAlgID, const ECCrefPrivateKey *pucPrivateKey, const uint8_t *pucData,
                          uint32_t uiDataLength, ECCSignature *pucSignature);
int sdf_external_decrypt_ecc(uint32_t uiAlgID, const ECCrefPrivateKey *pucPrivateKey, const ECCCipher *pucEncData,
                             uint8_t *pucData, uint32_t *puiDataLength);
int sdf_external_prikey_op_rsa(const RSArefPrivateKey *pucPrivateKey, const uint8_t *pucDataInput,
                               uint32_t uiInputLength, uint8_t *pucDataOutput, uint32_t *puiOutputLength);

bool sdf_sm2_cached_prikey(sdf_session_handle *s, uint32_t index, int sign, ECCrefPrivateKey *out);

/* sdf_refuse: logs |msg| at error level and returns |code|. */
int sdf_refuse(const char *msg, int code);

/* sdf_asym_exit: the statistics of one asymmetric call (class |cls|: 0
 * SM2, 5 RSA; operation |op|: 0 sign, 1 verify, 4 encrypt, 5 decrypt) and
 * its failure record for |fn| when |code| is not 0; returns |code|. */
int sdf_asym_exit(const char *fn, int cls, uint32_t op, int code);

/* sdf_sm2_ring_checkers: registers the checkers of sub-rings 0 and 1 in
 * this process (once): every address of a posted record in the pool,
 * digest 32 and signature 128 bytes; cipher record 164 + L and plaintext
 * L bytes. */
void sdf_sm2_ring_checkers(void);

#endif
