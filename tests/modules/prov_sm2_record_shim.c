/* prov_sm2_record_shim.c - preloaded into prov_sm2_fresh_app: stands before
 * libqlx.so's qlx_sw_sm2_akcipher_init (which it then calls) and counts the
 * calls that attach a new software SM2 record (sw_ctx NULL on entry), the
 * record that holds the key's (1 + d)^-1 once a signature has made it. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stddef.h>

#include "azn.h"

static unsigned g_new_records;

int qlx_sw_sm2_akcipher_init(QLX_SM2_AKCIPHER_CTX *ctx) {
  /* The library is loaded by then (the provider links it), privately to
   * the module: asked for by name, not through the global scope. */
  void *lib = dlopen("libqlx.so.3", RTLD_NOW | RTLD_NOLOAD);
  int (*real)(QLX_SM2_AKCIPHER_CTX *) =
      lib != NULL ? (int (*)(QLX_SM2_AKCIPHER_CTX *))dlsym(lib, "qlx_sw_sm2_akcipher_init") : NULL;
  if (lib != NULL) dlclose(lib);
  if (real == NULL) return -22;
  if (ctx != NULL && ctx->sw_ctx == NULL) __atomic_add_fetch(&g_new_records, 1, __ATOMIC_RELAXED);
  return real(ctx);
}

/* qlx_test_new_sm2_records: the count so far. */
unsigned qlx_test_new_sm2_records(void) { return __atomic_load_n(&g_new_records, __ATOMIC_RELAXED); }
