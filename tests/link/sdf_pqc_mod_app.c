/* sdf_pqc_mod_app.c - a C99 program linked with sdf_pqc_mod.o,
 * sdf_identity_mod.o and libqlx.so: the module's own entry points (not the library's) make an
 * Aigis-2 key pair and a signature through a session of the library, and
 * the library's Aigis front end verifies the signature. Prints "name
 * value" lines for the test to check; exit 0 when every call succeeded. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "qlx_sdf.h"
#include "qlx_single.h"

/* Whether |fn| lies in this program rather than in libqlx.so. */
static int in_program(void *fn) {
  Dl_info info;
  if (dladdr(fn, &info) == 0 || info.dli_fname == NULL) return 0;
  return strstr(info.dli_fname, "libqlx") == NULL;
}

int main(void) {
  static uint8_t pk[1312], sk[3376], sig[2445];
  uint32_t pkl = sizeof pk, skl = sizeof sk, sigl = sizeof sig;
  uint8_t msg[] = "signed by the module";
  void *dev = NULL, *s = NULL;
  if (SDF_OpenDevice(&dev) != SDR_OK || SDF_OpenSession(dev, &s) != SDR_OK) return 4;
  printf("module %d\n", in_program((void *)&VQSDF_ExternalSign_PQC) && in_program((void *)&VQSDF_GenerateKeypair_PQC));
  printf("identity_module %d\n", in_program((void *)&VQSDF_VZORCreate));
  int bad = VQSDF_GenerateKeypair_PQC(s, SGD_AIGIS_SIG2, pk, &pkl, sk, &skl) != SDR_OK;
  bad |= VQSDF_ExternalSign_PQC(s, SGD_AIGIS_SIG2, sk, skl, msg, sizeof msg, sig, &sigl) != SDR_OK;
  printf("siglen %u\n", (unsigned)sigl);
  AIGIS_PKEY_CTX ctx;
  int v = qlx_aigis_akcipher_init(&ctx, 0, 2);
  if (v == 0) v = qlx_aigis_akcipher_set_key(&ctx, NULL, 0, pk, pkl);
  if (v == 0) v = qlx_aigis_akcipher_verify(&ctx, msg, sizeof msg, sig, sigl);
  qlx_aigis_akcipher_cleanup(&ctx);
  printf("library_verify %d\n", v);
  sig[7] ^= 1;
  printf("module_verify_flipped %d\n", VQSDF_ExternalVerify_PQC(s, SGD_AIGIS_SIG2, pk, pkl, msg, sizeof msg, sig, sigl) ==
                                           SDR_VERIFYERR);
  /* A bad session is refused by the module's own check. */
  bad |= VQSDF_ExternalSign_PQC(msg, SGD_AIGIS_SIG2, sk, skl, msg, sizeof msg, sig, &sigl) != SDR_INARGERR;
  SDF_CloseDevice(dev);
  return bad || v != 0;
}
