// ccp_sm4_ctx.cpp - life cycle of the co-processor SM4 driver context:
// qlx_ccp_sm4_cipher_init, qlx_ccp_sm4_cipher_cleanup, qlx_ccp_sm4_ctrl.
#include <sched.h>
#include <stdlib.h>

#include <openssl/crypto.h>

#include "ccp/alg/sm4/internal.h"
#include "ccp/async/ccp_async.h"
#include "ccp/ccp_affinity.h"
#include "ccp/ccp_started.h"
#include "foundation/log.h"
#include "foundation/mig_state.h"
#include "foundation/obj_pool.h"
#include "qlx_ccp.h"
#include "qlx_stats.h"

namespace {

// Device mode by qlx_crypto_cipher_algorithm (CBC, CTR, ECB, OFB, CFB, XTS, GCM).
constexpr ccp_sm4_mode kMode[] = {CCP_SM4_MODE_CBC, CCP_SM4_MODE_CTR, CCP_SM4_MODE_ECB, CCP_SM4_MODE_OFB,
                                  CCP_SM4_MODE_CFB, CCP_SM4_MODE_XTS, CCP_SM4_MODE_GCM};

int Report(const char *fn, int rc) {
  if (g_qlm_monitor) (void)qlm_add_failure_status_info(fn, rc);
  return rc;
}

bool Ready() {
  return qlx_migrate_in_progress() != 0 || (__atomic_load_n(&qlx_ccp_state, __ATOMIC_ACQUIRE) & 0xFF) == 2;
}

// Frees the AAD and tag copies a context owns (wiped: the AAD may be
// secret, the tag ties to it).
void FreeCopies(__sm4_ccp_cipher_ctx *c) {
  if (c->aad != nullptr && c->aad_len != 0) {
    OPENSSL_cleanse(c->aad, c->aad_len);
    free(c->aad);
  }
  if (c->tag != nullptr && c->tag_len != 0) {
    OPENSSL_cleanse(c->tag, c->tag_len);
    free(c->tag);
  }
  c->aad = nullptr;
  c->aad_len = 0;
  c->tag = nullptr;
  c->tag_len = 0;
}

void BindThread() {
  if (qlx_cpu_affinity_is_enabled() == 0 || qlx_get_affinity_flag() != 0) return;
  if (qlx_get_prefer_cpu_idx() != sched_getcpu()) (void)qlx_bind_cpu();
}

// A heap copy of |n| bytes of |src|, NULL when |src| is NULL or |n| 0
// (*ok false only when the allocation failed).
uint8_t *Dup(const uint8_t *src, size_t n, bool *ok) {
  if (src == nullptr || n == 0) return nullptr;
  auto *p = static_cast<uint8_t *>(malloc(n));
  if (p == nullptr) *ok = false;
  else memcpy(p, src, n);
  return p;
}

int Copy(QLX_SM4_CIPHER_CTX *ctx) {
  auto *src = static_cast<__sm4_ccp_cipher_ctx *>(ctx->ccp_ctx);
  const size_t sw_len = sizeof(sm4_key_t) + sizeof(sm4_op_funs_t);
  __sm4_ccp_cipher_ctx *c = nullptr;
  uint8_t *aad = nullptr, *tag = nullptr;
  sm4_key_t *sw = nullptr;
  bool ok = true;
  if (src != nullptr) {
    c = static_cast<__sm4_ccp_cipher_ctx *>(mem_pool_alloc(sizeof(*c)));
    ok = c != nullptr;
    aad = Dup(src->aad, src->aad_len, &ok);
    tag = Dup(src->tag, src->tag_len, &ok);
  }
  if (ok && ctx->sw_ctx != nullptr) {
    sw = static_cast<sm4_key_t *>(malloc(sw_len));
    ok = sw != nullptr;
  }
  if (!ok) {
    if (c != nullptr) mem_pool_free(c);
    if (aad != nullptr) OPENSSL_cleanse(aad, src->aad_len), free(aad);
    if (tag != nullptr) OPENSSL_cleanse(tag, src->tag_len), free(tag);
    free(sw);
    return -12;
  }
  if (c != nullptr) {
    memcpy(c, src, sizeof(*c));
    // The copy owns its own buffers and takes its asynchronous context
    // when its first asynchronous request needs one.
    c->aad = aad;
    c->tag = tag;
    c->actx = nullptr;
    ctx->ccp_ctx = c;
  }
  if (sw != nullptr) {
    memcpy(sw, ctx->sw_ctx, sw_len);
    ctx->sw_ctx = sw;
  }
  return 0;
}

}  // namespace

extern "C" int qlx_ccp_sm4_cipher_init(QLX_SM4_CIPHER_CTX *ctx, const uint8_t *key, int alg, int enc) {
  static const char kFn[] = "qlx_ccp_sm4_cipher_init";
  const int type = qlx_alg_type(static_cast<uint32_t>(alg));
  if (type == -1) {
    QLX_LOG(QLX_LOG_ERR, "Unknown algo %d\n", alg);
    return Report(kFn, -22);
  }
  if (type > CCP_SM4_CTR && qlx_find_crypto_alg(static_cast<crypto_alg_type>(type)) == 0) {
    if (!qlx_ccp_started()) QLX_LOG(QLX_LOG_ERR, QLX_CCP_NOT_STARTED_MSG);
    else QLX_LOG(QLX_LOG_ERR, "alg %d is not supported\n", alg);
    return Report(kFn, -22);
  }
  if (!Ready()) return Report(kFn, -1);
  if (ctx == nullptr || key == nullptr) return Report(kFn, -22);
  ctx->algo = type;
  auto *c = static_cast<__sm4_ccp_cipher_ctx *>(ctx->ccp_ctx);
  if (c == nullptr) {
    c = static_cast<__sm4_ccp_cipher_ctx *>(mem_pool_alloc(sizeof(*c)));
    if (c == nullptr) return Report(kFn, -12);
    c->actx = nullptr;
    ctx->ccp_ctx = c;
  } else if (c->magic == QLX_CCP_SM4_CTX_MAGIC) {
    FreeCopies(c);  // a re-init must not leak the previous request's copies
  }
  c->mode = kMode[alg];
  qlx::ccp::sm4::DmaCopy(c->key, key, c->mode == CCP_SM4_MODE_XTS ? 32 : 16);
  c->magic = QLX_CCP_SM4_CTX_MAGIC;
  c->aad = nullptr;
  c->aad_len = 0;
  c->tag = nullptr;
  c->tag_len = 0;
  c->dir = enc ? CCP_CIPHER_DIR_ENCRYPT : CCP_CIPHER_DIR_DECRYPT;
  c->xts_tweak = 1;
  c->rem = 0;
  ctx->async = 0;
  ctx->vq_idx = -1;
  BindThread();
  return 0;
}

extern "C" int qlx_ccp_sm4_cipher_cleanup(QLX_SM4_CIPHER_CTX *ctx) {
  static const char kFn[] = "qlx_ccp_sm4_cipher_cleanup";
  if (ctx == nullptr || ctx->ccp_ctx == nullptr) return Report(kFn, -22);
  auto *c = static_cast<__sm4_ccp_cipher_ctx *>(ctx->ccp_ctx);
  if (c->magic != QLX_CCP_SM4_CTX_MAGIC) return Report(kFn, -22);
  if (ctx->task_pause != 0) {
    // The device may still write through the asynchronous context's
    // buffers and the poller will hand it back: keep everything.
    QLX_LOG(QLX_LOG_ERR, "ctx %p has a request in flight\n", static_cast<void *>(ctx));
    return Report(kFn, -16);
  }
  FreeCopies(c);
  if (c->actx != nullptr) {
    (void)ccp_release_async_ctx(c->actx);
    c->actx = nullptr;
  }
  OPENSSL_cleanse(c, sizeof(*c));
  mem_pool_free(c);
  ctx->ccp_ctx = nullptr;
  if (qlx_cpu_affinity_is_enabled() != 0 && qlx_get_affinity_flag() != 0) {
    (void)qlx_unset_cpu_affinity();
    qlx_set_affinity_flag(0);
  }
  return 0;
}

extern "C" int qlx_ccp_sm4_ctrl(QLX_SM4_CIPHER_CTX *ctx, int type) {
  if (ctx == nullptr) {
    QLX_LOG(QLX_LOG_ERR, "Invalid ctx\n");
    return -22;
  }
  if (type != CCP_CTRL_COPY) {
    QLX_LOG(QLX_LOG_ERR, "Invalid type %d\n", type);
    return -22;
  }
  return Copy(ctx);
}
