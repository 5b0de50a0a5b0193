/* qlx_sm_frontend.h - the balanced SM2, SM3 and SM4 interface: each request
 * runs on the co-processor engine or the software engine as the balance
 * policy (configuration item balance_policy), the stream's history and the
 * calling thread's load balancer decide.
 *
 * Contexts (azn.h) belong to the caller: zero them before the first init,
 * keep them for the life of the key or stream, use each from one thread at
 * a time. The front end frees only the engine contexts they point to.
 *
 * Init creates the engine parts the policy allows (0: both, 1: co-processor
 * only, 2: software only; SM3: the parts the context already has) and, on
 * a thread's first init of a family, installs that family's parameter sets
 * in the thread's balancer. Cleanup releases the parts by the same rule.
 * Both stop at the first engine failure, log it and return it.
 *
 * The policy comes from "/etc/qlx_config", read at the first call that
 * needs it (the application need not call qlx_config_file_parse). The
 * co-processor part exists only after qlx_ccp_init has succeeded in the
 * process: under policy 0 or 1 an init before that fails with -1 and a
 * line saying the co-processor is not started. An application on a host
 * without a co-processor sets {"balance_policy": "cis"} (policy 2) and
 * uses the front-ends without calling qlx_ccp_init.
 *
 * Operations return 0 or the failure of the engine that ran last: -22 bad
 * argument (also a NULL context, logged), -1 (software) or -74
 * (co-processor) for a bad SM2 signature, other negative errno values. A
 * co-processor engine that finds no free queue while balancing is on
 * answers -11 and the front end reruns the request in software, except
 * under policy 1 (co-processor only), where the failure is returned, and
 * for SM4-XTS: an XTS stream keeps the engine of its first call, and one on
 * the co-processor gets -11 during a migration.
 *
 * Asynchronous contexts (async set by the caller): an operation that queued
 * a co-processor request returns 0 with task_pause set; the next operation
 * on the context, whatever its arguments, returns that request's result
 * (SM4: 1 while further pieces of it are queued) and starts no new work.
 * The caller's buffers of the queued request stay in use until then.
 *
 * Formats: SM2 signature r || s (64 bytes) over a 32-byte digest that
 * already includes Z; ciphertext C1 (x || y, 64, no format byte) || C3 (32)
 * || C2. SM3 digests 32 bytes. SM4 as the software engine (qlx_sm4.h). */
#ifndef QLX_SM_FRONTEND_H
#define QLX_SM_FRONTEND_H

#include <stddef.h>
#include <stdint.h>

#include "azn.h"
#include "qlx_export.h"

QLX_BEGIN_DECLS

QLX_EXPORT int qlx_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx);
QLX_EXPORT int qlx_sm2_akcipher_cleanup(QLX_SM2_AKCIPHER_CTX *ctx);
/* Signs the 32-byte digest with d_key: sig (64 bytes), *siglen = 64.
 * *siglen is sig's size on entry: below 64 gives -22 with 64 stored in it
 * and nothing written. */
QLX_EXPORT int qlx_sm2_akcipher_sign(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, size_t digest_len,
                                     uint8_t *sig, size_t *siglen);
/* 0 for a valid signature with e_key. */
QLX_EXPORT int qlx_sm2_akcipher_verify(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *digest, size_t digest_len,
                                       const uint8_t *sig, size_t siglen);
/* out needs msg_len + 96 bytes; *out_len is set to that. */
QLX_EXPORT int qlx_sm2_akcipher_encrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *msg, size_t msg_len,
                                        uint8_t *out, size_t *out_len);
/* ct_len >= 97; out needs ct_len - 96 bytes. */
QLX_EXPORT int qlx_sm2_akcipher_decrypt(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *ct, size_t ct_len,
                                        uint8_t *out, size_t *out_len);
/* qlx_sm2_gen_keypair: a fresh key pair into the context's d_key and e_key
 * (software generator). 0, -22 for a NULL context, or the generator's
 * failure (d_key and e_key then hold no key). */
QLX_EXPORT int qlx_sm2_gen_keypair(QLX_SM2_AKCIPHER_CTX *ctx);

QLX_EXPORT int qlx_sm3_digest_init(QLX_SM3_DIGEST_CTX *ctx);
QLX_EXPORT int qlx_sm3_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t len);
QLX_EXPORT int qlx_sm3_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md);
QLX_EXPORT int qlx_sm3_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx);
/* The caller copies the context's own fields (accel_meth, async, ...) into
 * dst before the call; dst gets its own engine parts. NULL src: 0. */
QLX_EXPORT int qlx_sm3_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src);

/* mode: qlx_crypto_cipher_algorithm; enc 1 encrypt, 0 decrypt. */
QLX_EXPORT int qlx_sm4_cipher_init(QLX_SM4_CIPHER_CTX *ctx, const uint8_t *key, int mode, int enc);
QLX_EXPORT int qlx_sm4_cipher_do_cipher(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in,
                                        size_t len);
QLX_EXPORT int qlx_sm4_cipher_cleanup(QLX_SM4_CIPHER_CTX *ctx);

QLX_END_DECLS

#endif
