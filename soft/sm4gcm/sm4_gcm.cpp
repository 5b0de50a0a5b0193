// sm4_gcm.cpp - software SM4-GCM context functions: qlx_sw_sm4_gcm_init_key,
// _cipher, _ctrl, _cleanup and _cipher_dupctx over QLX_SM4_GCM_CTX.
//
// Ownership: the context owns its gcm state, the key schedule in sm4.sw_ctx
// and the IV buffer; cleanup wipes and frees all three.
#include <limits.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/log.h"
#include "soft/sm4gcm/gcm_state.h"

using namespace qlx::sm4gcm;

namespace {

constexpr size_t kKeyRecordSize = sizeof(sm4_key_t) + sizeof(sm4_op_funs_t);

// iv_set after the final call of a message: nothing more is taken (data,
// AAD or a second final) until a new IV starts the next message, and the
// encryption tag is handed out only in this state.
constexpr int kMessageFinished = 2;

// Decryption tag lengths: 12 to 16 bytes always; 4 and 8 (SP 800-38D,
// for applications that accept them) only once the caller has declared
// that length with GCM_CTRL_AEAD_SET_TAG and no tag. A declared length
// waits in taglen as its negative until the tag itself arrives.
bool TagLengthAllowed(const QLX_SM4_GCM_CTX *ctx, unsigned size) {
  if (size >= 12 && size <= 16) return true;
  if (size != 4 && size != 8) return false;
  return ctx->taglen == -static_cast<int>(size) || ctx->taglen == static_cast<int>(size);
}

int SetTag(QLX_SM4_GCM_CTX *ctx, unsigned size, const uint8_t *data) {
  if (size < 1 || size > 16 || ctx->enc != 0) return -1;
  if (data == nullptr) {
    if (size < 12 && size != 4 && size != 8) {
      qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, "qlx_sw_sm4_gcm_ctrl", __LINE__,
                   "tag length %u refused: 4, 8 or 12 to 16 bytes\n", size);
      return -1;
    }
    ctx->taglen = -static_cast<int>(size);
    return 0;
  }
  if (!TagLengthAllowed(ctx, size)) {
    qlx_log_site(&g_qlx_log_level, QLX_LOG_ERR, "qlx_sw_sm4_gcm_ctrl", __LINE__,
                 "tag of %u bytes refused: 12 to 16 bytes, or 4 or 8 once that length is set\n", size);
    return -1;
  }
  memcpy(ctx->tag, data, size);
  ctx->taglen = static_cast<int>(size);
  return 0;
}

// Takes a context whose magic is not valid as fresh.
void setup_iv_fields(QLX_SM4_GCM_CTX *ctx) {
  if (ctx->magic == QLX_SM4_GCM_MAGIC) return;
  ctx->magic = QLX_SM4_GCM_MAGIC;
  ctx->ivlen = 12;
  ctx->taglen = 0;
  ctx->key_set = 0;
  ctx->iv_set = 0;
  ctx->iv = nullptr;
}

void free_state(sm4_gcm128_t *g) {
  if (g == nullptr) return;
  OPENSSL_cleanse(g, sizeof(*g));  // H, Htable, EK0, EKi, pending bytes
  free(g);
}

// IV set-up on a keyed context. A new IV starts a new message: an
// encryption context computes its tag afresh at the next final.
void apply_iv(QLX_SM4_GCM_CTX *ctx, const uint8_t *iv) {
  setiv(ctx->gcm, iv, static_cast<size_t>(ctx->ivlen));
  if (ctx->enc) ctx->taglen = 0;
}

}  // namespace

extern "C" {

int qlx_sw_sm4_gcm_init_key(QLX_SM4_GCM_CTX *ctx, const uint8_t *key, const uint8_t *iv, unsigned enc) {
  if (ctx == nullptr || (key == nullptr && iv == nullptr)) return -22;
  if (enc > 1) {
    QLX_LOG(QLX_LOG_ERR, "enc = %d, invalid.\n", enc);
    return -22;
  }
  if (key != nullptr) {
    if (ctx->magic != QLX_SM4_GCM_MAGIC) {
      setup_iv_fields(ctx);
    } else if (ctx->gcm != nullptr) {
      free_state(ctx->gcm);
      ctx->gcm = nullptr;
    }
    auto *g = static_cast<sm4_gcm128_t *>(calloc(1, sizeof(sm4_gcm128_t)));
    if (g == nullptr) return -12;
    ctx->gcm = g;
    int r = qlx_sw_sm4_cipher_init(&ctx->sm4, key, QLX_CRYPTO_CIPHER_SM4_CTR, 1);
    if (r != 0) return r;
    ctx->enc = static_cast<int>(enc);
    set_key(g, ctx->sm4.sw_ctx);
    const uint8_t *use = iv;
    if (use == nullptr && ctx->iv_set == 1 && ctx->iv != nullptr) use = ctx->iv;
    if (use != nullptr) {
      apply_iv(ctx, use);
      ctx->iv_set = 1;
    }
    ctx->key_set = 1;
  } else if (ctx->gcm != nullptr && ctx->key_set == 1) {
    ctx->enc = static_cast<int>(enc);
    apply_iv(ctx, iv);
    ctx->iv_set = 1;
  } else {
    // IV before the key (the usual cipher-API order: control 9, IV, key):
    // the IV waits in the context's buffer, with or without a state yet,
    // and the init with the key uses it. The buffer is ours only while
    // magic is valid.
    if (ctx->magic != QLX_SM4_GCM_MAGIC || ctx->iv == nullptr) {
      QLX_LOG(QLX_LOG_ERR, "Pls set ctrl GCM_CTRL_AEAD_SET_IVLEN.\n");
      return -22;
    }
    memcpy(ctx->iv, iv, static_cast<size_t>(ctx->ivlen));
    ctx->iv_set = 1;
  }
  ctx->enc = static_cast<int>(enc);
  return 0;
}

int qlx_sw_sm4_gcm_cipher(QLX_SM4_GCM_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len) {
  if (ctx == nullptr || ctx->gcm == nullptr || ctx->magic != QLX_SM4_GCM_MAGIC) return -22;
  if (ctx->key_set == 0 || ctx->iv_set == 0) {
    QLX_LOG(QLX_LOG_ERR, "gctx->key_set = %d, gctx->iv_set = %d, invalid.\n", ctx->key_set, ctx->iv_set);
    return -22;
  }
  sm4_gcm128_t *g = ctx->gcm;
  if (ctx->iv_set == kMessageFinished) {
    QLX_LOG(QLX_LOG_ERR, "the message is already finished: set a new IV first\n");
    return -1;
  }
  if (in == nullptr) {
    if (ctx->enc) {
      finish(g, ctx->tag);
      ctx->taglen = 16;
      ctx->iv_set = kMessageFinished;
      return 0;
    }
    if (ctx->taglen <= 0) return -1;
    uint8_t tag[16];
    finish(g, tag);
    ctx->iv_set = kMessageFinished;
    int diff = CRYPTO_memcmp(tag, ctx->tag, static_cast<size_t>(ctx->taglen));
    OPENSSL_cleanse(tag, sizeof(tag));
    if (diff != 0) {
      // An expected outcome reported by the result; the line is for debugging.
      QLX_LOG(QLX_LOG_DEBUG, "verify fail.\n");
      return -1;
    }
    return 0;
  }
  // The result is the byte count as an int: refuse what it cannot carry.
  if (len > static_cast<size_t>(INT_MAX)) {
    QLX_LOG(QLX_LOG_ERR, "len = %zu, too long.\n", len);
    return -1;
  }
  int r = out == nullptr ? aad(g, in, len) : data(g, out, in, len, ctx->enc != 0);
  return r != 0 ? r : static_cast<int>(len);
}

int qlx_sw_sm4_gcm_ctrl(QLX_SM4_GCM_CTX *ctx, int type, unsigned size, uint8_t *data) {
  if (ctx == nullptr) return -22;
  if (type == GCM_CTRL_INIT) {
    // A context that still holds an IV buffer of ours gives it back
    // rather than losing it.
    if (ctx->magic == QLX_SM4_GCM_MAGIC && ctx->iv != nullptr) free(ctx->iv);
    ctx->iv_set = 0;
    ctx->iv = nullptr;
    ctx->magic = 0;
    ctx->ivlen = 0;
    ctx->taglen = 0;
    ctx->key_set = 0;
    return 0;
  }
  setup_iv_fields(ctx);
  switch (type) {
    case GCM_CTRL_AEAD_SET_TAG:
      return SetTag(ctx, size, data);
    case GCM_CTRL_AEAD_GET_TAG:
      if (size < 1 || size > 16 || data == nullptr || ctx->enc != 1) return -1;
      // Only the tag of a finished message (its final call made it).
      if (ctx->iv_set != kMessageFinished || ctx->taglen != 16) {
        QLX_LOG(QLX_LOG_ERR, "no tag before the final call\n");
        return -1;
      }
      memcpy(data, ctx->tag, size);
      return 0;
    case GCM_CTRL_AEAD_SET_IVLEN: {
      if (static_cast<int>(size) <= 0) return -1;
      auto *b = static_cast<uint8_t *>(malloc(size));
      if (b == nullptr) return -1;
      free(ctx->iv);
      ctx->iv = b;
      ctx->ivlen = static_cast<int>(size);
      return 0;
    }
    default:
      return -1;
  }
}

int qlx_sw_sm4_gcm_cleanup(QLX_SM4_GCM_CTX *ctx) {
  if (ctx == nullptr || ctx->gcm == nullptr) return -22;
  if (ctx->sm4.sw_ctx != nullptr) (void)qlx_sw_sm4_cipher_cleanup(&ctx->sm4);
  free(ctx->iv);
  ctx->iv = nullptr;
  free_state(ctx->gcm);
  ctx->gcm = nullptr;
  ctx->magic = 0;
  ctx->key_set = 0;
  ctx->iv_set = 0;
  OPENSSL_cleanse(ctx->tag, sizeof(ctx->tag));
  ctx->taglen = 0;
  return 0;
}

int qlx_sw_sm4_gcm_cipher_dupctx(QLX_SM4_GCM_CTX *dst, const QLX_SM4_GCM_CTX *src) {
  if (dst == nullptr || src == nullptr || src->gcm == nullptr) return -22;
  *dst = *src;
  dst->gcm = nullptr;
  dst->iv = nullptr;
  dst->sm4.sw_ctx = nullptr;
  auto *g = static_cast<sm4_gcm128_t *>(malloc(sizeof(sm4_gcm128_t)));
  uint8_t *ivb = nullptr;
  void *k = nullptr;
  int r = 0;
  if (g == nullptr) {
    r = -12;
  } else if (src->iv != nullptr && (ivb = static_cast<uint8_t *>(malloc(static_cast<size_t>(src->ivlen)))) == nullptr) {
    r = -12;
  } else if (src->sm4.sw_ctx == nullptr || (k = malloc(kKeyRecordSize)) == nullptr) {
    r = -22;
  }
  if (r != 0) {
    free_state(g);
    free(ivb);
    return r;
  }
  memcpy(g, src->gcm, sizeof(*g));
  if (ivb != nullptr && src->iv_set == 1) memcpy(ivb, src->iv, static_cast<size_t>(src->ivlen));
  memcpy(k, src->sm4.sw_ctx, kKeyRecordSize);
  g->sm4.sw_ctx = k;
  dst->sm4.sw_ctx = k;
  dst->gcm = g;
  dst->iv = ivb;
  return 0;
}

}  // extern "C"
