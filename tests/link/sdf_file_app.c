/* sdf_file_app.c - a file-store and Aigis-2 client as an outside program
 * writes it (C99, this library's SDF header alone, linked with libqlx).
 * "sdf_file_app setup": creates the file "common" and writes "shared
 * text" into it. "sdf_file_app NAME": creates the file NAME, writes a line
 * at offset 3, reads it back, reads "common", deletes NAME, then makes an
 * Aigis-2 key pair, signs NAME and verifies the signature (and a flipped
 * copy). It prints "name value" lines for the caller to check; exit 0 when
 * every call succeeded, else the failing step. */
#include <stdio.h>
#include <string.h>

#include "qlx_sdf.h"

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_file_app: %s (0x%x)\n", what, (unsigned)rc);
  return code;
}

static int files(void *s, const char *name) {
  char text[64], back[64], common[64];
  unsigned char *n = (unsigned char *)name;
  uint32_t nl = (uint32_t)strlen(name), len = sizeof back;
  int rc;
  sprintf(text, "written by %s", name);
  if ((rc = SDF_CreateFile(s, n, nl, 40)) != SDR_OK) return fail(10, "create", rc);
  if ((rc = SDF_WriteFile(s, n, nl, 3, (uint32_t)strlen(text), (unsigned char *)text)) != SDR_OK)
    return fail(11, "write", rc);
  memset(back, 0, sizeof back);
  if ((rc = SDF_ReadFile(s, n, nl, 3, &len, (unsigned char *)back)) != SDR_OK) return fail(12, "read", rc);
  printf("own_len %u\nown_ok %d\n", (unsigned)len, memcmp(back, text, strlen(text)) == 0);
  len = 11;
  memset(common, 0, sizeof common);
  if ((rc = SDF_ReadFile(s, (unsigned char *)"common", 6, 0, &len, (unsigned char *)common)) != SDR_OK)
    return fail(13, "read common", rc);
  printf("common %s\n", strncmp(common, "shared text", 11) == 0 ? "ok" : "bad");
  if ((rc = SDF_DeleteFile(s, n, nl)) != SDR_OK) return fail(14, "delete", rc);
  len = sizeof back;
  printf("deleted %d\n", SDF_ReadFile(s, n, nl, 0, &len, (unsigned char *)back) == SDR_FILENOEXIST);
  return 0;
}

static int aigis(void *s, const char *name) {
  static unsigned char pk[1312], sk[3376], sig[2445];
  uint32_t pkl = sizeof pk, skl = sizeof sk, sigl = sizeof sig, ml = (uint32_t)strlen(name);
  unsigned char *m = (unsigned char *)name;
  int rc;
  if ((rc = VQSDF_GenerateKeypair_PQC(s, SGD_AIGIS_SIG2, pk, &pkl, sk, &skl)) != SDR_OK) return fail(20, "keypair", rc);
  if ((rc = VQSDF_ExternalSign_PQC(s, SGD_AIGIS_SIG2, sk, skl, m, ml, sig, &sigl)) != SDR_OK)
    return fail(21, "sign", rc);
  memset(sk, 0, sizeof sk);
  printf("verify %d\n", VQSDF_ExternalVerify_PQC(s, SGD_AIGIS_SIG2, pk, pkl, m, ml, sig, sigl) == SDR_OK);
  sig[sigl / 2] ^= 0x10;
  printf("flipped %d\n", VQSDF_ExternalVerify_PQC(s, SGD_AIGIS_SIG2, pk, pkl, m, ml, sig, sigl) == SDR_VERIFYERR);
  return 0;
}

int main(int argc, char **argv) {
  void *dev = NULL, *s = NULL;
  int rc;
  if (argc != 2 || strlen(argv[1]) > 32) return 2;
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(3, "open device", rc);
  if ((rc = SDF_OpenSession(dev, &s)) != SDR_OK) return fail(4, "open session", rc);
  if (strcmp(argv[1], "setup") == 0) {
    rc = SDF_CreateFile(s, (unsigned char *)"common", 6, 11);
    if (rc == SDR_OK) rc = SDF_WriteFile(s, (unsigned char *)"common", 6, 0, 11, (unsigned char *)"shared text");
    rc = rc == SDR_OK ? 0 : fail(5, "setup", rc);
  } else {
    rc = files(s, argv[1]);
    if (rc == 0) rc = aigis(s, argv[1]);
  }
  SDF_CloseSession(s);
  SDF_CloseDevice(dev);
  return rc;
}
