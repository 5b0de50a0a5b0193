/* sdf_envelope_app.c - a digital-envelope client as an outside program
 * writes it (C99, this library's SDF header alone, linked with libqlx).
 *   make PASSWORD INDEX SYSPASSWORD: makes an SM2 key pair, imports it as
 *     the device's SM2 encryption key at INDEX, has a new 128-bit session
 *     key made in an envelope for that key and prints the scalar ("d"),
 *     the envelope ("env", x || y || M || C as hex) and the session key's
 *     value ("key");
 *   open PASSWORD INDEX ENVHEX: gets the access right to the key at INDEX,
 *     opens the envelope with it and prints the opened key's value ("key").
 * Exit 0 when every call succeeded; the failing step otherwise. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlx_sdf.h"

struct cipher {
  ECCCipher c;
  unsigned char room[64];
};

/* C's L bytes run on past the record's one-byte field. */
static unsigned char *c_bytes(struct cipher *e) { return (unsigned char *)e + offsetof(ECCCipher, C); }

static int fail(int code, const char *what, int rc) {
  fprintf(stderr, "sdf_envelope_app: %s (0x%x)\n", what, (unsigned)rc);
  return code;
}

static void hex(const char *name, const unsigned char *b, size_t n) {
  size_t i;
  printf("%s ", name);
  for (i = 0; i < n; ++i) printf("%02x", b[i]);
  printf("\n");
}

static int unhex(const char *h, unsigned char *out, size_t room, size_t *n) {
  size_t len = strlen(h), i;
  if (len % 2 != 0 || len / 2 > room) return -1;
  for (i = 0; i < len / 2; ++i) {
    unsigned v;
    if (sscanf(h + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = (unsigned char)v;
  }
  *n = len / 2;
  return 0;
}

static int print_key(void *ses, void *key) {
  unsigned char v[32];
  unsigned int n = sizeof v;
  int rc = VQSDF_ExportKey(ses, key, v, &n);
  if (rc == SDR_OK) hex("key", v, n);
  memset(v, 0, sizeof v);
  return rc;
}

static int make(void *ses, unsigned char *pwd, unsigned pwd_len, unsigned index, unsigned char *sys) {
  ECCrefPublicKey pub;
  ECCrefPrivateKey priv;
  struct cipher env;
  void *key = NULL;
  int rc;
  if ((rc = SDF_GenerateKeyPair_ECC(ses, SGD_SM2_1, 256, &pub, &priv)) != SDR_OK)
    return fail(4, "SDF_GenerateKeyPair_ECC", rc);
  hex("d", priv.K + 32, 32);
  rc = VQSDF_ImportKeyPair_ECC(ses, index, 11, pwd, pwd_len, &pub, &priv, sys, (unsigned)strlen((char *)sys));
  memset(&priv, 0, sizeof priv);
  if (rc != SDR_OK) return fail(5, "VQSDF_ImportKeyPair_ECC", rc);
  if ((rc = SDF_GenerateKeyWithIPK_ECC(ses, index, 128, &env.c, &key)) != SDR_OK)
    return fail(6, "SDF_GenerateKeyWithIPK_ECC", rc);
  if (env.c.L > sizeof env.room) return fail(7, "envelope length", (int)env.c.L);
  printf("env ");
  {
    size_t i;
    for (i = 0; i < 64; ++i) printf("%02x", env.c.x[i]);
    for (i = 0; i < 64; ++i) printf("%02x", env.c.y[i]);
    for (i = 0; i < 32; ++i) printf("%02x", env.c.M[i]);
    for (i = 0; i < env.c.L; ++i) printf("%02x", c_bytes(&env)[i]);
  }
  printf("\n");
  if ((rc = print_key(ses, key)) != SDR_OK) return fail(8, "VQSDF_ExportKey", rc);
  if ((rc = SDF_DestroyKey(ses, key)) != SDR_OK) return fail(9, "SDF_DestroyKey", rc);
  return 0;
}

static int open_env(void *ses, unsigned char *pwd, unsigned pwd_len, unsigned index, const char *env_hex) {
  unsigned char raw[160 + 64];
  size_t n = 0;
  struct cipher env;
  void *key = NULL;
  int rc;
  if (unhex(env_hex, raw, sizeof raw, &n) != 0 || n < 160) return fail(4, "envelope hex", 0);
  memset(&env, 0, sizeof env);
  memcpy(env.c.x, raw, 64);
  memcpy(env.c.y, raw + 64, 64);
  memcpy(env.c.M, raw + 128, 32);
  env.c.L = (unsigned)(n - 160);
  memcpy(c_bytes(&env), raw + 160, n - 160);
  if ((rc = SDF_GetPrivateKeyAccessRight(ses, index, pwd, pwd_len)) != SDR_OK)
    return fail(5, "SDF_GetPrivateKeyAccessRight", rc);
  if ((rc = SDF_ImportKeyWithISK_ECC(ses, index, &env.c, &key)) != SDR_OK)
    return fail(6, "SDF_ImportKeyWithISK_ECC", rc);
  if ((rc = print_key(ses, key)) != SDR_OK) return fail(7, "VQSDF_ExportKey", rc);
  if ((rc = SDF_DestroyKey(ses, key)) != SDR_OK) return fail(8, "SDF_DestroyKey", rc);
  return 0;
}

int main(int argc, char **argv) {
  void *dev = NULL, *ses = NULL;
  unsigned index;
  int rc, r;

  if (argc != 5 || (strcmp(argv[1], "make") != 0 && strcmp(argv[1], "open") != 0))
    return fail(1, "usage: sdf_envelope_app make|open PASSWORD INDEX SYSPASSWORD|ENVHEX", 0);
  index = (unsigned)strtoul(argv[3], NULL, 10);
  if ((rc = SDF_OpenDevice(&dev)) != SDR_OK) return fail(2, "SDF_OpenDevice", rc);
  if ((rc = SDF_OpenSession(dev, &ses)) != SDR_OK) return fail(3, "SDF_OpenSession", rc);
  if (strcmp(argv[1], "make") == 0)
    r = make(ses, (unsigned char *)argv[2], (unsigned)strlen(argv[2]), index, (unsigned char *)argv[4]);
  else
    r = open_env(ses, (unsigned char *)argv[2], (unsigned)strlen(argv[2]), index, argv[4]);
  if (r != 0) return r;
  if ((rc = SDF_CloseSession(ses)) != SDR_OK) return fail(20, "SDF_CloseSession", rc);
  if ((rc = SDF_CloseDevice(dev)) != SDR_OK) return fail(21, "SDF_CloseDevice", rc);
  return 0;
}
