// aes_gcm_setup.cpp - AES-GCM key and IV set-up and the AAD of a message
// (see qlx_ccp_aes_gcm.h). A key or IV set-up starts a new message: the
// driver context's first-command flag 1, nothing held back, no AAD and no
// stored tag. AAD calls append until the message's first data step.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "azn.h"
#include "ccp/alg/aes/aes_gcm.h"
#include "ccp/ccp_started.h"
#include "foundation/log.h"
#include "foundation/obj_pool.h"

namespace qlx_ccp_aes {

void GcmReset(QLX_AES_CIPHER_CTX *ctx) {
  if (ctx->magic == QLX_CCP_AES_GCM_MAGIC) return;
  ctx->magic = QLX_CCP_AES_GCM_MAGIC;
  ctx->ivlen = 12;
  ctx->key_set = 0;
  ctx->iv_set = 0;
  ctx->taglen = 0;
  ctx->iv = nullptr;
}

namespace {

// The driver context starts a new message in direction |enc|.
void NewMessage(__aes_ccp_cipher_ctx *c, int enc) {
  WipeFree(c->aad, c->aad_len);
  c->aad = nullptr;
  c->aad_len = 0;
  // The tag buffer stays (so a final allocates nothing), holding no tag.
  if (c->tag != nullptr) OPENSSL_cleanse(c->tag, 16);
  c->tag_len = 0;
  OPENSSL_cleanse(c->gcm_buf, sizeof c->gcm_buf);
  c->rem = 0;
  c->init = 1;
  c->closed = 0;
  c->dir = enc != 0 ? QLX_CCP_AES_DIR_ENCRYPT : 0;
}

}  // namespace
}  // namespace qlx_ccp_aes

extern "C" {

int qlx_ccp_aes_gcm_init_key(QLX_AES_CIPHER_CTX *ctx, const uint8_t *key, int keylen, const uint8_t *iv, int enc) {
  using namespace qlx_ccp_aes;
  if (ctx == nullptr || (key == nullptr && iv == nullptr)) return -22;
  if (static_cast<unsigned>(enc) > 1) {
    QLX_LOG(QLX_LOG_ERR, "enc = %d, invalid.\n", enc);
    return -22;
  }
  if (qlx_find_crypto_alg(CCP_AES_GCM) == 0) {
    if (!qlx_ccp_started()) QLX_LOG(QLX_LOG_ERR, QLX_CCP_NOT_STARTED_MSG);
    else QLX_LOG(QLX_LOG_ERR, "CCP_AES_GCM is not supported\n");
    return -22;
  }
  GcmReset(ctx);
  if (key != nullptr) {
    if (int rc = qlx_ccp_aes_cipher_init(ctx, key, keylen, QLX_CRYPTO_CIPHER_AES_GCM, enc); rc != 0) return rc;
    ctx->key_set = 1;
  }
  if (iv != nullptr) {
    if (ctx->iv == nullptr) {
      if (ctx->ivlen == 0) ctx->ivlen = 12;
      if (ctx->ivlen != 12) {
        QLX_LOG(QLX_LOG_ERR, "iv len %d is not supported\n", ctx->ivlen);
        return -22;
      }
      ctx->iv = static_cast<uint8_t *>(std::malloc(12));
      if (ctx->iv == nullptr) {
        QLX_LOG(QLX_LOG_ERR, "malloc iv failed\n");
        return -22;
      }
    }
    if (ctx->ivlen <= 0) {
      QLX_LOG(QLX_LOG_ERR, "iv len %d is not supported\n", ctx->ivlen);
      return -22;
    }
    std::memcpy(ctx->iv, iv, static_cast<size_t>(ctx->ivlen));
    if (int rc = qlx_ccp_aes_gcm_init_iv(ctx, ctx->iv, static_cast<size_t>(ctx->ivlen)); rc != 0) return rc;
    ctx->iv_set = 1;
  }
  if (__aes_ccp_cipher_ctx *c = GcmDriver(ctx)) NewMessage(c, enc);
  ctx->enc = static_cast<uint32_t>(enc);
  if (enc == 1) {
    // No tag of this message yet: GET_TAG waits for the final.
    OPENSSL_cleanse(ctx->tag, sizeof ctx->tag);
    ctx->taglen = 0;
  }
  return 0;
}

int qlx_ccp_aes_gcm_init_iv(QLX_AES_CIPHER_CTX *ctx, const uint8_t *iv, size_t ivlen) {
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "aes_ctx is null\n");
    return -22;
  }
  if (ivlen != 12) {
    QLX_LOG(QLX_LOG_ERR, "Invalid ivlen %zu. support only IV with length of 12 Bytes\n", ivlen);
    return -22;
  }
  if (iv == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "iv is null\n");
    return -22;
  }
  if (ctx->ccp_ctx == nullptr) {
    // A driver context without a key: typed, so that clean-up releases it;
    // key length 0, so that the driver refuses data until a key comes.
    auto *c = static_cast<__aes_ccp_cipher_ctx *>(mem_pool_alloc(QLX_CCP_AES_CTX_BYTES));
    if (c == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "alloc memory for aes ctx failed\n");
      return -12;
    }
    std::memset(c, 0, QLX_CCP_AES_CTX_BYTES);
    c->magic = QLX_CCP_AES_CTX_MAGIC;
    c->mode = CCP_AES_MODE_GCM;
    c->actx = nullptr;
    ctx->ccp_ctx = c;
  }
  __aes_ccp_cipher_ctx *c = qlx_ccp_aes::GcmDriver(ctx);
  if (c == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "ccp_ctx %p is not an aes context\n", ctx->ccp_ctx);
    return -22;
  }
  c->gcm_iv = const_cast<uint8_t *>(iv);  // borrowed: the driver only reads it
  return 0;
}

int qlx_ccp_aes_gcm_aad(QLX_AES_CIPHER_CTX *ctx, const uint8_t *aad, size_t len) {
  __aes_ccp_cipher_ctx *c = ctx != nullptr ? qlx_ccp_aes::GcmDriver(ctx) : nullptr;
  if (c == nullptr || aad == nullptr || len == 0) {
    QLX_LOG(QLX_LOG_ERR, "Invalid arguments. aes_ctx %p, ctx %p, aad %p, len %zu\n", static_cast<void *>(ctx),
            static_cast<void *>(c), static_cast<const void *>(aad), len);
    return -22;
  }
  // The AAD goes in front of the message's first device run: none may come
  // once data has been given (run or held back).
  if (c->init == 0 || c->rem != 0) {
    QLX_LOG(QLX_LOG_ERR, "aad after the message's data, refused.\n");
    return -22;
  }
  const uint64_t old = c->aad_len;
  if (old > QLX_CCP_AES_MAX_AAD || len > QLX_CCP_AES_MAX_AAD - old) {
    QLX_LOG(QLX_LOG_ERR, "aad of %llu + %zu bytes, at most %u.\n", static_cast<unsigned long long>(old), len,
            QLX_CCP_AES_MAX_AAD);
    return -22;
  }
  auto *p = static_cast<uint8_t *>(std::malloc(old + len));
  if (p == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "alloc memory for aad failed\n");
    return -12;
  }
  if (old != 0) std::memcpy(p, c->aad, old);
  std::memcpy(p + old, aad, len);
  qlx_ccp_aes::WipeFree(c->aad, old);
  c->aad = p;
  c->aad_len = old + len;
  return 0;
}

}  // extern "C"
