// aigis_ctx.cpp - the Aigis key context: init, key loading and cleanup.
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "soft/pk/aigis/aigis_internal.h"

using namespace qlx::aigis;

extern "C" {

// Manages the life of a key context that owns two fixed-size heap buffers. Init allocates them
// zeroed and writes the magic last; key loading requires that magic, the level and both buffers,
// and cleanup requires the magic before it releases anything. A failed init does not set the
// magic, though the type is stored even when the call is then refused.
QLX_EXPORT int qlx_sw_aigis_akcipher_init(AIGIS_PKEY_CTX *ctx, int flag, int type) {
  if (ctx == nullptr) return -22;
  ctx->type = type;
  if (flag != 0) return -22;
  if (type != kLevel) {
    QLX_LOG(QLX_LOG_ERR, "Unsupported aigis level %d\n", type);
    return -22;
  }
  ctx->pk = static_cast<uint8_t *>(calloc(1, AIGIS2_PUBLICKEYBYTES));
  if (ctx->pk == nullptr) return -12;
  ctx->pk_len = AIGIS2_PUBLICKEYBYTES;
  ctx->sk = static_cast<uint8_t *>(calloc(1, AIGIS2_SECRETKEYBYTES));
  // Cleanup refuses a context without the magic, so the public buffer has to be released here.
  if (ctx->sk == nullptr) {
    free(ctx->pk);
    ctx->pk = nullptr;
    return -12;
  }
  ctx->sk_len = AIGIS2_SECRETKEYBYTES;
  ctx->magic = QLX_AIGIS_MAGIC;
  return 0;
}

QLX_EXPORT int qlx_sw_aigis_akcipher_cleanup(AIGIS_PKEY_CTX *ctx) {
  if (ctx == nullptr || ctx->magic != QLX_AIGIS_MAGIC) return -22;
  if (ctx->sk != nullptr) {
    // Wipes the full capacity, because sk_len may record a shorter key.
    OPENSSL_cleanse(ctx->sk, AIGIS2_SECRETKEYBYTES);
    free(ctx->sk);
    ctx->sk = nullptr;
  }
  if (ctx->pk != nullptr) {
    free(ctx->pk);
    ctx->pk = nullptr;
  }
  // With the magic gone, a second cleanup or a later set_key returns -22.
  ctx->magic = 0;
  ctx->pk_len = 0;
  ctx->sk_len = 0;
  return 0;
}

QLX_EXPORT int qlx_sw_aigis_akcipher_set_key(AIGIS_PKEY_CTX *ctx, const uint8_t *sk, uint64_t sklen,
                                             const uint8_t *pk, uint64_t pklen) {
  if (!ctx_ready(ctx)) return -22;
  // Both lengths are checked before anything is copied.
  if (sk != nullptr && sklen > AIGIS2_SECRETKEYBYTES) {
    QLX_LOG(QLX_LOG_ERR, "Aigis secret key of %lu bytes exceeds %d\n", static_cast<unsigned long>(sklen),
            AIGIS2_SECRETKEYBYTES);
    return -22;
  }
  if (pk != nullptr && pklen > AIGIS2_PUBLICKEYBYTES) {
    QLX_LOG(QLX_LOG_ERR, "Aigis public key of %lu bytes exceeds %d\n", static_cast<unsigned long>(pklen),
            AIGIS2_PUBLICKEYBYTES);
    return -22;
  }
  if (sk != nullptr) {
    // A shorter key leaves no tail of the previous one, as the whole buffer is cleared first. A
    // null pointer keeps that half of the pair unchanged.
    OPENSSL_cleanse(ctx->sk, AIGIS2_SECRETKEYBYTES);
    memcpy(ctx->sk, sk, sklen);
    ctx->sk_len = sklen;
  }
  if (pk != nullptr) {
    memset(ctx->pk, 0, AIGIS2_PUBLICKEYBYTES);
    memcpy(ctx->pk, pk, pklen);
    ctx->pk_len = pklen;
  }
  return 0;
}

}  // extern "C"
