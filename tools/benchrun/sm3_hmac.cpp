// The benchmark's HMAC over two EVP digest contexts.
#include "tools/benchrun/sm3_hmac.h"

#include <string.h>

#include <openssl/crypto.h>

// Computes an HMAC as two nested digests, with the padded key blocks kept in the context so that
// further messages can reuse them. sm3_hmac_init derives the pads through SetKey and feeds ipad to
// the inner hash, update adds the message, and final hashes opad and the inner digest in the outer
// context. After final, init must run again before the next message.
extern "C" CUSTOM_HMAC_CTX *CUSTOM_HMAC_CTX_new(void) {
  auto *ctx = static_cast<CUSTOM_HMAC_CTX *>(OPENSSL_zalloc(sizeof(CUSTOM_HMAC_CTX)));
  if (ctx == nullptr) return nullptr;
  ctx->md_ctx = EVP_MD_CTX_new();
  ctx->o_ctx = EVP_MD_CTX_new();
  // The structure was zeroed, so if one allocation failed its field is null and the common free
  // handles the half-built context.
  if (ctx->md_ctx == nullptr || ctx->o_ctx == nullptr) {
    CUSTOM_HMAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

extern "C" void CUSTOM_HMAC_CTX_free(CUSTOM_HMAC_CTX *ctx) {
  if (ctx == nullptr) return;
  EVP_MD_CTX_reset(ctx->md_ctx);
  EVP_MD_CTX_reset(ctx->o_ctx);
  ctx->md = nullptr;
  OPENSSL_cleanse(ctx->ipad, sizeof ctx->ipad);
  OPENSSL_cleanse(ctx->opad, sizeof ctx->opad);
  EVP_MD_CTX_free(ctx->md_ctx);
  EVP_MD_CTX_free(ctx->o_ctx);
  OPENSSL_free(ctx);
}

namespace {

// Sets the pads from |key|; -1 on a failure (the block is cleansed either way).
int SetKey(CUSTOM_HMAC_CTX *ctx, const void *key, int len) {
  const int block = EVP_MD_get_block_size(ctx->md);
  // The pads hold 144 bytes, so a digest with a larger block is refused before anything is
  // written.
  if (block <= 0 || block > static_cast<int>(sizeof ctx->ipad) || len <= 0) return -1;
  unsigned char kb[144] = {};
  int rc = 0;
  if (len > block) {
    unsigned int n = 0;
    if (EVP_DigestInit_ex(ctx->md_ctx, ctx->md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx->md_ctx, key, static_cast<size_t>(len)) != 1 ||
        EVP_DigestFinal_ex(ctx->md_ctx, kb, &n) != 1)
      rc = -1;
  } else {
    // kb starts as zeros, which pads a short key: with SM3's 64-byte block, a 16-byte key leaves
    // 48 zeros, so ipad bytes 16 to 63 become 0x36.
    memcpy(kb, key, static_cast<size_t>(len));
  }
  if (rc == 0) {
    for (int i = 0; i < block; ++i) {
      ctx->ipad[i] = kb[i] ^ 0x36;
      ctx->opad[i] = kb[i] ^ 0x5c;
    }
    // Set after the pads are complete; a failed call leaves earlier pads and this flag as they
    // were.
    ctx->keyed = 1;
  }
  OPENSSL_cleanse(kb, sizeof kb);
  return rc;
}

}  // namespace

extern "C" int sm3_hmac_init(CUSTOM_HMAC_CTX *ctx, const void *key, int len) {
  if (ctx == nullptr || ctx->md_ctx == nullptr || ctx->o_ctx == nullptr) return -1;
  // The default stays in the context, and final relies on md being set.
  if (ctx->md == nullptr) ctx->md = EVP_sm3();
  if (key != nullptr) {
    if (SetKey(ctx, key, len) != 0) return -1;
  } else if (ctx->keyed == 0) {
    return -1;  // no pads to restart with
  }
  const int block = EVP_MD_get_block_size(ctx->md);
  if (EVP_DigestInit_ex(ctx->md_ctx, ctx->md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx->md_ctx, ctx->ipad, static_cast<size_t>(block)) != 1)
    return -1;
  return 0;
}

extern "C" int sm3_hmac_update(CUSTOM_HMAC_CTX *ctx, const unsigned char *data, size_t len) {
  if (ctx == nullptr || ctx->md_ctx == nullptr) return -1;
  return EVP_DigestUpdate(ctx->md_ctx, data, len) == 1 ? 0 : -1;
}

extern "C" int sm3_hmac_final(CUSTOM_HMAC_CTX *ctx, unsigned char *md, unsigned int *len) {
  if (ctx == nullptr || ctx->md == nullptr) return -1;
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const int block = EVP_MD_get_block_size(ctx->md);
  // The chain stops at the first failure. md needs room for the whole digest, 32 bytes for SM3.
  int rc = EVP_DigestFinal_ex(ctx->md_ctx, inner, &n) == 1 && EVP_DigestInit_ex(ctx->o_ctx, ctx->md, nullptr) == 1 &&
                   EVP_DigestUpdate(ctx->o_ctx, ctx->opad, static_cast<size_t>(block)) == 1 &&
                   EVP_DigestUpdate(ctx->o_ctx, inner, n) == 1 && EVP_DigestFinal_ex(ctx->o_ctx, md, len) == 1
               ? 0
               : -1;
  OPENSSL_cleanse(inner, sizeof inner);
  return rc;
}
