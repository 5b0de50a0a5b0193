/* sm_ops.h - whole SM2, SM3 and SM4 operations through OpenSSL, either
 * through the engine (the shared handle e, or one passed in) or through
 * OpenSSL's own software, so that a test can compute a result one way and
 * check it the other way; and an ECDSA P-256 check in software against the
 * harness's own public key.
 *
 * Every helper logs its failures at error level in the harness log format
 * and releases every OpenSSL object it made on every path. Signing and
 * verification in mode 1 register e's key methods as OpenSSL's defaults
 * (process-wide, kept after the call); other modes unregister them. */
#ifndef QLX_TOOLS_TEST_UTIL_SM_OPS_H
#define QLX_TOOLS_TEST_UTIL_SM_OPS_H

#include "tools/test_util/ossl_compat.h"

#include <stddef.h>
#include <stdint.h>

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include "azn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest user id of the Z digest, in bytes. */
#define SM2_MAX_ID_LENGTH 8190

/* sm2_sign_ver_arg_t: the argument of the SM2 sign-and-verify tests. */
typedef struct sm2_sign_ver_arg {
  char userid[256];
  char privkey_hex[256];
  char message[256];
} sm2_sign_ver_arg_t;

/* The harness's P-256 public key (65 bytes, uncompressed): the key of the
 * RFC 6979 P-256 examples, so tests sign with its published private key. */
extern const unsigned char ecc_key_origin[65];

/* TEST_sm2_compute_z_digest: Z of |key| and |id| with SM3 into |out| (32
 * bytes); |digest| is not used. 1, or 0 (ids over 8190 bytes included). */
int TEST_sm2_compute_z_digest(uint8_t *out, const EVP_MD *digest, const uint8_t *id, size_t id_len,
                              const EC_KEY *key);

/* TEST_sm2_compute_msg_hash: digest(Z || msg) into |out|, *out_len = 32. The
 * digest must have 32-byte output. 1 or 0. */
int TEST_sm2_compute_msg_hash(const EVP_MD *digest, const EC_KEY *key, const uint8_t *id, size_t id_len,
                              const uint8_t *msg, size_t msg_len, uint8_t *out, size_t *out_len);

/* TEST_do_sm2_sign: signs the SM2 message digest of |msg| under |userid|
 * with the key |privkey_hex|; mode 1 through e, else OpenSSL's software.
 * The digest and signature (OPENSSL_malloc) belong to the caller as soon
 * as they are stored, on either outcome; the public point (EC_POINT_free)
 * is handed over on success. 1 or 0. */
int TEST_do_sm2_sign(const char *userid, const char *privkey_hex, const char *msg, uint8_t **sig, size_t *sig_len,
                     uint8_t **dgst, size_t *dgst_len, EC_POINT **pub, int mode);

/* TEST_do_sm2_verify: 1 when |sig| verifies over |dgst| with |pub|. */
int TEST_do_sm2_verify(const uint8_t *sig, size_t sig_len, const uint8_t *dgst, size_t dgst_len,
                       const EC_POINT *pub, int mode);

/* TEST_sm2_sign_verify: sign with dev1 ("ccp": the engine, else software),
 * verify with both implementations, and check that a damaged signature is
 * refused by dev2. 1 or 0. */
int TEST_sm2_sign_verify(sm2_sign_ver_arg_t *arg, const char *dev1, const char *dev2);
int TEST_sm2_ccp_sign_ccp_verify(void *arg);
int TEST_sm2_ccp_sign_sw_verify(void *arg);
int TEST_sm2_sw_sign_ccp_verify(void *arg);

/* TEST_do_sm2_get_pubkey: the public key of |priv| (65 bytes, 0x04 x y),
 * freed with TEST_do_sm2_free_pubkey; NULL on failure. */
uint8_t *TEST_do_sm2_get_pubkey(const uint8_t *priv, int len);
void TEST_do_sm2_free_pubkey(uint8_t *pub);

/* TEST_do_sm2_encrypt / decrypt: SM2 encryption with the public key (x y,
 * 64 bytes) or decryption with the private key (32 bytes) through |eng|
 * (NULL: software). *out_len is set to the size OpenSSL asks for; |out|
 * must hold it. 1 or 0. */
int TEST_do_sm2_encrypt(const uint8_t *pub, uint8_t *out, size_t *out_len, const uint8_t *in, size_t in_len,
                        ENGINE *eng);
int TEST_do_sm2_decrypt(const uint8_t *priv, const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_len,
                        ENGINE *eng);

/* TEST_do_sm3_digest / TEST_do_sm3_hmac: SM3 and HMAC-SM3 through |eng|;
 * update_flag 1 feeds the message in random chunks. 1 or 0. */
int TEST_do_sm3_digest(const uint8_t *msg, int len, uint8_t *out, unsigned *out_len, ENGINE *eng,
                       uint8_t update_flag, uint8_t cpy_ctx);
int TEST_do_sm3_hmac(const uint8_t *msg, int len, const uint8_t *key, int key_len, uint8_t *out, unsigned *out_len,
                     ENGINE *eng, uint8_t update_flag);

/* TEST_sm4_encrypt / decrypt: one update and the final step; the output
 * length, or -1 (a capacity that cannot hold the result, with padding a
 * decryption input that is not whole blocks, or an OpenSSL failure). */
int TEST_sm4_encrypt(const uint8_t *key, const uint8_t *iv, uint8_t *out, size_t out_cap, const EVP_CIPHER *cipher,
                     const uint8_t *in, size_t len, ENGINE *eng, int padding);
int TEST_sm4_decrypt(const uint8_t *key, const uint8_t *iv, uint8_t *out, size_t out_cap, const EVP_CIPHER *cipher,
                     const uint8_t *in, size_t len, ENGINE *eng, int padding);

/* ecc_sw_verify: 1 when |sig| (DER) verifies over the first 32 bytes of
 * |dgst| with ecc_key_origin in OpenSSL's software; ctx and dgst_len are
 * not used. */
int ecc_sw_verify(ECC_CCP_PKEY_CTX *ctx, const uint8_t *dgst, size_t dgst_len, const uint8_t *sig, size_t sig_len);

#ifdef __cplusplus
}
#endif

#endif
