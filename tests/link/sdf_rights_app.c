/* sdf_rights_app.c - a GM/T 0018 client as an outside program writes it
 * (C99, this library's SDF header alone, linked with libqlx): gets the
 * access right to key index 5 with the password given as its argument,
 * reads the device information and random bytes, exports the signing
 * public key of index 5, and generates an SM2 and an RSA-2048 key pair
 * with the standard argument lists. It prints what it got, one item a
 * line ("name hex..."), for the caller to check. Exit 0 when every call
 * succeeded; the failing step otherwise. */
#include <stdio.h>
#include <string.h>

#include "qlx_sdf.h"

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_rights_app: %s (0x%x)\n", what, (unsigned)rc);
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
  DEVICEINFO info;
  unsigned char rnd[32];
  ECCrefPublicKey epub;
  ECCrefPrivateKey epriv;
  RSArefPublicKey rpub;
  RSArefPrivateKey rpriv;
  int rc;

  if (argc != 2) return fail(1, "usage: sdf_rights_app PASSWORD", 0);
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return fail(3, "SDF_OpenSession", rc);
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, 5, (unsigned char *)argv[1], (unsigned)strlen(argv[1]))) != SDR_OK)
    return fail(4, "SDF_GetPrivateKeyAccessRight", rc);
  if ((rc = SDF_GetDeviceInfo(ses, &info)) != SDR_OK) return fail(5, "SDF_GetDeviceInfo", rc);
  hex("serial", info.DeviceSerial, sizeof info.DeviceSerial);
  if ((rc = SDF_GenerateRandom(ses, sizeof rnd, rnd)) != SDR_OK) return fail(6, "SDF_GenerateRandom", rc);
  hex("random", rnd, sizeof rnd);
  if ((rc = SDF_ExportSignPublicKey_ECC(ses, 5, &epub)) != SDR_OK) return fail(7, "SDF_ExportSignPublicKey_ECC", rc);
  hex("export_x", epub.x, sizeof epub.x);
  hex("export_y", epub.y, sizeof epub.y);
  if ((rc = SDF_GenerateKeyPair_ECC(ses, SGD_SM2_1, 256, &epub, &epriv)) != SDR_OK)
    return fail(8, "SDF_GenerateKeyPair_ECC", rc);
  hex("sm2_d", epriv.K, sizeof epriv.K);
  hex("sm2_x", epub.x, sizeof epub.x);
  hex("sm2_y", epub.y, sizeof epub.y);
  if ((rc = SDF_GenerateKeyPair_RSA(ses, 2048, &rpub, &rpriv)) != SDR_OK)
    return fail(9, "SDF_GenerateKeyPair_RSA", rc);
  hex("rsa_n", rpriv.m, sizeof rpriv.m);
  hex("rsa_e", rpriv.e, sizeof rpriv.e);
  hex("rsa_d", rpriv.d, sizeof rpriv.d);
  hex("rsa_p", rpriv.prime[0], sizeof rpriv.prime[0]);
  hex("rsa_q", rpriv.prime[1], sizeof rpriv.prime[1]);
  hex("rsa_dp", rpriv.pexp[0], sizeof rpriv.pexp[0]);
  hex("rsa_dq", rpriv.pexp[1], sizeof rpriv.pexp[1]);
  hex("rsa_qinv", rpriv.coef, sizeof rpriv.coef);
  if ((rc = SDF_ReleasePrivateKeyAccessRight(ses, 5)) != SDR_OK) return fail(10, "SDF_ReleasePrivateKeyAccessRight", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return fail(11, "SDF_CloseDevice", rc);
  return 0;
}
