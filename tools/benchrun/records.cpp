// benchrun's job records (see records.h).
#include "tools/benchrun/records.h"

#include <string.h>

#include <openssl/ec.h>

#include "tools/speedlib/apps.h"
#include "tools/test_util/harness_log.h"

// Builds and destroys the array of job records. Every record is zeroed before anything is created,
// so loopargs_free can take a partly built array: members not yet made are null and the OpenSSL
// free functions ignore them. The lengths table and misalign must be final before allocation,
// since they fix the buffer sizes and the data pointers.
loopargs_t *loopargs_alloc(unsigned n, bool async) {
  auto *la = static_cast<loopargs_t *>(app_malloc(n * sizeof(loopargs_t), "array of loopargs"));
  memset(la, 0, n * sizeof(loopargs_t));
  const size_t last = static_cast<size_t>(lengths[size_num - 1]);
  // The last length is taken as the largest. With 64 bytes of slack, a last length of 16 gives 36
  // + 64 = 100 bytes here and 320 for buf2.
  const size_t buflen = (last > 36 ? last : 36) + MAX_MISALIGNMENT;
  const size_t buf2len = buflen > 256 + MAX_MISALIGNMENT ? buflen : 256 + MAX_MISALIGNMENT;
  for (unsigned i = 0; i < n; ++i) {
    if (async) {
      la[i].wait_ctx = ASYNC_WAIT_CTX_new();
      if (la[i].wait_ctx == nullptr) {
        HARNESS_LOG(HARNESS_LOG_ERR, "Error creating the ASYNC_WAIT_CTX\n");
        loopargs_free(la, n);
        return nullptr;
      }
    }
    la[i].buf_malloc = static_cast<unsigned char *>(app_malloc(buflen, "input buffer"));
    la[i].buf2_malloc = static_cast<unsigned char *>(app_malloc(buf2len, "input buffer"));
    memset(la[i].buf_malloc, 0, buflen);
    memset(la[i].buf2_malloc, 0, buf2len);
    // The shifted pointer is for data only; buf_malloc keeps the address that must be freed.
    la[i].buf = la[i].buf_malloc + misalign;
    la[i].buf2 = la[i].buf2_malloc + misalign;
  }
  return la;
}

void loopargs_free(loopargs_t *la, unsigned n) {
  if (la == nullptr) return;
  for (unsigned i = 0; i < n; ++i) {
    OPENSSL_free(la[i].buf_malloc);
    OPENSSL_free(la[i].buf2_malloc);
    ASYNC_WAIT_CTX_free(la[i].wait_ctx);
    for (int k = 0; k < SM2_NUM; ++k) {
      EVP_PKEY_free(la[i].sm2_pkey[k]);
      EVP_PKEY_CTX_free(la[i].sm2_pctx[k]);
      // The digest contexts carry key contexts they do not own.
      EVP_PKEY_CTX *sc = la[i].sm2_ctx[k] != nullptr ? EVP_MD_CTX_get_pkey_ctx(la[i].sm2_ctx[k]) : nullptr;
      // Both key contexts are fetched before the digest contexts are freed, because they are
      // reached through them.
      EVP_PKEY_CTX *vc = la[i].sm2_vfy_ctx[k] != nullptr ? EVP_MD_CTX_get_pkey_ctx(la[i].sm2_vfy_ctx[k]) : nullptr;
      EVP_MD_CTX_free(la[i].sm2_ctx[k]);
      EVP_MD_CTX_free(la[i].sm2_vfy_ctx[k]);
      EVP_PKEY_CTX_free(sc);
      EVP_PKEY_CTX_free(vc);
    }
    EVP_CIPHER_CTX_free(la[i].ctx);
    EVP_PKEY_CTX_free(la[i].ecc_ctx);
    EVP_PKEY_free(la[i].ecc_pkey);
    EC_KEY_free(la[i].ecc_eckey);
  }
  OPENSSL_free(la);
}
