/* prov_sm2_fresh_app.c - SM2 signatures through the qlx provider in
 * software mode with a fresh EVP_PKEY_CTX for each (argv[1]: the module
 * directory, argv[2]: the count), each verified by OpenSSL's default
 * provider. Prints "signed N verified M new records R", R from the
 * preloaded prov_sm2_record_shim.so (-1 without it). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const int count = atoi(argv[2]);
  OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
  if (lib == NULL || OSSL_PROVIDER_set_default_search_path(lib, argv[1]) != 1 ||
      OSSL_PROVIDER_load(lib, "qlx") == NULL || OSSL_PROVIDER_load(lib, "default") == NULL) {
    fprintf(stderr, "the providers did not load\n");
    return 1;
  }
  const char *sw = "provider=qlx,qlx.mode=sw";
  EVP_PKEY *key = NULL;
  EVP_PKEY_CTX *g = EVP_PKEY_CTX_new_from_name(lib, "SM2", sw);
  if (g == NULL || EVP_PKEY_keygen_init(g) <= 0 || EVP_PKEY_generate(g, &key) <= 0) return 1;
  EVP_PKEY_CTX_free(g);
  int signed_n = 0, verified = 0;
  for (int i = 0; i < count; ++i) {
    unsigned char dgst[32], sig[80];
    size_t siglen = sizeof sig;
    memset(dgst, i + 1, sizeof dgst);
    EVP_PKEY_CTX *s = EVP_PKEY_CTX_new_from_pkey(lib, key, sw);
    if (s != NULL && EVP_PKEY_sign_init(s) == 1 && EVP_PKEY_sign(s, sig, &siglen, dgst, 32) == 1) ++signed_n;
    EVP_PKEY_CTX_free(s);
    EVP_PKEY_CTX *v = EVP_PKEY_CTX_new_from_pkey(lib, key, "provider=default");
    if (v != NULL && EVP_PKEY_verify_init(v) == 1 && EVP_PKEY_verify(v, sig, siglen, dgst, 32) == 1) ++verified;
    EVP_PKEY_CTX_free(v);
  }
  unsigned (*records)(void) = (unsigned (*)(void))dlsym(RTLD_DEFAULT, "qlx_test_new_sm2_records");
  printf("signed %d verified %d new records %d\n", signed_n, verified, records != NULL ? (int)records() : -1);
  EVP_PKEY_free(key);
  OSSL_LIB_CTX_free(lib);
  return 0;
}
