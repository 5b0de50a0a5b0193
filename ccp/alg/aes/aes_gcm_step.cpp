// aes_gcm_step.cpp - the AES-GCM step function (AAD, data, final) and the
// tag read-out and check (see qlx_ccp_aes_gcm.h). The engine makes the
// tag; the final step copies it to the record (encryption) or compares the
// expected one with it in constant time (decryption).
#include <openssl/crypto.h>

#include "ccp/alg/aes/aes_gcm.h"
#include "foundation/dma_copy.h"
#include "foundation/log.h"

namespace {

// The driver context behind |ctx| when ctx, it, |tag| and |tag_len| are all
// there; else NULL with the log line of the tag calls.
__aes_ccp_cipher_ctx *TagArgs(const char *fn, const QLX_AES_CIPHER_CTX *ctx, const void *tag, size_t tag_len) {
  __aes_ccp_cipher_ctx *c = ctx != nullptr ? qlx_ccp_aes::GcmDriver(ctx) : nullptr;
  if (c == nullptr || tag == nullptr || tag_len == 0) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, fn, __LINE__,
                 "Invalid arguments. aes_ctx %p, ctx %p, tag %p, tag_len %zu\n", static_cast<const void *>(ctx),
                 static_cast<void *>(c), tag, tag_len);
    return nullptr;
  }
  return c;
}

// The record's taglen as a length (0 when not positive).
size_t TagLen(const QLX_AES_CIPHER_CTX *ctx) { return ctx->taglen > 0 ? static_cast<size_t>(ctx->taglen) : 0; }

}  // namespace

extern "C" {

int qlx_ccp_aes_gcm_cipher(QLX_AES_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  if (ctx == nullptr || ctx->magic != QLX_CCP_AES_GCM_MAGIC) return -22;
  if (ctx->key_set == 0 || ctx->iv_set == 0) {
    QLX_LOG(QLX_LOG_ERR, "gctx->key_set = %d, gctx->iv_set = %d, invalid.\n", static_cast<int>(ctx->key_set),
            static_cast<int>(ctx->iv_set));
    return -22;
  }
  if (in != nullptr) {
    // Nothing to add: the driver would take a data call of length 0 as the
    // message's final.
    if (len == 0) return 0;
    if (out == nullptr) {
      if (int rc = qlx_ccp_aes_gcm_aad(ctx, in, len); rc != 0) {
        QLX_LOG(QLX_LOG_ERR, "aes add add failed with %d\n", rc);
        return -1;
      }
      return 0;
    }
  }
  const int r = qlx_ccp_aes_cipher_do_cipher(ctx, out, nullptr, in, len);
  if (r < 0) {
    QLX_LOG(QLX_LOG_ERR, "aes do cipher failed with %d\n", r);
    return -1;
  }
  if (in != nullptr) return r;
  // The final: make or check the tag.
  if (ctx->enc != 0) {
    if (ctx->taglen == 0) ctx->taglen = 16;
    if (qlx_ccp_aes_gcm_get_tag(ctx, ctx->tag, TagLen(ctx)) != 0) {
      QLX_LOG(QLX_LOG_ERR, "Get tag failed.\n");
      return -1;
    }
    return r;
  }
  if (ctx->taglen < 0) return -1;
  if (ccp_aes_gcm_finish(ctx, ctx->tag, TagLen(ctx)) != 0) {
    QLX_LOG(QLX_LOG_DEBUG, "verify fail.\n");  // the result reports it
    return -1;
  }
  return r;
}

int qlx_ccp_aes_gcm_get_tag(QLX_AES_CIPHER_CTX *ctx, uint8_t *tag, size_t tag_len) {
  const __aes_ccp_cipher_ctx *c = TagArgs(__func__, ctx, tag, tag_len);
  if (c == nullptr) return -22;
  if (c->mode != CCP_AES_MODE_GCM) {
    QLX_LOG(QLX_LOG_ERR, "Mode %d is not AES-GCM.\n", static_cast<int>(c->mode));
    return -22;
  }
  if (c->tag == nullptr || tag_len != c->tag_len) {
    QLX_LOG(QLX_LOG_ERR, "tag_len %zu is not equal to %zu\n", tag_len, static_cast<size_t>(c->tag_len));
    return -22;
  }
  qlx_dma_memcpy(tag, c->tag, tag_len);
  return 0;
}

int ccp_aes_gcm_finish(QLX_AES_CIPHER_CTX *ctx, const uint8_t *tag, size_t tag_len) {
  const __aes_ccp_cipher_ctx *c = TagArgs(__func__, ctx, tag, tag_len);
  if (c == nullptr) return -22;
  if (c->tag == nullptr || c->tag_len < tag_len) return -1;
  return CRYPTO_memcmp(c->tag, tag, tag_len) == 0 ? 0 : -1;
}

}  // extern "C"
