/* sm3_hmac.h - the HMAC (RFC 2104) of the sm3-hmac and ipsec loops, built
 * from two EVP digest contexts (SM3 unless md is set). 0 means success and
 * -1 failure throughout. A context belongs to one thread. */
#ifndef QLX_TOOLS_BENCHRUN_SM3_HMAC_H
#define QLX_TOOLS_BENCHRUN_SM3_HMAC_H

#include <stddef.h>

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct custom_hmac_ctx_st {
  const EVP_MD *md;
  EVP_MD_CTX *md_ctx;  // inner hash
  EVP_MD_CTX *o_ctx;   // outer hash
  unsigned char ipad[144];
  unsigned char opad[144];
  int keyed;  // 1 once a key set the pads
} CUSTOM_HMAC_CTX;

/* CUSTOM_HMAC_CTX_new: a zeroed context with both digest contexts; NULL on
 * an allocation failure. */
CUSTOM_HMAC_CTX *CUSTOM_HMAC_CTX_new(void);
/* CUSTOM_HMAC_CTX_free: cleanses the pads and frees everything (NULL
 * allowed). */
void CUSTOM_HMAC_CTX_free(CUSTOM_HMAC_CTX *ctx);
/* sm3_hmac_init: keys the context (a key longer than the digest's block is
 * hashed first) and starts the inner hash. A NULL key restarts with the
 * pads of the last key; -1 when no key was ever set, or for a non-NULL key
 * of length 0. */
int sm3_hmac_init(CUSTOM_HMAC_CTX *ctx, const void *key, int len);
int sm3_hmac_update(CUSTOM_HMAC_CTX *ctx, const unsigned char *data, size_t len);
int sm3_hmac_final(CUSTOM_HMAC_CTX *ctx, unsigned char *md, unsigned int *len);

#ifdef __cplusplus
}
#endif

#endif
