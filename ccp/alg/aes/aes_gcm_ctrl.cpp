// aes_gcm_ctrl.cpp - AES-GCM controls, clean-up and duplicate (see
// qlx_ccp_aes_gcm.h). A copy (control CCP_CTRL_COPY or the duplicate)
// continues the source's message with a driver context and an IV buffer
// of its own; when it cannot, it holds neither (never the source's).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "ccp/alg/aes/aes_gcm.h"
#include "foundation/log.h"

namespace qlx_ccp_aes {

int GcmCopyInto(const QLX_AES_CIPHER_CTX *src, QLX_AES_CIPHER_CTX *dst) {
  dst->iv = nullptr;
  if (qlx_ccp_aes_ctrl(const_cast<QLX_AES_CIPHER_CTX *>(src), CCP_CTRL_COPY, 0, dst) != 0) {
    dst->ccp_ctx = nullptr;
    return -12;
  }
  if (src->iv != nullptr && src->ivlen > 0) {
    auto *b = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(src->ivlen)));
    if (b == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "alloc memory for iv copy failed\n");
      if (dst->ccp_ctx != nullptr) (void)qlx_ccp_aes_cipher_cleanup(dst);
      dst->ccp_ctx = nullptr;
      return -12;
    }
    std::memcpy(b, src->iv, static_cast<size_t>(src->ivlen));
    dst->iv = b;
  }
  // The copied IV pointer follows the record's own buffer; one the caller
  // gave through qlx_ccp_aes_gcm_init_iv stays.
  const __aes_ccp_cipher_ctx *s = GcmDriver(src);
  __aes_ccp_cipher_ctx *d = GcmDriver(dst);
  if (s != nullptr && d != nullptr && s->gcm_iv == src->iv) d->gcm_iv = dst->iv;
  return 0;
}

namespace {

// Releases the record's IV buffer; a driver context that borrowed it is
// left without an IV.
void DropIv(QLX_AES_CIPHER_CTX *ctx) {
  if (ctx->iv == nullptr) return;
  if (__aes_ccp_cipher_ctx *c = GcmDriver(ctx); c != nullptr && c->gcm_iv == ctx->iv) c->gcm_iv = nullptr;
  std::free(ctx->iv);
  ctx->iv = nullptr;
}

int SetIvLen(QLX_AES_CIPHER_CTX *ctx, int arg) {
  if (arg <= 0) return -1;
  auto *b = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(arg), 1));
  if (b == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "alloc memory for iv failed\n");
    return -1;
  }
  DropIv(ctx);
  ctx->iv = b;
  ctx->ivlen = arg;
  return 0;
}

}  // namespace
}  // namespace qlx_ccp_aes

extern "C" {

int qlx_ccp_aes_gcm_ctrl(QLX_AES_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  using namespace qlx_ccp_aes;
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "gctx is null\n");
    return -22;
  }
  if (type != GCM_CTRL_INIT) GcmReset(ctx);
  switch (type) {
    case GCM_CTRL_INIT:
      if (ctx->magic == QLX_CCP_AES_GCM_MAGIC) DropIv(ctx);  // else iv is not a buffer
      ctx->magic = 0;
      ctx->ivlen = 0;
      ctx->key_set = 0;
      ctx->iv_set = 0;
      ctx->taglen = 0;
      ctx->iv = nullptr;
      return 0;
    case CCP_CTRL_COPY:
      if (ptr == nullptr) {
        QLX_LOG(QLX_LOG_ERR, "ptr is NULL\n");
        return -1;
      }
      return GcmCopyInto(ctx, static_cast<QLX_AES_CIPHER_CTX *>(ptr));
    case GCM_CTRL_AEAD_SET_IVLEN:
      return SetIvLen(ctx, arg);
    case GCM_CTRL_AEAD_SET_TAG:
      if (arg < 1 || arg > 16 || ptr == nullptr || ctx->enc != 0) return -1;
      std::memcpy(ctx->tag, ptr, static_cast<size_t>(arg));
      ctx->taglen = arg;
      return 0;
    case GCM_CTRL_AEAD_GET_TAG:
      // Only a tag the message's final made (taglen is 0 until then).
      if (arg < 1 || arg > 16 || ptr == nullptr || ctx->enc == 0 || ctx->taglen <= 0 || arg > ctx->taglen) return -1;
      std::memcpy(ptr, ctx->tag, static_cast<size_t>(arg));
      return 0;
    default:
      return -1;
  }
}

int qlx_ccp_aes_gcm_cleanup(QLX_AES_CIPHER_CTX *ctx) {
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "gctx is null\n");
    return -22;
  }
  (void)qlx_ccp_aes_cipher_cleanup(ctx);
  if (ctx->magic == QLX_CCP_AES_GCM_MAGIC) std::free(ctx->iv);  // else iv is not a buffer
  ctx->iv = nullptr;
  ctx->key_set = 0;
  ctx->iv_set = 0;
  return 0;
}

int qlx_ccp_aes_gcm_cipher_dupctx(QLX_AES_CIPHER_CTX *dst, const QLX_AES_CIPHER_CTX *src) {
  if (dst == nullptr || src == nullptr || dst == src) return -22;
  if (src->key_len > sizeof src->key) {
    QLX_LOG(QLX_LOG_ERR, "key_len %u, invalid.\n", src->key_len);
    return -22;
  }
  std::memcpy(dst, src, sizeof *dst);
  dst->ccp_ctx = nullptr;
  dst->iv = nullptr;
  return qlx_ccp_aes::GcmCopyInto(src, dst);
}

}  // extern "C"
