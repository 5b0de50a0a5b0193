/* sdf_sm2_app.c - a GM/T 0018 client as an outside program writes it
 * (C99, this library's SDF header alone, linked with libqlx), with the
 * standard argument lists: gets the access right to key index 5 with the
 * password given as its first argument, signs a digest made from its
 * second argument with the device key and with a key pair it generates,
 * verifies, encrypts and decrypts with both, and runs raw RSA with a
 * generated key and with the device key of index 5. It prints what the
 * caller checks with OpenSSL, one item a line ("name hex..."). Exit 0
 * when every call succeeded and every round trip matched. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlx_sdf.h"

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_sm2_app: %s (0x%x)\n", what, (unsigned)rc);
  return code;
}

static void hex(const char *name, const unsigned char *b, size_t n) {
  size_t i;
  printf("%s ", name);
  for (i = 0; i < n; ++i) printf("%02x", b[i]);
  printf("\n");
}

#define MSG_LEN 48

int main(int argc, char **argv) {
  void *dev = NULL, *ses = NULL;
  unsigned char digest[32], msg[MSG_LEN], back[MSG_LEN], in[256], out[256], again[256];
  unsigned char cbuf[sizeof(ECCCipher) + MSG_LEN];
  ECCCipher *c = (ECCCipher *)cbuf;
  ECCSignature sig;
  ECCrefPublicKey epub;
  ECCrefPrivateKey epriv;
  RSArefPublicKey rpub;
  RSArefPrivateKey rpriv;
  unsigned int n = 0, i;
  int rc, tag;

  if (argc != 3) return fail(1, "usage: sdf_sm2_app PASSWORD TAG", 0);
  tag = atoi(argv[2]);
  for (i = 0; i < 32; ++i) digest[i] = (unsigned char)(tag * 41 + i);
  for (i = 0; i < MSG_LEN; ++i) msg[i] = (unsigned char)(tag + i * 3);
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return fail(3, "SDF_OpenSession", rc);
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, 5, (unsigned char *)argv[1], (unsigned)strlen(argv[1]))) != SDR_OK)
    return fail(4, "SDF_GetPrivateKeyAccessRight", rc);
  hex("digest", digest, sizeof digest);
  /* The device key of index 5. */
  if ((rc = SDF_InternalSign_ECC(ses, 5, digest, 32, &sig)) != SDR_OK) return fail(5, "SDF_InternalSign_ECC", rc);
  hex("isig_r", sig.r, sizeof sig.r);
  hex("isig_s", sig.s, sizeof sig.s);
  if ((rc = SDF_InternalVerify_ECC(ses, 5, digest, 32, &sig)) != SDR_OK) return fail(6, "SDF_InternalVerify_ECC", rc);
  if ((rc = SDF_InternalEncrypt_ECC(ses, 5, msg, MSG_LEN, c)) != SDR_OK) return fail(7, "SDF_InternalEncrypt_ECC", rc);
  hex("icipher", cbuf, sizeof cbuf);
  if ((rc = SDF_InternalDecrypt_ECC(ses, 5, SGD_SM2_3, c, back, &n)) != SDR_OK || n != MSG_LEN ||
      memcmp(back, msg, MSG_LEN) != 0)
    return fail(8, "SDF_InternalDecrypt_ECC", rc);
  /* A key pair of the caller's. */
  if ((rc = SDF_GenerateKeyPair_ECC(ses, SGD_SM2_1, 256, &epub, &epriv)) != SDR_OK)
    return fail(9, "SDF_GenerateKeyPair_ECC", rc);
  hex("sm2_d", epriv.K, sizeof epriv.K);
  if ((rc = SDF_ExternalSign_ECC(ses, SGD_SM2_1, &epriv, digest, 32, &sig)) != SDR_OK)
    return fail(10, "SDF_ExternalSign_ECC", rc);
  hex("esig_r", sig.r, sizeof sig.r);
  hex("esig_s", sig.s, sizeof sig.s);
  if ((rc = SDF_ExternalVerify_ECC(ses, SGD_SM2_1, &epub, digest, 32, &sig)) != SDR_OK)
    return fail(11, "SDF_ExternalVerify_ECC", rc);
  if ((rc = SDF_ExternalEncrypt_ECC(ses, SGD_SM2_3, &epub, msg, MSG_LEN, c)) != SDR_OK)
    return fail(12, "SDF_ExternalEncrypt_ECC", rc);
  hex("ecipher", cbuf, sizeof cbuf);
  n = 0;
  if ((rc = SDF_ExternalDecrypt_ECC(ses, SGD_SM2_3, &epriv, c, back, &n)) != SDR_OK || n != MSG_LEN ||
      memcmp(back, msg, MSG_LEN) != 0)
    return fail(13, "SDF_ExternalDecrypt_ECC", rc);
  /* Raw RSA: a generated key, then the device key of index 5. */
  if ((rc = SDF_GenerateKeyPair_RSA(ses, 2048, &rpub, &rpriv)) != SDR_OK) return fail(14, "SDF_GenerateKeyPair_RSA", rc);
  hex("rsa_n", rpub.m, sizeof rpub.m);
  hex("rsa_e", rpub.e, sizeof rpub.e);
  for (i = 0; i < sizeof in; ++i) in[i] = (unsigned char)(tag * 7 + i);
  in[0] = 0;
  hex("rsa_in", in, sizeof in);
  if ((rc = SDF_ExternalPublicKeyOperation_RSA(ses, &rpub, in, sizeof in, out, &n)) != SDR_OK || n != 256)
    return fail(15, "SDF_ExternalPublicKeyOperation_RSA", rc);
  hex("rsa_pub_out", out, sizeof out);
  if ((rc = SDF_ExternalPrivateKeyOperation_RSA(ses, &rpriv, out, sizeof out, again, &n)) != SDR_OK || n != 256 ||
      memcmp(again, in, sizeof in) != 0)
    return fail(16, "SDF_ExternalPrivateKeyOperation_RSA", rc);
  if ((rc = SDF_InternalPrivateKeyOperation_RSA(ses, 5, in, sizeof in, out, &n)) != SDR_OK || n != 256)
    return fail(17, "SDF_InternalPrivateKeyOperation_RSA", rc);
  hex("dev_rsa_out", out, sizeof out);
  if ((rc = SDF_InternalPublicKeyOperation_RSA(ses, 5, out, sizeof out, again, &n)) != SDR_OK ||
      memcmp(again, in, sizeof in) != 0)
    return fail(18, "SDF_InternalPublicKeyOperation_RSA", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return fail(19, "SDF_CloseDevice", rc);
  return 0;
}
