/* qlx_ccp_aes_gcm.h - AES-GCM on the co-processor in the EVP style: key and
 * IV set-up, AAD, one step function (AAD, data, final), tag read-out and
 * check, controls, clean-up and duplicate, over the AES driver of
 * qlx_ccp_aes.h (whose context QLX_AES_CIPHER_CTX is the record here).
 *
 * One message: qlx_ccp_aes_gcm_init_key (key and IV, or one of them; a key
 * or IV set-up starts a new message with no AAD and no tag); to decrypt,
 * the expected tag (GCM_CTRL_AEAD_SET_TAG); the AAD (step with a NULL out,
 * or qlx_ccp_aes_gcm_aad) in one or more calls before the first data step,
 * at most 127 bytes in all; data steps; the final step (in NULL); to
 * encrypt, GCM_CTRL_AEAD_GET_TAG. The next message under the same key
 * needs only a new IV. qlx_ccp_aes_gcm_cleanup ends the record.
 *
 * Zero a record before its first use. A record is used by one thread at a
 * time; every driver call claims a hardware queue and releases it before it
 * returns. Results: 0 (or a byte count where stated), -22 bad argument or
 * state, -12 no memory, -1 step, tag and control failures; the driver's set-up
 * codes pass through from qlx_ccp_aes_gcm_init_key. Failures are logged. */
#ifndef QLX_CCP_AES_GCM_H
#define QLX_CCP_AES_GCM_H

#include <stddef.h>
#include <stdint.h>

#include "qlx_ccp_aes.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

/* The magic of a GCM record (QLX_AES_CIPHER_CTX.magic). */
#define QLX_CCP_AES_GCM_MAGIC 0x5F37E2A5u

/* Control codes of qlx_ccp_aes_gcm_ctrl (CCP_CTRL_COPY, 8, in qlx_ccp_aes.h). */
#define GCM_CTRL_INIT 0
#define GCM_CTRL_AEAD_SET_IVLEN 9
#define GCM_CTRL_AEAD_SET_TAG 10
#define GCM_CTRL_AEAD_GET_TAG 11

/* qlx_ccp_aes_gcm_init_key: sets up |key| (|keylen| bytes: 16, 24 or 32,
 * checked by the first data run), |iv| (ivlen bytes, 12 by default) or both,
 * for |enc| 1 (encrypt) or 0 (decrypt), and starts a new message (no AAD,
 * no stored tag; with enc 1 the record's taglen becomes 0). -22 for a NULL
 * ctx, key and iv both NULL, enc above 1, no CCP_AES_GCM capability (the
 * record unchanged in these cases), an IV length other than 12, or no
 * memory for the IV buffer; the driver set-up's own codes otherwise. */
QLX_EXPORT int qlx_ccp_aes_gcm_init_key(QLX_AES_CIPHER_CTX *ctx, const uint8_t *key, int keylen, const uint8_t *iv,
                                        int enc);

/* qlx_ccp_aes_gcm_init_iv: makes |iv| (12 bytes, ivlen must be 12) the
 * current IV of the driver context, creating the driver context (without a
 * key) when the record has none. The pointer is kept, not the bytes: |iv|
 * must stay valid until the message's first data run. 0; -22 (NULL ctx or
 * iv, other length), -12. */
QLX_EXPORT int qlx_ccp_aes_gcm_init_iv(QLX_AES_CIPHER_CTX *ctx, const uint8_t *iv, size_t ivlen);

/* qlx_ccp_aes_gcm_aad: appends |len| bytes of AAD to the message's AAD.
 * Only before the message's first data step, and at most 127 bytes in all
 * (the device's limit). 0; -22 (NULL argument, no driver context, len 0,
 * after the first data step, more than 127 bytes), -12. */
QLX_EXPORT int qlx_ccp_aes_gcm_aad(QLX_AES_CIPHER_CTX *ctx, const uint8_t *aad, size_t len);

/* qlx_ccp_aes_gcm_cipher: the step function.
 *  in and out: data; returns the bytes written to out (0 to len + 15: the
 *    driver holds 1 to 16 input bytes back); out has room for len + 15.
 *    len 0 returns 0 and does nothing.
 *  in, out NULL: AAD (as qlx_ccp_aes_gcm_aad; len 0 does nothing); 0.
 *  in NULL: the final step (len 0); writes the held-back bytes (out has room
 *    for 16) and returns their count; encrypting, the tag goes to the
 *    record (taglen 16 unless set); decrypting, the expected tag is checked
 *    ("verify fail." and -1 when it differs or was never set).
 * -22 (NULL ctx, not a GCM record, no key or IV set up), -1 (the driver or
 * the AAD call failed, tag failures). */
QLX_EXPORT int qlx_ccp_aes_gcm_cipher(QLX_AES_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len);

/* qlx_ccp_aes_gcm_get_tag: copies the message's tag (|tag_len| must be 16,
 * the stored tag's length) from the driver context after a final. 0; -22. */
QLX_EXPORT int qlx_ccp_aes_gcm_get_tag(QLX_AES_CIPHER_CTX *ctx, uint8_t *tag, size_t tag_len);

/* ccp_aes_gcm_finish: compares |tag_len| (1..16) expected bytes with the
 * leading bytes of the stored tag in constant time: 0 equal, -1 differing
 * or no (long enough) stored tag, -22 missing arguments. */
QLX_EXPORT int ccp_aes_gcm_finish(QLX_AES_CIPHER_CTX *ctx, const uint8_t *tag, size_t tag_len);

/* qlx_ccp_aes_gcm_ctrl: the control codes.
 *  GCM_CTRL_INIT: the record becomes fresh (IV buffer released); 0.
 *  CCP_CTRL_COPY: |ptr| is a record holding a byte copy of ctx; it gets its
 *    own driver context and IV buffer and continues ctx's message. 0; -1
 *    (ptr NULL); -12 (no memory: ptr then holds no driver context and no IV
 *    buffer, never ctx's).
 *  GCM_CTRL_AEAD_SET_IVLEN: a new IV buffer of |arg| > 0 bytes; 0 or -1.
 *  GCM_CTRL_AEAD_SET_TAG: decrypting, |arg| (1..16) expected bytes at ptr;
 *    0 or -1.
 *  GCM_CTRL_AEAD_GET_TAG: encrypting, after the final, the first |arg|
 *    (1..16) bytes of the tag to ptr; 0 or -1.
 *  Another code: -1. A NULL ctx: -22. */
QLX_EXPORT int qlx_ccp_aes_gcm_ctrl(QLX_AES_CIPHER_CTX *ctx, int type, int arg, void *ptr);

/* qlx_ccp_aes_gcm_cleanup: releases the driver context and the IV buffer;
 * the record can be set up again. 0; -22 for a NULL ctx. */
QLX_EXPORT int qlx_ccp_aes_gcm_cleanup(QLX_AES_CIPHER_CTX *ctx);

/* qlx_ccp_aes_gcm_cipher_dupctx: |dst| becomes a copy of |src| with its own
 * driver context and IV buffer that continues src's message (each may
 * finish it). Overwrites dst without releasing what it held. 0; -22 (NULL
 * record, src's key_len above 32: dst unchanged); -12 (no memory: dst then
 * holds no driver context and no IV buffer). */
QLX_EXPORT int qlx_ccp_aes_gcm_cipher_dupctx(QLX_AES_CIPHER_CTX *dst, const QLX_AES_CIPHER_CTX *src);

QLX_END_DECLS

#endif
