/* ccp_sm4_gcm.h - SM4-GCM on the co-processor over QLX_SM4_GCM_CTX.
 *
 * A context runs on one of two paths, chosen when the key is set: the
 * device path (the co-processor has SM4-GCM: whole blocks run through its
 * GCM engine, which also hashes them, with a 64-byte device GCM block kept
 * in the context's IV buffer between runs) or the host path (the
 * co-processor runs SM4-CTR on the whole blocks, the host all of GHASH).
 * Tags are always completed on the host. A device-path context moves to
 * the host path for good when its AAD exceeds 127 bytes, when a data call
 * of at most 15 bytes or the final call comes while its AAD waits for the
 * first run (small work stays on the host).
 *
 * Calling order for one message: GCM_CTRL_INIT on a new context;
 * optionally GCM_CTRL_AEAD_SET_IVLEN (the host path takes any IV length,
 * the device path 12 bytes only); init_key with key and IV (or the key and
 * the IV in separate calls); for decryption GCM_CTRL_AEAD_SET_TAG; AAD
 * calls (out NULL; they add up on both paths); data calls; the final call
 * (in NULL); for encryption GCM_CTRL_AEAD_GET_TAG. The next message on the
 * same key starts with init_key without key, with the new IV.
 *
 * Results: 0 or the byte count on success; -22 bad argument, -12 no
 * memory, -1 GCM failure (order, limits, tag), or the driver's code. A data
 * call that fails part way (for instance -11: the thread's load balancing
 * is on and no queue is free; there is no software fallback inside a
 * message) leaves the message unusable: restart it in software or with a
 * new IV. A tag mismatch returns -1 with "verify fail."; the caller must
 * discard the data it decrypted. One thread per context. */
#ifndef QLX_CCP_ALG_SM4_CCP_SM4_GCM_H
#define QLX_CCP_ALG_SM4_CCP_SM4_GCM_H

#include <stddef.h>
#include <stdint.h>

#include "ccp/alg/sm4/ccp_sm4.h"

QLX_BEGIN_DECLS

/* sm4_gcm_burst_req: one message of qlx_ccp_sm4_gcm_cipher_burst. req is
 * the working record (alg, enc, len and iv are rewritten by the call; in
 * and out are kept); key NULL uses the context's key copy; iv holds the
 * context's ivlen bytes; tag_len 1..16, anything else stands for 16;
 * status is set to 2 on a tag mismatch (output then wiped), else left. */
typedef struct sm4_gcm_burst_req {
  QLX_SM4_GCM_CTX *gctx;
  sm4_burst_req req;
  const uint8_t *aad;
  uint64_t aad_len;
  uint8_t *tag;
  uint64_t tag_len;
  uint8_t status;
} sm4_gcm_burst_req;

QLX_EXPORT int qlx_ccp_sm4_gcm_init_key(QLX_SM4_GCM_CTX *gctx, const uint8_t *key, const uint8_t *iv, int enc);
/* qlx_ccp_sm4_gcm_init_iv: registers |iv| (the 64-byte device GCM block;
 * |ivlen| must be 12) as the driver context's GCM block. 0 or -22. */
QLX_EXPORT int qlx_ccp_sm4_gcm_init_iv(QLX_SM4_CIPHER_CTX *sm4_ctx, uint8_t *iv, size_t ivlen);
/* qlx_ccp_sm4_gcm_aad: the driver context holds a copy of |aad| (1..127
 * bytes are taken by the next GCM run), replacing what it held. 0, -22, -12. */
QLX_EXPORT int qlx_ccp_sm4_gcm_aad(QLX_SM4_CIPHER_CTX *sm4_ctx, const uint8_t *aad, size_t len);
QLX_EXPORT int qlx_ccp_sm4_gcm_cipher(QLX_SM4_GCM_CTX *gctx, uint8_t *out, const uint8_t *in, size_t len);
QLX_EXPORT int qlx_ccp_sm4_gcm_ctrl(QLX_SM4_GCM_CTX *gctx, int type, int arg, void *ptr);
QLX_EXPORT int qlx_ccp_sm4_gcm_cleanup(QLX_SM4_GCM_CTX *gctx);
QLX_EXPORT int qlx_ccp_sm4_gcm_cipher_dupctx(QLX_SM4_GCM_CTX *dst, const QLX_SM4_GCM_CTX *src);
/* qlx_ccp_sm4_gcm_cipher_burst: |num| one-shot messages; the whole blocks
 * of all go to the co-processor in one batched SM4-CTR call. The contexts'
 * states are not changed; an encryption context's tag receives the tag of
 * its last request. 0 (mismatches in status), -22 (a request without
 * context, state, iv or tag, or with NULL AAD or data of a length), -12,
 * -1 (GCM limits, or the batched call failed). */
QLX_EXPORT int qlx_ccp_sm4_gcm_cipher_burst(sm4_gcm_burst_req *reqs, uint32_t num);

QLX_END_DECLS

#endif
