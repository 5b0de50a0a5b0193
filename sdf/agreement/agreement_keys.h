/* agreement_keys.h - the firmware work of the SM2 key exchange shared by
 * the sponsor's and the responder's entry points: the temporary key pair
 * the firmware generates and keeps, the check of the other party's public
 * keys, and the agreed key kept as a session key (with its SM4 twin for
 * 128 bits) or handed back.
 *
 * Public keys come and go in the interface's layout (ECCrefPublicKey,
 * values right-aligned) and are converted into local firmware-layout
 * records; the caller's records are never changed. Every request here is a
 * batch of one, submitted directly. A function that fails destroys the
 * firmware keys it made. Results are 0 or a failure: an SDR code, or a
 * key-management result that the entry point's frame maps on the way out
 * (failed batches are logged). Reentrant and thread-safe. */
#ifndef QLX_SDF_AGREEMENT_AGREEMENT_KEYS_H
#define QLX_SDF_AGREEMENT_AGREEMENT_KEYS_H

#include <stdint.h>

#include "qlx_sdf.h"
#include "sdf/sdf_records.h"

/* Flag words of the temporary-key request: the sponsor's first step and
 * the responder's call. */
#define SDF_AGREE_TMP_SPONSOR 0x00000002u
#define SDF_AGREE_TMP_RESPONDER 0x00010002u

/* sdf_agree_grant: the session's code for the device's SM2 encryption key
 * at |index|; NULL (logged "uiISKIndex Permission denied") without one. */
const uint8_t *sdf_agree_grant(sdf_session_handle *s, uint32_t index);

/* sdf_agree_peer_key: 0 when |k| is a 256-bit key whose point (the last 32
 * bytes of x and y) lies on the SM2 curve; otherwise SDR_INARGERR, logged
 * "<name> bits only support 256" or "<name> is not a point of the curve". */
int sdf_agree_peer_key(const ECCrefPublicKey *k, const char *name);

/* sdf_agree_tmp_new: a temporary SM2 key pair (type 0x89) in a firmware
 * slot under a fresh random code, made under the device key at |index|
 * (its code |grant|) with |flags|; *id, |code| and its public half in
 * |pub|. On failure no key remains. */
int sdf_agree_tmp_new(uint32_t index, const uint8_t *grant, uint32_t flags, uint32_t *id, uint8_t code[4],
                      ECCrefPublicKey *pub);

/* sdf_agree_tmp_drop: destroys the temporary key |id| (0: none) with
 * |code|: 0, also for a slot already gone, or the failure. */
int sdf_agree_tmp_drop(uint32_t id, const uint8_t code[4]);

/* One side of the exchange: role 0 sponsor, 1 responder; own long-term
 * key (device key at isk_index, code grant) and temporary key; the other
 * party's public and temporary public keys (checked by the caller);
 * identities (NULL or length 0: the default identity of the standard). */
struct sdf_agree_side {
  uint32_t role;
  uint32_t isk_index;
  const uint8_t *grant;
  uint32_t tmp_key;
  const uint8_t *tmp_code;
  const ECCrefPublicKey *peer;
  const ECCrefPublicKey *peer_tmp;
  const uint8_t *id_self;
  uint32_t id_self_len;
  const uint8_t *id_other;
  uint32_t id_other_len;
};

/* sdf_agree_session_key: the agreed key of |bits| kept by the firmware
 * (type get_symkey_type(bits), a fresh code), for 128 bits with its SM4
 * twin made through the device key whose public half is |dev_pub|, and a
 * key handle of |s| naming them in *out. On failure no key and no
 * handle remain. */
int sdf_agree_session_key(sdf_session_handle *s, const sdf_agree_side &side, uint32_t bits,
                          const ECCrefPublicKey *dev_pub, void **out);

/* sdf_agree_export: the agreed key, |len| bytes, written by the firmware
 * into |out|. */
int sdf_agree_export(const sdf_agree_side &side, uint8_t *out, uint32_t len);

/* sdf_agree_count: the statistics of one agreement call of |fn| (the
 * key-agreement counter, and the failure record when |rc|, mapped to its
 * GM/T 0018 code, is not 0); returns |rc|. */
int sdf_agree_count(const char *fn, int rc);

#endif
