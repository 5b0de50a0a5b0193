/* sdf_sesskey.h - pieces shared by the entry points that put a symmetric
 * session key into firmware slots (plain import, keys wrapped by a KEK,
 * keys in envelopes).
 *
 * A call makes its key K (type 0x84, 0x85, 0x86 or 0x9F) and, for a
 * 128-bit key, its SM4 twin C (type 0x82), both under one random 4-byte
 * code drawn for the call; a handle of the session then names them. A
 * call that fails after it made a slot destroys what it made. */
#ifndef QLX_SDF_SDF_SESSKEY_H
#define QLX_SDF_SDF_SESSKEY_H

#include <stdint.h>

#include "qlx_zor_batch.h"
#include "sdf/sdf_records.h"

/* The data bytes of a zor_key_blob. */
#define SDF_BLOB_DATA_MAX ((uint32_t)sizeof(((zor_key_blob *)0)->cipher))

/* sdf_sesskey_drop: destroys K (its own type) and C (type 0x82) when
 * non-zero, with |code|; failures are logged, not returned. */
void sdf_sesskey_drop(uint32_t k, uint32_t c, const uint8_t code[4]);

/* sdf_sesskey_handle: a handle of |s| for K and C (0: none) with |bits|
 * and |code| into *out; when none can be made ("new_KeyHandle failed")
 * the slots are destroyed and the result is SDR_NOBUFFER. */
int sdf_sesskey_handle(sdf_session_handle *s, uint32_t k, uint32_t c, uint32_t bits, const uint8_t code[4],
                       void **out);

/* sdf_sesskey_pair_result: the result of a batch of one or two requests
 * whose statuses are |st0| and |st1| (|n| requests), logged under |fn|
 * when it failed: the batch result, else the first non-zero status. */
int sdf_sesskey_pair_result(const char *fn, int rc, int32_t st0, int32_t st1, uint32_t n);

/* import_mode words of a load: a blob under an SM2 key, under an RSA key
 * (PKCS#1 v1.5), under a KEK or another symmetric key. */
#define SDF_IMPORT_SM2 0u
#define SDF_IMPORT_RSA 1u
#define SDF_IMPORT_SYM 4u

/* The first word of a blob given for opening: type byte 0xFF (the type
 * comes from the unwrapped key), flag bit 0 set. */
#define SDF_BLOB_OPEN 0x000100FFu

/* sdf_sesskey_wrap_new: a new key of |type| made by the firmware and
 * handed back wrapped by |wrap| (its code |wrap_code|) into |blob|, kept
 * in no slot; its code is |new_code|, or a random one when NULL, and goes
 * to |code|. */
int sdf_sesskey_wrap_new(uint32_t wrap, const uint8_t *wrap_code, uint32_t type, const uint8_t *new_code,
                         uint8_t code[4], zor_key_blob *blob);

/* sdf_sesskey_load_wrapped: loads the key wrapped in |blob| by |wrap|
 * (code |wrap_code|, mode SDF_IMPORT_SYM) as K (attribute |attr|) and,
 * when |twin|, C (type 0x82) in the same batch, each request reading a
 * copy of |blob|; both under |code|. On failure nothing stays loaded. */
int sdf_sesskey_load_wrapped(uint32_t wrap, const uint8_t *wrap_code, uint32_t attr, bool twin,
                             const uint8_t code[4], const zor_key_blob *blob, uint32_t *k, uint32_t *c);

/* sdf_sesskey_class_check: whether a key the firmware loaded as |id|
 * (its class chosen by the firmware) can serve a key handle: the session
 * key classes get_symkey_bits knows (0x82 an SM4 key, 0x84 with its SM4
 * twin loaded beside it, 0x85, 0x86), of |bits| bits when |bits| is not
 * 0. 0, or SDR_KEYTYPEERR after "session key class 0x%x (%u bits) cannot
 * be used, refused" (the caller destroys the key): a class the symmetric,
 * MAC and HMAC calls could not name is refused when the key is opened,
 * never handed out and failed at use. */
int sdf_sesskey_class_check(uint32_t id, uint32_t bits);

/* sdf_sesskey_open: the key in |blob| (type byte 0xFF, flag bit 0 set)
 * unwrapped by |wrap| (code |wrap_code|, import |mode|) into a slot of the
 * type the firmware picks, under a random code; a class that
 * sdf_sesskey_class_check refuses is destroyed again (SDR_KEYTYPEERR); a
 * 0x84 key gets its SM4 twin loaded from a copy of the blob taken before
 * the first load. A handle of |s| into *out, or nothing loaded and the
 * failure's code. */
int sdf_sesskey_open(sdf_session_handle *s, uint32_t wrap, const uint8_t *wrap_code, uint32_t mode,
                     const zor_key_blob *blob, void **out);

#endif
