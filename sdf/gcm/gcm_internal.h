/* gcm_internal.h - the authenticated-encryption (GCM) back-ends of the SDF
 * calls: the firmware's GCM with the key's firmware slot, and software
 * SM4-GCM with the key value a key handle keeps (key_cache on).
 *
 * Algorithm ids: SM4-GCM 0x02000400 and SGD_AES_GCM 0x12000400 (AES in the
 * firmware only). IVs are 12 bytes; tags are produced with 16 bytes and
 * checked with the given 12 to 16 (a shorter tag is the full tag's first
 * bytes), in time independent of their contents.
 *
 * Directions: 0 encrypt, 1 decrypt; enc flags: 1 encrypt, 0 decrypt.
 * Results are GM/T 0018 codes unless stated; every refusal logs one error
 * line. A stream lives in a session's sdf_auth_ctx (sdf/session_ctx.h),
 * used only by the thread that holds its state word busy; the step count
 * says whether a stream is open (0 none, 1 started, +1 per accepted
 * Update). Nothing here keeps state outside the context and the thread's
 * join buffer. */
#ifndef QLX_SDF_GCM_GCM_INTERNAL_H
#define QLX_SDF_GCM_GCM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "sdf/sdf_key_handle.h"
#include "sdf/sdf_records.h"

#define SDF_GCM_IV_LEN 12u
#define SDF_GCM_TAG_LEN 16u
#define SDF_GCM_TAG_MIN 12u

/* sdf_gcm_alg_known: 0x02000400 once bit 28 is cleared. */
static inline bool sdf_gcm_alg_known(uint32_t alg) { return (alg & ~0x10000000u) == 0x02000400u; }

/* zor_do_auth_crypt: one-shot GCM in the firmware over |aad| and |in|
 * (either may be empty) under the 12-byte |iv|; encryption writes |len|
 * bytes and the 16-byte tag, decryption checks |tag_len| (12..16) bytes of
 * |tag| and writes the plaintext only when they match (|out| is wiped on
 * every decryption failure). *out_len (may be NULL) = bytes written. Data
 * longer than SDF_SYM_PIECE goes as a firmware stream (start, updates,
 * final) of the call's own. Mapped result. */
int zor_do_auth_crypt(const sdf_key_handle *key, uint32_t alg, const uint8_t *aad, uint32_t aad_len,
                      const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                      uint8_t *tag, uint32_t tag_len, int direction);

/* zor_do_auth_crypt_init: prepares a firmware stream in |ctx| (all but the
 * state word reset; handle, id, IV, a heap copy of the AAD, total length;
 * step count 1); sends nothing. SDR_STEPERR when a stream is open,
 * SDR_NOBUFFER without memory for the AAD copy. */
int zor_do_auth_crypt_init(sdf_key_handle *key, uint32_t alg, const uint8_t *iv, const uint8_t *aad,
                           uint32_t aad_len, uint32_t total_len, sdf_auth_ctx *ctx, int direction);

/* zor_do_auth_crypt_update: a firmware step with |len| (> 0) bytes, the
 * start (IV, AAD and these bytes) when nothing was sent yet, else an
 * update; |key| is the handle found in the session again. The firmware's
 * context is taken into |ctx| only on success. More than SDF_SYM_PIECE
 * bytes go as several requests; when one fails after others went through
 * the stream ends (|ctx| cleared, step count 0). Unmapped result. */
int zor_do_auth_crypt_update(const sdf_key_handle *key, const uint8_t *in, uint32_t len, uint8_t *out,
                             uint32_t *out_len, sdf_auth_ctx *ctx, int direction);

/* zor_do_auth_crypt_final: ends the firmware stream (the start goes first
 * when nothing was sent): the held-back bytes into |out| (may be NULL when
 * none are held), the tag written (encryption, 16 bytes) or checked
 * (decryption, |tag_len| bytes); on failure *out_len (when given) is 0.
 * The stream ends on every path (AAD copy and firmware context wiped,
 * step count 0). Unmapped result. */
int zor_do_auth_crypt_final(const sdf_key_handle *key, uint8_t *out, uint32_t *out_len, uint8_t *tag,
                            uint32_t tag_len, sdf_auth_ctx *ctx, int direction);

/* azn_do_auth_crypt: one-shot software SM4-GCM with the handle's cached
 * value; as zor_do_auth_crypt (|out| wiped when a decryption fails).
 * SDR_ALGMODNOTSUPPORT for AES-GCM, SDR_KEYERR, SDR_SYMOPERR. */
int azn_do_auth_crypt(const sdf_key_handle *key, uint32_t alg, const uint8_t *aad, uint32_t aad_len,
                      const uint8_t *iv, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                      uint8_t *tag, uint32_t tag_len, int enc);

/* azn_do_auth_crypt_init: starts a software stream in |ctx|: key, IV and
 * AAD processed at once. SDR_ALGMODNOTSUPPORT (AES-GCM), SDR_STEPERR (a
 * stream open), SDR_KEYERR, SDR_SYMOPERR (nothing kept on failure). */
int azn_do_auth_crypt_init(sdf_key_handle *key, uint32_t alg, const uint8_t *iv, const uint8_t *aad,
                           uint32_t aad_len, uint32_t total_len, sdf_auth_ctx *ctx, int enc);

/* azn_do_auth_crypt_update: the held-back bytes and |in| joined in the
 * thread's join buffer (a buffer of the call's own beyond its size), whole
 * blocks into the GCM state, the rest held back; |in| NULL with |len| 0
 * flushes what is held. *out_len (may be NULL) = bytes written.
 * SDR_NOBUFFER, SDR_SYMOPERR. */
int azn_do_auth_crypt_update(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, sdf_auth_ctx *ctx);

/* azn_do_auth_crypt_final: flushes the held-back bytes, then writes the
 * 16-byte tag (encryption) or checks the stored one (decryption); the
 * flushed bytes reach |out| only when that succeeded (else *out_len 0).
 * The stream ends on every path. SDR_NOBUFFER, SDR_SYMOPERR. */
int azn_do_auth_crypt_final(uint8_t *out, uint32_t *out_len, uint8_t *tag, sdf_auth_ctx *ctx, int enc);

/* sdf_gcm_soft_stream: whether |ctx|'s open stream runs in software (its
 * GCM state was set up at Init). */
static inline bool sdf_gcm_soft_stream(const sdf_auth_ctx *ctx) { return ctx->gcm.gcm != nullptr; }

#endif
