/* sdf_keys_app.c - a key-management client as an outside program writes it
 * (C99, this library's SDF header alone, linked with libqlx): makes an SM2
 * key pair, imports its private key into the device at the index given,
 * gets the access right to it, reads the pair back, asks for its state,
 * destroys it and asks again. Arguments: key password, key index, system
 * password. It prints what it got, one item a line ("name hex..." or
 * "name number"), for the caller to check. Exit 0 when every call
 * succeeded; the failing step otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlx_sdf.h"

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_keys_app: %s (0x%x)\n", what, (unsigned)rc);
  return code;
}

static void hex(const char *name, const unsigned char *b, size_t n) {
  size_t i;
  printf("%s ", name);
  for (i = 0; i < n; ++i) printf("%02x", b[i]);
  printf("\n");
}

int main(int argc, char **argv) {
  void *dev = NULL, *ses = NULL;
  ECCrefPublicKey pub, back_pub;
  ECCrefPrivateKey priv, back_priv;
  unsigned char *pwd, *sys;
  unsigned index, state = 99;
  int rc;

  if (argc != 4) return fail(1, "usage: sdf_keys_app PASSWORD INDEX SYSPASSWORD", 0);
  pwd = (unsigned char *)argv[1];
  index = (unsigned)strtoul(argv[2], NULL, 10);
  sys = (unsigned char *)argv[3];
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return fail(3, "SDF_OpenSession", rc);
  if ((rc = SDF_GenerateKeyPair_ECC(ses, SGD_SM2_1, 256, &pub, &priv)) != SDR_OK)
    return fail(4, "SDF_GenerateKeyPair_ECC", rc);
  hex("d_in", priv.K, sizeof priv.K);
  if ((rc = VQSDF_ImportKeyPair_ECC(ses, index, 10, pwd, (unsigned)strlen(argv[1]), &pub, &priv, sys,
                                    (unsigned)strlen(argv[3]))) != SDR_OK)
    return fail(5, "VQSDF_ImportKeyPair_ECC", rc);
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, index, pwd, (unsigned)strlen(argv[1]))) != SDR_OK)
    return fail(6, "SDF_GetPrivateKeyAccessRight", rc);
  if ((rc = VQSDF_ExportKeyPair_ECC(ses, index, 10, &back_pub, &back_priv)) != SDR_OK)
    return fail(7, "VQSDF_ExportKeyPair_ECC", rc);
  hex("d_out", back_priv.K, sizeof back_priv.K);
  hex("x", back_pub.x, sizeof back_pub.x);
  hex("y", back_pub.y, sizeof back_pub.y);
  if ((rc = VQSDF_GetKeyState(ses, index, 10, &state)) != SDR_OK) return fail(8, "VQSDF_GetKeyState", rc);
  printf("state %u\n", state);
  if ((rc = VQSDF_DestroyInternalKey(ses, index, 10)) != SDR_OK) return fail(9, "VQSDF_DestroyInternalKey", rc);
  if ((rc = VQSDF_GetKeyState(ses, index, 10, &state)) != SDR_OK) return fail(10, "VQSDF_GetKeyState", rc);
  printf("state_after %u\n", state);
  if ((rc = VQSDF_ExportKeyPair_ECC(ses, index, 10, &back_pub, &back_priv)) == SDR_OK)
    return fail(11, "VQSDF_ExportKeyPair_ECC of a destroyed key", rc);
  memset(&priv, 0, sizeof priv);
  memset(&back_priv, 0, sizeof back_priv);
  if ((rc = SDF_CloseSession(ses)) != SDR_OK) return fail(12, "SDF_CloseSession", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return fail(13, "SDF_CloseDevice", rc);
  return 0;
}
