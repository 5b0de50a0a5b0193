/* sdf_envelope.h - the building blocks of the digital-envelope entry
 * points: a new session key encrypted to a public key (the device's or a
 * caller's), an envelope opened by a device key, and an opened key
 * encrypted to another public key.
 *
 * Envelopes travel in a zor_key_blob: an RSA envelope is PKCS#1 v1.5 of
 * the modulus length; an SM2 envelope is 0x04, x, y, C3 (32 bytes each
 * after the first byte) and C2 (the key's length), 97 + that length. The
 * GM/T 0018 outputs carry no length, so an answer of another size than
 * the target implies is refused (SDR_EXT_SIZE) before anything is
 * written. A call that fails destroys every slot it made. */
#ifndef QLX_SDF_ENVELOPE_SDF_ENVELOPE_H
#define QLX_SDF_ENVELOPE_SDF_ENVELOPE_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "qlx_zor_batch.h"
#include "sdf/sdf_records.h"

/* The largest envelopes a blob holds: RSA data, and the C2 of SM2. */
#define SDF_ENV_RSA_MAX 3104u
#define SDF_ENV_SM2_HEAD 97u
#define SDF_ENV_SM2_L_MAX (SDF_ENV_RSA_MAX - SDF_ENV_SM2_HEAD)

/* Where an envelope goes: an RSA or an SM2 public key in the firmware's
 * layout (exactly one set). */
struct sdf_env_target {
  const zor_rsa_pubkey *rsa;
  const zor_ecc_pubkey *ecc;
};

/* sdf_env_rsa_key: the firmware record of a caller's RSA public key, made
 * in a private copy (the caller's record is only read). */
void sdf_env_rsa_key(const RSArefPublicKey *in, zor_rsa_pubkey *out);

/* sdf_env_ecc_key: the same for an SM2 public key. */
void sdf_env_ecc_key(const ECCrefPublicKey *in, zor_ecc_pubkey *out);

/* sdf_env_export: the session key |key_id| (code |code|, |bits| long)
 * encrypted to |to| into |out|; an answer whose length is not the one the
 * target implies gives SDR_EXT_SIZE. */
int sdf_env_export(uint32_t key_id, const uint8_t code[4], uint32_t bits, const sdf_env_target &to,
                   zor_key_blob *out);

/* sdf_env_generate: a new session key of |bits| (128, 192, 256) in slots
 * of |s|, its envelope for |to| in |out| and its handle in *h. With
 * |transport| a 128-bit key and its SM4 twin come from one wrapped value
 * under a temporary transport key, else the twin is a copy made after the
 * export. On failure no slot stays and *h is untouched. */
int sdf_env_generate(sdf_session_handle *s, uint32_t bits, bool transport, const sdf_env_target &to,
                     zor_key_blob *out, void **h);

/* sdf_env_open: the envelope in |blob| opened by the device key of |type|
 * at |index| (the session's grant; SDR_PARDENY without) with import
 * |mode|, into a handle of |s|. */
int sdf_env_open(sdf_session_handle *s, uint32_t type, uint32_t index, uint32_t mode, const zor_key_blob *blob,
                 void **h);

/* sdf_env_readdress: the key of the intermediate handle |h| of |s|
 * encrypted to |to| into |out|. */
int sdf_env_readdress(sdf_session_handle *s, void *h, const sdf_env_target &to, zor_key_blob *out);

/* sdf_env_sm2_in: an ECCCipher as an envelope blob for opening. L above
 * SDF_ENV_SM2_L_MAX, or a C1 that is not a point of the curve: SDR_INARGERR
 * (logged), nothing copied. */
int sdf_env_sm2_in(const ECCCipher *in, zor_key_blob *out);

/* sdf_env_sm2_out: an SM2 envelope blob (at least 97 bytes) as an
 * ECCCipher (the first 32 bytes of x and y zero). */
void sdf_env_sm2_out(const zor_key_blob *in, ECCCipher *out);

#endif
