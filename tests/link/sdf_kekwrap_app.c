/* sdf_kekwrap_app.c - a GM/T 0018 client as an outside program writes it
 * (C99, this library's SDF header alone, linked with libqlx) using key
 * pairs wrapped by the device KEK of index 5 (its right got with the
 * password "password-5"): generates an SM2 pair whose
 * private key comes out wrapped, signs a digest made from its argument
 * with it, encrypts a session key to the pair's public key and has the
 * envelope re-addressed to the public key given as its second argument
 * (x || y in hex); generates a wrapped RSA pair and runs the raw private
 * operation with it. It prints what the caller checks with OpenSSL, one
 * item a line ("name hex..."). Exit 0 when every call succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlx_sdf.h"

#define KEK 5
#define KEY_LEN 16

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_kekwrap_app: %s (0x%x)\n", what, (unsigned)rc);
  return code;
}

static void hex(const char *name, const unsigned char *b, size_t n) {
  size_t i;
  printf("%s ", name);
  for (i = 0; i < n; ++i) printf("%02x", b[i]);
  printf("\n");
}

static int unhex(const char *s, unsigned char *out, size_t n) {
  size_t i;
  unsigned v;
  if (strlen(s) != 2 * n) return -1;
  for (i = 0; i < n; ++i) {
    if (sscanf(s + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = (unsigned char)v;
  }
  return 0;
}

int main(int argc, char **argv) {
  void *dev = NULL, *ses = NULL;
  unsigned char digest[32], key[KEY_LEN], xy[64], in[256], out[256];
  unsigned char cin[sizeof(ECCCipher) + KEY_LEN], cout[sizeof(ECCCipher) + KEY_LEN];
  static unsigned char rsa_priv[4 + 3072];
  ECCrefPublicKey pub, target;
  ECCrefPrivateKey priv;
  RSArefPublicKey rpub;
  ECCSignature sig;
  unsigned int i, n = 0, bits;
  int rc, tag;

  if (argc != 3 || unhex(argv[2], xy, sizeof xy) != 0) return fail(1, "usage: sdf_kekwrap_app TAG TARGET_XY", 0);
  tag = atoi(argv[1]);
  for (i = 0; i < 32; ++i) digest[i] = (unsigned char)(tag * 29 + i);
  for (i = 0; i < KEY_LEN; ++i) key[i] = (unsigned char)(tag * 7 + i);
  memset(&target, 0, sizeof target);
  target.bits = 256;
  memcpy(target.x + 32, xy, 32);
  memcpy(target.y + 32, xy + 32, 32);
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return fail(3, "SDF_OpenSession", rc);
  /* The right to index 5 covers its KEK (unified KEK authorisation). */
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, KEK, (unsigned char *)"password-5", 10)) != SDR_OK)
    return fail(12, "SDF_GetPrivateKeyAccessRight", rc);
  /* An SM2 pair, its private key wrapped; a signature with it. */
  if ((rc = VQSDF_GenerateECCKeyPairWithKEK(ses, KEK, SGD_SM4_ECB, NULL, SGD_SM2, 256, &pub, &priv)) != SDR_OK)
    return fail(4, "VQSDF_GenerateECCKeyPairWithKEK", rc);
  hex("sm2_wrapped", (const unsigned char *)&priv, sizeof priv);
  hex("sm2_x", pub.x, sizeof pub.x);
  hex("sm2_y", pub.y, sizeof pub.y);
  hex("digest", digest, sizeof digest);
  if ((rc = VQSDF_ImportKeyWithKEKAndSign_ECC(ses, KEK, SGD_SM4_ECB, NULL, &priv, &pub, SGD_SM2_1, digest, 32,
                                              &sig)) != SDR_OK)
    return fail(5, "VQSDF_ImportKeyWithKEKAndSign_ECC", rc);
  hex("sig_r", sig.r, sizeof sig.r);
  hex("sig_s", sig.s, sizeof sig.s);
  /* A session key to the wrapped pair's public key, re-addressed. */
  if ((rc = SDF_ExternalEncrypt_ECC(ses, SGD_SM2_3, &pub, key, KEY_LEN, (ECCCipher *)cin)) != SDR_OK)
    return fail(6, "SDF_ExternalEncrypt_ECC", rc);
  if ((rc = VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK(ses, KEK, SGD_SM4_ECB, NULL, &priv, &pub, &target,
                                                                (ECCCipher *)cin, (ECCCipher *)cout)) != SDR_OK)
    return fail(7, "VQSDF_ExchangeDigitEnvelopeBaseOnExternalECCWithKEK", rc);
  hex("key", key, sizeof key);
  hex("envelope", cout, sizeof cout);
  /* An RSA pair, its private key wrapped; the raw private operation. */
  if ((rc = VQSDF_GenerateRSAKeyPairWithKEK(ses, KEK, SGD_SM4, NULL, 2048, &rpub, rsa_priv)) != SDR_OK)
    return fail(8, "VQSDF_GenerateRSAKeyPairWithKEK", rc);
  memcpy(&bits, rsa_priv, sizeof bits);
  hex("rsa_wrapped", rsa_priv + 4, bits / 8);
  for (i = 0; i < sizeof in; ++i) in[i] = (unsigned char)(tag + i * 11);
  in[0] = 0;
  hex("rsa_in", in, sizeof in);
  if ((rc = VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA(ses, KEK, SGD_SM4, NULL, rsa_priv, in, sizeof in, out,
                                                             &n)) != SDR_OK || n != sizeof out)
    return fail(9, "VQSDF_ImportKeyWithKEKAndPrivateKeyOperation_RSA", rc);
  hex("rsa_out", out, sizeof out);
  if ((rc = SDF_CloseSession(ses)) != SDR_OK) return fail(10, "SDF_CloseSession", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return fail(11, "SDF_CloseDevice", rc);
  return 0;
}
