// sm4_gcm_ctx.cpp - life cycle of the co-processor SM4-GCM context:
// qlx_ccp_sm4_gcm_init_key, _init_iv, _aad, _ctrl, _cleanup, _cipher_dupctx.
//
// The context owns its state (with the key schedule), its IV buffer (at
// least 64 bytes: on the device path it is the device GCM block,
// registered with the driver context) and the driver context of its
// embedded SM4 context. Every call that replaces one of them releases the
// old one first (wiped).
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "ccp/alg/sm4/internal.h"
#include "ccp/alg/sm4/sm4_gcm_internal.h"
#include "ccp/alg/sm4/sm4_gcm_steps.h"
#include "foundation/log.h"
#include "soft/sm4gcm/gcm_state.h"

namespace qlx::ccp::sm4gcm {

void DropAad(QLX_SM4_GCM_CTX *g) {
  __sm4_ccp_cipher_ctx *c = Driver(g);
  if (c == nullptr || c->aad == nullptr) return;
  OPENSSL_cleanse(c->aad, c->aad_len);
  free(c->aad);
  c->aad = nullptr;
  c->aad_len = 0;
}

void FreeState(sm4_gcm128_t *s) {
  if (s == nullptr) return;
  if (s->sm4.sw_ctx != nullptr) (void)qlx_sw_sm4_cipher_cleanup(&s->sm4);
  OPENSSL_cleanse(s, sizeof(*s));
  free(s);
}

void FreeIv(QLX_SM4_GCM_CTX *g) {
  if (g->iv == nullptr) return;
  OPENSSL_cleanse(g->iv, IvBufSize(g->ivlen));
  free(g->iv);
  g->iv = nullptr;
}

}  // namespace qlx::ccp::sm4gcm

namespace {

using namespace qlx::ccp::sm4gcm;

constexpr size_t kKeyRecord = sizeof(sm4_key_t) + sizeof(sm4_op_funs_t);

void Defaults(QLX_SM4_GCM_CTX *g) {
  if (g->magic == QLX_SM4_GCM_MAGIC) return;
  g->iv_set = 0;
  g->iv = nullptr;  // not ours: nothing is released
  g->magic = QLX_SM4_GCM_MAGIC;
  g->ivlen = 12;
  g->taglen = 0;
  g->key_set = 0;
}

uint8_t *NewIvBuf(int ivlen) { return static_cast<uint8_t *>(calloc(1, IvBufSize(ivlen))); }

// A new message on a keyed context: IV set-up, a clean device block
// (IV in bytes 0-11, the rest zero: no counter, accumulator or pending
// block of the previous message), no AAD left from before, and an
// encryption's tag to be made afresh at its final call.
void StartMessage(QLX_SM4_GCM_CTX *g, const uint8_t *iv) {
  Start(g->gcm, iv, static_cast<size_t>(g->ivlen), g->ccp_gcm == 0);  // host path: E(J0) later
  if (g->ccp_gcm != 0 && g->iv != nullptr) {
    if (iv != g->iv) memcpy(g->iv, iv, 12);
    memset(g->iv + 12, 0, qlx::ccp::sm4::kGcmBlock - 12);
  }
  DropAad(g);
  if (g->enc != 0) g->taglen = 0;
}

}  // namespace

extern "C" int qlx_ccp_sm4_gcm_init_iv(QLX_SM4_CIPHER_CTX *sm4_ctx, uint8_t *iv, size_t ivlen) {
  static const char kFn[] = "qlx_ccp_sm4_gcm_init_iv";
  if (sm4_ctx == nullptr || iv == nullptr) {
    SM4_LOG(kFn, QLX_LOG_ERR, "sm4_ctx is %p, iv is %p\n", static_cast<void *>(sm4_ctx), static_cast<void *>(iv));
    return -22;
  }
  auto *c = static_cast<__sm4_ccp_cipher_ctx *>(sm4_ctx->ccp_ctx);
  if (c == nullptr) {
    SM4_LOG(kFn, QLX_LOG_ERR, "ctx is null\n");
    return -22;
  }
  if (ivlen != 12) {
    SM4_LOG(kFn, QLX_LOG_ERR, "Invalid ivlen %zu. support only IV with length of 12 Bytes\n", ivlen);
    return -22;
  }
  c->gcm_iv = iv;
  return 0;
}

extern "C" int qlx_ccp_sm4_gcm_aad(QLX_SM4_CIPHER_CTX *sm4_ctx, const uint8_t *aad, size_t len) {
  if (sm4_ctx == nullptr || sm4_ctx->ccp_ctx == nullptr || aad == nullptr || len == 0) return -22;
  auto *c = static_cast<__sm4_ccp_cipher_ctx *>(sm4_ctx->ccp_ctx);
  if (c->aad != nullptr && c->aad_len == len) {
    memmove(c->aad, aad, len);
    return 0;
  }
  auto *copy = static_cast<uint8_t *>(malloc(len));
  if (copy == nullptr) return -12;
  memcpy(copy, aad, len);
  if (c->aad != nullptr) {
    OPENSSL_cleanse(c->aad, c->aad_len);
    free(c->aad);
  }
  c->aad = copy;
  c->aad_len = len;
  return 0;
}

extern "C" int qlx_ccp_sm4_gcm_init_key(QLX_SM4_GCM_CTX *gctx, const uint8_t *key, const uint8_t *iv, int enc) {
  static const char kFn[] = "qlx_ccp_sm4_gcm_init_key";
  if (gctx == nullptr || (key == nullptr && iv == nullptr)) return -22;
  if (enc != 0 && enc != 1) {
    SM4_LOG(kFn, QLX_LOG_ERR, "enc = %d, invalid.\n", enc);
    return -22;
  }
  if (key == nullptr) {
    if (gctx->gcm == nullptr) return -22;
    if (gctx->iv == nullptr && (gctx->key_set == 0 || gctx->ccp_gcm != 0)) {
      SM4_LOG(kFn, QLX_LOG_ERR, "Pls set ctrl GCM_CTRL_AEAD_SET_IVLEN.\n");
      return -22;
    }
    gctx->enc = enc;
    if (gctx->key_set != 0) StartMessage(gctx, iv);
    else memcpy(gctx->iv, iv, static_cast<size_t>(gctx->ivlen));  // used when the key comes
    gctx->iv_set = 1;
    return 0;
  }
  gctx->ccp_gcm = qlx_find_crypto_alg(CCP_SM4_GCM) != 0 ? 1u : 0u;
  Defaults(gctx);
  // A new key: the previous state and key schedule go (wiped).
  FreeState(gctx->gcm);
  gctx->gcm = nullptr;
  gctx->key_set = 0;
  auto *s = static_cast<sm4_gcm128_t *>(calloc(1, sizeof(sm4_gcm128_t)));
  if (s == nullptr) return -12;
  int rc = qlx_sw_sm4_cipher_init(&s->sm4, key, QLX_CRYPTO_CIPHER_SM4_ECB, 1);
  if (rc != 0) {
    FreeState(s);
    return rc;
  }
  qlx::sm4gcm::set_key(s, s->sm4.sw_ctx);
  gctx->gcm = s;
  gctx->enc = enc;
  const uint8_t *use = iv;
  if (use == nullptr && gctx->iv_set == 1 && gctx->iv != nullptr) use = gctx->iv;
  if (gctx->ccp_gcm != 0) {
    rc = qlx_ccp_sm4_cipher_init(&gctx->sm4, key, QLX_CRYPTO_CIPHER_SM4_GCM, enc);
    if (rc != 0) return rc;
    if (gctx->iv == nullptr && (gctx->iv = NewIvBuf(gctx->ivlen)) == nullptr) {
      SM4_LOG(kFn, QLX_LOG_ERR, "alloc memory from gctx iv failed\n");
      (void)qlx_ccp_sm4_cipher_cleanup(&gctx->sm4);
      return -12;
    }
    rc = qlx_ccp_sm4_gcm_init_iv(&gctx->sm4, gctx->iv, static_cast<size_t>(gctx->ivlen));
    if (rc != 0) return rc;
    s->ghash_by_device = 1;
  } else {
    rc = qlx_ccp_sm4_cipher_init(&gctx->sm4, key, QLX_CRYPTO_CIPHER_SM4_CTR, 1);
    if (rc != 0) return rc;
  }
  if (use != nullptr) {
    StartMessage(gctx, use);
    gctx->iv_set = 1;
  }
  memcpy(gctx->key, key, 16);
  gctx->key_set = 1;
  return 0;
}

extern "C" int qlx_ccp_sm4_gcm_ctrl(QLX_SM4_GCM_CTX *gctx, int type, int arg, void *ptr) {
  if (gctx == nullptr) return -22;
  if (type == GCM_CTRL_INIT) {
    // A buffer of ours (magic valid) is given back rather than lost.
    if (gctx->magic == QLX_SM4_GCM_MAGIC) {
      if (gctx->gcm != nullptr && Driver(gctx) != nullptr && Driver(gctx)->gcm_iv == gctx->iv)
        Driver(gctx)->gcm_iv = nullptr;
      FreeIv(gctx);
    }
    gctx->iv_set = 0;
    gctx->iv = nullptr;
    gctx->magic = 0;
    gctx->ivlen = 0;
    gctx->taglen = 0;
    gctx->key_set = 0;
    return 0;
  }
  Defaults(gctx);
  const bool in_range = static_cast<uint32_t>(arg - 1) <= 15u;
  switch (type) {
    case GCM_CTRL_AEAD_SET_TAG:
      if (!in_range || ptr == nullptr || gctx->enc != 0) return -1;
      memcpy(gctx->tag, ptr, static_cast<size_t>(arg));
      gctx->taglen = arg;
      return 0;
    case GCM_CTRL_AEAD_GET_TAG:
      // Only the tag of this message's final call (taglen 16) is handed out.
      if (!in_range || ptr == nullptr || gctx->enc == 0 || gctx->taglen != 16) return -1;
      memcpy(ptr, gctx->tag, static_cast<size_t>(arg));
      return 0;
    case GCM_CTRL_AEAD_SET_IVLEN: {
      if (arg <= 0) return -1;
      uint8_t *b = NewIvBuf(arg);
      if (b == nullptr) return -1;
      __sm4_ccp_cipher_ctx *c = gctx->gcm != nullptr ? Driver(gctx) : nullptr;
      const bool registered = c != nullptr && c->gcm_iv != nullptr && c->gcm_iv == gctx->iv;
      FreeIv(gctx);
      gctx->iv = b;
      gctx->ivlen = arg;
      if (registered) c->gcm_iv = b;  // the device block moves with the buffer
      return 0;
    }
    default:
      return -1;
  }
}

extern "C" int qlx_ccp_sm4_gcm_cleanup(QLX_SM4_GCM_CTX *gctx) {
  if (gctx == nullptr || gctx->gcm == nullptr) return -22;
  if (gctx->sm4.ccp_ctx != nullptr) (void)qlx_ccp_sm4_cipher_cleanup(&gctx->sm4);
  FreeState(gctx->gcm);
  gctx->gcm = nullptr;
  FreeIv(gctx);
  OPENSSL_cleanse(gctx->key, sizeof(gctx->key));
  gctx->key_set = 0;
  gctx->iv_set = 0;
  return 0;
}

extern "C" int qlx_ccp_sm4_gcm_cipher_dupctx(QLX_SM4_GCM_CTX *dst, const QLX_SM4_GCM_CTX *src) {
  if (dst == nullptr || src == nullptr || src->gcm == nullptr) return -22;
  *dst = *src;
  memset(&dst->sm4, 0, sizeof(dst->sm4));  // the copy gets its own driver context
  dst->gcm = nullptr;
  dst->iv = nullptr;
  auto *s = static_cast<sm4_gcm128_t *>(malloc(sizeof(sm4_gcm128_t)));
  if (s == nullptr) return -12;
  memcpy(s, src->gcm, sizeof(*s));
  s->sm4.sw_ctx = nullptr;
  dst->gcm = s;
  int rc = 0;
  if (src->iv != nullptr) {
    if ((dst->iv = NewIvBuf(src->ivlen)) == nullptr) rc = -12;
    else if (src->iv_set == 1) memcpy(dst->iv, src->iv, IvBufSize(src->ivlen));
  }
  if (rc == 0) {
    void *k = src->gcm->sm4.sw_ctx != nullptr ? malloc(kKeyRecord) : nullptr;
    if (k == nullptr) {
      rc = -22;
    } else {
      memcpy(k, src->gcm->sm4.sw_ctx, kKeyRecord);
      s->sm4.sw_ctx = k;
    }
  }
  if (rc == 0) {
    rc = src->ccp_gcm != 0 ? qlx_ccp_sm4_cipher_init(&dst->sm4, dst->key, QLX_CRYPTO_CIPHER_SM4_GCM, src->enc)
                           : qlx_ccp_sm4_cipher_init(&dst->sm4, dst->key, QLX_CRYPTO_CIPHER_SM4_CTR, 1);
    if (rc != 0) rc = -22;
  }
  if (rc == 0 && src->ccp_gcm != 0) {
    // Its own device block, registered, and the AAD the source still holds.
    if (dst->iv == nullptr || qlx_ccp_sm4_gcm_init_iv(&dst->sm4, dst->iv, static_cast<size_t>(dst->ivlen)) != 0)
      rc = -22;
    auto *sc = static_cast<const __sm4_ccp_cipher_ctx *>(src->sm4.ccp_ctx);
    if (rc == 0 && sc != nullptr && sc->aad != nullptr && sc->aad_len != 0)
      rc = qlx_ccp_sm4_gcm_aad(&dst->sm4, sc->aad, sc->aad_len);
  }
  if (rc != 0) {
    // Nothing shared with the source is left behind.
    if (dst->sm4.ccp_ctx != nullptr) (void)qlx_ccp_sm4_cipher_cleanup(&dst->sm4);
    memset(&dst->sm4, 0, sizeof(dst->sm4));
    FreeState(dst->gcm);
    dst->gcm = nullptr;
    FreeIv(dst);
    dst->key_set = 0;
    dst->iv_set = 0;
    OPENSSL_cleanse(dst->key, sizeof(dst->key));
  }
  return rc;
}
