// ccp_aes_ctx.cpp - AES driver context: set-up, key type, release and copy
// (see qlx_ccp_aes.h and ccp_aes.h).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "azn.h"
#include "ccp/alg/aes/ccp_aes.h"
#include "ccp/async/ccp_async.h"
#include "foundation/dma_copy.h"
#include "ccp/ccp_started.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/obj_pool.h"
#include "qlx_ccp.h"

namespace {

struct AlgRow {
  int column;     // crypto_alg_type of the capability check
  uint32_t mode;  // ccp_aes_mode
};
constexpr AlgRow kAlgTable[QLX_CRYPTO_CIPHER_AES_MAX] = {
    {CCP_AES_ECB, CCP_AES_MODE_ECB},
    {CCP_AES_CBC, CCP_AES_MODE_CBC},
    {CCP_AES_XTS, CCP_AES_MODE_XTS},
    {CCP_AES_GCM, CCP_AES_MODE_GCM},
};

// The capability column of |alg|, -1 (logged) for an unknown one.
int AlgColumn(int alg) {
  if (alg >= 0 && alg < QLX_CRYPTO_CIPHER_AES_MAX) return kAlgTable[alg].column;
  qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, "qlx_alg_type", __LINE__, "Unkonwn alg %d\n", alg);
  return -1;
}

bool Ready() {
  if (qlx_migrate_in_progress() != 0) return true;
  return (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) == 2;
}

// A malloc'd copy of |n| bytes of |src|, NULL when |src| is NULL or n is 0;
// *failed when memory is short.
uint8_t *Dup(const uint8_t *src, uint64_t n, bool *failed) {
  if (src == nullptr || n == 0) return nullptr;
  auto *p = static_cast<uint8_t *>(std::malloc(n));
  if (p == nullptr) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(p, src, n);
  return p;
}

}  // namespace

namespace qlx_ccp_aes {

void WipeFree(uint8_t *p, uint64_t n) {
  if (p == nullptr) return;
  OPENSSL_cleanse(p, n);
  std::free(p);
}

}  // namespace qlx_ccp_aes

using qlx_ccp_aes::WipeFree;

extern "C" {

int get_aes_key_type(uint32_t key_len, int mode) {
  if (mode == CCP_AES_MODE_XTS) key_len >>= 1;
  if (key_len == 24) return 1;
  if (key_len == 32) return 2;
  if (key_len == 16) return 0;
  QLX_LOG(QLX_LOG_ERR, "key_size =  %d, invalid.\n", static_cast<int>(key_len));
  return -22;
}

int qlx_ccp_aes_cipher_init(QLX_AES_CIPHER_CTX *ctx, const uint8_t *key, int key_len,
                            qlx_crypto_cipher_aes_algorithm alg, int enc) {
  const int a = static_cast<int>(alg);
  const int column = AlgColumn(a);
  if (qlx_find_crypto_alg(static_cast<crypto_alg_type>(column)) == 0) {
    if (!qlx_ccp_started()) QLX_LOG(QLX_LOG_ERR, QLX_CCP_NOT_STARTED_MSG);
    else QLX_LOG(QLX_LOG_ERR, "alg %d is not supported\n", a);
    return -22;
  }
  if (!Ready()) return -1;
  if (ctx == nullptr || key == nullptr) return -22;
  // The key field holds 64 bytes: a longer (or negative) length is refused
  // before anything is allocated or copied.
  if (key_len < 0 || key_len > static_cast<int>(sizeof(__aes_ccp_cipher_ctx::key))) {
    QLX_LOG(QLX_LOG_ERR, "key_len %d, invalid.\n", key_len);
    return -22;
  }
  auto *c = static_cast<__aes_ccp_cipher_ctx *>(ctx->ccp_ctx);
  if (c == nullptr) {
    c = static_cast<__aes_ccp_cipher_ctx *>(mem_pool_alloc(QLX_CCP_AES_CTX_BYTES));
    if (c == nullptr) return -12;
    c->actx = nullptr;
    ctx->ccp_ctx = c;
  }
  c->mode = kAlgTable[a].mode;
  OPENSSL_cleanse(c->key, sizeof c->key);  // no byte of an earlier key stays
  qlx_dma_memcpy(c->key, key, static_cast<size_t>(key_len));
  if (c->mode == CCP_AES_MODE_XTS) c->init = 1;
  c->closed = 0;
  c->magic = QLX_CCP_AES_CTX_MAGIC;
  c->key_len = static_cast<uint32_t>(key_len);
  c->dir = enc != 0 ? QLX_CCP_AES_DIR_ENCRYPT : 0;
  ctx->async = 0;
  ctx->vq_idx = -1;
  return 0;
}

int qlx_ccp_aes_cipher_cleanup(QLX_AES_CIPHER_CTX *ctx) {
  if (ctx == nullptr || ctx->ccp_ctx == nullptr) return -22;
  auto *c = static_cast<__aes_ccp_cipher_ctx *>(ctx->ccp_ctx);
  if (c->magic != QLX_CCP_AES_CTX_MAGIC) return -22;
  WipeFree(c->aad, c->aad_len);
  WipeFree(c->tag, 16);  // 16 bytes whether or not it holds a tag now
  if (c->actx != nullptr) (void)ccp_release_async_ctx(c->actx);
  OPENSSL_cleanse(c, QLX_CCP_AES_CTX_BYTES);
  mem_pool_free(c);
  ctx->ccp_ctx = nullptr;
  return 0;
}

int qlx_ccp_aes_ctrl(QLX_AES_CIPHER_CTX *ctx, int type, int arg, QLX_AES_CIPHER_CTX *out) {
  (void)arg;
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid ctx\n");
    return -22;
  }
  if (type != CCP_CTRL_COPY) {
    QLX_LOG(QLX_LOG_ERR, "Invalid type %d\n", type);
    return -22;
  }
  const auto *src = static_cast<const __aes_ccp_cipher_ctx *>(ctx->ccp_ctx);
  if (src == nullptr || out == nullptr) return 0;
  // |out| holds a byte copy of |ctx|: until it has its own driver context it
  // must not keep pointing at ours, whatever happens below.
  out->ccp_ctx = nullptr;
  auto *c = static_cast<__aes_ccp_cipher_ctx *>(mem_zalloc(QLX_CCP_AES_CTX_BYTES));
  if (c == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "alloc memory for aes ctx copy failed\n");
    return -12;
  }
  std::memcpy(c, src, sizeof *c);
  c->actx = nullptr;
  bool failed = false;
  c->aad = Dup(src->aad, src->aad_len, &failed);
  c->tag = Dup(src->tag, src->tag_len, &failed);
  if (failed) {
    WipeFree(c->aad, c->aad_len);
    WipeFree(c->tag, c->tag_len);
    OPENSSL_cleanse(c, QLX_CCP_AES_CTX_BYTES);
    mem_free(c);
    QLX_LOG(QLX_LOG_ERR, "alloc memory for aes ctx copy failed\n");
    return -12;
  }
  if (c->aad == nullptr) c->aad_len = 0;
  if (c->tag == nullptr) c->tag_len = 0;
  out->ccp_ctx = c;
  return 0;
}

}  // extern "C"
