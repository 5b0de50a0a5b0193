// The software SM3-HMAC front end: qlx_sw_sm3_hmac_digest_* keep an
// sm3_hmac_ctx_t in the caller's QLX_SM3_DIGEST_CTX (sw_ctx). They touch
// neither accel_meth nor task_pause and keep no statistics; they log only
// the refusal of a length beyond SM3's message limit.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "soft/sm3/sm3_internal.h"

namespace {

using namespace qlx::sm3;

constexpr int kEinval = -22;
constexpr int kEnomem = -12;

sm3_hmac_ctx_t *State(QLX_SM3_DIGEST_CTX *ctx) { return static_cast<sm3_hmac_ctx_t *>(ctx->sw_ctx); }

}  // namespace

extern "C" {

QLX_EXPORT int qlx_sw_sm3_hmac_digest_init(QLX_SM3_DIGEST_CTX *ctx, const uint8_t *key, size_t key_len) {
  if (key == nullptr || key_len == 0 || ctx == nullptr) return kEinval;
  if (key_len > kMaxMessageBytes) {  // a long key is hashed: same limit
    QLX_LOG(QLX_LOG_ERR, "key_len %zu, too long.\n", key_len);
    return kEinval;
  }
  if (ctx->sw_ctx == nullptr) {
    void *s = std::calloc(1, kStateAlloc);
    if (s == nullptr) return kEnomem;
    ctx->sw_ctx = s;
  }
  return HmacSelection().init(State(ctx), key, key_len);
}

QLX_EXPORT int qlx_sw_sm3_hmac_digest_update(QLX_SM3_DIGEST_CTX *ctx, const void *data, size_t len) {
  if (ctx == nullptr || ctx->sw_ctx == nullptr || data == nullptr || len == 0) return kEinval;
  if (!LengthFits(&State(ctx)->ctx, len)) {
    QLX_LOG(QLX_LOG_ERR, "len %zu, too long.\n", len);
    return kEinval;
  }
  auto update = __atomic_load_n(&HmacSelection().update, __ATOMIC_RELAXED);
  return update(State(ctx), static_cast<const uint8_t *>(data), len);
}

QLX_EXPORT int qlx_sw_sm3_hmac_digest_final(QLX_SM3_DIGEST_CTX *ctx, uint8_t *md) {
  if (ctx == nullptr || md == nullptr || ctx->sw_ctx == nullptr) return kEinval;
  auto final = __atomic_load_n(&HmacSelection().final, __ATOMIC_RELAXED);
  return final(State(ctx), md);
}

QLX_EXPORT int qlx_sw_sm3_hmac_digest_cleanup(QLX_SM3_DIGEST_CTX *ctx) {
  if (ctx == nullptr || ctx->sw_ctx == nullptr) return kEinval;
  OPENSSL_cleanse(ctx->sw_ctx, sizeof(sm3_hmac_ctx_t));  // holds the key block
  std::free(ctx->sw_ctx);
  ctx->sw_ctx = nullptr;
  return 0;
}

QLX_EXPORT int qlx_sw_sm3_hmac_digest_dupctx(QLX_SM3_DIGEST_CTX *dst, QLX_SM3_DIGEST_CTX *src) {
  if (dst == nullptr || src == nullptr || src->sw_ctx == nullptr) return kEinval;
  void *s = std::malloc(kStateAlloc);
  if (s == nullptr) return kEnomem;
  std::memcpy(s, src->sw_ctx, sizeof(sm3_hmac_ctx_t));
  dst->sw_ctx = s;
  return 0;
}

}  // extern "C"
