/* sdf_identity_mod_app.c - a C99 program linked with sdf_identity_mod.o
 * and libqlx.so: the module's own entry points (not the library's) run
 * the identity, personal-information and instance calls through a
 * session of the library. Arguments: the KEK index, its password, and the
 * level-0 identity (80 hex digits) of the path 00000000, A0000001. Prints
 * "name value" lines for the test to check; exit 0 when every call
 * succeeded. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlx_sdf.h"

static void hex(const char *name, const uint8_t *p, size_t n) {
  printf("%s ", name);
  for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
  printf("\n");
}

static int unhex(const char *h, uint8_t *out, size_t n) {
  if (strlen(h) != 2 * n) return -1;
  for (size_t i = 0; i < n; ++i) {
    unsigned v;
    if (sscanf(h + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = (uint8_t)v;
  }
  return 0;
}

/* Whether |fn| lies in this program rather than in libqlx.so. */
static int in_program(void *fn) {
  Dl_info info;
  if (dladdr(fn, &info) == 0 || info.dli_fname == NULL) return 0;
  return strstr(info.dli_fname, "libqlx") == NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const uint32_t index = (uint32_t)strtoul(argv[1], NULL, 0);
  uint8_t src[40];
  if (unhex(argv[3], src, sizeof src) != 0) return 3;
  void *dev = NULL, *s = NULL;
  if (SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &s) != SDR_OK) return 4;
  int bad = 0;
  bad |= VQSDF_GetPrivateKeyAccessRight(s, index, 2, (uint8_t *)argv[2], (uint32_t)strlen(argv[2])) != SDR_OK;
  printf("module %d\n", in_program((void *)&VQSDF_GenerateIdentity) && in_program((void *)&VQSDF_VZORCreate));

  sdf_id_path path[2];
  memset(path, 0, sizeof path);
  path[0].path_len = path[1].path_len = 8;
  memcpy(path[0].id, "00000000", 8);
  memcpy(path[1].id, "A0000001", 8);
  sdf_identity out[2], back[2];
  memset(out, 0, sizeof out);
  memset(back, 0, sizeof back);
  bad |= VQSDF_GenerateIdentity(s, index, src, 40, path, 2, out) != SDR_OK;
  hex("record1", out[1].data, out[1].length);
  bad |= VQSDF_DecodeIdentity(s, index, out[1].data, 40, path, 2, back) != SDR_OK;
  hex("decoded0", back[0].data, back[0].length);

  uint8_t card[] = "110105194912310027", acode[32];
  uint32_t len = sizeof acode;
  bad |= VQSDF_ProcessPersonalInfo(s, index, card, 18, acode, &len) != SDR_OK;
  hex("acode", acode, len);

  uint16_t vid = 0;
  uint8_t label[] = "module";
  bad |= VQSDF_VZORCreate(s, 0, NULL, label, 6, &vid) != SDR_OK;
  printf("vid %u\n", (unsigned)vid);
  bad |= VQSDF_VZORDestroy(s, vid) != SDR_OK;
  /* A bad session is refused by the module's own check. */
  bad |= VQSDF_VZORDestroy(src, vid) != SDR_INARGERR;
  SDF_CloseDevice(dev);
  return bad;
}
