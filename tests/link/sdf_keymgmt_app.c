/* sdf_keymgmt_app.c - a key-store management client as an outside program
 * writes it (C99, this library's SDF header alone, linked with libqlx).
 * Arguments: MODE PASSWORD INDEX SYSPASSWORD.
 *   keys:    generates an SM2 signing key and a KEK (under the system
 *            password) at INDEX, gets the access right, prints the public
 *            key ("x", "y") and the length of an SM2 key wrapped by the
 *            KEK ("wrapped"), and backs up the store ("image").
 *   restore: backs up the store, destroys every key, prints the state of
 *            the key at INDEX ("state_destroyed"), restores the image and
 *            prints the state again ("state_restored").
 *   reset:   resets the device, prints the state of the key at INDEX
 *            ("state_reset") and checks the device ("selfcheck").
 * Output: one item a line ("name hex..." or "name number"). Exit 0 when
 * every call succeeded; the failing step otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlx_sdf.h"

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_keymgmt_app: %s (0x%x)\n", what, (unsigned)rc);
  return code;
}

static void hex(const char *name, const unsigned char *b, size_t n) {
  size_t i;
  printf("%s ", name);
  for (i = 0; i < n; ++i) printf("%02x", b[i]);
  printf("\n");
}

/* The store's image into a new buffer (*out, *len); SDR code. Another
 * process may add keys between the size query and the backup: a buffer
 * found too small is sized again by a new query and the backup retried. */
static int backup(void *ses, unsigned char *sys, unsigned sys_len, unsigned char **out, unsigned *len) {
  int tries, rc = SDR_EXT_SIZE;
  *out = NULL;
  for (tries = 0; tries < 8 && rc == SDR_EXT_SIZE; ++tries) {
    unsigned size = 0;
    unsigned char *grown;
    rc = VQSDF_BackupKey(ses, NULL, &size, sys, sys_len, 0, NULL, 0, NULL, NULL);
    if (rc != SDR_OK) return rc;
    grown = realloc(*out, size);
    if (grown == NULL) return SDR_NOBUFFER;
    *out = grown;
    rc = VQSDF_BackupKey(ses, *out, &size, sys, sys_len, 0, NULL, 0, NULL, NULL);
    *len = size;
  }
  return rc;
}

static int keys(void *ses, unsigned char *pwd, unsigned pwd_len, unsigned index, unsigned char *sys,
                unsigned sys_len) {
  ECCrefPublicKey pub;
  unsigned char wrapped[48], *img = NULL;
  unsigned wrapped_len = 0, img_len = 0;
  int rc;
  if ((rc = VQSDF_GenerateKeyPair_ECC(ses, 256, index, 10, pwd, pwd_len)) != SDR_OK)
    return fail(10, "VQSDF_GenerateKeyPair_ECC", rc);
  if ((rc = VQSDF_GenerateKEKWithSysPassword(ses, 128, index, pwd, pwd_len, sys, sys_len)) != SDR_OK)
    return fail(11, "VQSDF_GenerateKEKWithSysPassword", rc);
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, index, pwd, pwd_len)) != SDR_OK)
    return fail(12, "SDF_GetPrivateKeyAccessRight", rc);
  if ((rc = SDF_ExportSignPublicKey_ECC(ses, index, &pub)) != SDR_OK) return fail(13, "SDF_ExportSignPublicKey_ECC", rc);
  hex("x", pub.x, sizeof pub.x);
  hex("y", pub.y, sizeof pub.y);
  if ((rc = VQSDF_GeneratePrivateKeyWithKEK(ses, index, 256, 10, wrapped, &wrapped_len)) != SDR_OK)
    return fail(14, "VQSDF_GeneratePrivateKeyWithKEK", rc);
  printf("wrapped %u\n", wrapped_len);
  if ((rc = backup(ses, sys, sys_len, &img, &img_len)) != SDR_OK) {
    free(img);
    return fail(15, "VQSDF_BackupKey", rc);
  }
  printf("image %u\n", img_len);
  free(img);
  return 0;
}

static int restore(void *ses, unsigned index, unsigned char *sys, unsigned sys_len) {
  unsigned char *img = NULL;
  unsigned img_len = 0, state = 99;
  int rc;
  if ((rc = backup(ses, sys, sys_len, &img, &img_len)) != SDR_OK) {
    free(img);
    return fail(20, "VQSDF_BackupKey", rc);
  }
  if ((rc = VQSDF_DestroyAllKey(ses, sys, sys_len)) == SDR_OK) rc = VQSDF_GetKeyState(ses, index, 10, &state);
  if (rc != SDR_OK) {
    free(img);
    return fail(21, "VQSDF_DestroyAllKey", rc);
  }
  printf("state_destroyed %u\n", state);
  rc = VQSDF_RestoreKey(ses, img, img_len, sys, sys_len, 0, NULL, 0);
  free(img);
  if (rc != SDR_OK) return fail(22, "VQSDF_RestoreKey", rc);
  if ((rc = VQSDF_GetKeyState(ses, index, 10, &state)) != SDR_OK) return fail(23, "VQSDF_GetKeyState", rc);
  printf("state_restored %u\n", state);
  return 0;
}

static int reset(void *ses, unsigned index, unsigned char *sys, unsigned sys_len) {
  unsigned state = 99;
  int rc;
  if ((rc = VQSDF_DeviceFactoryReset(ses, sys, sys_len)) != SDR_OK) return fail(30, "VQSDF_DeviceFactoryReset", rc);
  if ((rc = VQSDF_GetKeyState(ses, index, 10, &state)) != SDR_OK) return fail(31, "VQSDF_GetKeyState", rc);
  printf("state_reset %u\n", state);
  printf("selfcheck %d\n", VQSDF_SelfCheck(ses));
  return 0;
}

int main(int argc, char **argv) {
  void *dev = NULL, *ses = NULL;
  unsigned char *pwd, *sys;
  unsigned index, pwd_len, sys_len;
  int rc, r;

  if (argc != 5) return fail(1, "usage: sdf_keymgmt_app keys|restore|reset PASSWORD INDEX SYSPASSWORD", 0);
  pwd = (unsigned char *)argv[2];
  pwd_len = (unsigned)strlen(argv[2]);
  index = (unsigned)strtoul(argv[3], NULL, 10);
  sys = (unsigned char *)argv[4];
  sys_len = (unsigned)strlen(argv[4]);
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return fail(3, "SDF_OpenSession", rc);
  if (strcmp(argv[1], "keys") == 0)
    r = keys(ses, pwd, pwd_len, index, sys, sys_len);
  else if (strcmp(argv[1], "restore") == 0)
    r = restore(ses, index, sys, sys_len);
  else if (strcmp(argv[1], "reset") == 0)
    r = reset(ses, index, sys, sys_len);
  else
    r = fail(4, "unknown mode", 0);
  if ((rc = SDF_CloseSession(ses)) != SDR_OK) return fail(5, "SDF_CloseSession", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return fail(6, "SDF_CloseDevice", rc);
  return r;
}
