/* runners.h - context builders, random-chunk feeders, the asynchronous job
 * driver and the multi-thread runner.
 *
 * The builders optionally hand back a copy of the freshly initialised
 * context (so that the module's copy and free paths run too); the feeders
 * pass a message to an update function in chunks of random length (so that
 * the module's partial-block buffering runs). Failures are reported by the
 * result and one error line in the harness log format. */
#ifndef QLX_TOOLS_TEST_UTIL_RUNNERS_H
#define QLX_TOOLS_TEST_UTIL_RUNNERS_H

#include "tools/test_util/ossl_compat.h"

#include <stddef.h>
#include <stdint.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "azn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Builders (the caller frees the context with OpenSSL) ------------- */

/* new_cipher_ctx: initialised for encryption (enc non-zero) or decryption;
 * with cpy_ctx a copy of it is returned instead. NULL on failure. */
EVP_CIPHER_CTX *new_cipher_ctx(const EVP_CIPHER *cipher, ENGINE *eng, const unsigned char *key,
                               const unsigned char *iv, uint8_t enc, uint8_t cpy_ctx);

/* new_gcm_cipher_ctx: as new_cipher_ctx for GCM, with a 12-byte IV. */
EVP_CIPHER_CTX *new_gcm_cipher_ctx(const EVP_CIPHER *cipher, ENGINE *eng, const unsigned char *key,
                                   const unsigned char *iv, uint8_t enc, uint8_t cpy_ctx);

/* new_md_ctx: a digest context (or its copy). NULL on failure. */
EVP_MD_CTX *new_md_ctx(const EVP_MD *md, ENGINE *eng, uint8_t cpy_ctx);

/* ---- Random-chunk feeders: 1 when every chunk was accepted ------------ */

int digest_multi_update(EVP_MD_CTX *ctx, const void *msg, size_t len);
int hmac_multi_update(HMAC_CTX *ctx, const void *msg, size_t len);
int digest_sign_multi_update(EVP_MD_CTX *ctx, const void *msg, size_t len);
int digest_verify_multi_update(EVP_MD_CTX *ctx, const void *msg, size_t len);

/* cipher_multi_update: EVP_CipherUpdate over chunks of |in|, the output
 * appended at |out|; the total in *outl. */
int cipher_multi_update(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl);

/* ---- SM4 over the library's own interface ----------------------------- */

/* The library's SM4 calls, passed in by the caller (0 = success). */
typedef int (*cipher_init_fn_t)(QLX_SM4_CIPHER_CTX *ctx, const uint8_t *key, qlx_crypto_cipher_algorithm alg,
                                int enc);
typedef int (*cipher_do_cipher_fn_t)(QLX_SM4_CIPHER_CTX *ctx, uint8_t *out, uint8_t *iv, const uint8_t *in,
                                     size_t len);
typedef int (*cipher_cleanup_fn_t)(QLX_SM4_CIPHER_CTX *ctx);

/* sm4_multiple_do_cipher: init, do_cipher over random chunks, cleanup (on
 * every path); 0 on success, 1 on failure. */
int sm4_multiple_do_cipher(cipher_init_fn_t init, cipher_do_cipher_fn_t do_cipher, cipher_cleanup_fn_t cleanup,
                           qlx_crypto_cipher_algorithm alg, int enc, uint8_t *iv, const uint8_t *key,
                           uint8_t *out, const uint8_t *in, size_t len);

/* sm4_ctx_multi_do_cipher_status_copy: copies the partial-block position
 * between a's co-processor context and b's software key record: flag 1
 * software to co-processor, else co-processor to software. */
void sm4_ctx_multi_do_cipher_status_copy(QLX_SM4_CIPHER_CTX *a, QLX_SM4_CIPHER_CTX *b, int flag);

/* ---- Asynchronous jobs ------------------------------------------------ */

/* The longest wait of the job driver for one job's progress (ms); 30000.
 * Tests may lower it. */
extern int async_job_pass_limit_ms;

/* TEST_process_async_job: runs |fn| (with a copy of |args|, |size| bytes)
 * as an OpenSSL asynchronous job to the end, resuming it on its wait
 * descriptor (or, with test_proactive, polling the engine e); the sum of
 * the job results, or 0 on failure. In proactive mode an engine without
 * the poll functions ends the program with SIGTERM. */
int TEST_process_async_job(int (*fn)(void *), void *args, int size);

/* ---- Threads ---------------------------------------------------------- */

/* mth_data_package: one worker's record. The start flag and the ready count
 * are shared by all workers and accessed atomically. */
typedef struct mth_data_package {
  int *synclock;
  int *ready_count;
  int round;
  int id;
  int (*test_fn)(void *);
  void *data;
} mth_data_package;

/* start_multi_threads_test: runs |fn|(data) |rounds| times on each of
 * |threads| threads released together; 1 when every thread passed (every
 * call above 0), else 0 (each failing thread logged). */
int start_multi_threads_test(int (*fn)(void *), void *data, int threads, int rounds);

#ifdef __cplusplus
}
#endif

#endif
