/* sdf_demo.c - the main job of libqlx through its GM/T 0018 (SDF)
 * interface, each result checked with OpenSSL: a device and a session, an
 * SM3 digest, a session key made in the device and used for SM4-CBC, and
 * an SM2 key pair kept in the device at an index under an access password,
 * signing with it. C99; include qlx_sdf.h, link with libqlx and libcrypto.
 *
 * Needs the configuration file /etc/qlx_config (see the README). The KEK
 * index and the SM2 key index must be free in the device: the demo makes
 * new keys there, under passwords it draws for this run, and destroys
 * nothing it did not make. One line per step, ending "ok" or "FAILED";
 * exit status 0 when every step passed. */
#include <stdio.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "qlx_sdf.h"

#define DEMO_KEK_INDEX 2
#define DEMO_SM2_INDEX 3
#define DEMO_SM2_SIGN_KEY 0x0A /* the signing key of an index */

static const unsigned char abc_sm3[32] = {
    0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
    0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
static const char sm2_id[] = "1234567812345678"; /* GM/T 0009's default identity */

static int step(const char *what, int ok) {
  printf("  %-60s %s\n", what, ok ? "ok" : "FAILED");
  fflush(stdout);
  return ok;
}

static int fail(const char *call, int rc) {
  fprintf(stderr, "sdf_demo: %s returned 0x%08x\n", call, (unsigned)rc);
  return 0;
}

/* A fresh password for this run: 16 hexadecimal characters. */
static int new_password(char pw[17]) {
  unsigned char r[8];
  int i;
  if (RAND_bytes(r, sizeof r) != 1) return 0;
  for (i = 0; i < 8; ++i) sprintf(pw + 2 * i, "%02x", r[i]);
  OPENSSL_cleanse(r, sizeof r);
  return 1;
}

/* OpenSSL's SM4 in ECB or CBC (no padding); 1 when it worked. */
static int ossl_sm4(const EVP_CIPHER *c, int enc, const unsigned char *key, const unsigned char *iv,
                    const unsigned char *in, int n, unsigned char *out) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  int ok = x != NULL && EVP_CipherInit_ex(x, c, NULL, key, iv, enc) == 1 && EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
           EVP_CipherUpdate(x, out, &l1, in, n) == 1 && EVP_CipherFinal_ex(x, out + l1, &l2) == 1 && l1 + l2 == n;
  EVP_CIPHER_CTX_free(x);
  return ok;
}

/* OpenSSL's SM2 verification of |sig| over |msg| with SM3 and |sm2_id|,
 * the public key being |pub|: 1 valid, 0 refused, -1 error. */
static int ossl_sm2_verify(const ECCrefPublicKey *pub, const ECCSignature *sig, const unsigned char *msg, size_t n) {
  unsigned char point[65], der[80], *p = der;
  EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL), *vc = NULL;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = NULL;
  EVP_PKEY *key = NULL;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  ECDSA_SIG *s = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(sig->r + 32, 32, NULL), *ss = BN_bin2bn(sig->s + 32, 32, NULL);
  int len, rc = -1;
  point[0] = 0x04;
  memcpy(point + 1, pub->x + 32, 32);
  memcpy(point + 33, pub->y + 32, 32);
  if (kc == NULL || bld == NULL || md == NULL || s == NULL || r == NULL || ss == NULL) goto done;
  if (ECDSA_SIG_set0(s, r, ss) != 1) goto done;
  r = ss = NULL;
  len = i2d_ECDSA_SIG(s, &p);
  if (len <= 0) goto done;
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1 ||
      (params = OSSL_PARAM_BLD_to_param(bld)) == NULL || EVP_PKEY_fromdata_init(kc) != 1 ||
      EVP_PKEY_fromdata(kc, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    goto done;
  vc = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
  if (vc == NULL || EVP_PKEY_CTX_set1_id(vc, sm2_id, strlen(sm2_id)) != 1) goto done;
  EVP_MD_CTX_set_pkey_ctx(md, vc);
  if (EVP_DigestVerifyInit(md, NULL, EVP_sm3(), NULL, key) != 1) goto done;
  rc = EVP_DigestVerify(md, der, (size_t)len, msg, n) == 1;
done:
  BN_free(r);
  BN_free(ss);
  ECDSA_SIG_free(s);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(vc);
  EVP_PKEY_free(key);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(kc);
  return rc;
}

int main(void) {
  void *dev = NULL, *ses = NULL, *key = NULL;
  char kek_pw[17], sm2_pw[17];
  unsigned char msg[] = "abc", digest[32], kek[16], wrapped[16], plain_key[16];
  unsigned char iv[16], iv0[16], data[64], enc[64], want[64], back[64];
  unsigned int n = 0, wrapped_len = 0;
  ECCrefPublicKey pub;
  ECCSignature sig;
  int rc, passed = 1;

  printf("SDF on the device (PSP firmware key store):\n");
  if (!new_password(kek_pw) || !new_password(sm2_pw) || RAND_bytes(data, sizeof data) != 1 ||
      RAND_bytes(iv0, sizeof iv0) != 1)
    return 1;

  /* The device and a session. */
  rc = SDF_OpenDevice(&dev);
  if (rc == SDR_OK) rc = SDF_OpenSession(dev, &ses);
  if (!step("SDF_OpenDevice, SDF_OpenSession", rc == SDR_OK || fail("open", rc))) return 1;

  /* SM3 of "abc": the published value. */
  n = sizeof digest;
  rc = SDF_HashInit(ses, SGD_SM3, NULL, NULL, 0);
  if (rc == SDR_OK) rc = SDF_HashUpdate(ses, msg, 3);
  if (rc == SDR_OK) rc = SDF_HashFinal(ses, digest, &n);
  passed &= step("SDF_HashInit/Update/Final(\"abc\") is the published SM3",
                 (rc == SDR_OK || fail("hash", rc)) && n == 32 && memcmp(digest, abc_sm3, 32) == 0);

  /* A KEK at an index under its own password, and the session's right. */
  rc = VQSDF_GenerateKEK(ses, 128, DEMO_KEK_INDEX, (unsigned char *)kek_pw, 16);
  if (rc == SDR_OK) rc = SDF_GetPrivateKeyAccessRight(ses, DEMO_KEK_INDEX, (unsigned char *)kek_pw, 16);
  passed &= step("KEK made at index 2 under a password; access right", rc == SDR_OK || fail("KEK", rc));

  /* A session key made in the device, handed out wrapped by the KEK. */
  rc = SDF_GenerateKeyWithKEK(ses, 128, SGD_SM4_ECB, DEMO_KEK_INDEX, wrapped, &wrapped_len, &key);
  passed &= step("SDF_GenerateKeyWithKEK: a 128-bit session key",
                 (rc == SDR_OK || fail("SDF_GenerateKeyWithKEK", rc)) && wrapped_len == 16);

  /* SM4-CBC with the session key, against OpenSSL with the same key
   * (unwrapped here with OpenSSL from the KEK's value). */
  n = sizeof kek;
  memcpy(iv, iv0, 16);
  rc = key == NULL ? SDR_KEYNOTEXIST : VQSDF_ExportKEK(ses, DEMO_KEK_INDEX, kek, &n);
  if (rc == SDR_OK) rc = SDF_Encrypt(ses, key, SGD_SM4_CBC, iv, data, sizeof data, enc, &n);
  passed &= step("SDF_Encrypt SM4-CBC equals OpenSSL's",
                 (rc == SDR_OK || fail("SDF_Encrypt", rc)) && n == sizeof data &&
                     ossl_sm4(EVP_sm4_ecb(), 0, kek, NULL, wrapped, 16, plain_key) &&
                     ossl_sm4(EVP_sm4_cbc(), 1, plain_key, iv0, data, sizeof data, want) &&
                     memcmp(enc, want, sizeof enc) == 0);
  memcpy(iv, iv0, 16);
  rc = key == NULL ? SDR_KEYNOTEXIST : SDF_Decrypt(ses, key, SGD_SM4_CBC, iv, enc, sizeof enc, back, &n);
  passed &= step("SDF_Decrypt SM4-CBC gives the plaintext back",
                 (rc == SDR_OK || fail("SDF_Decrypt", rc)) && n == sizeof data && memcmp(back, data, n) == 0);
  OPENSSL_cleanse(kek, sizeof kek);
  OPENSSL_cleanse(plain_key, sizeof plain_key);
  if (key != NULL) SDF_DestroyKey(ses, key);

  /* An SM2 key pair made in the device at an index, under its password. */
  rc = VQSDF_GenerateKeyPair_ECC(ses, 256, DEMO_SM2_INDEX, DEMO_SM2_SIGN_KEY, (unsigned char *)sm2_pw, 16);
  if (rc == SDR_OK) rc = SDF_GetPrivateKeyAccessRight(ses, DEMO_SM2_INDEX, (unsigned char *)sm2_pw, 16);
  if (rc == SDR_OK) rc = SDF_ExportSignPublicKey_ECC(ses, DEMO_SM2_INDEX, &pub);
  passed &= step("SM2 key pair at index 3 under a password; access right", rc == SDR_OK || fail("SM2 key", rc));

  /* Sign "abc" with it: the digest with the signer's identity (Z), then
   * SDF_InternalSign_ECC; OpenSSL verifies with SM3 and the identity. */
  n = sizeof digest;
  rc = SDF_HashInit(ses, SGD_SM3, &pub, (unsigned char *)sm2_id, 16);
  if (rc == SDR_OK) rc = SDF_HashUpdate(ses, msg, 3);
  if (rc == SDR_OK) rc = SDF_HashFinal(ses, digest, &n);
  if (rc == SDR_OK) rc = SDF_InternalSign_ECC(ses, DEMO_SM2_INDEX, digest, 32, &sig);
  {
    int good = rc == SDR_OK ? ossl_sm2_verify(&pub, &sig, msg, 3) : (fail("sign", rc), -1);
    int bad;
    sig.s[63] ^= 1; /* a damaged signature must be refused */
    bad = rc == SDR_OK ? ossl_sm2_verify(&pub, &sig, msg, 3) : -1;
    passed &= step("SDF_InternalSign_ECC verified by OpenSSL (SM2, SM3)", good == 1 && bad == 0);
  }

  SDF_ReleasePrivateKeyAccessRight(ses, DEMO_SM2_INDEX);
  SDF_ReleasePrivateKeyAccessRight(ses, DEMO_KEK_INDEX);
  OPENSSL_cleanse(kek_pw, sizeof kek_pw);
  OPENSSL_cleanse(sm2_pw, sizeof sm2_pw);
  rc = SDF_CloseSession(ses);
  if (rc == SDR_OK) rc = SDF_CloseDevice(dev);
  passed &= step("SDF_CloseSession, SDF_CloseDevice", rc == SDR_OK || fail("close", rc));
  return passed ? 0 : 1;
}
