/* enginecheck.h - the checks of the engine verification program.
 *
 * enginecheck checks the "qlx" OpenSSL engine algorithm by algorithm
 * through OpenSSL's EVP interface and reports each check in the harness's
 * TAP form (testutil.h); enginecheck11 is the same sources at the OpenSSL
 * 1.1 interface level (ossl_compat.h).
 *
 * Every check and sub-check returns 1 for pass and 0 for fail. A failed
 * condition writes the check-failure line
 * "[error] <func>(<line>): Test failed at '<condition>'" (harness_log.h);
 * a sub-check's own line ("ok") comes first, then the line of its caller
 * naming the sub-check call. The sub-checks use the harness's engine
 * handle e as the caller left it; the registered checks load the engine
 * themselves and release it on every path. */
#ifndef QLX_TOOLS_ENGINECHECK_ENGINECHECK_H
#define QLX_TOOLS_ENGINECHECK_ENGINECHECK_H

#include "tools/test_util/ossl_compat.h"

#include <stddef.h>
#include <stdint.h>

#include <openssl/engine.h>
#include <openssl/evp.h>

#include "tools/test_util/harness_log.h"
#include "tools/test_util/testutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ec_check: |holds| as it is; when 0, first the check-failure line of
 * |func| at |line| with |text|. */
static inline int ec_check(int holds, const char *func, int line, const char *text) {
  if (!holds) harness_check_failed(func, line, text);
  return holds;
}

/* EC_CHECK(cond): cond as a verdict, its source text as the condition. */
#define EC_CHECK(cond) ec_check((cond) ? 1 : 0, __func__, __LINE__, #cond)

/* EC_XSTR(x): the text of x after macro expansion (names the stored keys
 * by their value in condition texts). */
#define EC_STR(x) #x
#define EC_XSTR(x) EC_STR(x)

/* ec_engine_start: the common start of a registered check: loads the
 * engine into e (a NULL engine fails with "e != NULL") and sends the mode
 * command |cmd| (a zero result fails with the call's text). On failure
 * the engine is released again. 1 or 0. */
int ec_engine_start(const char *func, int line, const char *cmd, const char *cmd_text);
#define EC_ENGINE_START(cmd) \
  ec_engine_start(__func__, __LINE__, cmd, "ENGINE_ctrl_cmd(e, \"" cmd "\", 0, NULL, NULL, 0)")

/* ec_mode_cmd: sends the mode command |cmd| to e; a zero result prints the
 * check-failure line of |func| with the call's text. 1 or 0. */
int ec_mode_cmd(const char *func, int line, const char *cmd, const char *cmd_text);
#define EC_MODE_CMD(cmd) \
  ec_mode_cmd(__func__, __LINE__, cmd, "ENGINE_ctrl_cmd(e, \"" cmd "\", 0, NULL, NULL, 0)")

/* ec_load_engine: e from ENGINE_by_id(engine_id) after loading the
 * built-in engines; a NULL engine prints the line of |func| with
 * "e != NULL". 1 or 0. */
int ec_load_engine(const char *func, int line);

/* ---- Stored vectors (vectors.cpp) ------------------------------------- */

/* SM3: "abc" and its GB/T 32905 digest; the HMAC-SM3 known answer. */
extern const unsigned char sm3_abc_digest[32];
extern const unsigned char key_data[16];
extern const unsigned char input_data[32];
extern const unsigned char sm3_hmac_data[32];

/* SM4: the GB/T 32907 key and plaintext (the same bytes), the example 1
 * ciphertext and the example 2 result after 1,000,000 encryptions. */
extern const unsigned char k[16];
extern const unsigned char input[16];
extern const unsigned char expected[16];
extern const unsigned char expected_iter[16];

/* AES: FIPS-197 Appendix C.1 to C.3. */
extern const unsigned char aes_128_k[16], aes_192_k[24], aes_256_k[32];
extern const unsigned char aes_128_input[16], aes_192_input[16], aes_256_input[16];
extern const unsigned char aes_128_expected[16], aes_192_expected[16], aes_256_expected[16];

/* SHA-2: the FIPS 180-4 "abc" digests, a stored HMAC-SHA-256 answer and
 * RFC 4231 test case 1 for HMAC-SHA-512. */
extern const unsigned char sha256_abc_digest[32];
extern const unsigned char sha512_abc_digest[64];
extern const unsigned char sha256_hmac_key[32];
extern const unsigned char sha256_hmac_plain[3];
extern const unsigned char sha256_hmac_digest[32];
extern const unsigned char sha512_hmac_key[20];
extern const unsigned char sha512_hmac_plain[8];
extern const unsigned char sha512_hmac_digest[64];

/* ---- Digest helpers shared by the SM3 and SHA-2 checks (digests.cpp) --- */

/* md_known_answer: |md| with e over |msg| equals |want| (|want_len|). */
int md_known_answer(const EVP_MD *md, const void *msg, size_t len, const unsigned char *want, size_t want_len);
/* md_cmp_sw: |len| random bytes digested with e and, after
 * ENGINE_unregister_digests(e), with OpenSSL's own |md|; equal digests.
 * The engine's digests are registered again on every return. */
int md_cmp_sw(const EVP_MD *md, size_t len);
/* hmac_known_answer: HMAC with |md| and e equals |want|. */
int hmac_known_answer(const EVP_MD *md, const unsigned char *key, int key_len, const unsigned char *msg,
                      size_t len, const unsigned char *want, size_t want_len);
/* hmac_cmp_sw: HMAC of |len| random bytes under a |key_len|-byte random
 * key with e and with OpenSSL's own |md|; equal values. The engine's
 * digests are registered again on every return. */
int hmac_cmp_sw(const EVP_MD *md, size_t len, int key_len);

/* ---- SM3 and HMAC-SM3 (sm3_checks.cpp) -------------------------------- */

#define SM3_DGST_LEN 32

int test_sm3_vfio_hash(void);
int test_sm3_vfio_hash_cmp_sw(void);
int test_sm3_hmac_ccp(void);
int test_sm3_hmac_ccp_cmp_sw(int sm3_message_len);
int sm3_vfio_ccp_test(void);
int sm3_vfio_sw_test(void);
int sm3_hmac_vfio_ccp_test(void);
int do_sm3_hash_validate(void *args);
int do_sm3_hmac_validate(void *args);

/* ---- SM4 (sm4_checks.cpp, sm4_round_trips.cpp) ------------------------ */

#define QLX_TEST_CIPHER_USE_PADDING 1
#define QLX_TEST_CIPHER_NO_PADDING 0

int sm4_cipher_ecb(const unsigned char *in, int len, const unsigned char *key, unsigned char *out);
int test_sm4_cipher_ecb(const unsigned char *in, int len, const unsigned char *key, const unsigned char *want);
int test_sm4_cipher_ecb_iter(const unsigned char *in, int len, const unsigned char *key,
                             const unsigned char *want);
int test_sm4_qlx_enc_sw_dec(const EVP_CIPHER *op_mode, uint32_t plen, int padding);
int test_sm4_sw_enc_qlx_dec(const EVP_CIPHER *op_mode, uint32_t plen, int padding);
/* sm4_round_trip_series: the ten round trips over every length, stopping
 * at the first failure, which prints the line of |func| with the row's
 * call text. 1 or 0. */
int sm4_round_trip_series(const char *func);
int sm4_vfio_ccp_test(void);
int sm4_vfio_sw_test(void);
int do_sm4_validate(void *args);

/* ---- AES and AES-GCM (aes_checks.cpp) --------------------------------- */

int test_aes_128_cipher_ecb(const unsigned char *in, int len, const unsigned char *key, const unsigned char *want);
int test_aes_192_cipher_ecb(const unsigned char *in, int len, const unsigned char *key, const unsigned char *want);
int test_aes_256_cipher_ecb(const unsigned char *in, int len, const unsigned char *key, const unsigned char *want);
int test_aes_qlx_enc_sw_dec(const EVP_CIPHER *op_mode, int aes_data_len);
int test_aes_sw_enc_qlx_dec(const EVP_CIPHER *op_mode, int aes_data_len);
int test_aes_gcm_qlx_enc_sw_dec(const EVP_CIPHER *op_mode, int aes_data_len);
int test_aes_gcm_sw_enc_qlx_dec(const EVP_CIPHER *op_mode, int aes_data_len);
int aes_vfio_ccp_test(void);

/* ---- SHA-2 (sha2_checks.cpp) ------------------------------------------ */

int test_sha256_vfio_hash(void);
int test_sha256_vfio_hash_cmp_sw(void);
int test_sha256_hmac_ccp_cmp_sw(int sha256_message_len);
int test_sha256_hmac_ccp(void);
int test_sha512_vfio_hash(void);
int test_sha512_vfio_hash_cmp_sw(void);
int test_sha512_hmac_ccp_cmp_sw(int sha512_message_len);
int test_sha512_hmac_ccp(void);
int sha2_vfio_ccp_test(void);

/* ---- Random bytes (rand_check.cpp) ------------------------------------ */

int rand_bytes_vfio_ccp_test(void);

/* ---- SM2 and P-256 (sm2_enc_checks.cpp, sm2_sign_checks.cpp,
 * ecc_checks.cpp) ------------------------------------------------------- */

/* The GM/T 0003 example private key and user identity, the GM/T 0009
 * default identity, and the RFC 6979 P-256 example private key. */
#define GMT0003_PRIVKEY "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"
#define GMT0003_USERID "ALICE123@YAHOO.COM"
#define GMT0009_DEFAULT_ID "1234567812345678"
#define RFC6979_P256_PRIVKEY "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"

int test_sm2_vfio_ccp_enc(const char *privkey_hex, size_t msg_len);
int test_sm2_vfio_ccp_enc_sw_dec(size_t msg_len);
int test_sm2_sw_enc_vfio_ccp_dec(size_t msg_len);
int sm2_enc_series(const char *func);
int do_sm2_enc_dec_validate(void *arg);
int sm2enc_vfio_ccp_test(void);

int test_sm2_sign_verify_with_md(int e_sign, int e_verify);
int test_sm2_vfio_ccp_sign_verify(const char *userid, const char *privkey_hex, const char *message);
int test_sm2_vfio_ccp_sign_sw_verify(const char *userid, const char *privkey_hex, const char *message);
int test_sm2_sw_sign_vfio_ccp_verify(const char *userid, const char *privkey_hex, const char *message);
int sm2_sign_series(const char *func);
int do_sm2_sign_verify_validate(void *arg);
int sm2sign_vfio_ccp_test(void);

int test_ecc_sw_sign_vfio_ccp_verify(const char *privkey_hex, const char *message);
int test_ecc_vfio_ccp_sign_verify(const char *privkey_hex, const char *message);
int test_ecc_vfio_ccp_sign_sw_verify(const char *privkey_hex, const char *message);
int ecc_sigver_vfio_ccp_test(void);

/* ---- Asynchronous runs (async_checks.cpp) ---------------------------- */

/* process_async_job: |job|(arg) as an OpenSSL ASYNC job to its end; its
 * result (-1 as 0), or 0 on any failure (logged). */
int process_async_job(int (*job)(void *), void *arg, int arg_len);
int async_sm2enc_vfio_ccp_test(void);
int async_sm2sign_vfio_ccp_test(void);
int async_sm3_vfio_ccp_test(void);
int async_sm3_hmac_vfio_ccp_test(void);
int async_sm4_vfio_ccp_test(void);

/* ---- The program (setup.cpp) ------------------------------------------ */

/* test_mode_pt: the mode word, or NULL. */
extern const char *test_mode_pt;
void print_version_info(void);

#ifdef __cplusplus
}
#endif

#endif
