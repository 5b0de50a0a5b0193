// sm3_ccp_life.cpp - cleanup and duplication of the SM3 driver context
// (contract in sm3_ccp.h).
#include <openssl/crypto.h>

#include "ccp/alg/sm3/sm3_ccp_internal.h"
#include "foundation/obj_pool.h"

using namespace qlx::ccp::sm3;

namespace {
constexpr char kCleanup[] = "qlx_ccp_sm3_digest_cleanup";

int Cleanup(QLX_SM3_DIGEST_CTX *ctx) {
  if (ctx == nullptr) return kEinval;
  __sm3_ccp_digest_ctx *c = Driver(ctx);
  if (c == nullptr) return kEinval;
  if (ctx->task_pause != 0) {
    // The request still uses the context, its buffer and its DMA chunk.
    SM3_LOG(kCleanup, "sm3_ctx %p has an outstanding request, not released\n",
            static_cast<void *>(ctx));
    return kEbusy;
  }
  if (c->actx != nullptr) (void)ccp_release_async_ctx(c->actx);
  ctx->ccp_ctx = nullptr;
  // The buffer held message bytes: wipe before it goes back to a pool.
  if (c->buffer != nullptr) {
    OPENSSL_cleanse(c->buffer, QLX_SM3_CCP_BUFFER_SIZE);
    mem_pool_free(c->buffer);
  }
  OPENSSL_cleanse(c, sizeof *c);
  mem_pool_free(c);
  return 0;
}

int Dup(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src) {
  if (dst == nullptr || src == nullptr) return kEinval;
  const __sm3_ccp_digest_ctx *s = Driver(src);
  if (s == nullptr || s->buffer == nullptr || s->buffered > QLX_SM3_CCP_BUFFER_SIZE) return kEinval;
  auto *d = static_cast<__sm3_ccp_digest_ctx *>(mem_pool_alloc(sizeof(__sm3_ccp_digest_ctx)));
  if (d == nullptr) return kEnomem;
  auto *buf = static_cast<uint8_t *>(mem_pool_alloc(QLX_SM3_CCP_BUFFER_SIZE));
  if (buf == nullptr) {
    mem_pool_free(d);
    return kEnomem;
  }
  *d = *s;
  std::memcpy(buf, s->buffer, s->buffered);
  d->buffer = buf;
  d->actx = nullptr;
  dst->ccp_ctx = d;
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_sm3_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx) {
  return Report(kCleanup, Cleanup(ctx));
}

extern "C" int qlx_ccp_sm3_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src) {
  return Dup(dst, src);
}
