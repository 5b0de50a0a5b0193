/* ccp_modules_app.c - a C99 program linked with ccp_sm2_mod.o, ccp_ecc_mod.o
 * and ccp_sha2_mod.o beside libqlx.so (the co-processor core) and libcrypto:
 * the modules' own driver entry points run on the co-processor the library
 * brings up. SHA-256 against OpenSSL's; SM2 and P-256 signatures made by the
 * module verify with OpenSSL, OpenSSL's verify with the module, and a
 * damaged one is refused. Prints one "ok <check>" line per check; exit 0
 * when all passed. */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include "azn.h"
#include "qlx_ccp.h"

/* The drivers' entry points (the library's internal driver headers). */
int qlx_ccp_sha2_digest_init(QLX_SHA2_DIGEST_CTX *ctx, ccp_sha2_type type);
int qlx_ccp_sha2_digest_update(QLX_SHA2_DIGEST_CTX *ctx, const uint8_t *data, size_t len);
int qlx_ccp_sha2_digest_final(QLX_SHA2_DIGEST_CTX *ctx, uint8_t *md);
int qlx_ccp_sha2_digest_cleanup(QLX_SHA2_DIGEST_CTX *ctx);
int qlx_ccp_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx);
int qlx_ccp_sm2_akcipher_cleanup(QLX_SM2_AKCIPHER_CTX *ctx);
/* The callers here set *siglen to the buffer size, 64, and expect 64 back, the raw r || s. */
int qlx_ccp_sm2_akcipher_sign(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e, size_t elen, uint8_t *sig, size_t *siglen);
int qlx_ccp_sm2_akcipher_verify(QLX_SM2_AKCIPHER_CTX *ctx, const uint8_t *e, size_t elen, const uint8_t *sig,
                                size_t siglen);
int qlx_ccp_ecc_akcipher_init(ECC_CCP_PKEY_CTX *ctx);
int qlx_ccp_ecc_akcipher_cleanup(ECC_CCP_PKEY_CTX *ctx);
int qlx_ccp_ecc_akcipher_sign(ECC_CCP_PKEY_CTX *ctx, const uint8_t *e, size_t e_len, uint8_t *sig, size_t *sig_len);
int qlx_ccp_ecc_akcipher_verify(ECC_CCP_PKEY_CTX *ctx, const uint8_t *e, size_t e_len, const uint8_t *sig,
                                size_t sig_len);

/* Set by the first failed check and not cleared again, as it becomes the exit code. */
static int g_failed;

/* A failure is recorded and the run goes on, so later checks still report. One call in main, one
   for SHA-256 and three for each signature scheme make the eight lines the test counts. */
static void check(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok" : "not ok", what);
  if (!ok) g_failed = 1;
}

/* A key of |group| from OpenSSL: d (32 bytes) and x || y. */
static EVP_PKEY *make_key(const char *alg, const char *group, uint8_t d[32], uint8_t xy[64]) {
  EVP_PKEY *key = NULL;
  EVP_PKEY_CTX *g = EVP_PKEY_CTX_new_from_name(NULL, alg, NULL);
  BIGNUM *bn = NULL;
  uint8_t pub[65];
  size_t publen = 0;
  /* The chain stops at the first failure; the frees below accept the NULLs that leaves. A null
     group is for an algorithm that implies its curve. BN_bn2binpad keeps d at 32 bytes, so a
     31-byte scalar gets one leading zero. */
  int ok = g != NULL && EVP_PKEY_keygen_init(g) == 1 &&
           (group == NULL || EVP_PKEY_CTX_set_group_name(g, group) == 1) && EVP_PKEY_generate(g, &key) == 1 &&
           EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1 && BN_bn2binpad(bn, d, 32) == 32 &&
           EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &publen) == 1 &&
           publen == 65;
  /* The first of the 65 bytes is the point format, x and y follow. Requiring 65 rules out the
     33-byte compressed form. */
  if (ok) memcpy(xy, pub + 1, 64);
  BN_clear_free(bn);
  EVP_PKEY_CTX_free(g);
  if (!ok) {
    EVP_PKEY_free(key);
    return NULL;
  }
  return key;
}

/* r || s <-> DER. */
static int to_der(const uint8_t rs[64], uint8_t *der, size_t *len) {
  /* Does not read *len as a capacity, so der must have room for the longest result: two integers
     of up to 35 bytes with their headers plus a 2-byte sequence header, 72 in total. The callers
     have 80. */
  ECDSA_SIG *s = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(rs, 32, NULL), *t = BN_bin2bn(rs + 32, 32, NULL);
  int ok = s != NULL && r != NULL && t != NULL && ECDSA_SIG_set0(s, r, t) == 1;
  /* After a successful set0 the signature object owns r and t, and freeing them here as well would
     be a double free. */
  if (!ok) {
    BN_free(r);
    BN_free(t);
  }
  /* i2d moves the pointer it is given past the output, hence the copy. */
  unsigned char *p = der;
  int n = ok ? i2d_ECDSA_SIG(s, &p) : -1;
  ECDSA_SIG_free(s);
  if (n <= 0) return 0;
  *len = (size_t)n;
  return 1;
}

static int from_der(const uint8_t *der, size_t len, uint8_t rs[64]) {
  const unsigned char *p = der;
  ECDSA_SIG *s = d2i_ECDSA_SIG(NULL, &p, (long)len);
  /* get0 lends pointers into s, so both values are copied out before s is freed. A value longer
     than 32 bytes makes BN_bn2binpad return -1 and the conversion fail. */
  int ok = s != NULL && BN_bn2binpad(ECDSA_SIG_get0_r(s), rs, 32) == 32 &&
           BN_bn2binpad(ECDSA_SIG_get0_s(s), rs + 32, 32) == 32;
  ECDSA_SIG_free(s);
  return ok;
}

/* OpenSSL's sign (DER) or verify of a 32-byte digest. */
static int ossl_sign(EVP_PKEY *key, const uint8_t e[32], uint8_t *der, size_t *len) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
  /* *len is the capacity of der on entry and the signature's length on return. */
  int ok = c != NULL && EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_sign(c, der, len, e, 32) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

static int ossl_verify(EVP_PKEY *key, const uint8_t e[32], const uint8_t *der, size_t len) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
  /* EVP_PKEY_verify gives 0 for a bad signature and a negative value for an error; comparing with
     1 turns both into 0. */
  int ok = c != NULL && EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_verify(c, der, len, e, 32) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

static void sha256_check(void) {
  uint8_t msg[300], got[32], want[32];
  /* The values wrap at 256: index 36 gives 253 and index 37 gives 4. */
  for (size_t i = 0; i < sizeof msg; ++i) msg[i] = (uint8_t)(i * 7 + 1);
  QLX_SHA2_DIGEST_CTX c;
  memset(&c, 0, sizeof c);
  /* The split at 100 is no multiple of SHA-256's 64-byte block, so 36 bytes must carry over from
     the first update to the second. */
  int ok = qlx_ccp_sha2_digest_init(&c, CCP_SHA2_TYPE_256) == 0 && qlx_ccp_sha2_digest_update(&c, msg, 100) == 0 &&
           qlx_ccp_sha2_digest_update(&c, msg + 100, 200) == 0 && qlx_ccp_sha2_digest_final(&c, got) == 0;
  (void)qlx_ccp_sha2_digest_cleanup(&c);
  SHA256(msg, sizeof msg, want);
  check(ok && memcmp(got, want, 32) == 0, "ccp_sha2_mod SHA-256 equals OpenSSL's");
}

static void sm2_check(void) {
  uint8_t d[32], xy[64], e[32], rs[64], der[80];
  size_t rs_len = sizeof rs, der_len = sizeof der;
  memset(e, 0x5a, sizeof e);
  EVP_PKEY *key = make_key("SM2", NULL, d, xy);
  QLX_SM2_AKCIPHER_CTX c;
  memset(&c, 0, sizeof c);
  memcpy(c.d_key, d, 32);
  memcpy(c.e_key, xy, 64);
  /* up guards each later driver call and the cleanup. Without a key or a working init, the three
     checks print "not ok" and the driver is not entered. */
  int up = key != NULL && qlx_ccp_sm2_akcipher_init(&c) == 0;
  int ok = up && qlx_ccp_sm2_akcipher_sign(&c, e, 32, rs, &rs_len) == 0 && rs_len == 64 && to_der(rs, der, &der_len);
  check(ok && ossl_verify(key, e, der, der_len), "ccp_sm2_mod SM2 signature verifies with OpenSSL");
  /* to_der left the actual length here. OpenSSL would take that, say 70, as the capacity and could
     refuse it as too small for the longest signature. */
  der_len = sizeof der;
  ok = up && ossl_sign(key, e, der, &der_len) && from_der(der, der_len, rs);
  check(ok && qlx_ccp_sm2_akcipher_verify(&c, e, 32, rs, 64) == 0, "ccp_sm2_mod verifies OpenSSL's SM2 signature");
  /* Flips the lowest bit of s in the signature just checked, so the expected -74 comes from this
     change alone. */
  rs[63] ^= 1;
  check(ok && qlx_ccp_sm2_akcipher_verify(&c, e, 32, rs, 64) == -74, "ccp_sm2_mod refuses a damaged signature");
  if (up) (void)qlx_ccp_sm2_akcipher_cleanup(&c);
  /* The context holds a copy of the private scalar, so it is zeroed along with d, after the
     cleanup that still uses it. */
  memset(&c, 0, sizeof c);
  memset(d, 0, sizeof d);
  EVP_PKEY_free(key);
}

static void ecc_check(void) {
  uint8_t d[32], xy[64], e[32], rs[64], der[80];
  size_t rs_len = sizeof rs, der_len = sizeof der;
  memset(e, 0xa5, sizeof e);
  /* "EC" covers many curves, so the group is named here, unlike for SM2. */
  EVP_PKEY *key = make_key("EC", "P-256", d, xy);
  ECC_CCP_PKEY_CTX c;
  memset(&c, 0, sizeof c);
  memcpy(c.d_key, d, 32);
  memcpy(c.e_key, xy, 64);
  int up = key != NULL && qlx_ccp_ecc_akcipher_init(&c) == 0;
  /* The module yields raw r || s while OpenSSL takes DER, so the signature is converted on the way
     out, and back again for the opposite direction below. */
  int ok = up && qlx_ccp_ecc_akcipher_sign(&c, e, 32, rs, &rs_len) == 0 && rs_len == 64 && to_der(rs, der, &der_len);
  check(ok && ossl_verify(key, e, der, der_len), "ccp_ecc_mod P-256 signature verifies with OpenSSL");
  der_len = sizeof der;
  ok = up && ossl_sign(key, e, der, &der_len) && from_der(der, der_len, rs);
  check(ok && qlx_ccp_ecc_akcipher_verify(&c, e, 32, rs, 64) == 0, "ccp_ecc_mod verifies OpenSSL's P-256 signature");
  rs[63] ^= 1;
  check(ok && qlx_ccp_ecc_akcipher_verify(&c, e, 32, rs, 64) == -74, "ccp_ecc_mod refuses a damaged signature");
  if (up) (void)qlx_ccp_ecc_akcipher_cleanup(&c);
  memset(&c, 0, sizeof c);
  memset(d, 0, sizeof d);
  EVP_PKEY_free(key);
}

int main(void) {
  const int rc = qlx_ccp_init(0);
  check(rc == 0, "the library brings the co-processor up");
  /* The remaining checks need the co-processor, so a failed start ends the run after one line. */
  if (rc != 0) return 1;
  sha256_check();
  sm2_check();
  ecc_check();
  /* Comes after the checks, since each of them cleans up its own driver context first. */
  qlx_ccp_destroy();
  return g_failed;
}
